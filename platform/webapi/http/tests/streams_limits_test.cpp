// What the host refuses of streams and the requests around them: two Host headers, a query it
// cannot use, streams beyond a session's or a user's share, and streams past their room.
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pn_test.h"
#include "streams_fixture.h"
#include "webapi/http/channel.h"
#include "webapi/http/server.h"

namespace streams_test {
namespace {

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
}  // namespace streams_test
