// The HTTP host's connections and live streams, through real clients on loopback against
// `wexo-webapi serve` inside the sandbox: what one stream may hold, how many streams a session,
// a user and the host may have, and the requests the host refuses to guess at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notification/notification.h"
#include "pn_test.h"
#include "http_client.h"
#include "serve_process.h"
#include "webapi/http/channel.h"
#include "webapi/http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

constexpr char kApi[] = "WEXO.Core.PersonalNotification.";

std::string Password() {
  const char* password = std::getenv("WEXO_SANDBOX_PASSWORD");
  return password != nullptr ? password : "";
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM).
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The host's connections on port from the given client addresses that it has not closed:
// its side of each is still ESTABLISHED in /proc/net/tcp (IPv4, this network namespace).
// The connections on `port` from `clients`: established ones, or in any state (a closed socket
// whose queued bytes the kernel still tries to send stays in the table until they are gone).
size_t OpenConnectionsFrom(unsigned short port, const std::set<std::string>& clients,
                           bool anyState = false) {
  std::set<std::string> remotes;  // as /proc/net/tcp prints them: the address's bytes reversed
  for (const std::string& client : clients) {
    in_addr address{};
    ::inet_pton(AF_INET, client.c_str(), &address);
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08X", address.s_addr);
    remotes.insert(hex);
  }
  char local[6];
  std::snprintf(local, sizeof(local), ":%04X", port);
  std::ifstream file("/proc/net/tcp");
  std::string line;
  std::getline(file, line);  // the heading
  size_t count = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    const bool ours = localAddress.size() > 5 &&
                      localAddress.compare(localAddress.size() - 5, 5, local) == 0;
    if (ours && (anyState || state == "01") && remotes.count(remoteAddress.substr(0, 8)) != 0) ++count;
  }
  return count;
}

// The sockets the process holds open.
size_t SocketCount(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

using http_test::Answer;

// A client socket from `source` (another loopback address stands for another client), with a
// small receive buffer when `receiveBuffer` is set, so that a client that does not read is
// soon seen as one.
tcp::socket Connect(asio::io_context& io, unsigned short port, const std::string& source,
                    int receiveBuffer = 0) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  if (receiveBuffer > 0) {
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof(receiveBuffer));
  }
  socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

void SetReadPatience(tcp::socket& socket, std::chrono::seconds patience) {
  struct timeval timeout = {static_cast<time_t>(patience.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// What the server sends until it closes the connection; `closed` false when it was still open
// after `patience` without a byte.
std::string ReadUntilClosed(tcp::socket& socket, std::chrono::seconds patience, bool* closed) {
  SetReadPatience(socket, patience);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    *closed = n == 0 || errno == ECONNRESET;
    return text;
  }
}

// An open stream (or its refusal): the connection, and what was read of it.
struct Stream {
  std::unique_ptr<tcp::socket> socket;
  int status = 0;
  std::string text;  // after the head
};

// One server per test case: the sandbox is fresh for each one.
class StreamsTest : public ::testing::Test {
 protected:
  virtual std::vector<std::string> ServeOptions() const { return {"--workers", "2"}; }

  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    std::vector<std::string> args = {"--module",
                                     pn_test::BuildDir() + "/lib/WEXO.Core.PersonalNotification.so"};
    for (const std::string& option : ServeOptions()) args.push_back(option);
    std::string printed;
    serverPid_ = http_test::StartServe(args, &port_, &printed);
    ASSERT_GE(serverPid_, 0);
    ASSERT_NE(port_, 0) << "serve printed: " << printed;
  }

  void TearDown() override {
    if (serverPid_ > 0) {
      const int status = http_test::StopServe(serverPid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve ended with " << status;
    }
  }

  Answer Send(bhttp::verb verb, const std::string& target, const std::string& body = "",
              const Headers& headers = {}, const std::string& source = "127.0.0.1") {
    asio::io_context io;
    tcp::socket socket = Connect(io, port_, source);
    return http_test::Exchange(socket, verb, target, body, headers);
  }

  std::string Login(const std::string& account) {
    Json::Value body(Json::objectValue);
    body["account"] = account;
    body["passwd"] = Password();
    const Answer answer =
        Send(bhttp::verb::post, "/webapi/login", wexo::http::CompactJson(body));
    EXPECT_TRUE(answer.Success()) << account;
    return answer.json["data"]["sid"].asString();
  }

  Answer Call(const std::string& sid, const std::string& api, const std::string& method,
              const Json::Value& params) {
    Json::Value body(Json::objectValue);
    body["api"] = std::string(kApi) + api;
    body["version"] = 1;
    body["method"] = method;
    body["params"] = params;
    return Send(bhttp::verb::post, "/webapi/entry", wexo::http::CompactJson(body),
                {{"X-Wexo-Sid", sid}});
  }

  // The newest of the user's notifications for the page, 0 when there is none.
  int64_t NewestId(const std::string& sid) {
    const Answer answer =
        Send(bhttp::verb::get, "/webapi/notifications?limit=1", "", {{"X-Wexo-Sid", sid}});
    return answer.json["data"]["list"][0]["id"].asInt64();
  }

  // GET /webapi/events with `headers`; reads the head (and the body of a refusal) only.
  Stream Open(const Headers& headers, const std::string& source = "127.0.0.1",
              const std::string& query = "", int receiveBuffer = 0) {
    Stream stream;
    stream.socket = std::make_unique<tcp::socket>(Connect(io_, port_, source, receiveBuffer));
    std::string request = "GET /webapi/events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    asio::write(*stream.socket, asio::buffer(request + "\r\n"));
    SetReadPatience(*stream.socket, std::chrono::seconds(60));
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos &&
           ::recv(stream.socket->native_handle(), &c, 1, 0) == 1) {
      text += c;
    }
    if (text.rfind("HTTP/1.1 ", 0) == 0) stream.status = std::atoi(text.c_str() + 9);
    if (stream.status != 200) {
      const size_t length = text.find("Content-Length: ");
      if (length != std::string::npos) {
        std::string body(static_cast<size_t>(std::atol(text.c_str() + length + 16)), '\0');
        asio::read(*stream.socket, asio::buffer(body));
        stream.text = body;
      }
    }
    return stream;
  }

  // The status of the answer to a request sent as these very bytes.
  int RawStatus(const std::string& request) {
    tcp::socket socket = Connect(io_, port_, "127.0.0.1");
    asio::write(socket, asio::buffer(request));
    bool closed = false;
    const std::string text = ReadUntilClosed(socket, std::chrono::seconds(60), &closed);
    EXPECT_TRUE(closed);
    return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0;
  }

  asio::io_context io_;
  pid_t serverPid_ = -1;
  unsigned short port_ = 0;
};

TEST_F(StreamsTest, ARequestWithTwoHostHeadersIsRefused) {
  struct Case {
    const char* hosts;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nhost: 127.0.0.1\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    EXPECT_EQ(c.status, RawStatus(std::string("GET / HTTP/1.1\r\n") + c.hosts +
                                  "Connection: close\r\n\r\n"));
  }
}

TEST_F(StreamsTest, AStreamQueryThatCannotBeUsedIsAnswered114AfterTheSession) {
  const std::string sid = Login("alice");
  Stream bad = Open({{"X-Wexo-Sid", sid}}, "127.0.0.1", "?last=abc");
  EXPECT_EQ(400, bad.status);
  Json::Value json;
  ASSERT_TRUE(wexo::http::ParseJsonText(bad.text, &json)) << bad.text;
  EXPECT_EQ(114, json["error"]["code"].asInt());
  EXPECT_EQ(400, Open({{"X-Wexo-Sid", sid}}, "127.0.0.1", "?last=%zz").status);
  // Without a valid session the query is not looked at.
  Stream stranger = Open({{"X-Wexo-Sid", "no-such-session"}}, "127.0.0.1", "?last=abc");
  EXPECT_EQ(401, stranger.status);
  ASSERT_TRUE(wexo::http::ParseJsonText(stranger.text, &json)) << stranger.text;
  EXPECT_EQ(106, json["error"]["code"].asInt());
  EXPECT_EQ(200, Open({{"X-Wexo-Sid", sid}}, "127.0.0.1", "?last=0").status);
}

// A host whose writes must be taken within 2 s, and where one session may hold 90 streams.
class UnreadStreamsTest : public StreamsTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    // The user fires to herself far beyond what the fire limit lets a person do.
    return {"--workers", "4", "--request-timeout", "2", "--streams-per-session", "90",
            "--streams-per-user", "90", "--fire-burst", "1000"};
  }
};

// Ninety streams of one user never read while she fires to herself: they are ended, the HTTP
// process keeps no backlog of them, and a stream that reconnects with the last id it had
// before them is given every one.
TEST_F(UnreadStreamsTest, StreamsThatDoNotReadAreEndedAndMissNothingOnReconnecting) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupFailed=\"desktop\"\n");
  const std::string sid = Login("alice");
  ASSERT_TRUE(Call(sid, "Event", "fire", pn_test::J(R"({"package": "qor"})")).Success());
  const int64_t start = NewestId(sid);
  ASSERT_GT(start, 0);

  std::vector<Stream> unread;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 30; ++i) {
      unread.push_back(Open({{"X-Wexo-Sid", sid}}, source, "", 4096));
      ASSERT_EQ(200, unread.back().status);
    }
  }
  const long before = StatusKb(serverPid_, "VmRSS");
  ASSERT_EQ(unread.size(), OpenConnectionsFrom(port_, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}));

  // Some 700 bytes each as sent, and all kept by the store: 60 MB for all the streams.
  constexpr int kEvents = 990;
  Json::Value fire = pn_test::J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");
  fire["extra_info"]["TASK"] = "nightly";
  fire["extra_info"]["REASON"] = std::string(400, 'r');
  std::atomic<int> fired{0};
  std::vector<std::thread> firing;
  for (int t = 0; t < 2; ++t) {
    firing.emplace_back([&] {
      for (int i = 0; i < kEvents / 2; ++i) {
        fired += Call(sid, "Event", "fire", fire).Success() ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : firing) thread.join();
  ASSERT_EQ(kEvents, fired.load());
  // The host ends every stream that did not read, and nothing of them stays queued in the
  // kernel behind a shut window either (the client learns it once it reads). Its own side of
  // each tells, whatever other connections it is still reaping.
  const std::set<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const Clock::time_point patience = Clock::now() + std::chrono::seconds(60);
  while (OpenConnectionsFrom(port_, sources, true) > 0 && Clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(0u, OpenConnectionsFrom(port_, sources)) << "streams that did not read are still open";
  ASSERT_EQ(0u, OpenConnectionsFrom(port_, sources, true))
      << "what streams that did not read were not sent is still queued";
  const long peak = StatusKb(serverPid_, "VmHWM");
  EXPECT_LT(peak - before, 16 * 1024) << "kB grown, from " << before << " kB";
  for (Stream& stream : unread) {
    bool closed = false;
    ReadUntilClosed(*stream.socket, std::chrono::seconds(30), &closed);
    EXPECT_TRUE(closed);
  }

  Stream again = Open({{"X-Wexo-Sid", sid}, {"Last-Event-ID", std::to_string(start)}});
  ASSERT_EQ(200, again.status);
  SetReadPatience(*again.socket, std::chrono::seconds(60));
  std::vector<int64_t> ids;
  std::string text;
  char buffer[65536];
  while (ids.size() < static_cast<size_t>(kEvents)) {
    const ssize_t n = ::recv(again.socket->native_handle(), buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0) << "the stream stopped after " << ids.size() << " notifications";
    text.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
      if (text.rfind("id: ", 0) == 0) ids.push_back(std::atoll(text.c_str() + 4));
    }
  }
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
  EXPECT_GT(ids.front(), start);
  EXPECT_EQ(NewestId(sid), ids.back());
}

// The store is looked at only once a minute unless something says it changed.
class PromptStreamTest : public StreamsTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "2", "--event-look", "60", "--fire-burst", "1000"};
  }

  // The ids of the stream's events, read until `count` have come or `patience` passed.
  static std::vector<int64_t> ReadIds(Stream& stream, size_t count, std::chrono::seconds patience) {
    SetReadPatience(*stream.socket, patience);
    std::vector<int64_t> ids;
    char buffer[65536];
    while (ids.size() < count) {
      const ssize_t n = ::recv(stream.socket->native_handle(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      stream.text.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = stream.text.find("\n\n")) != std::string::npos;
           stream.text.erase(0, end + 2)) {
        if (stream.text.rfind("id: ", 0) == 0) ids.push_back(std::atoll(stream.text.c_str() + 4));
      }
    }
    return ids;
  }
};

// Each fire reaches the open stream before the next one is made, whether it came through the
// host or from another process writing the store: none of them waits for the periodic look.
TEST_F(PromptStreamTest, EachFireReachesAnOpenStreamWithoutThePeriodicLook) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupFailed=\"desktop\"\n");
  const std::string sid = Login("alice");
  Stream stream = Open({{"X-Wexo-Sid", sid}});
  ASSERT_EQ(200, stream.status);
  const Json::Value fire = pn_test::J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");
  const std::vector<std::pair<const char*, std::function<int64_t()>>> ways = {
      {"through the host",
       [&] {
         EXPECT_TRUE(Call(sid, "Event", "fire", fire).Success());
         return NewestId(sid);
       }},
      {"from another process",
       [] { return WEXOSendPersonalNotifiction("BackupFailed", "alice", "BackupCenter", nullptr); }},
  };
  for (const auto& [way, fireOne] : ways) {
    for (int i = 0; i < 20; ++i) {
      const int64_t id = fireOne();
      ASSERT_GT(id, 0) << way;
      const std::vector<int64_t> ids = ReadIds(stream, 1, std::chrono::seconds(5));
      ASSERT_EQ(std::vector<int64_t>{id}, ids) << way << ", fire " << i;
    }
  }
}

// Six streams of alice on two sessions and one of bob's: a fire of hers reaches each of hers
// once and none of his; after one session logs out, her next fire ends that session's streams
// and still reaches the other's.
TEST_F(PromptStreamTest, OneEventReachesEachStreamOfItsUserAndALoggedOutSessionsStreamsEnd) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupFailed=\"desktop\"\n");
  const std::string first = Login("alice"), second = Login("alice"), bob = Login("bob");
  std::vector<Stream> hers;
  for (const std::string* sid : {&first, &first, &first, &second, &second, &second}) {
    hers.push_back(Open({{"X-Wexo-Sid", *sid}}));
    ASSERT_EQ(200, hers.back().status);
  }
  Stream his = Open({{"X-Wexo-Sid", bob}});
  ASSERT_EQ(200, his.status);
  const Json::Value fire = pn_test::J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");

  ASSERT_TRUE(Call(first, "Event", "fire", fire).Success());
  const int64_t id = NewestId(first);
  for (Stream& stream : hers) {
    EXPECT_EQ(std::vector<int64_t>{id}, ReadIds(stream, 1, std::chrono::seconds(5)));
  }

  ASSERT_TRUE(Send(bhttp::verb::post, "/webapi/logout", "", {{"X-Wexo-Sid", second}}).Success());
  ASSERT_TRUE(Call(first, "Event", "fire", fire).Success());
  const int64_t next = NewestId(first);
  for (size_t i = 0; i < hers.size(); ++i) {
    if (i < 3) {
      EXPECT_EQ(std::vector<int64_t>{next}, ReadIds(hers[i], 1, std::chrono::seconds(5))) << i;
    } else {
      bool closed = false;
      const std::string rest = ReadUntilClosed(*hers[i].socket, std::chrono::seconds(5), &closed);
      EXPECT_TRUE(closed) << i;
      EXPECT_EQ(std::string::npos, (hers[i].text + rest).find("id: ")) << i;
    }
  }
  // Bob's stream had none of it: it is still open, with nothing but what keeps it so.
  SetReadPatience(*his.socket, std::chrono::seconds(1));
  char c;
  EXPECT_LT(::recv(his.socket->native_handle(), &c, 1, 0), 1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

// Two streams per session, three per user.
class StreamLimitsTest : public StreamsTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "2", "--streams-per-session", "2", "--streams-per-user", "3"};
  }
};

void ExpectRefused(const Stream& stream) {
  EXPECT_EQ(429, stream.status);
  Json::Value json;
  ASSERT_TRUE(wexo::http::ParseJsonText(stream.text, &json)) << stream.text;
  EXPECT_EQ(429, json["error"]["code"].asInt());
}

TEST_F(StreamLimitsTest, AStreamBeyondWhatItsSessionOrItsUserMayHoldIsRefused) {
  const std::string first = Login("alice"), second = Login("alice"), bob = Login("bob");
  std::vector<Stream> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(Open({{"X-Wexo-Sid", first}}));
    ASSERT_EQ(200, open.back().status);
  }
  ExpectRefused(Open({{"X-Wexo-Sid", first}}));
  open.push_back(Open({{"X-Wexo-Sid", second}}));
  ASSERT_EQ(200, open.back().status);
  ExpectRefused(Open({{"X-Wexo-Sid", second}}));
  // Another user's streams are not counted with hers.
  EXPECT_EQ(200, Open({{"X-Wexo-Sid", bob}}).status);

  // A stream whose client went away leaves room for another.
  open.front().socket.reset();
  const Clock::time_point patience = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while ((status = Open({{"X-Wexo-Sid", first}}).status) == 429 && Clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(200, status);
}

// Eight connections in all: streams may hold six of them.
class StreamShareTest : public StreamsTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "2", "--max-connections", "8", "--max-per-address", "8",
            "--streams-per-session", "8", "--streams-per-user", "8"};
  }
};

TEST_F(StreamShareTest, StreamsLeaveRoomForRequests) {
  const std::string sid = Login("alice");
  std::vector<Stream> open;
  for (int i = 0; i < 6; ++i) {
    open.push_back(Open({{"X-Wexo-Sid", sid}}, "127.0.0.2"));
    ASSERT_EQ(200, open.back().status);
  }
  const size_t withStreams = SocketCount(serverPid_);
  Stream refused = Open({{"X-Wexo-Sid", sid}}, "127.0.0.2");
  ExpectRefused(refused);
  refused.socket.reset();
  // Its connection is gone once the host has seen it close, not at once.
  const Clock::time_point patience = Clock::now() + std::chrono::seconds(30);
  while (SocketCount(serverPid_) > withStreams && Clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Pages, logins and calls of others are still served.
  EXPECT_EQ(200, Send(bhttp::verb::get, "/", "", {}, "127.0.0.3").status);
  const std::string bob = Login("bob");
  EXPECT_TRUE(Call(bob, "Settings", "get", pn_test::J(R"({"package": "qor"})")).Success());
}

TEST(ConnectionRegistry, CountsAnIpv6ClientByItsSlash64) {
  wexo::http::ServerLimits limits;
  limits.maxPerAddress = 2;
  wexo::http::ConnectionRegistry registry;
  EXPECT_TRUE(registry.Admit("2001:db8:1:2::1", limits));
  EXPECT_TRUE(registry.Admit("2001:db8:1:2:ffff::7", limits));
  EXPECT_FALSE(registry.Admit("2001:db8:1:2::9", limits));
  EXPECT_TRUE(registry.Admit("2001:db8:1:3::1", limits));
  registry.Leave("2001:db8:1:2::1");
  EXPECT_TRUE(registry.Admit("2001:db8:1:2::5", limits));
  // An IPv4 client seen through an IPv6 socket is the same client.
  EXPECT_TRUE(registry.Admit("192.0.2.7", limits));
  EXPECT_TRUE(registry.Admit("::ffff:192.0.2.7", limits));
  EXPECT_FALSE(registry.Admit("192.0.2.7", limits));
  EXPECT_EQ(5u, registry.Total());
}

}  // namespace
