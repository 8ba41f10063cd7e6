// The host with the PersonalNotification module, one per test case, and the clients of its live
// streams (GET /webapi/events) that the streams_test cases open.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "http_client.h"
#include "pn_test.h"
#include "serve_process.h"
#include "webapi/http/channel.h"

namespace streams_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

constexpr char kApi[] = "WEXO.Core.PersonalNotification.";

using http_test::Password;

using http_test::Answer;

// A client socket from `source` (another loopback address stands for another client), with a
// small receive buffer when `receiveBuffer` is set, so that a client that does not read is
// soon seen as one.
inline tcp::socket Connect(asio::io_context& io, unsigned short port, const std::string& source,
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

inline void SetReadPatience(tcp::socket& socket, std::chrono::seconds patience) {
  struct timeval timeout = {static_cast<time_t>(patience.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// What the server sends until it closes the connection; `closed` false when it was still open
// after `patience` without a byte.
inline std::string ReadUntilClosed(tcp::socket& socket, std::chrono::seconds patience,
                                   bool* closed) {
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

}  // namespace streams_test
