// The host with the PersonalNotification module and the test module (Test.Echo) loaded, one
// per test case, and what the http_test cases share to speak to it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.h"
#include "http_client.h"
#include "pn_test.h"
#include "serve_process.h"
#include "webapi/http/channel.h"

namespace http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using pn_test::J;
using pn_test::Text;
using wexo::http::CompactJson;

// The API name under which echo_module.cpp registers its handlers; Call picks one of them by its
// method.
constexpr char kEcho[] = "Test.Echo";
constexpr char kIos[] = "WEXO.Core.PersonalNotification.iOS";

// A login's SID and CSRF token, under the name these cases give them.
using Credentials = Session;

// The fields as a page's form sends them: percent-encoded and joined by "&".
inline std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      for (unsigned char c : *part) {
        // Everything else is escaped byte by byte, so "&" and "=" inside a field cannot be taken
        // for separators: {"a b", "x&y"} becomes a%20b=x%26y. The unsigned char matters, since
        // std::isalnum is undefined for negative values and %02X would print a sign-extended byte
        // too long.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
          out += static_cast<char>(c);
        } else {
          // Room for "%", two hex digits and the terminating zero.
          char escaped[4];
          std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
          out += escaped;
        }
      }
      // Compares addresses, not text, so a field whose name equals its value still gets a single
      // "=".
      if (part == &name) out += '=';
    }
  }
  return out;
}

// A connection to the server on 127.0.0.1, from `source` when given (another loopback
// address standing for another client).
inline tcp::socket Connect(asio::io_context& io, unsigned short port,
                           const std::string& source = "") {
  // The socket refers to `io`, which the caller must keep alive longer. These calls take no error
  // code, so a failed bind or connect throws.
  tcp::socket socket(io);
  if (!source.empty()) {
    // bind() needs an open socket, while connect() opens one by itself; port 0 leaves the choice
    // of the local port to the kernel.
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Bytes read until the server closes the connection, or -1 when it has not closed it after
// `patience`.
inline long ReadUntilClosed(tcp::socket& socket, std::chrono::milliseconds patience) {
  // Splits the milliseconds: 1500 become 1 second and 500000 microseconds. The limit holds for
  // each recv() rather than for the whole read, and a patience of 0 would mean waiting without
  // limit.
  struct timeval timeout = {static_cast<time_t>(patience.count() / 1000),
                            static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  long total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof(buffer), 0);
    if (n == 0) return total;
    // A reset also means that the server has closed, so the bytes read so far count; a timeout or
    // another error gives -1.
    if (n < 0) return errno == ECONNRESET ? total : -1;
    total += n;
  }
}

// The fields of /proc/PID/status, each value with its runs of blanks made one space.
inline std::map<std::string, std::string> Status(pid_t pid) {
  // When the process is gone the file does not open, the loop never runs and the map comes back
  // empty.
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(file, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Splitting at blanks and joining again turns a tab-separated line such as "Uid: 0 0 0 0" into
    // the value "0 0 0 0", which a test can compare directly.
    std::istringstream words(value);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    fields[line.substr(0, colon)] = joined;
  }
  return fields;
}

// One server per test case: the sandbox is fresh for each one.
class HttpTest : public ::testing::Test {
 protected:
  // Options after the listen address and the modules.
  virtual std::vector<std::string> ServeOptions() const { return {"--workers", "1"}; }

  void SetUp() override {
    // A failed ASSERT here skips the test's body but not TearDown, which then finds serverPid_
    // still -1 and stops nothing.
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    std::vector<std::string> args = {"--module",
                                     pn_test::BuildDir() + "/lib/WEXO.Core.PersonalNotification.so",
                                     "--module", HTTP_TEST_MODULE};
    // An override of ServeOptions replaces the default list, so it has to name "--workers" itself
    // if the number matters.
    for (const std::string& option : ServeOptions()) args.push_back(option);
    std::string printed;
    serverPid_ = StartServe(args, &port_, &printed);
    ASSERT_GE(serverPid_, 0);
    // serverPid_ is already set by now, so a server that started without giving its port is still
    // stopped by TearDown.
    ASSERT_NE(port_, 0) << "serve printed: " << printed;
  }

  void TearDown() override {
    if (serverPid_ > 0) {
      // Every test thus also checks that the server ends by itself with status 0; death by a
      // signal fails it.
      const int status = StopServe(serverPid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve ended with " << status;
    }
  }

  Answer Send(bhttp::verb verb, const std::string& target, const std::string& body = "",
              const std::string& contentType = "",
              const std::map<std::string, std::string>& headers = {}, bool chunked = false,
              const std::string& source = "") {
    // Each call makes its own connection and closes it on return, so no request depends on the one
    // before it.
    asio::io_context io;
    tcp::socket socket = Connect(io, port_, source);
    bhttp::request<bhttp::string_body> request(verb, target, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    if (!contentType.empty()) request.set(bhttp::field::content_type, contentType);
    // set() replaces a field of the same name, so a test can override Host or Content-Type through
    // `headers`.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    if (chunked) {
      request.chunked(true);
    } else {
      // Sets Content-Length from the body, so it has to come after the body is assigned; a chunked
      // request goes without that header.
      request.prepare_payload();
    }
    beast::error_code ec;
    // The error of the write is not looked at, as the read reuses `ec`: a server may answer and
    // close before it has taken the whole body, and that answer still counts.
    bhttp::write(socket, request, ec);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limit for a response is 8 MiB; this doubles it for large answers.
    parser.body_limit(16 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) {
      // The ASSERT macros need a function returning void, so the failure is only recorded here and
      // the caller goes on with an empty Answer.
      ADD_FAILURE() << "no answer to " << target << ": " << ec.message();
      return Answer{};
    }
    return AnswerOf(parser.get());
  }

  Answer PostForm(const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::map<std::string, std::string>& headers = {}) {
    return Send(bhttp::verb::post, target, FormEncode(fields),
                "application/x-www-form-urlencoded", headers);
  }

  Answer PostJson(const std::string& target, const Json::Value& body,
                  const std::map<std::string, std::string>& headers = {}) {
    return Send(bhttp::verb::post, target, wexo::http::CompactJson(body), "application/json",
                headers);
  }

  Credentials Login(const std::string& account) {
    const Answer answer =
        PostForm("/webapi/login", {{"account", account}, {"passwd", Password()}});
    // Does not stop the test either: after a refused login, later calls that need the session fail
    // too, and this first message names the cause.
    EXPECT_TRUE(answer.Success()) << account << ": " << answer.body;
    return {answer.json["data"]["sid"].asString(), answer.json["data"]["csrf"].asString()};
  }

  // An app sends the SID in a header and needs no CSRF token.
  static std::map<std::string, std::string> App(const Credentials& who) {
    return {{"X-Wexo-Sid", who.sid}};
  }
  // A page sends the SID as its cookie, which must come with the session's CSRF token.
  static std::map<std::string, std::string> Page(const Credentials& who) {
    return {{"Cookie", "id=" + who.sid}, {"X-Wexo-Csrf", who.csrf}};
  }

  Answer Call(const std::map<std::string, std::string>& auth, const std::string& api,
              const std::string& method, const Json::Value& params = Json::objectValue,
              int version = 1) {
    Json::Value body(Json::objectValue);
    body["api"] = api;
    body["version"] = version;
    body["method"] = method;
    body["params"] = params;
    return PostJson("/webapi/entry", body, auth);
  }

  // "count" leaves itself out, so a test can compare the number before and after a request to see
  // whether a handler ran. The counter belongs to one worker process: it needs the default single
  // worker to be conclusive, and it starts from 0 again in a replacement after a crash.
  int HandlerCalls(const Credentials& who) {
    return Call(App(who), kEcho, "count").json["data"]["calls"].asInt();
  }

  pid_t serverPid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace http_test
