// pn_test::Syslog: this process's own socket at /dev/log.
//
// glibc's syslog() sends on a blocking socket and a datagram socket queues only a few
// datagrams (net.unix.max_dgram_qlen), so a handler that logs more lines than that before the
// test takes them would block for ever. A thread therefore keeps moving datagrams from the
// socket into a queue; Take() drains what is left under the same lock, so that every line
// logged before Take() is in its answer, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "pn_test.h"

namespace pn_test {
namespace {

constexpr char kLogSocket[] = "/dev/log";

}  // namespace

struct Syslog::State {
  std::mutex mutex;
  std::vector<LogLine> lines;
  int wake[2] = {-1, -1};  // a pipe that ends the drainer
  bool bound = false;      // our socket is the one at /dev/log
  std::thread drainer;
  std::string parked;  // where the daemon's socket waits meanwhile, or ""
};

namespace {

// "Mmm dd hh:mm:ss " at the start of text.
bool HasTimestamp(const std::string& text) {
  static const char kShape[] = "Aaa 00 00:00:00 ";  // A: capital, a: small, 0: digit
  if (text.size() < 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (kShape[i]) {
      case 'A':
        if (!std::isupper(c)) return false;
        break;
      case 'a':
        if (!std::islower(c)) return false;
        break;
      case '0':
        if (!std::isdigit(c) && !(i == 4 && c == ' ')) return false;
        break;
      default:
        if (c != static_cast<unsigned char>(kShape[i])) return false;
    }
  }
  return true;
}

// "<PRI>Mmm dd hh:mm:ss ident: message" (the ident may carry "[pid]").
LogLine Parse(std::string datagram) {
  while (!datagram.empty() && (datagram.back() == '\n' || datagram.back() == '\0')) {
    datagram.pop_back();
  }
  LogLine line;
  size_t pos = 0;
  if (datagram.size() > 2 && datagram[0] == '<') {
    const size_t close = datagram.find('>');
    if (close != std::string::npos) {
      try {
        line.priority = std::stoi(datagram.substr(1, close - 1));
      } catch (const std::exception&) {
        line.priority = -1;
      }
      pos = close + 1;
    }
  }
  const std::string rest = datagram.substr(pos);
  const size_t body = HasTimestamp(rest) ? 16 : 0;
  const size_t colon = rest.find(": ", body);
  line.message = colon == std::string::npos ? rest.substr(body) : rest.substr(colon + 2);
  return line;
}

// Moves every datagram waiting on fd into capture (caller holds capture->mutex).
void DrainLocked(int fd, Syslog::State* capture) {
  static thread_local char buffer[65536];
  for (;;) {
    const ssize_t size = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR) continue;
      return;
    }
    capture->lines.push_back(Parse(std::string(buffer, static_cast<size_t>(size))));
  }
}

}  // namespace

Syslog::Syslog() : state_(new State) {
  AsRoot root;  // /dev is root's, whatever account the test rests in
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Park the sandbox daemon's socket beside ours; renaming keeps it bound, so it takes the
  // lines again when we are done.
  struct stat existing;
  if (::lstat(kLogSocket, &existing) == 0) {
    state_->parked = std::string(kLogSocket) + ".parked." + std::to_string(::getpid()) + "." +
                     std::to_string(reinterpret_cast<uintptr_t>(state_));
    if (::rename(kLogSocket, state_->parked.c_str()) != 0) {
      ADD_FAILURE() << "cannot move " << kLogSocket << " aside: " << std::strerror(errno);
      state_->parked.clear();
      ::unlink(kLogSocket);
    }
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kLogSocket);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(kLogSocket, 0666) != 0) {
    ADD_FAILURE() << "cannot bind " << kLogSocket << ": " << std::strerror(errno);
    return;
  }
  state_->bound = true;
  const int fd = fd_;
  State* state = state_;
  state_->drainer = std::thread([fd, state] {
    for (;;) {
      pollfd wait[2] = {{fd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
      if (::poll(wait, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (wait[1].revents != 0) return;
      std::lock_guard<std::mutex> lock(state->mutex);
      DrainLocked(fd, state);
    }
  });
  // glibc keeps its connection to the old socket until told to reconnect.
  ::closelog();
}

Syslog::~Syslog() {
  AsRoot root;
  if (state_->bound) ::unlink(kLogSocket);
  if (state_->wake[1] >= 0) ::close(state_->wake[1]);
  if (state_->drainer.joinable()) state_->drainer.join();
  if (state_->wake[0] >= 0) ::close(state_->wake[0]);
  if (!state_->parked.empty()) ::rename(state_->parked.c_str(), kLogSocket);
  if (fd_ >= 0) ::close(fd_);
  ::closelog();
  delete state_;
}

std::vector<LogLine> Syslog::Take() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->bound) DrainLocked(fd_, state_);
  std::vector<LogLine> lines;
  lines.swap(state_->lines);
  return lines;
}

namespace {

// "file:line " at the start of a message: the file name and where the text begins.
bool SplitPrefix(const std::string& message, std::string* file, size_t* textStart) {
  const size_t colon = message.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  if (message.find(' ') < colon) return false;
  size_t end = colon + 1;
  while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
  if (end == colon + 1 || end >= message.size() || message[end] != ' ') return false;
  if (file) *file = message.substr(0, colon);
  if (textStart) *textStart = end + 1;
  return true;
}

}  // namespace

bool MessageIs(const LogLine& line, const std::string& text) {
  size_t start = 0;
  return SplitPrefix(line.message, nullptr, &start) && line.message.substr(start) == text;
}

std::string PrefixFile(const LogLine& line) {
  std::string file;
  return SplitPrefix(line.message, &file, nullptr) ? file : std::string();
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& line : lines) {
    size_t start = 0;
    messages.push_back(SplitPrefix(line.message, nullptr, &start) ? line.message.substr(start)
                                                                  : line.message);
  }
  return messages;
}

}  // namespace pn_test
