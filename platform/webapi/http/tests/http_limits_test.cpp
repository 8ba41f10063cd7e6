// What the host refuses to hold: bodies and heads over the cap, slow heads, connections past
// their caps, idle sessions, and the memory of many failed logins.
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "pn_test.h"

namespace http_test {
namespace {

TEST_F(HttpTest, BodiesAndHeadersOverTheCapAreRefused) {
  const Credentials alice = Login("alice");
  const std::string big = "api=Test.Echo&version=1&method=echo&text=" + std::string(70000, 'x');
  const Answer plain = Send(bhttp::verb::post, "/webapi/entry", big,
                            "application/x-www-form-urlencoded", App(alice));
  EXPECT_EQ(plain.status, 413);
  const Answer chunked = Send(bhttp::verb::post, "/webapi/entry", big,
                              "application/x-www-form-urlencoded", App(alice), true);
  EXPECT_EQ(chunked.status, 413);
  const Answer login = Send(bhttp::verb::post, "/webapi/login", big,
                            "application/x-www-form-urlencoded");
  EXPECT_EQ(login.status, 413);
  std::map<std::string, std::string> headers = App(alice);
  headers["X-Padding"] = std::string(10000, 'p');
  EXPECT_EQ(Call(headers, kEcho, "echo").status, 431);
  EXPECT_EQ(HandlerCalls(alice), 0);

  // A body just under the cap still goes through, chunked too.
  const std::string fits = "api=Test.Echo&version=1&method=echo&text=" + std::string(60000, 'x');
  EXPECT_TRUE(Send(bhttp::verb::post, "/webapi/entry", fits, "application/x-www-form-urlencoded",
                   App(alice), true)
                  .Success());
}

// A client that asks before it sends a body (as curl does above 1 KB) is invited at once, and
// one whose body cannot fit is refused before it sends it.
TEST_F(HttpTest, AClientThatExpectsContinueIsAnsweredBeforeItSendsTheBody) {
  const Credentials alice = Login("alice");
  const std::string body = "api=Test.Echo&version=1&method=echo&text=" + std::string(2000, 'x');
  auto head = [&](size_t length) {
    return "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wexo-Sid: " + alice.sid +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  asio::io_context io;
  tcp::socket socket = Connect(io, port_);
  asio::write(socket, asio::buffer(head(body.size())));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> interim;
  beast::error_code ec;
  socket.non_blocking(false);
  struct timeval patience = {5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  bhttp::read_header(socket, buffer, interim, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(100, interim.get().result_int());
  asio::write(socket, asio::buffer(body));
  bhttp::response_parser<bhttp::string_body> final;
  bhttp::read(socket, buffer, final, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(200, final.get().result_int());
  Json::Value answer;
  ASSERT_TRUE(wexo::http::ParseJsonText(final.get().body(), &answer));
  EXPECT_EQ(std::string(2000, 'x'), answer["data"]["params"]["text"].asString());

  tcp::socket tooLarge = Connect(io, port_);
  asio::write(tooLarge, asio::buffer(head(10 * 1024 * 1024)));
  ::setsockopt(tooLarge.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  beast::flat_buffer refusedBuffer;
  bhttp::response_parser<bhttp::string_body> refused;
  bhttp::read(tooLarge, refusedBuffer, refused, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(413, refused.get().result_int());
}

// A server with short timeouts.
class HttpLimitsTest : public HttpTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "1", "--head-timeout", "2", "--request-timeout", "30",
            "--session-idle", "2"};
  }
};

// A server with room for three connections, two per address.
class HttpCapsTest : public HttpTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "1", "--max-connections", "3", "--max-per-address", "2"};
  }

  // Sends a request on an open connection and reads its answer's status (0: none).
  static int Exchange(tcp::socket& socket, const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    beast::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response, ec);
    return ec ? 0 : static_cast<int>(response.result_int());
  }
};

TEST_F(HttpLimitsTest, AHeadMustArriveSoonerThanABody) {
  asio::io_context io;
  // Half a head, then nothing: cut off after the short head deadline.
  tcp::socket slowHead = Connect(io, port_);
  asio::write(slowHead, asio::buffer(std::string("POST /webapi/login HTTP/1.1\r\nHost: x\r\n")));
  // A whole head and part of its body: the body has the longer deadline.
  tcp::socket slowBody = Connect(io, port_, "127.0.0.2");
  asio::write(slowBody, asio::buffer(std::string("POST /webapi/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Content-Length: 20\r\n\r\naccount=")));
  EXPECT_EQ(ReadUntilClosed(slowHead, std::chrono::seconds(10)), 0);
  EXPECT_EQ(ReadUntilClosed(slowBody, std::chrono::milliseconds(1500)), -1);
}

TEST_F(HttpCapsTest, ConnectionsAreCappedPerAddressAndIdleOnesGiveWay) {
  asio::io_context io;
  const std::string firstLine = "GET / HTTP/1.1\r\n";
  // Sends the rest of a request begun with `firstLine` and reads its answer's status (0: none).
  const auto finish = [](tcp::socket& socket) {
    beast::error_code ec;
    asio::write(socket, asio::buffer(std::string("Host: 127.0.0.1\r\n\r\n")), ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response, ec);
    return ec ? 0 : static_cast<int>(response.result_int());
  };
  tcp::socket a1 = Connect(io, port_, "127.0.0.2");
  ASSERT_EQ(Exchange(a1, "/"), 200);
  tcp::socket a2 = Connect(io, port_, "127.0.0.2");
  asio::write(a2, asio::buffer(firstLine));
  // A third from the same address is closed unanswered.
  tcp::socket a3 = Connect(io, port_, "127.0.0.2");
  EXPECT_EQ(Exchange(a3, "/"), 0);
  // Another address still gets in; when the host is full, the idle connection makes room, and
  // those still sending their first request do not. The host counts a1 as idle only once it
  // has sent a1 its answer to the end: until then a newcomer finds no room.
  tcp::socket b1 = Connect(io, port_, "127.0.0.3");
  asio::write(b1, asio::buffer(firstLine));
  int admitted = 0;
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       admitted != 200 && std::chrono::steady_clock::now() < giveUp;) {
    tcp::socket b2 = Connect(io, port_, "127.0.0.3");
    admitted = Exchange(b2, "/");
  }
  EXPECT_EQ(admitted, 200);
  EXPECT_EQ(ReadUntilClosed(a1, std::chrono::seconds(5)), 0);
  EXPECT_EQ(finish(a2), 200);
  EXPECT_EQ(finish(b1), 200);
}

// The setting reaches the runner's sessions: a session left alone longer than it ends (how
// each use restarts the idle time is SessionTable's test). Any request with the SID would use
// it, so the test waits for the time itself: the runner's clock is this machine's steady clock,
// and the last use was no later than its answer.
TEST_F(HttpLimitsTest, ASessionEndsWhenIdleLongerThanTheSetting) {
  const Credentials alice = Login("alice");
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  const auto lastUse = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(lastUse + std::chrono::seconds(2) + std::chrono::milliseconds(10));
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/session", "", "", Page(alice)).Code(), 106);
  EXPECT_EQ(Call(App(alice), kEcho, "echo").Code(), 106);
}

// 300 connections from one address that send half a head and wait hold only that address's
// share; the requests of another address all go through meanwhile.
TEST_F(HttpTest, SlowConnectionsFromOneAddressDoNotStopAnother) {
  asio::io_context io;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(Connect(io, port_, "127.0.0.2"));
    beast::error_code ec;
    asio::write(slow.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")), ec);
  }
  const Credentials bob = Login("bob");
  int good = 0;
  for (int i = 0; i < 44; ++i) {
    const Answer answer = i % 2 == 0 ? Send(bhttp::verb::get, "/", "", "", {}, false, "127.0.0.3")
                                     : Call(App(bob), kEcho, "echo");
    good += answer.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(good, 44);
  int closed = 0;
  for (tcp::socket& socket : slow) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
    closed += n == 0 || (n < 0 && errno == ECONNRESET) ? 1 : 0;
  }
  EXPECT_GE(closed, 300 - 32);
}

TEST_F(HttpTest, ManyFailedLoginsWithLongNamesLeaveTheHttpProcessSmall) {
  const std::string body = FormEncode({{"account", std::string(60000, 'n')}, {"passwd", "x"}});
  const auto attempts = [&](int count) {
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < count / 4; ++i) {
          const Answer answer = Send(bhttp::verb::post, "/webapi/login", body,
                                     "application/x-www-form-urlencoded");
          refused += answer.Code() == 400 ? 1 : 0;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return refused.load();
  };
  const auto rssKb = [&] { return std::atol(Status(serverPid_).at("VmRSS").c_str()); };
  EXPECT_EQ(attempts(1000), 1000);
  const long before = rssKb();
  EXPECT_EQ(attempts(9000), 9000);
  EXPECT_LT(rssKb() - before, 16 * 1024) << "kB grown";
  EXPECT_TRUE(Call(App(Login("alice")), kEcho, "echo").Success());
}

}  // namespace
}  // namespace http_test
