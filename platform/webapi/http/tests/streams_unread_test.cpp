// Streams whose clients do not read: they are ended, the HTTP process keeps no backlog of them,
// and a stream that reconnects misses nothing.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "pn_test.h"
#include "streams_fixture.h"

namespace streams_test {
namespace {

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

}  // namespace
}  // namespace streams_test
