// A host of the build started for each test case, and the requests that the route tests make
// of it: a login, and one request with its answer on a new connection.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "http_client.h"
#include "pn_test.h"
#include "serve_process.h"
#include "webapi/http/channel.h"

namespace http_test {

// The sandbox's password of every account.
inline std::string Password() {
  const char* password = std::getenv("WEXO_SANDBOX_PASSWORD");
  return password != nullptr ? password : "";
}

// A login's session, as an app (its SID header) and as a page (the cookie and CSRF token) name it.
struct Session {
  std::string sid;
  std::string csrf;
  std::map<std::string, std::string> App() const { return {{"X-Wexo-Sid", sid}}; }
  std::map<std::string, std::string> Page() const {
    return {{"Cookie", "id=" + sid}, {"X-Wexo-Csrf", csrf}};
  }
};

class HostTest : public ::testing::Test {
 protected:
  // The options of `wexo-webapi serve` after the module's.
  virtual std::vector<std::string> ServeOptions() const { return {"--workers", "2"}; }

  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    Start();
  }
  void TearDown() override { Stop(); }

  void Start() {
    std::vector<std::string> arguments = {
        "--module", pn_test::BuildDir() + "/lib/WEXO.Core.PersonalNotification.so"};
    for (const std::string& option : ServeOptions()) arguments.push_back(option);
    std::string printed;
    serverPid_ = StartServe(arguments, &port_, &printed);
    ASSERT_GE(serverPid_, 0);
    ASSERT_NE(port_, 0) << "serve printed: " << printed;
  }
  void Stop() {
    if (serverPid_ <= 0) return;
    const int status = StopServe(serverPid_);
    serverPid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve ended with " << status;
  }

  Answer Send(boost::beast::http::verb verb, const std::string& target, const std::string& body,
              const std::map<std::string, std::string>& headers,
              const std::string& contentType = "application/json") {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    return Exchange(socket, verb, target, body, headers, contentType);
  }

  Session Login(const std::string& account) {
    Json::Value body(Json::objectValue);
    body["account"] = account;
    body["passwd"] = Password();
    const Answer answer = Send(boost::beast::http::verb::post, "/webapi/login",
                               wexo::http::CompactJson(body), {});
    EXPECT_TRUE(answer.Success()) << account;
    return {answer.json["data"]["sid"].asString(), answer.json["data"]["csrf"].asString()};
  }

  pid_t serverPid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace http_test
