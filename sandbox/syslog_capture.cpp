// wexo-syslog-capture: the sandbox's syslog daemon.
//
//   wexo-syslog-capture SOCKET LOGFILE
//
// Binds a datagram socket at SOCKET (mode 0666), appends every datagram that arrives to
// LOGFILE as one line, as it came ("<PRI>timestamp ident: message"). It prints "ready" on
// standard output once the socket is bound, so that the caller can wait for it, and ends
// with its parent (the sandbox), or on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wexo-syslog-capture SOCKET LOGFILE\n");
    return 2;
  }
  const std::string socketPath = argv[1];
  const std::string logPath = argv[2];

  // Die with the sandbox that started us; a parent already gone means no one waits for us.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  // Out of the terminal's session, so that ^C in an interactive sandbox leaves the log alone.
  ::setsid();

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

  if (!WriteAll(STDOUT_FILENO, "ready\n", 6)) return 1;
  ::close(STDOUT_FILENO);

  static char buffer[65536];
  while (!gStop) {
    const ssize_t size = ::recv(sock, buffer, sizeof(buffer) - 1, 0);
    if (size < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    size_t length = static_cast<size_t>(size);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0')) --length;
    buffer[length++] = '\n';
    WriteAll(log, buffer, length);
  }
  return 0;
}
