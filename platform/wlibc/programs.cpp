// Programs run by the core utility library.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

using wlibc::NoteOutOfMemory;

extern "C" {

int WLIBCExec(const char* program, ...) {
  if (program == nullptr) return -1;
  // Everything that allocates happens before fork: the child of a multi-threaded process may
  // only call async-signal-safe functions until it execs.
  std::vector<char*> argv;
  try {
    argv.push_back(const_cast<char*>(program));
    va_list args;
    va_start(args, program);
    for (;;) {
      const char* arg = va_arg(args, const char*);
      argv.push_back(const_cast<char*>(arg));
      if (arg == nullptr) break;
    }
    va_end(args);
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Block signals across fork so that no handler of the caller runs in the child.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int error = 0;
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || (in != STDIN_FILENO && dup2(in, STDIN_FILENO) < 0)) {
      error = errno;
    } else {
      if (in != STDIN_FILENO) close(in);
      // The caller's handlers must not run here once signals are unblocked; exec would reset
      // them anyway. Ignored signals stay ignored, as exec keeps them.
      struct sigaction byDefault;
      memset(&byDefault, 0, sizeof byDefault);
      byDefault.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            current.sa_handler != SIG_DFL) {
          sigaction(sig, &byDefault, nullptr);
        }
      }
      sigprocmask(SIG_SETMASK, &old, nullptr);
      execv(program, argv.data());
      error = errno;
    }
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = forkErrno;
    return -1;
  }
  int childError = 0;
  ssize_t got;
  do {
    got = read(report[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return -1;
  if (got > 0) {
    errno = childError;
    return -1;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // extern "C"
