// wexo-syslog-capture: the sandbox's syslog daemon.
//
//   wexo-syslog-capture SOCKET LOGFILE PID
//
// Binds a datagram socket at SOCKET (mode 0666), appends every datagram that arrives to
// LOGFILE as one line, as it came ("<PRI>timestamp ident: message"). Once the socket is bound
// it goes on in a process of its own (not a child of the caller's, so that no waitpid of the
// sandbox's command meets it), prints "ready" and the first process exits. It ends when the
// process PID (the sandbox's, which becomes its command) has ended, or on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

void OnTerm(int) { gStop = 1; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// Appends one waiting datagram to the log; false when none waits.
bool Capture(int sock, int log) {
  static char buffer[65536];
  const ssize_t size = ::recv(sock, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
  if (size < 0) return errno == EINTR;
  size_t length = static_cast<size_t>(size);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0')) --length;
  buffer[length++] = '\n';
  WriteAll(log, buffer, length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wexo-syslog-capture SOCKET LOGFILE PID\n");
    return 2;
  }
  const std::string socketPath = argv[1];
  const std::string logPath = argv[2];
  const pid_t watched = static_cast<pid_t>(std::atol(argv[3]));
  // Readable once the watched process has ended; -1 where the kernel has no pidfds (then
  // the process is looked for every 200 ms).
  const int watchedFd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
  if (watched <= 0 || (watchedFd < 0 && ::kill(watched, 0) != 0)) {
    std::fprintf(stderr, "wexo-syslog-capture: no process %s\n", argv[3]);
    return 2;
  }

  struct sigaction term = {};
  term.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &term, nullptr);
  ::sigaction(SIGHUP, &term, nullptr);

  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "wexo-syslog-capture: socket path too long\n");
    return 1;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    std::fprintf(stderr, "wexo-syslog-capture: %s: %s\n", logPath.c_str(), std::strerror(errno));
    return 1;
  }
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::unlink(socketPath.c_str());
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(socketPath.c_str(), 0666) != 0) {
    std::fprintf(stderr, "wexo-syslog-capture: %s: %s\n", socketPath.c_str(), std::strerror(errno));
    return 1;
  }

  const pid_t daemon = ::fork();
  if (daemon < 0) {
    std::fprintf(stderr, "wexo-syslog-capture: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (daemon > 0) return WriteAll(STDOUT_FILENO, "ready\n", 6) ? 0 : 1;

  // Out of the terminal's session, so that ^C in an interactive sandbox leaves the log alone.
  ::setsid();
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
  }

  while (!gStop) {
    pollfd wait[2] = {{sock, POLLIN, 0}, {watchedFd, POLLIN, 0}};
    if (::poll(wait, 2, watchedFd < 0 ? 200 : -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const bool ended = watchedFd < 0 ? ::kill(watched, 0) != 0 : wait[1].revents != 0;
    // Everything already sent is written, the last lines of an ending command included.
    while (Capture(sock, log)) {
    }
    if (ended) return 0;
  }
  return 0;
}
