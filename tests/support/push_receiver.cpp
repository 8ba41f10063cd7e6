/*
 * Serves HTTP on one listening socket so that a test can see what a client sent and choose the
 * status it gets back. The constructor binds, and Listen starts a thread that accepts connections
 * and hands each to a detached thread, which reads, records and answers requests until the
 * connection ends. Those threads share the object: one mutex guards the recorded requests, another
 * the count of running conversations. The settings for redirects, extra headers and closing are
 * read without a lock, so they must be made before Listen. Destruction raises a stop flag that the
 * polling loops watch, and waits for every conversation before the socket is closed.
 */
#include "push_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace pn_test {
namespace {

// 1,048,576 bytes for head and body together. It is checked before a chunk is added, and a client
// that exceeds it is dropped without an answer.
constexpr size_t kMaxRequestBytes = 1 << 20;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PushReceiver::PushReceiver(Answer answer, int port, const std::string& address)
    : address_(address), answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof(bound);
  // port_ is set only when every step succeeds, so bound() stands for all of them. getsockname
  // supplies the port the kernel picked when 0 was asked for.
  if (fd_ >= 0 && ::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) == 1 &&
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    port_ = ntohs(bound.sin_port);
  }
}

PushReceiver::~PushReceiver() {
  // Serve polls fd_ and waits for the conversations, so the join must come before the close. After
  // ListenWithoutAnswering there is no thread to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool PushReceiver::Listen(Seen seen) {
  // Stored before the thread starts, so the conversations can read it without a lock.
  seen_ = std::move(seen);
  if (!bound() || ::listen(fd_, 64) != 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

bool PushReceiver::ListenWithoutAnswering() { return bound() && ::listen(fd_, 64) == 0; }

std::string PushReceiver::Url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<PushRequest> PushReceiver::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void PushReceiver::Serve() {
  while (!stop_) {
    pollfd ready{fd_, POLLIN, 0};
    // The 50 ms limit is how soon an idle server notices stop_.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    {
      // Counted before the thread exists; otherwise the wait below could see 0 while a
      // conversation is about to start.
      std::lock_guard<std::mutex> lock(activeMutex_);
      ++active_;
    }
    // Detached, so that a thread that ended holds no stack: a benchmark makes thousands.
    std::thread([this, client] { Converse(client); }).detach();
  }
  // Detached threads cannot be joined, so this wait keeps the object alive until the last one is
  // done with it.
  std::unique_lock<std::mutex> lock(activeMutex_);
  ended_.wait(lock, [this] { return active_ == 0; });
}

void PushReceiver::Converse(int client) {
  while (Handle(client)) {
  }
  ::close(client);
  // Notifying under the lock keeps Serve from returning, and the object from being destroyed,
  // before notify_all is done.
  std::lock_guard<std::mutex> lock(activeMutex_);
  if (--active_ == 0) ended_.notify_all();
}

bool PushReceiver::Handle(int client) {
  std::string data;
  char chunk[4096];
  size_t end = std::string::npos;
  size_t length = 0;
  // A kept connection may stay idle for long; a request once begun must go on.
  int idle = 0;
  for (;;) {
    if (stop_) return false;
    pollfd ready{client, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 50);
    // More than 100 silent polls of 50 ms in a row, about 5 seconds, end a half-sent request.
    // Before its first byte nothing is counted.
    if (polled < 0 || (polled == 0 && !data.empty() && ++idle > 100)) return false;
    if (polled == 0) continue;
    idle = 0;
    const ssize_t got = ::read(client, chunk, sizeof(chunk));
    if (got <= 0 || data.size() > kMaxRequestBytes) return false;
    data.append(chunk, static_cast<size_t>(got));
    // The head is parsed once, when its empty line first shows up. The 15 is the length of
    // "content-length:", and strtoul skips the space after it; without that header the length
    // stays 0.
    if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = Lower(data.substr(0, end));
      const size_t at = head.find("content-length:");
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    // With the empty line found at offset 40 and a length of 5, the request is complete at 40 + 4
    // + 5 = 49 bytes.
    if (end != std::string::npos && data.size() >= end + 4 + length) break;
  }
  PushRequest request;
  const size_t lineEnd = data.find("\r\n");
  const std::string first = data.substr(0, lineEnd);
  const size_t space = first.find(' ');
  // "POST /p/1 HTTP/1.1" is cut after its first space and then at the next one, which leaves
  // "/p/1".
  request.path = space == std::string::npos ? "" : first.substr(space + 1);
  request.path = request.path.substr(0, request.path.find(' '));
  // The last header line ends at `end`, so the loop stops there. A repeated name keeps its last
  // value, and a line without a colon is skipped.
  for (size_t at = lineEnd + 2; at < end;) {
    const size_t next = data.find("\r\n", at);
    const std::string line = data.substr(at, next - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[Lower(line.substr(0, colon))] =
          value == std::string::npos ? "" : line.substr(value);
    }
    at = next + 2;
  }
  request.body = data.substr(end + 4, length);
  int status = 200;
  {
    // Recorded before the answer is written, so a client that has its answer finds its request in
    // Requests(). answer_ runs under this lock and must not call Requests() itself.
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer_) status = answer_(request.path);
    requests_.push_back(request);
  }
  if (seen_) {
    // A lock of its own, so that seen_ may call Requests() without a deadlock.
    std::lock_guard<std::mutex> lock(seenMutex_);
    seen_(request);
  }
  const auto connection = request.headers.find("connection");
  // HTTP/1.1 keeps a connection open unless told otherwise, so a missing header means keep.
  const bool keep = !closeAfterAnswer_ && (connection == request.headers.end() ||
                                           Lower(connection->second) != "close");
  const std::string location =
      status >= 300 && status < 400 && !location_.empty() ? "Location: " + location_ + "\r\n" : "";
  const auto header = headers_.find(status);
  const std::string extra = header != headers_.end() ? header->second + "\r\n" : "";
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + location + extra +
                            "Content-Length: 0\r\n" +
                            (keep || closeAfterAnswer_ ? "" : "Connection: close\r\n") + "\r\n";
  // A short or failed write also ends the connection.
  return ::write(client, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) && keep;
}

}  // namespace pn_test
