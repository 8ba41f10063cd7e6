// A push receiver of the tests' own: a small HTTP/1.1 server on loopback that records every
// request and answers with the status that `answer` gives for its path (200 without one). It
// keeps a connection open for further requests, as push services do, until the client closes
// it or says "Connection: close". The delivery tests and the demo's phone endpoint use it.
#ifndef PN_TESTS_SUPPORT_PUSH_RECEIVER_H_
#define PN_TESTS_SUPPORT_PUSH_RECEIVER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pn_test {

struct PushRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class PushReceiver {
 public:
  using Answer = std::function<int(const std::string& path)>;
  using Seen = std::function<void(const PushRequest&)>;

  // Bound at once to `address` (an IPv4 address of loopback; port 0: any free port) but
  // listening only after Listen(): until then a connection is refused, as by a receiver that
  // is down.
  explicit PushReceiver(Answer answer = nullptr, int port = 0,
                        const std::string& address = "127.0.0.1");
  ~PushReceiver();
  PushReceiver(const PushReceiver&) = delete;
  PushReceiver& operator=(const PushReceiver&) = delete;

  bool bound() const { return port_ > 0; }
  // Starts answering, each connection on a thread of its own; `seen` (optional) is called for
  // each request, one call at a time.
  bool Listen(Seen seen = nullptr);
  // Connections are taken by the kernel but never answered: a receiver that hangs.
  bool ListenWithoutAnswering();

  // Every 3xx answer carries "Location: <location>" (call before Listen).
  void RedirectTo(const std::string& location) { location_ = location; }
  // Every answer of that status carries the header line `line` ("Name: value"; call before
  // Listen).
  void AnswerHeader(int status, const std::string& line) { headers_[status] = line; }
  // Every connection is closed right after its first answer, without saying so beforehand, as
  // by a receiver that drops idle connections (call before Listen).
  void CloseAfterEachAnswer() { closeAfterAnswer_ = true; }

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<PushRequest> Requests();
  // The connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void Serve();
  void Converse(int client);
  // Reads and answers one request; false when the connection is to be closed.
  bool Handle(int client);

  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex activeMutex_;
  std::condition_variable ended_;
  int active_ = 0;  // conversations still running
  std::mutex mutex_;
  std::mutex seenMutex_;
  bool closeAfterAnswer_ = false;
  Answer answer_;
  std::string location_;
  std::map<int, std::string> headers_;
  Seen seen_;
  std::vector<PushRequest> requests_;
};

}  // namespace pn_test

#endif  // PN_TESTS_SUPPORT_PUSH_RECEIVER_H_
