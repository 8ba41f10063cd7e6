// `wexo-webapi serve` through a real HTTP client on loopback, inside the sandbox, with the
// PersonalNotification module and a test module (Test.Echo) loaded.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pn_test.h"
#include "serve_process.h"
#include "notification/notification.h"
#include "webapi/http/channel.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/route_share.h"
#include "webapi/http/runner.h"
#include "webapi/http/runner_channel.h"
#include "webapi/http/server.h"
#include "webapi/http/sessions.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using pn_test::J;
using pn_test::Text;
using wexo::http::CompactJson;

// The API of the test module. In the tests below echo returns the user and parameters that its
// handler saw, count tells how many echo calls the worker has handled, and crash, sleep and hold
// make a worker die, hang or stay busy on purpose.
constexpr char kEcho[] = "Test.Echo";
constexpr char kIos[] = "WEXO.Core.PersonalNotification.iOS";

// One HTTP answer taken apart for the assertions. When no answer came, status stays 0 and json
// stays null, so a test that compares either of them fails instead of reading leftovers.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json::Value json;  // the body parsed, null when it is no JSON

  // jsoncpp gives a null value for a missing member and reads null as 0, so an answer without an
  // error, or one that is no JSON such as the HTML page, has code 0.
  int Code() const { return json["error"]["code"].asInt(); }
  bool Success() const { return json["success"].asBool(); }
};

// What a login hands out. The SID is enough by itself in the X-Wexo-Sid header; when it travels as
// a cookie, the csrf value has to come with it.
struct Credentials {
  std::string sid;
  std::string csrf;
};

// One password serves the sandbox accounts that log in here, and it comes from the environment. An
// unset variable gives an empty string, which SetUp turns into a failure before it starts a server
// or runner.
std::string Password() {
  const char* password = std::getenv("WEXO_SANDBOX_PASSWORD");
  return password != nullptr ? password : "";
}

// Builds a form body in the order given. For example {"text", "a b&c"} becomes text=a%20b%26c: a
// space is escaped as %20, not written as a plus sign, and an ampersand inside a value cannot be
// taken for a separator.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      // The bytes are read as unsigned: std::isalnum is undefined for negative values, and %02X
      // would print a sign-extended number. The byte 0xC3 gives %C3.
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
          out += static_cast<char>(c);
        } else {
          // Room for the percent sign, two hex digits and the closing NUL.
          char escaped[4];
          std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
          out += escaped;
        }
      }
      // The address is compared and not the text, so a value that happens to equal its name gets
      // no equals sign. An empty value still leaves the name with one, as in passwd= for the empty
      // password.
      if (part == &name) out += '=';
    }
  }
  return out;
}

// A connection to the server on 127.0.0.1, from `source` when given (another loopback
// address standing for another client).
tcp::socket Connect(asio::io_context& io, unsigned short port, const std::string& source = "") {
  tcp::socket socket(io);
  if (!source.empty()) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Bytes read until the server closes the connection, or -1 when it has not closed it after
// `patience`.
long ReadUntilClosed(tcp::socket& socket, std::chrono::milliseconds patience) {
  // Milliseconds are split into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us.
  // The timeout holds for each recv, so patience is the longest silence allowed and not the length
  // of the whole loop.
  struct timeval timeout = {static_cast<time_t>(patience.count() / 1000),
                            static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  long total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof(buffer), 0);
    // A result of 0 bytes in total means that the server closed the connection without any answer,
    // which is what the deadline test expects.
    if (n == 0) return total;
    // A reset is a close too: it is what the client sees when the server closes with input still
    // unread. Other errors, the timeout among them, give -1.
    if (n < 0) return errno == ECONNRESET ? total : -1;
    total += n;
  }
}

// One server per test case: the sandbox is fresh for each one.
class HttpTest : public ::testing::Test {
 protected:
  // Options after the listen address and the modules.
  virtual std::vector<std::string> ServeOptions() const { return {"--workers", "1"}; }

  // Starts one server with the real module and the test module, then adds the options of the
  // fixture in use. The virtual ServeOptions is called from here and not from a constructor, so a
  // derived fixture's version is the one that counts.
  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    std::vector<std::string> args = {"--module",
                                     pn_test::BuildDir() + "/lib/WEXO.Core.PersonalNotification.so",
                                     "--module", HTTP_TEST_MODULE};
    for (const std::string& option : ServeOptions()) args.push_back(option);
    std::string printed;
    // StartServe fills in the port and what the server printed. A port still 0 means that no
    // address to connect to is known, and the printed text is then shown as the reason.
    serverPid_ = http_test::StartServe(args, &port_, &printed);
    ASSERT_GE(serverPid_, 0);
    ASSERT_NE(port_, 0) << "serve printed: " << printed;
  }

  // Stopping is a check as well: the server has to be alive until now and leave with status 0.
  // GoogleTest runs TearDown even after SetUp failed, so the pid may still be -1 here and must not
  // be used.
  void TearDown() override {
    if (serverPid_ > 0) {
      const int status = http_test::StopServe(serverPid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve ended with " << status;
    }
  }

  // Sends one request on a connection of its own and waits for the whole answer. A transport error
  // is recorded as a test failure and gives an Answer with status 0, so the caller needs no check
  // of its own.
  Answer Send(bhttp::verb verb, const std::string& target, const std::string& body = "",
              const std::string& contentType = "",
              const std::map<std::string, std::string>& headers = {}, bool chunked = false,
              const std::string& source = "") {
    asio::io_context io;
    tcp::socket socket = Connect(io, port_, source);
    bhttp::request<bhttp::string_body> request(verb, target, 11);
    // Host and Content-Type are set before the caller's headers because set replaces a field of
    // the same name. This is how a test puts a foreign Host in place of the default.
    request.set(bhttp::field::host, "127.0.0.1");
    if (!contentType.empty()) request.set(bhttp::field::content_type, contentType);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    // prepare_payload announces the body's length in Content-Length. A chunked request carries no
    // length, so the server learns the size only as it reads.
    if (chunked) {
      request.chunked(true);
    } else {
      request.prepare_payload();
    }
    Answer answer;
    beast::error_code ec;
    // The result of the write is not looked at, and the read overwrites ec. A server that refuses
    // a large body may answer and close while it is still being sent; the write then fails though
    // there is an answer to read.
    bhttp::write(socket, request, ec);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Replaces Beast's default limit for a response body with 16 MiB.
    parser.body_limit(16 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) {
      ADD_FAILURE() << "no answer to " << target << ": " << ec.message();
      return answer;
    }
    const auto& response = parser.get();
    answer.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      std::string name(field.name_string());
      // Header names do not depend on case, so they are stored in lower case and tests can look up
      // "set-cookie" directly. If a name comes twice, the later value replaces the earlier one.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
    // The return value can be ignored: ParseJsonText leaves its output untouched for text that is
    // no JSON, so json stays null for pages and icons.
    wexo::http::ParseJsonText(answer.body, &answer.json);
    return answer;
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

  // Logs in with the shared password and returns the new session's values. ASSERT needs a function
  // that returns void, so a failed login is only recorded here, and the test goes on with empty
  // strings.
  Credentials Login(const std::string& account) {
    const Answer answer =
        PostForm("/webapi/login", {{"account", account}, {"passwd", Password()}});
    EXPECT_TRUE(answer.Success()) << account << ": " << answer.body;
    return {answer.json["data"]["sid"].asString(), answer.json["data"]["csrf"].asString()};
  }

  // The headers of a client that keeps the SID itself. No token is needed: unlike a cookie, this
  // header is not something a browser adds on its own.
  static std::map<std::string, std::string> App(const Credentials& who) {
    return {{"X-Wexo-Sid", who.sid}};
  }
  // The headers of the web page. A browser may attach the cookie without the page's doing, so the
  // token, which the page has to read and send itself, shows that the request is the page's own.
  static std::map<std::string, std::string> Page(const Credentials& who) {
    return {{"Cookie", "id=" + who.sid}, {"X-Wexo-Csrf", who.csrf}};
  }

  // Posts an API call as JSON. The auth headers are passed as a plain map so that tests can send
  // incomplete, mixed or extra ones. The default for params is a value type, which jsoncpp turns
  // into an empty object.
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

  // Reads the worker's own tally. It lives in the worker process, so it starts again at 0 when the
  // worker is replaced, and it gives a sure total only with one worker, as in this fixture's
  // default options.
  int HandlerCalls(const Credentials& who) {
    return Call(App(who), kEcho, "count").json["data"]["calls"].asInt();
  }

  // Stays -1 until StartServe has returned, which TearDown relies on.
  pid_t serverPid_ = -1;
  unsigned short port_ = 0;
};

// Follows a login from the password to a working session, through a form and through JSON, and
// then the ways in which it must fail. The form login also fixes the format of the SID, the token
// and the cookie.
TEST_F(HttpTest, LoginWithTheRightPasswordOpensASessionAndAWrongOneIsRefusedAfterADelay) {
  const Answer good = PostForm("/webapi/login", {{"account", "alice"}, {"passwd", Password()}});
  ASSERT_TRUE(good.Success()) << good.body;
  const std::string sid = good.json["data"]["sid"].asString();
  const std::string csrf = good.json["data"]["csrf"].asString();
  EXPECT_THAT(sid, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(csrf, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(sid, csrf);
  // The whole cookie is compared. HttpOnly keeps scripts from reading the SID and SameSite=Strict
  // keeps browsers from sending it with requests that start on other sites. It has no expiry, so
  // it is a cookie of the browser session.
  EXPECT_EQ(good.headers.at("set-cookie"), "id=" + sid + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(Call({{"X-Wexo-Sid", sid}}, kEcho, "echo").json["data"]["user"], "alice");

  // The same through a JSON body.
  Json::Value json(Json::objectValue);
  json["account"] = "bob";
  json["passwd"] = Password();
  EXPECT_TRUE(PostJson("/webapi/login", json).Success());

  // The rows differ in what is wrong, even to a missing field, but share one expected outcome.
  // That includes an account that has no password at all: an empty one does not open it.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"wrong password", {{"account", "alice"}, {"passwd", Password() + "x"}}},
      {"empty password", {{"account", "alice"}, {"passwd", ""}}},
      {"unknown account", {{"account", "nosuchuser"}, {"passwd", Password()}}},
      {"account without password", {{"account", "system"}, {"passwd", ""}}},
      {"no password field", {{"account", "alice"}}},
  };
  // Another site's page cannot log the browser in; the page's own origin can.
  const std::string body = FormEncode({{"account", "alice"}, {"passwd", Password()}});
  const std::string type = "application/x-www-form-urlencoded";
  const Answer crossSite = Send(bhttp::verb::post, "/webapi/login", body, type,
                                {{"Origin", "http://evil.example"}});
  // A status of 403, and not the 400 code of a bad login, shows that the origin was the reason;
  // without a cookie the browser is left with no session.
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.headers.count("set-cookie"), 0u);
  EXPECT_TRUE(
      Send(bhttp::verb::post, "/webapi/login", body, type, {{"Origin", "http://127.0.0.1"}})
          .Success());

  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Answer bad = PostForm("/webapi/login", c.fields);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(bad.Success()) << c.what;
    EXPECT_EQ(bad.Code(), 400) << c.what << ": " << bad.body;
    EXPECT_EQ(bad.headers.count("set-cookie"), 0u) << c.what;
    // The bound is a lower one only, as the time measured also holds the connection and the
    // password check, which can take longer on a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(900)) << c.what << " was answered at once";
  }
}

// Tries headers that prove no session against each kind of request, and then asks the worker
// whether anything got through. The unknown API and the broken body would have other codes with a
// session, so 106 also fixes the order of the checks.
TEST_F(HttpTest, EveryRequestWithoutAValidSessionGets106AndReachesNoHandler) {
  const Credentials alice = Login("alice");
  const Credentials ended = Login("alice");
  // One successful call first proves that this session was valid, so its later refusal is due to
  // the logout.
  ASSERT_TRUE(Call(App(ended), kEcho, "count").Success());
  ASSERT_TRUE(PostForm("/webapi/logout", {}, App(ended)).Success());
  const std::string bogus(32, 'a');

  // The middle rows mix real values in the wrong places: the token used as a SID, the SID used as
  // the token, a token with no cookie. Each of those values is live, so only its place is wrong.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> callers = {
      {"nothing", {}},
      {"unknown SID", {{"X-Wexo-Sid", bogus}}},
      {"logged-out SID", App(ended)},
      {"CSRF token as SID", {{"X-Wexo-Sid", alice.csrf}}},
      {"cookie alone", {{"Cookie", "id=" + alice.sid}}},
      {"cookie, wrong token", {{"Cookie", "id=" + alice.sid}, {"X-Wexo-Csrf", bogus}}},
      {"cookie, SID as token", {{"Cookie", "id=" + alice.sid}, {"X-Wexo-Csrf", alice.sid}}},
      {"token without cookie", {{"X-Wexo-Csrf", alice.csrf}}},
      {"logged-out cookie", Page(ended)},
  };
  for (const auto& [what, auth] : callers) {
    // echo would show in the tally at the end, while crash would take the worker and its tally
    // with it; for crash the proof is the code, 106 and not 100.
    for (const char* method : {"echo", "crash"}) {
      const Answer answer = Call(auth, kEcho, method);
      EXPECT_EQ(answer.Code(), 106) << what << " " << method << ": " << answer.body;
    }
    Answer answer = Call(auth, "No.Such.Api", "x");
    EXPECT_EQ(answer.Code(), 106) << what << " (unknown API)";
    answer = Send(bhttp::verb::post, "/webapi/entry", "{broken", "application/json", auth);
    EXPECT_EQ(answer.Code(), 106) << what << " (broken body)";
    answer = Send(bhttp::verb::get, "/webapi/packages", "", "", auth);
    EXPECT_EQ(answer.Code(), 106) << what << " (packages)";
    answer = PostForm("/webapi/logout", {}, auth);
    EXPECT_EQ(answer.Code(), 106) << what << " (logout)";
  }
  // Only rows without a live session are asked here: the cookie alone is enough for this address,
  // which is how a reloaded page gets its token back.
  for (const char* what : {"nothing", "unknown SID", "logged-out SID", "logged-out cookie"}) {
    std::map<std::string, std::string> auth;
    for (const auto& [name, headers] : callers) {
      if (name == what) auth = headers;
    }
    EXPECT_EQ(Send(bhttp::verb::get, "/webapi/session", "", "", auth).Code(), 106) << what;
  }

  // Alice's session is still there, and none of the above reached a handler.
  EXPECT_EQ(HandlerCalls(alice), 0);
  EXPECT_TRUE(Call(Page(alice), kEcho, "echo").Success());
  // After one valid call the tally is 1, which shows that the 0 just before was a working counter.
  EXPECT_EQ(HandlerCalls(alice), 1);
}

// One call is sent in both formats and the answers are compared as whole texts, so a parameter
// that arrives with another type, such as the text "3" for the number 3, would show.
TEST_F(HttpTest, AJsonBodyAndAFormBodyGiveTheSameAnswer) {
  const Credentials alice = Login("alice");
  const Answer json = Call(App(alice), kEcho, "echo",
                           J(R"({"package": "qor", "count": 3, "flag": true, "text": "a b&c",
                                 "obj": {"a": [1, "x"]}, "list": ["1", 2]})"));
  // Form values are plain text, and the server reads each as JSON where it can: 3 becomes a
  // number, true a boolean, and the texts of obj and list become an object and an array. "a b&c"
  // is no JSON and stays a string. The api, version and method fields are taken out and do not
  // appear among the parameters.
  const Answer form = PostForm("/webapi/entry",
                               {{"api", kEcho},
                                {"version", "1"},
                                {"method", "echo"},
                                {"package", "qor"},
                                {"count", "3"},
                                {"flag", "true"},
                                {"text", "a b&c"},
                                {"obj", R"({"a": [1, "x"]})"},
                                {"list", R"(["1", 2])"}},
                               App(alice));
  ASSERT_TRUE(json.Success()) << json.body;
  EXPECT_EQ(form.body, json.body);
  EXPECT_EQ(Text(json.json["data"]["params"]["count"]), "3");
  EXPECT_EQ(Text(json.json["data"]["params"]["text"]), "\"a b&c\"");

  // A form value that is JSON text of a string is that string; one that is no JSON is itself.
  const Answer quoted = PostForm(
      "/webapi/entry",
      {{"api", kEcho}, {"version", "1"}, {"method", "echo"}, {"package", "\"qor\""}, {"text", "{x"}},
      App(alice));
  EXPECT_EQ(Text(quoted.json["data"]["params"]), R"({"package":"qor","text":"{x"})");

  // The real module, both ways.
  const Answer moduleJson = Call(App(alice), kIos, "pair", J(R"({"token": "t"})"));
  const Answer moduleForm = PostForm(
      "/webapi/entry", {{"api", kIos}, {"version", "1"}, {"method", "pair"}, {"token", "t"}},
      App(alice));
  // An error is the expected outcome for a token alone. What counts is that the two formats lead
  // to the same one.
  EXPECT_EQ(moduleJson.Code(), 101) << moduleJson.body;
  EXPECT_EQ(moduleForm.body, moduleJson.body);
}

TEST_F(HttpTest, UnknownApiMethodAndVersionGetTheHostCodes) {
  const Credentials bob = Login("bob");
  // Errors found by the host and by the real module must have the same codes: 102 for the API, 103
  // for the method and 104 for the version. A missing part counts as an unknown one. The row
  // "version as text" pairs the text "1" with an unknown method: 103 instead of 104 shows that the
  // text was accepted as version 1.
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    int code;
  } cases[] = {
      {"unknown API", R"({"api":"No.Such","version":1,"method":"echo"})", "application/json", 102},
      {"API without method", R"({"api":"Test.Echo","version":1,"method":"nope"})",
       "application/json", 103},
      {"other version", R"({"api":"Test.Echo","version":2,"method":"echo"})", "application/json",
       104},
      {"module: unknown method", R"({"api":"WEXO.Core.PersonalNotification.iOS","version":1,)"
                                 R"("method":"nope"})", "application/json", 103},
      {"module: other version", R"({"api":"WEXO.Core.PersonalNotification.iOS","version":2,)"
                                R"("method":"pair"})", "application/json", 104},
      {"version as text", R"({"api":"Test.Echo","version":"1","method":"nope"})",
       "application/json", 103},
      {"no api", R"({"version":1,"method":"echo"})", "application/json", 102},
      {"no method", R"({"api":"Test.Echo","version":1})", "application/json", 103},
      {"no version", R"({"api":"Test.Echo","method":"echo"})", "application/json", 104},
      {"form: other version", "api=Test.Echo&version=7&method=echo",
       "application/x-www-form-urlencoded", 104},
      {"form: version no number", "api=Test.Echo&version=one&method=echo",
       "application/x-www-form-urlencoded", 104},
      {"form: unknown API", "api=Nope&version=1&method=echo", "application/x-www-form-urlencoded",
       102},
  };
  for (const Case& c : cases) {
    const Answer answer = Send(bhttp::verb::post, "/webapi/entry", c.body, c.type, App(bob));
    // These requests are well formed, so HTTP reports success and the error stands in the body
    // only, unlike the 400 of the malformed ones below.
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_EQ(Text(answer.json), R"({"error":{"code":)" + std::to_string(c.code) +
                                     R"(},"success":false})")
        << c.what;
  }
  // Here the request itself cannot be read: broken JSON, an array where an object is needed, a bad
  // percent escape, or a content type that is neither JSON nor a form. The status is then 400 and
  // the code 100.
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {"{broken", "application/json"},
           {"[1]", "application/json"},
           {R"({"api":"Test.Echo","version":1,"method":"echo","params":[1]})", "application/json"},
           {"api=%zz", "application/x-www-form-urlencoded"},
           {"api=Test.Echo", "text/plain"}}) {
    const Answer answer = Send(bhttp::verb::post, "/webapi/entry", body, type, App(bob));
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.Code(), 100) << body;
  }
  // Read by bob, whose calls were the ones refused: none of them got as far as running echo.
  EXPECT_EQ(HandlerCalls(bob), 0);
}

TEST_F(HttpTest, BodiesAndHeadersOverTheCapAreRefused) {
  const Credentials alice = Login("alice");
  // With 70000 characters refused here and 60000 accepted at the end, the test places the cap
  // between the two without naming its value.
  const std::string big = "api=Test.Echo&version=1&method=echo&text=" + std::string(70000, 'x');
  const Answer plain = Send(bhttp::verb::post, "/webapi/entry", big,
                            "application/x-www-form-urlencoded", App(alice));
  EXPECT_EQ(plain.status, 413);
  // A chunked body announces no length, so the server has to count while it reads and stop at the
  // cap.
  const Answer chunked = Send(bhttp::verb::post, "/webapi/entry", big,
                              "application/x-www-form-urlencoded", App(alice), true);
  EXPECT_EQ(chunked.status, 413);
  // Sent without a session: the cap also holds on the address that anybody may post to.
  const Answer login = Send(bhttp::verb::post, "/webapi/login", big,
                            "application/x-www-form-urlencoded");
  EXPECT_EQ(login.status, 413);
  std::map<std::string, std::string> headers = App(alice);
  headers["X-Padding"] = std::string(10000, 'p');
  // The body is small here and the head is too large, which has a status of its own, 431.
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
  // Writes the request head by hand, since Send would put head and body on the wire together. The
  // length is a parameter, so the same head can announce a body that never follows.
  auto head = [&](size_t length) {
    return "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wexo-Sid: " + alice.sid +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  asio::io_context io;
  tcp::socket socket = Connect(io, port_);
  asio::write(socket, asio::buffer(head(body.size())));
  // One buffer serves both answers on this connection: bytes of the final answer read along with
  // the interim one would wait in it for the next read.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> interim;
  beast::error_code ec;
  socket.non_blocking(false);
  struct timeval patience = {5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  // Only a header is read, as a 100 answer has no body. The request's body is still unsent at this
  // point, so the answer cannot be a reaction to it.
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
  // Announces 10 MiB and sends none of it. The 413 can therefore rest only on the Content-Length
  // in the head.
  asio::write(tooLarge, asio::buffer(head(10 * 1024 * 1024)));
  ::setsockopt(tooLarge.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  beast::flat_buffer refusedBuffer;
  bhttp::response_parser<bhttp::string_body> refused;
  bhttp::read(tooLarge, refusedBuffer, refused, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(413, refused.get().result_int());
}

// The user that a handler sees comes from the session alone. A parameter with another name, or
// another session's token, must not change it, and the session address has to name the owner of
// the proof that was sent.
TEST_F(HttpTest, TwoUsersSessionsNeverSeeEachOthersData) {
  const Credentials alice = Login("alice");
  const Credentials bob = Login("bob");
  EXPECT_EQ(Call(App(alice), kEcho, "echo").json["data"]["user"], "alice");
  EXPECT_EQ(Call(Page(bob), kEcho, "echo").json["data"]["user"], "bob");
  // A parameter, a header or another user's token does not change who the handler sees.
  const Answer spoof = Call(App(alice), kEcho, "echo", J(R"({"user": "bob"})"));
  EXPECT_EQ(spoof.json["data"]["user"], "alice");
  // Alice's cookie with bob's token: each is live, but they do not belong together, so the request
  // counts as having no session.
  std::map<std::string, std::string> mixed = {{"Cookie", "id=" + alice.sid},
                                              {"X-Wexo-Csrf", bob.csrf}};
  EXPECT_EQ(Call(mixed, kEcho, "echo").Code(), 106);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/session", "", "", App(bob)).json["data"]["user"],
            "bob");

  const Answer aliceSession = Send(bhttp::verb::get, "/webapi/session", "", "", Page(alice));
  // The text is compared as a whole, so an extra member, such as the SID itself, would make the
  // test fail.
  EXPECT_EQ(Text(aliceSession.json["data"]),
            R"({"admin":false,"csrf":")" + alice.csrf + R"(","user":"alice"})");
  const Answer admin = Send(bhttp::verb::get, "/webapi/session", "", "", App(Login("admin")));
  EXPECT_EQ(admin.json["data"]["admin"], true);
}

// Logs alice in twice and ends one session. The ended SID must fail in the header and as a cookie,
// even for a second logout, while the other session goes on.
TEST_F(HttpTest, LogoutEndsTheSession) {
  const Credentials alice = Login("alice");
  const Credentials other = Login("alice");
  const Answer out = PostForm("/webapi/logout", {}, Page(alice));
  ASSERT_TRUE(out.Success()) << out.body;
  // A server cannot delete a cookie directly: it sets the same name with an empty value and an age
  // of 0, and the browser drops it.
  EXPECT_THAT(out.headers.at("set-cookie"), ::testing::HasSubstr("id=;"));
  EXPECT_THAT(out.headers.at("set-cookie"), ::testing::HasSubstr("Max-Age=0"));
  EXPECT_EQ(Call(App(alice), kEcho, "echo").Code(), 106);
  EXPECT_EQ(Call(Page(alice), kEcho, "echo").Code(), 106);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/session", "", "", Page(alice)).Code(), 106);
  EXPECT_EQ(PostForm("/webapi/logout", {}, App(alice)).Code(), 106);
  // Only that session ended.
  EXPECT_TRUE(Call(App(other), kEcho, "echo").Success());
}

TEST_F(HttpTest, APageGetsItsTokenBackWithTheCookieAlone) {
  const Credentials alice = Login("alice");
  // Sends what a freshly loaded page has: the cookie, behind another one, and no token. The answer
  // holds the same token that the login gave, so a reload does not need a new login.
  const Answer session =
      Send(bhttp::verb::get, "/webapi/session", "", "", {{"Cookie", "a=b; id=" + alice.sid}});
  ASSERT_TRUE(session.Success()) << session.body;
  EXPECT_EQ(session.json["data"]["csrf"], alice.csrf);
  const Answer packages = Send(bhttp::verb::get, "/webapi/packages", "", "", Page(alice));
  EXPECT_EQ(Text(packages.json),
            R"({"data":{"packages":[{"id":"qor","name":"Qorbox"},)"
            R"({"id":"BackupCenter","name":"Backup Center"},)"
            R"({"id":"MediaShelf","name":"Media Shelf"},{"id":"NoUi","name":"No UI"}]},)"
            R"("success":true})");
}

TEST_F(HttpTest, PackagesComeFromTheInfoFilesOfPackageDirectories) {
  // The name itself holds quotes. Only the outer pair belongs to the file's syntax, so the
  // expected name is Zeta "Z" with the inner ones kept.
  pn_test::WriteFile("/var/packages/Zeta/INFO", "package=\"Zeta\"\ndisplayname=\"Zeta \"Z\"\"\n");
  // There is no displayname line here, so the directory's name has to stand in for it: Bare=Bare.
  pn_test::WriteFile("/var/packages/Bare/INFO", "version=\"1\"\n");
  pn_test::WriteFile("/var/packages/NotADir", "displayname=\"x\"\n");
  pn_test::WriteFile("/var/packages/.hidden/INFO", "displayname=\"Hidden\"\n");
  ::mkdir("/var/packages/NoInfo", 0755);
  // The link leads to a real package, which would be listed twice if links were followed. It has
  // to exist for its absence from the list to mean anything, hence the ASSERT.
  ASSERT_EQ(::symlink("/var/packages/MediaShelf", "/var/packages/Link"), 0);
  const Answer answer =
      Send(bhttp::verb::get, "/webapi/packages", "", "", App(Login("bob")));
  std::vector<std::string> seen;
  for (const Json::Value& package : answer.json["data"]["packages"]) {
    seen.push_back(package["id"].asString() + "=" + package["name"].asString());
  }
  // qor comes first and the others follow by id. The plain file, the hidden directory, the one
  // without INFO and the link are all absent.
  EXPECT_THAT(seen, ::testing::ElementsAre("qor=Qorbox", "BackupCenter=Backup Center",
                                           "Bare=Bare", "MediaShelf=Media Shelf", "NoUi=No UI",
                                           "Zeta=Zeta \"Z\""));
}

// The crash kills the worker in the middle of a request. Its client must still get an answer, code
// 100, and the next call has to find a new worker.
TEST_F(HttpTest, ARunnerThatDiesIsRestartedAndItsRequestAnswered100) {
  const Credentials alice = Login("alice");
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  // Brings the tally to 1 first, so that the 0 read after the crash proves a new process and not
  // just a quiet one.
  EXPECT_EQ(HandlerCalls(alice), 1);
  const Answer crash = Call(App(alice), kEcho, "crash");
  EXPECT_EQ(Text(crash.json), R"({"error":{"code":100},"success":false})");
  // A new worker: its count starts again, sessions and logins still work.
  EXPECT_EQ(HandlerCalls(alice), 0);
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  EXPECT_EQ(Call(App(Login("bob")), kEcho, "echo").json["data"]["user"], "bob");
}

// Reads a process's status fields from /proc. The words of each value are joined by single spaces,
// so four ids separated by tabs can be compared as "0 1 0 1". A process that is gone gives an
// empty map, and at() then throws.
std::map<std::string, std::string> Status(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(file, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    std::istringstream words(value);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    fields[line.substr(0, colon)] = joined;
  }
  return fields;
}

// The kernel lists children per thread. The thread whose id equals the pid is the main one, so the
// result is the processes which that thread started.
std::vector<pid_t> Children(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  std::vector<pid_t> children;
  pid_t child;
  while (file >> child) children.push_back(child);
  return children;
}

TEST_F(HttpTest, TheHttpProcessHoldsNoRootAndTheRunnerRestsAsSystem) {
  const Credentials alice = Login("alice");
  ASSERT_TRUE(Call(App(alice), kEcho, "echo").Success());
  const std::string nobody = std::to_string(pn_test::Uid("nobody"));
  const std::string nogroup = std::to_string(pn_test::Gid("nobody"));
  const auto http = Status(serverPid_);
  // The four numbers are the real, effective, saved and filesystem ids. All have to be nobody: a 0
  // left in the saved one would let the process return to root.
  EXPECT_EQ(http.at("Uid"), nobody + " " + nobody + " " + nobody + " " + nobody);
  EXPECT_EQ(http.at("Gid"), nogroup + " " + nogroup + " " + nogroup + " " + nogroup);
  EXPECT_EQ(http.at("Groups"), "");
  // Sixteen zeros are 64 clear bits: the process holds no capability. Together with NoNewPrivs,
  // which stops an exec from adding rights, this makes the loss of root permanent.
  EXPECT_EQ(http.at("CapPrm"), "0000000000000000");
  EXPECT_EQ(http.at("NoNewPrivs"), "1");

  const std::vector<pid_t> runners = Children(serverPid_);
  // The processes form a chain: the HTTP process has the runner as its only child, and the runner
  // has one worker, as set by --workers 1.
  ASSERT_EQ(runners.size(), 1u);
  const std::vector<pid_t> workers = Children(runners[0]);
  ASSERT_EQ(workers.size(), 1u);
  const std::string system = std::to_string(pn_test::Uid("system"));
  // The effective and filesystem ids are those of system, while the real and saved ones stay 0. A
  // worker at rest so has system's rights but can switch back to root, which the HTTP process
  // cannot.
  EXPECT_EQ(Status(workers[0]).at("Uid"), "0 " + system + " 0 " + system);
}

// Passes the secrets through the places where they might be logged, a failed login, a crash during
// a call and a logout, and then searches the log for them.
TEST_F(HttpTest, NoPasswordSidOrTokenIsLogged) {
  const Credentials alice = Login("alice");
  // The wrong password has the right one inside it, so a log line that quoted the attempt would be
  // found by the search for Password().
  PostForm("/webapi/login", {{"account", "alice"}, {"passwd", "Secret-" + Password()}});
  Call(App(alice), kEcho, "crash");
  PostForm("/webapi/logout", {}, App(alice));
  const std::string log = pn_test::ReadFile("/var/log/wexo/syslog");
  // Proves that the log was written and read; on an empty text the searches below would pass for
  // no reason.
  EXPECT_THAT(log, ::testing::HasSubstr("failed login"));
  for (const std::string& secret : {Password(), alice.sid, alice.csrf}) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

TEST_F(HttpTest, ThePageIsServedWithoutOutsideResources) {
  const Answer page = Send(bhttp::verb::get, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.headers.at("content-type"), ::testing::StartsWith("text/html"));
  EXPECT_THAT(page.headers.at("content-security-policy"), ::testing::HasSubstr("default-src 'none'"));
  EXPECT_THAT(page.body, ::testing::Not(::testing::ContainsRegex("(src|href)=\"(https?:)?//")));
  EXPECT_EQ(Send(bhttp::verb::get, "/app.js").status, 200);
  EXPECT_EQ(Send(bhttp::verb::get, "/nope").status, 404);
  // The path exists but does not take GET, so the answer is 405 and not the 404 of an unknown
  // path.
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/entry").status, 405);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/login").status, 405);
}

// What makes the page an installable app with a service worker, in its types; the icons
// whole, bytes after a NUL included.
TEST_F(HttpTest, TheServiceWorkerManifestAndIconsAreServedWithTheirTypes) {
  const Answer worker = Send(bhttp::verb::get, "/sw.js");
  EXPECT_EQ(worker.status, 200);
  EXPECT_THAT(worker.headers.at("content-type"), ::testing::StartsWith("text/javascript"));
  EXPECT_THAT(worker.body, ::testing::HasSubstr("showNotification"));
  const Answer manifest = Send(bhttp::verb::get, "/manifest.webmanifest");
  EXPECT_THAT(manifest.headers.at("content-type"), ::testing::StartsWith("application/manifest+json"));
  EXPECT_EQ(manifest.json["start_url"], "/");
  EXPECT_EQ(manifest.json["display"], "standalone");
  // The page's policy starts from 'none', so the manifest and the worker need their own entries,
  // or the browser would not load them.
  EXPECT_THAT(Send(bhttp::verb::get, "/").headers.at("content-security-policy"),
              ::testing::AllOf(::testing::HasSubstr("manifest-src 'self'"),
                               ::testing::HasSubstr("worker-src 'self'")));
  for (const char* side : {"192", "512"}) {
    const Answer icon = Send(bhttp::verb::get, std::string("/icon-") + side + ".png");
    EXPECT_EQ(icon.status, 200) << side;
    EXPECT_EQ(icon.headers.at("content-type"), "image/png");
    // Has to stop the test on failure: with a body under 8 bytes the subtraction below would wrap
    // around, and substr would throw.
    ASSERT_GT(icon.body.size(), 57u) << side;
    // The first bytes are the PNG signature and the last eight the type and checksum of the
    // closing IEND chunk. Finding both shows that the file was not cut at one of the NUL bytes
    // between them.
    EXPECT_EQ(icon.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(icon.body.substr(icon.body.size() - 8), std::string("IEND\xae\x42\x60\x82"));
    // The width in the header.
    const unsigned width = static_cast<unsigned char>(icon.body[18]) * 256u +
                           static_cast<unsigned char>(icon.body[19]);
    // The width is stored with its high byte first, and the lower two of its four bytes are enough
    // here: 2 * 256 + 0 is 512, and 0 * 256 + 192 is 192.
    EXPECT_EQ(std::to_string(width), side);
  }
}

// A server with short timeouts.
class HttpLimitsTest : public HttpTest {
 protected:
  // The limit for the head is far below the one for the whole request, so a test can tell which of
  // the two closed a connection.
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "1", "--head-timeout", "2", "--request-timeout", "30",
            "--session-idle", "2"};
  }
};

// A server with room for three connections, two per address.
class HttpCapsTest : public HttpTest {
 protected:
  // With two places per address out of three, one address cannot fill the server, and a single
  // connection from another one does. Both limits can be reached with a handful of sockets.
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "1", "--max-connections", "3", "--max-per-address", "2"};
  }

  // Sends a request on an open connection and reads its answer's status (0: none).
  static int Exchange(tcp::socket& socket, const std::string& target) {
    // HTTP/1.1 keeps a connection open unless told otherwise, so after the answer the socket stays
    // connected and idle, as the caps test needs.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    beast::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response, ec);
    // A connection closed without an answer makes the read fail, and that is reported as 0.
    return ec ? 0 : static_cast<int>(response.result_int());
  }
};

TEST_F(HttpLimitsTest, AHeadMustArriveSoonerThanABody) {
  asio::io_context io;
  // Half a head, then nothing: cut off after the short head deadline.
  tcp::socket slowHead = Connect(io, port_);
  // The blank line that ends a head is missing, so the server goes on waiting for more header
  // lines.
  asio::write(slowHead, asio::buffer(std::string("POST /webapi/login HTTP/1.1\r\nHost: x\r\n")));
  // A whole head and part of its body: the body has the longer deadline.
  tcp::socket slowBody = Connect(io, port_, "127.0.0.2");
  // Announces 20 bytes of body and sends 8, so the request is past its head but not complete.
  asio::write(slowBody, asio::buffer(std::string("POST /webapi/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Content-Length: 20\r\n\r\naccount=")));
  // Closed with 0 bytes read: the server ends such a connection without an answer.
  EXPECT_EQ(ReadUntilClosed(slowHead, std::chrono::seconds(10)), 0);
  // The body's connection was opened right after the other, which has by now used up its two
  // seconds. With another 1.5 seconds of silence it is well past the head's limit, and -1 says
  // that it is still open.
  EXPECT_EQ(ReadUntilClosed(slowBody, std::chrono::milliseconds(1500)), -1);
}

TEST_F(HttpCapsTest, ConnectionsAreCappedPerAddressAndIdleOnesGiveWay) {
  asio::io_context io;
  // A request that has begun and is not finished. A connection that sent only this is busy with
  // its first request and must not be closed to make room.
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
  // The steps fill the server place by place: a1 (answered, then idle) and a2 (half a request) use
  // up the address's two, a3 is one too many for it, and b1 takes the last of the three places. b2
  // can then get in only if a1 gives way.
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
  // Each round opens a new connection and drops it again, as a refused one cannot be used twice.
  // The time limit keeps a server that never makes room from holding the test forever.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       admitted != 200 && std::chrono::steady_clock::now() < giveUp;) {
    tcp::socket b2 = Connect(io, port_, "127.0.0.3");
    admitted = Exchange(b2, "/");
  }
  EXPECT_EQ(admitted, 200);
  // The place came from a1, the only idle connection. The two half-sent requests can still be
  // completed.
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
  // Exactly two seconds would still be within the limit, as only a session idle for longer ends;
  // the extra 10 ms put the check past it.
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
    // The result is not checked: once the address has its share, the server may have closed the
    // new connection already, and the write can fail.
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
    // Looks without waiting, as connections still held would block here. They give an error that
    // means "nothing yet" and are not counted; an end of stream or a reset counts as closed.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT);
    closed += n == 0 || (n < 0 && errno == ECONNRESET) ? 1 : 0;
  }
  // At most 32 of the 300 may still be open, so at least 268 have to be closed.
  EXPECT_GE(closed, 300 - 32);
}

TEST_F(HttpTest, ManyFailedLoginsWithLongNamesLeaveTheHttpProcessSmall) {
  // The name is nearly as long as the body cap allows, so keeping it after the refusal would soon
  // show in the memory used.
  const std::string body = FormEncode({{"account", std::string(60000, 'n')}, {"passwd", "x"}});
  // Splits the attempts over four threads and returns how many got code 400. The count should be a
  // multiple of four: 1000 gives 250 for each thread.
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
  // The field reads like "12345 kB", and atol stops at the space.
  const auto rssKb = [&] { return std::atol(Status(serverPid_).at("VmRSS").c_str()); };
  // A first round lets the process reach its working size, so the later reading does not count
  // what it needs anyway.
  EXPECT_EQ(attempts(1000), 1000);
  const long before = rssKb();
  EXPECT_EQ(attempts(9000), 9000);
  // 9000 names of 60000 bytes are about 540 MB. A limit of 16 MiB leaves under 2 kB for each
  // attempt, so even a small part of each name, if kept, would break it.
  EXPECT_LT(rssKb() - before, 16 * 1024) << "kB grown";
  EXPECT_TRUE(Call(App(Login("alice")), kEcho, "echo").Success());
}

// A server with several workers, a short call timeout and few sessions per account.
class HttpWorkersTest : public HttpTest {
 protected:
  // The short call timeout lets the hang test end in seconds, and 8 sessions per account make the
  // flood of logins push out old ones early.
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "8", "--call-timeout", "3", "--sessions-per-user", "8"};
  }
};

TEST_F(HttpWorkersTest, AHungCallIsAnswered100AndItsWorkerReplaced) {
  const Credentials alice = Login("alice");
  // The handler would sleep for 60 seconds and the timeout is 3, so the answer comes from the host
  // giving up on the call and not from the handler.
  const Answer hung = Call(App(alice), kEcho, "sleep", J(R"({"ms": 60000})"));
  EXPECT_EQ(Text(hung.json), R"({"error":{"code":100},"success":false})");
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
}

// A server with eight workers and the default call timeout.
class HttpShareTest : public HttpTest {
 protected:
  std::vector<std::string> ServeOptions() const override { return {"--workers", "8"}; }
};

// Files in `dir` whose names start with `prefix`.
int CountFiles(const std::string& dir, const std::string& prefix) {
  // Position 0 is the only place that rfind may match, which makes it a test for the start of the
  // name. A directory that cannot be opened counts as holding no files.
  int count = 0;
  if (DIR* entries = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(entries)) {
      count += std::string(entry->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
    }
    ::closedir(entries);
  }
  return count;
}

// Alice's calls beyond her share wait for her own: eight of them that hold their workers run
// four at a time, and bob's call is answered while four of hers are still running.
TEST_F(HttpShareTest, OneUserHoldsAtMostHalfTheWorkersAndAnotherIsServedMeanwhile) {
  const Credentials alice = Login("alice");
  const Credentials bob = Login("bob");
  const std::string dir = "/var/tmp/held";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The workers rest as system, and the held calls leave their running. files in this directory.
  ASSERT_EQ(::chown(dir.c_str(), pn_test::Uid("system"), pn_test::Gid("system")), 0);
  Json::Value params(Json::objectValue);
  params["dir"] = dir;
  std::vector<std::future<Answer>> held;
  // std::launch::async gives each call a thread of its own. Without it a call might not start
  // before its result is asked for, and the loop below would wait for files that do not come.
  for (int i = 0; i < 8; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return Call(App(alice), kEcho, "hold", params); }));
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountFiles(dir, "running.") < 4 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll, not an order
  }
  // Exactly half of the 8 workers are busy, though 8 calls were sent; the other four wait for one
  // of alice's own to end.
  EXPECT_EQ(CountFiles(dir, "running."), 4);
  std::future<Answer> bobs =
      std::async(std::launch::async, [&] { return Call(App(bob), kEcho, "echo"); });
  EXPECT_EQ(bobs.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "bob's call found no worker while alice's held them";
  // Still four after bob's answer, so his call ran beside hers and did not wait for one to finish.
  EXPECT_EQ(CountFiles(dir, "running."), 4);
  // Lets all held calls finish, and must come before their results are fetched. The checks above
  // are EXPECT and not ASSERT for this reason: leaving early would skip this line, and the futures
  // wait for their calls when destroyed.
  pn_test::WriteFile(dir + "/release", "");
  EXPECT_EQ(bobs.get().json["data"]["user"], "bob");
  int most = 0;
  for (std::future<Answer>& call : held) {
    const Answer answer = call.get();
    EXPECT_TRUE(answer.Success()) << answer.body;
    // Each held call reports how many it saw running. The largest number covers the whole run,
    // while the file counts above are only moments.
    most = std::max(most, answer.json["data"]["seen"].asInt());
  }
  EXPECT_EQ(most, 4) << "alice's calls that ran at once";
}

// A server whose fire limit is small: a burst of 5, then one a minute.
class HttpFireTest : public HttpTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "4", "--fire-burst", "5", "--fire-rate", "1"};
  }
};

// A flood of fire calls of one user in parallel: the burst goes through, every other call is
// refused 107 untried (HTTP 429 with Retry-After) (no event, so no delivery), and neither other users' fire calls nor the
// user's other calls are held back.
TEST_F(HttpFireTest, AFloodOfOneUsersFireCallsIsCutToItsBurst) {
  const Credentials alice = Login("alice");
  const Credentials bob = Login("bob");
  const auto fire = [&](const Credentials& who) {
    return Call(App(who), "WEXO.Core.PersonalNotification.Event", "fire",
                J(R"({"package": "qor"})"));
  };
  const auto start = std::chrono::steady_clock::now();
  // Every answer falls in one of three counters, so their sum must be 8 * 25 = 200; other stays 0
  // unless an answer fits neither pattern, and that is reported with its body.
  std::atomic<int> fired{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const Answer answer = fire(alice);
        const int retryAfter = answer.json["error"]["retry_after"].asInt();
        if (answer.Success()) {
          // A refusal has to be complete: status 429, code 107, and a wait that is the same in the
          // body and in the header. With one call a minute coming back, the wait lies between 1
          // and 60 seconds.
          ++fired;
        } else if (answer.status == 429 && answer.Code() == 107 && retryAfter >= 1 &&
                   retryAfter <= 60 && answer.headers.count("retry-after") != 0 &&
                   answer.headers.at("retry-after") == std::to_string(retryAfter)) {
          ++refused;
        } else {
          ++other;
          ADD_FAILURE() << answer.status << " " << answer.body;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One more may have come back for each whole minute the flood took.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(fired.load(), 5);
  // A flood of less than a minute lets through exactly 5; one of 70 seconds may let through 6.
  EXPECT_LE(fired.load(), 5 + minutes);
  EXPECT_EQ(fired + refused + other, 200);

  const Answer history =
      Send(bhttp::verb::get, "/webapi/notifications?limit=100", "", "", App(alice));
  // The history holds one entry for each call that went through, so the refused ones left no event
  // behind.
  EXPECT_EQ(history.json["data"]["list"].size(), static_cast<unsigned>(fired.load()))
      << history.body;
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  // The text after << is evaluated only on failure, so bob fires once when all is well.
  EXPECT_TRUE(fire(bob).Success()) << fire(bob).body;
}

TEST_F(HttpWorkersTest, OneAccountsManyLoginsLeaveAnothersSessionValid) {
  const Credentials bob = Login("bob");
  // The oldest of alice's sessions, so it must be the first to go when her later logins pass the
  // limit of 8.
  const Credentials firstAlice = Login("alice");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {  // as many as may be tried in parallel from one address
    threads.emplace_back([&] {
      // Four threads of 2500 logins make 10000 sessions for one account. If they shared one limit
      // with the other accounts, bob's session would be pushed out.
      for (int i = 0; i < 2500; ++i) {
        good += PostForm("/webapi/login", {{"account", "alice"}, {"passwd", Password()}})
                        .Success()
                    ? 1
                    : 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 10000);
  EXPECT_EQ(Call(App(bob), kEcho, "echo").json["data"]["user"], "bob");
  EXPECT_EQ(Call(App(firstAlice), kEcho, "echo").Code(), 106);  // her own oldest went
  EXPECT_TRUE(Call(App(Login("alice")), kEcho, "echo").Success());
}

// The name in the Host header decides whether the server answers at all, for pages as for logins.
// For a Host it accepts, a foreign Origin is refused as well, with 403 instead of 421.
TEST_F(HttpTest, AForeignHostOrOriginIsRefused) {
  const std::string body = FormEncode({{"account", "alice"}, {"passwd", Password()}});
  const std::string form = "application/x-www-form-urlencoded";
  const std::string port = std::to_string(port_);
  for (const auto& [target, verb] : {std::pair{"/", bhttp::verb::get},
                                     std::pair{"/webapi/login", bhttp::verb::post}}) {
    const Answer foreign = Send(verb, target, body, form, {{"Host", "evil.example"}});
    EXPECT_EQ(foreign.status, 421) << target;
    EXPECT_EQ(foreign.headers.count("set-cookie"), 0u);
  }
  // The usual test of whether Origin and Host match would pass here, as both name the same foreign
  // host. The answer is still 421.
  const Answer rebound = Send(bhttp::verb::post, "/webapi/login", body, form,
                              {{"Host", "evil.example"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(Send(bhttp::verb::get, "/", "", "", {{"Host", "localhost:" + port}}).status, 200);
  const Credentials alice = Login("alice");
  std::map<std::string, std::string> page = Page(alice);
  page["Origin"] = "http://evil.example";
  EXPECT_EQ(Call(page, kEcho, "echo").status, 403);
  page["Origin"] = "http://localhost:" + port;
  page["Host"] = "localhost:" + port;
  EXPECT_TRUE(Call(page, kEcho, "echo").Success());
}

// ---- Web Push: the key and the subscriptions of browsers ----

std::string Base64Url(const std::string& bytes) {
  // The URL variant of base64: '-' and '_' take the places of '+' and '/', and no padding is
  // added.
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    // Old bits are not cleared, they shift out at the top. Only the lowest held bits count, and
    // there are at most 12 of them.
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  // A rest of 2 or 4 bits is filled up with zeros on the right. The 65 bytes of a point are 520
  // bits: 86 characters and 4 bits left, so 87 characters in all.
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

// A point of the form browsers send: 0x04 and 64 bytes.
const std::string kPoint = Base64Url(std::string(1, '\x04') + std::string(64, '\x17'));
// The secret that belongs to the point: 16 bytes, which give 22 characters.
const std::string kAuth = Base64Url(std::string(16, '\x2a'));

// The JSON that a browser gives for a push subscription, with the device's name added. The
// defaults are valid, so a test can spoil one part and know that it is the cause of the refusal.
Json::Value Subscription(const std::string& endpoint, const std::string& name,
                         const std::string& p256dh = kPoint, const std::string& auth = kAuth) {
  Json::Value subscription(Json::objectValue);
  subscription["endpoint"] = endpoint;
  subscription["expirationTime"] = Json::nullValue;
  subscription["keys"]["p256dh"] = p256dh;
  subscription["keys"]["auth"] = auth;
  subscription["name"] = name;
  return subscription;
}

// The user's devices as the service stores them: identity -> {type, package, info}.
std::map<std::string, Json::Value> StoredDevices(const std::string& user) {
  std::map<std::string, Json::Value> stored;
  NDevice* head = nullptr;
  // The list is read straight from the store and not through the server, so the tests see what was
  // saved and not what is reported.
  if (WEXONdeviceList(user.c_str(), nullptr, &head) < 0) {
    ADD_FAILURE() << "the device store cannot be read";
    return stored;
  }
  for (const NDevice* device = head; device != nullptr; device = device->next) {
    Json::Value row(Json::objectValue);
    // Missing texts come as null pointers, from which a string cannot be made; they are shown as
    // empty.
    row["type"] = device->type != nullptr ? device->type : "";
    row["package"] = device->package != nullptr ? device->package : "";
    wexo::http::ParseJsonText(device->info != nullptr ? device->info : "", &row["info"]);
    stored[device->identity != nullptr ? device->identity : ""] = row;
  }
  // The list belongs to the caller and is freed here. The rows hold copies, so nothing in the
  // result points into it.
  WEXONDeviceListFree(&head);
  return stored;
}

constexpr char kDeviceApi[] = "WEXO.Core.PersonalNotification.Device";
constexpr char kKeyFile[] = "/usr/wexo/var/notification/vapid_public.txt";

TEST_F(HttpTest, ThePushKeyIsTheKeyFilesLineAndItsAbsenceIs503) {
  const Credentials alice = Login("alice");
  const auto key = [&](const std::map<std::string, std::string>& auth) {
    return Send(bhttp::verb::get, "/webapi/push/key", "", "", auth);
  };
  // No key file has been written yet, so the first answer is 503, as a status and as a code.
  Answer answer = key(Page(alice));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.Code(), 503) << answer.body;

  pn_test::WriteFile(kKeyFile, kPoint + "\n", "system", 0644);
  answer = key(Page(alice));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(pn_test::Text(answer.json), R"({"data":{"public_key":")" + kPoint + R"("},"success":true})");
  // Either way of proving a session will do, while the cookie alone is not enough: unlike the
  // session address, this one wants the token too.
  EXPECT_EQ(key(App(alice)).json["data"]["public_key"], kPoint);
  for (const auto& [what, auth] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"nothing", {}}, {"cookie alone", {{"Cookie", "id=" + alice.sid}}}}) {
    EXPECT_EQ(key(auth).Code(), 106) << what;
  }

  // A file that holds no key is as good as none.
  for (const std::string& text : {std::string(), kPoint.substr(1) + "\n", kAuth + "\n",
                                  kPoint + "\n" + kPoint + "\n"}) {
    // The running server has to notice each rewrite. The four texts are empty, one character
    // short, a valid text of the wrong length, and two keys where one line is expected.
    pn_test::WriteFile(kKeyFile, text, "system", 0644);
    EXPECT_EQ(key(Page(alice)).status, 503) << text;
  }
}

TEST_F(HttpTest, ABrowsersSubscriptionIsItsUsersDeviceListedByTheHostAndUnpairedByTheModule) {
  const Credentials alice = Login("alice");
  const std::string endpoint = "https://push.example:8443/send/a1b2?x=1";
  // The limits are characters, not bytes: 100 two-byte ones pass.
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "\xc3\xa9";
  // The name is 100 characters in 200 bytes, so a limit counted in bytes would refuse it.
  const Answer first = PostJson("/webapi/push/subscribe", Subscription(endpoint, longName), Page(alice));
  ASSERT_TRUE(first.Success()) << first.body;
  EXPECT_GT(first.json["data"]["id"].asInt(), 0);

  // The same endpoint again replaces the device; the keys may come padded.
  const std::string paddedAuth = kAuth + "==";
  // Browsers' libraries differ on padding, so both forms are accepted. Padded, the point has 88
  // characters and the secret 24; the stored device below holds them without it.
  const Answer again = PostJson("/webapi/push/subscribe",
                                Subscription(endpoint, "Chromium on Linux", kPoint + "=", paddedAuth),
                                App(alice));
  ASSERT_TRUE(again.Success()) << again.body;
  // The same id as before: the endpoint identifies the device, and the name and keys are what
  // changed.
  EXPECT_EQ(again.json["data"]["id"], first.json["data"]["id"]);
  ASSERT_TRUE(PostJson("/webapi/push/subscribe",
                       Subscription("https://push.example/send/other", "Firefox on Windows"),
                       App(Login("bob"))).Success());

  const std::map<std::string, Json::Value> stored = StoredDevices("alice");
  ASSERT_EQ(stored.size(), 1u);
  // The identity is itself a JSON text around the endpoint, and the lookup needs it character by
  // character.
  const std::string identity = R"({"endpoint":")" + endpoint + R"("})";
  ASSERT_EQ(stored.count(identity), 1u) << stored.begin()->first;
  const Json::Value& device = stored.at(identity);
  EXPECT_EQ(device["type"], "browser");
  EXPECT_EQ(device["package"], "browser");
  EXPECT_EQ(pn_test::Text(device["info"]),
            R"({"gcm":{"auth":")" + kAuth + R"(","p256dh":")" + kPoint +
                R"("},"name":"Chromium on Linux","registration_id":")" + endpoint + R"("})");

  // The module's Device list knows the phones' kinds only; the host lists the browsers in the
  // same form, and Device unpair takes either.
  const Answer phones = Call(Page(alice), kDeviceApi, "list");
  ASSERT_TRUE(phones.Success()) << phones.body;
  EXPECT_EQ(phones.json["data"]["count"].asInt(), 0) << phones.body;
  const auto browsers = [this](const std::map<std::string, std::string>& auth) {
    return Send(bhttp::verb::get, "/webapi/push/devices", "", "", auth);
  };
  const Answer listed = browsers(Page(alice));
  ASSERT_TRUE(listed.Success()) << listed.body;
  ASSERT_EQ(listed.json["data"]["count"].asInt(), 1) << listed.body;
  const Json::Value& row = listed.json["data"]["list"][0];
  EXPECT_EQ(row["device_name"], "Chromium on Linux");
  EXPECT_EQ(row["package"], "browser");
  EXPECT_EQ(row["identity"], identity);
  EXPECT_EQ(row["id"], first.json["data"]["id"]);
  EXPECT_EQ(browsers({}).Code(), 106);

  // Identity and package are passed on exactly as the host listed them, so the test also proves
  // that the host's rows can be used as the module's input.
  Json::Value entry(Json::objectValue);
  entry["identity"] = row["identity"];
  entry["package"] = row["package"];
  Json::Value unpair(Json::objectValue);
  unpair["list"].append(entry);
  EXPECT_TRUE(Call(Page(alice), kDeviceApi, "unpair", unpair).Success());
  EXPECT_EQ(browsers(App(alice)).json["data"]["count"].asInt(), 0);
  // Bob's device is still stored, so unpairing reached only the caller's own.
  EXPECT_EQ(StoredDevices("bob").size(), 1u);
}

TEST_F(HttpTest, ASubscriptionThatCannotBeUsedIsRefusedAndStoresNothing) {
  const Credentials alice = Login("alice");
  const std::string ok = "https://push.example/send/abc";
  // The three bad points each break one rule. The first two keep the leading 0x04 and are one byte
  // too short or too long; the third has the right 65 bytes but starts with 0x02.
  const std::string point64 = Base64Url(std::string(1, '\x04') + std::string(63, '\x17'));
  const std::string point66 = Base64Url(std::string(1, '\x04') + std::string(65, '\x17'));
  const std::string compressed = Base64Url(std::string(1, '\x02') + std::string(64, '\x17'));
  // Each row spoils one thing in a subscription that would otherwise be accepted. The long
  // endpoint is one character over the limit: the address, a slash and 2048 less the address's
  // length make 2049. The point in plain base64 keeps its length, so only the '+' is wrong.
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"http endpoint", CompactJson(Subscription("http://push.example/send/abc", "x"))},
      {"no scheme", CompactJson(Subscription("push.example/send/abc", "x"))},
      {"no host", CompactJson(Subscription("https:///send/abc", "x"))},
      {"endpoint over 2 KB", CompactJson(Subscription(ok + "/" + std::string(2048 - ok.size(), 'a'), "x"))},
      {"space in the endpoint", CompactJson(Subscription(ok + " x", "x"))},
      {"quote in the endpoint", CompactJson(Subscription(ok + "\"x", "x"))},
      {"p256dh of 64 bytes", CompactJson(Subscription(ok, "x", point64))},
      {"p256dh of 66 bytes", CompactJson(Subscription(ok, "x", point66))},
      {"p256dh not uncompressed", CompactJson(Subscription(ok, "x", compressed))},
      {"p256dh in plain base64", CompactJson(Subscription(ok, "x", "+" + kPoint.substr(1)))},
      {"auth of 15 bytes", CompactJson(Subscription(ok, "x", kPoint, Base64Url(std::string(15, 'a'))))},
      {"auth of 17 bytes", CompactJson(Subscription(ok, "x", kPoint, Base64Url(std::string(17, 'a'))))},
      {"name of 101 characters", CompactJson(Subscription(ok, std::string(101, 'n')))},
      {"empty name", CompactJson(Subscription(ok, ""))},
      {"control character in the name", CompactJson(Subscription(ok, "a\nb"))},
      {"no keys", R"({"endpoint":")" + ok + R"(","name":"x"})"},
      {"keys of the wrong type", R"({"endpoint":")" + ok + R"(","keys":["a"],"name":"x"})"},
      {"no JSON", "{broken"},
  };
  for (const Case& c : cases) {
    const Answer answer = Send(bhttp::verb::post, "/webapi/push/subscribe", c.body,
                               "application/json", Page(alice));
    EXPECT_EQ(answer.status, 400) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.Code(), 114) << c.what;
  }
  // A valid body under the wrong content type is refused with the same code.
  const std::string good = CompactJson(Subscription(ok, "x"));
  EXPECT_EQ(Send(bhttp::verb::post, "/webapi/push/subscribe", good, "text/plain", Page(alice)).Code(),
            114);

  // Without a valid session the answer is 106, good body or bad; another site's page is
  // refused.
  const std::map<std::string, std::string> callers[] = {
      {}, {{"Cookie", "id=" + alice.sid}}, {{"Cookie", "id=" + alice.sid}, {"X-Wexo-Csrf", alice.sid}}};
  for (const auto& auth : callers) {
    // A broken body gets 106 as well, so a caller without a session does not learn whether its
    // body was well formed.
    for (const std::string& body : {good, std::string("{broken")}) {
      EXPECT_EQ(Send(bhttp::verb::post, "/webapi/push/subscribe", body, "application/json", auth)
                    .Code(), 106) << body;
    }
  }
  std::map<std::string, std::string> foreign = Page(alice);
  foreign["Origin"] = "http://evil.example";
  EXPECT_EQ(Send(bhttp::verb::post, "/webapi/push/subscribe", good, "application/json", foreign).status,
            403);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/push/subscribe", "", "", Page(alice)).status, 405);
  // Checked at the end, after the bad bodies and the refused callers: none of them stored a device
  // for alice.
  EXPECT_TRUE(StoredDevices("alice").empty());
}

// The runner on its own, spoken to as a taken-over HTTP process would: it decides who a
// request is for.
class RunnerTest : public ::testing::Test {
 protected:
  // Forks a runner that holds one end of a socket pair, with no HTTP process between. The test
  // keeps the other end and can send messages that the HTTP side would not.
  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(pair[0]);
      // The child leaves through _exit, so it does not run the parent's exit handlers or print its
      // buffered output a second time.
      wexo::http::RunnerOptions options;
      options.modules = {HTTP_TEST_MODULE};
      ::_exit(wexo::http::RunRunner(pair[1], options));
    }
    ::close(pair[1]);
    fd_ = pair[0];
    // The first message comes unasked and says whether the runner started. Waiting for it keeps
    // the first request from meeting a runner that failed to load its module.
    Json::Value ready;
    ASSERT_TRUE(wexo::http::ReadMessage(fd_, &ready));
    ASSERT_TRUE(ready["ready"].asBool()) << Text(ready);
  }
  // Closing the socket tells the runner to end, so it must come before waitpid, which would
  // otherwise wait for a process that is still listening.
  void TearDown() override {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }

  // Sends without waiting for the answer, so that a test can have many requests out at once. The
  // ids start at 1; frames with id 0 are the ones pushed without a question.
  uint32_t Ask(const Json::Value& request) {
    EXPECT_TRUE(wexo::http::WriteFrame(fd_, ++lastId_, wexo::http::CompactJson(request)));
    return lastId_;
  }
  // The answer to request `id` (others that arrive first are kept).
  Json::Value AnswerTo(uint32_t id) {
    while (answers_.count(id) == 0) {
      wexo::http::Frame frame;
      // When the runner is gone the result is null. Its "ok" reads as false and its text matches
      // no expected answer.
      if (!wexo::http::ReadFrame(fd_, &frame)) return Json::Value();
      Json::Value answer;
      wexo::http::ParseJsonText(frame.body, &answer);
      answers_[frame.id] = answer;
    }
    // The answer stays in the map, so asking for the same id again returns at once.
    return answers_[id];
  }
  Json::Value Request(const Json::Value& request) { return AnswerTo(Ask(request)); }
  // Only builds the request. The address is whatever the sender claims, which lets one test play
  // many clients.
  Json::Value Login(const std::string& account, const std::string& password,
                    const std::string& address = "192.0.2.1") {
    Json::Value login(Json::objectValue);
    login["op"] = "login";
    login["account"] = account;
    login["passwd"] = password;
    login["address"] = address;
    return login;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  uint32_t lastId_ = 0;
  std::map<uint32_t, Json::Value> answers_;
};

TEST_F(RunnerTest, ACallForAUserWithoutASessionIsRefused) {
  const Json::Value call = J(R"({"op": "call", "api": "Test.Echo", "version": 1,
                                 "method": "echo", "user": "alice"})");
  // A named user without a SID is malformed, code 100. A SID of the right form that belongs to no
  // session is a refusal, code 106.
  EXPECT_EQ(Text(Request(call)), R"({"error":100})");  // no session named at all
  Json::Value forged = call;
  forged["sid"] = std::string(32, 'a');
  EXPECT_EQ(Text(Request(forged)), R"({"error":106})");

  const Json::Value alice = Request(Login("alice", Password()));
  ASSERT_TRUE(alice["ok"].asBool()) << Text(alice);
  Json::Value mine = call;
  mine["sid"] = alice["sid"];
  mine["params"]["user"] = "bob";
  // The request names alice as its user and bob in its parameters; the handler gets the owner of
  // the SID.
  EXPECT_EQ(Request(mine)["result"]["data"]["user"], "alice");
  // The runner accepts a SID without a token, but a token that is given has to be right. The HTTP
  // side can so leave it out for a SID sent in the header.
  mine["csrf"] = "wrong";
  EXPECT_EQ(Text(Request(mine)), R"({"error":106})");
  mine["csrf"] = alice["csrf"];
  EXPECT_TRUE(Request(mine)["result"]["success"].asBool());

  Json::Value logout(Json::objectValue);
  logout["op"] = "logout";
  logout["sid"] = alice["sid"];
  EXPECT_TRUE(Request(logout)["ok"].asBool());
  EXPECT_EQ(Text(Request(mine)), R"({"error":106})");
  for (const char* bad : {R"({"op": "call"})", R"({"op": "nope", "sid": "x"})", R"([1])",
                          R"({"op": "login", "account": "alice", "passwd": 1, "address": ""})"}) {
    EXPECT_EQ(Text(Request(J(bad))), R"({"error":100})") << bad;
  }
  // An overlong account name gets a plain refusal, and the answer still arrives, so the runner has
  // survived it.
  EXPECT_FALSE(Request(Login(std::string(60000, 'a'), Password()))["ok"].asBool());
}

// Logins tried from one address past its limit are refused untried, the right password
// included; the owner elsewhere still gets in.
TEST_F(RunnerTest, TheRunnerThrottlesLoginsByAddressWithoutLockingTheOwnerOut) {
  std::vector<uint32_t> sprayed;
  for (int i = 0; i < 70; ++i) sprayed.push_back(Ask(Login("alice", "wrong", "192.0.2.66")));
  // Only the first three answers and the last are waited for. Those in between may be held back
  // for a long time, and reading them would slow the test down.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AnswerTo(sprayed[i])["ok"].asBool());
  EXPECT_FALSE(AnswerTo(sprayed.back())["ok"].asBool());  // refused untried, at once
  // The right password is refused here because of the address, and accepted on the next line from
  // another. The account itself is not locked.
  EXPECT_FALSE(Request(Login("alice", Password(), "192.0.2.66"))["ok"].asBool());
  EXPECT_TRUE(Request(Login("alice", Password(), "198.51.100.1"))["ok"].asBool());
}

// Failed token attempts count as failed logins of their address: past the free ones they
// wait their turn, and beyond what may be out at once they are refused untried, a valid
// token included; the same token from another address is taken at once.
TEST_F(RunnerTest, FailedTokensAreThrottledByAddressAsLoginsAre) {
  const Json::Value alice = Request(Login("alice", Password()));
  ASSERT_TRUE(alice["ok"].asBool()) << Text(alice);
  Json::Value make = J(R"({"op": "token_create", "name": "script", "scope": "read"})");
  make["sid"] = alice["sid"];
  const Json::Value made = Request(make);
  const std::string token = made["token"]["token"].asString();
  ASSERT_FALSE(token.empty()) << Text(made);
  // Asks who a token belongs to, from a given address. The runner has to match the token itself
  // and count the failure against that address.
  const auto asking = [](const std::string& bearer, const std::string& address) {
    Json::Value question = J(R"({"op": "session"})");
    question["bearer"] = bearer;
    question["address"] = address;
    return question;
  };
  const std::string wrong = "wxt_" + std::string(64, '1');
  std::vector<uint32_t> guesses;
  for (int i = 0; i < 70; ++i) guesses.push_back(Ask(asking(wrong, "192.0.2.88")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(AnswerTo(guesses[i])), R"({"error":106})");
  // The answer is the same as for a guess that was checked, so a caller cannot tell the two apart.
  EXPECT_EQ(Text(AnswerTo(guesses.back())), R"({"error":106})");  // untried, at once
  // The same valid token fails here and works on the next line; only the address differs.
  EXPECT_EQ(Text(Request(asking(token, "192.0.2.88"))), R"({"error":106})");
  EXPECT_EQ(Text(Request(asking(token, "198.51.100.2"))), R"({"user":"alice"})");
}

// Many people behind one NAT log in at once: every correct login gets in, and the address's
// later failures count from zero.
TEST_F(RunnerTest, CorrectLoginsInParallelFromOneAddressAllGetIn) {
  const std::string nat = "192.0.2.77";
  std::vector<uint32_t> logins;
  // All 40 are sent before any answer is read, which makes them overlap. Some have to be held
  // back, but none may be refused for being too many.
  for (int i = 0; i < 40; ++i) {
    logins.push_back(Ask(Login(i % 2 == 0 ? "alice" : "bob", Password(), nat)));
  }
  for (uint32_t id : logins) EXPECT_TRUE(AnswerTo(id)["ok"].asBool()) << "login " << id;
  // Uses up exactly the free failures. If the 40 logins before had counted, the address would be
  // past its limit and the last login would be slowed or refused.
  for (int i = 0; i < wexo::http::LoginThrottle::kFreeFailures; ++i) {
    EXPECT_FALSE(Request(Login("alice", "wrong", nat))["ok"].asBool());
  }
  EXPECT_TRUE(Request(Login("bob", Password(), nat))["ok"].asBool());
}

// The HTTP side of the channel against a peer that answers out of order and pushes a message
// between answers; when the peer goes, what is still asked is answered 100.
TEST(RunnerChannel, MatchesAnswersByIdAndDeliversPushedMessages) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  asio::io_context io;
  // Keeps io.run() from returning while the channel has nothing to do.
  auto work = asio::make_work_guard(io);
  wexo::http::RunnerChannel channel(io, pair[0]);
  std::vector<std::string> seen;
  std::mutex mutex;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what);
  };
  // The handlers are set before Start, so no message or break can arrive while there is nobody to
  // take it.
  channel.OnPush("event", [&](const Json::Value& message) { note("push " + Text(message["n"])); });
  std::promise<void> broken;
  channel.OnBroken([&] { broken.set_value(); });
  channel.Start();
  std::thread loop([&] { io.run(); });

  for (const char* question : {"first", "second", "third"}) {
    Json::Value request(Json::objectValue);
    request["q"] = question;
    channel.Ask(request, io.get_executor(),
                [&, question](Json::Value answer) { note(question + (" " + Text(answer))); });
  }
  // The three requests are read first and their ids noted by question, so the test can answer them
  // in an order of its own.
  std::map<std::string, uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    wexo::http::Frame frame;
    ASSERT_TRUE(wexo::http::ReadFrame(pair[1], &frame));
    Json::Value request;
    ASSERT_TRUE(wexo::http::ParseJsonText(frame.body, &request));
    // Id 0 marks pushed messages, so no request may use it.
    EXPECT_NE(frame.id, 0u);
    ids[request["q"].asString()] = frame.id;
  }
  const auto answer = [&](uint32_t id, int n) {
    EXPECT_TRUE(wexo::http::WriteFrame(pair[1], id, R"({"n":)" + std::to_string(n) + "}"));
  };
  // The second question is answered first and the third not at all. In between come a known push,
  // one of an unknown kind and an answer to an id that nobody used; the last two must leave no
  // trace.
  answer(ids["second"], 2);
  EXPECT_TRUE(wexo::http::WriteFrame(pair[1], 0, R"({"push":"event","n":7})"));
  EXPECT_TRUE(wexo::http::WriteFrame(pair[1], 0, R"({"push":"unknown"})"));
  answer(12345, 0);  // nobody asked: dropped
  answer(ids["first"], 1);
  // What was sent before the end is read before it: the break comes after those answers.
  ::close(pair[1]);
  EXPECT_EQ(broken.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  work.reset();
  io.stop();
  loop.join();
  EXPECT_TRUE(channel.Broken());
  // The loop's thread has been joined, so the list can be read without the lock. The third
  // question gets its code 100 from the break.
  EXPECT_THAT(seen, ::testing::ElementsAre("second {\"n\":2}", "push 7", "first {\"n\":1}",
                                           "third {\"error\":100}"));
}

// Requests asked from several threads at once leave in batches: each arrives once, whole, in
// the order its thread asked; answers that come back in one stream of bytes, cut anywhere,
// each reach their own asker.
TEST(RunnerChannel, ManyRequestsAtOnceKeepTheirOrderAndTheirAnswers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  wexo::http::RunnerChannel channel(io, pair[0]);
  channel.Start();
  std::vector<std::thread> loops;
  // Three threads run the same context, so answers can arrive in parallel; the counters are atomic
  // for that reason.
  for (int i = 0; i < 3; ++i) loops.emplace_back([&] { io.run(); });

  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> right{0}, wrong{0}, answered{0};
  std::promise<void> allAnswered;
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Json::Value request(Json::objectValue);
        request["t"] = t;
        request["i"] = i;
        // The padding runs from 0 to 600 bytes, so the frames differ in length and a wrong
        // boundary between them would show.
        request["pad"] = std::string(static_cast<size_t>(i % 7) * 100, 'x');
        channel.Ask(request, io.get_executor(), [&, t, i](Json::Value answer) {
          (answer["t"] == t && answer["i"] == i ? right : wrong)++;
          // Only one increment can reach the total of 4 * 500 = 2000, so the promise is set once,
          // whichever thread brings the last answer.
          if (++answered == kThreads * kEach) allAnswered.set_value();
        });
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  std::string answers;
  for (int n = 0; n < kThreads * kEach; ++n) {
    wexo::http::Frame frame;
    ASSERT_TRUE(wexo::http::ReadFrame(pair[1], &frame));
    Json::Value request;
    ASSERT_TRUE(wexo::http::ParseJsonText(frame.body, &request)) << frame.body;
    const int t = request["t"].asInt();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Only the order within one thread is fixed. Requests of different threads may mix freely, so
    // each thread has its own expected number.
    EXPECT_EQ(request["i"].asInt(), next[t]++) << "thread " << t;
    request.removeMember("pad");
    // Each answer goes in front of the earlier ones, so the first request asked is answered last
    // and the order cannot help in matching them.
    answers.insert(0, wexo::http::EncodeFrame(frame.id, wexo::http::CompactJson(request)));
  }
  for (std::thread& asker : askers) asker.join();
  // Newest first, in pieces of a few bytes and of many frames.
  for (size_t at = 0, piece = 3; at < answers.size(); at += piece, piece = piece * 7 % 9001) {
    // The sizes start at 3, 21, 147, 1029 and 7203; the next is 50421 % 9001 = 5416. The limits
    // keep a piece from being empty, which would stop the loop's progress, or longer than what is
    // left.
    piece = std::min(std::max<size_t>(piece, 1), answers.size() - at);
    ASSERT_EQ(::send(pair[1], answers.data() + at, piece, MSG_NOSIGNAL),
              static_cast<ssize_t>(piece));
  }
  EXPECT_EQ(allAnswered.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_EQ(right.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
  ::close(pair[1]);
  work.reset();
  io.stop();
  for (std::thread& loop : loops) loop.join();
}

// Sends {"push": "worker"} with `fd` passed along, as the runner hands over a worker's socket.
void PassWorkerSocket(int channel, int fd) {
  // Id 0 makes it a pushed message. The bytes and the descriptor go out in one sendmsg, so they
  // arrive together.
  const std::string frame = wexo::http::EncodeFrame(0, R"({"push":"worker"})");
  iovec data{const_cast<char*>(frame.data()), frame.size()};
  // The buffer is aligned because a cmsghdr is written into it. CMSG_SPACE counts the padding that
  // the buffer needs, while CMSG_LEN further down gives the length without it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  // SCM_RIGHTS makes the kernel give the receiver a descriptor of its own for the same socket, so
  // the sender may close its copy afterwards.
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ASSERT_EQ(::sendmsg(channel, &message, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

// A worker's own socket carries answers past the runner, but only with the key of a request
// still waiting: another request's key, an id nobody waits for, a frame without a key and a
// second answer to the same request are dropped and logged; the runner's answers still count.
TEST(RunnerChannel, AWorkerAnswersOnlyTheRequestItWasGiven) {
  // Has to exist before the first wrong answer is sent, as the count at the end relies on every
  // drop being caught.
  pn_test::Syslog syslog;
  int pair[2], worker[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, worker), 0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  wexo::http::RunnerChannel channel(io, pair[0]);
  channel.Start();
  std::thread loop([&] { io.run(); });
  PassWorkerSocket(pair[1], worker[0]);
  ::close(worker[0]);

  std::mutex mutex;
  std::vector<std::string> seen;
  std::promise<void> allAnswered;
  for (const char* question : {"alice's", "bob's", "carol's"}) {
    Json::Value request(Json::objectValue);
    request["q"] = question;
    channel.Ask(request, io.get_executor(), [&, question](Json::Value answer) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(question + (" " + Text(answer)));
      if (seen.size() == 3) allAnswered.set_value();
    });
  }
  // The channel adds a key to each request it sends. The test keeps it with the id, since an
  // answer on the worker's socket needs both to match.
  std::map<std::string, std::pair<uint32_t, std::string>> asked;  // question -> id, key
  for (int i = 0; i < 3; ++i) {
    wexo::http::Frame frame;
    ASSERT_TRUE(wexo::http::ReadFrame(pair[1], &frame));
    Json::Value request;
    ASSERT_TRUE(wexo::http::ParseJsonText(frame.body, &request));
    const std::string key = request["answer_key"].asString();
    EXPECT_TRUE(wexo::http::IsAnswerKey(key)) << frame.body;
    asked[request["q"].asString()] = {frame.id, key};
  }
  const auto& [aliceId, aliceKey] = asked["alice's"];
  const auto& [bobId, bobKey] = asked["bob's"];
  EXPECT_NE(aliceKey, bobKey);
  // Writes on the worker's socket and not on the runner's. There the key stands directly in front
  // of the JSON text.
  const auto answer = [&](uint32_t id, const std::string& body) {
    EXPECT_TRUE(wexo::http::WriteFrame(worker[1], id, body));
  };
  answer(bobId, aliceKey + R"({"stolen":1})");   // the key of another request
  answer(aliceId, bobKey + R"({"stolen":2})");   // and the other way round
  answer(12345, aliceKey + R"({"stolen":3})");   // an id nobody waits for
  answer(aliceId, R"({"stolen":4})");            // no key at all
  answer(aliceId, aliceKey + R"({"n":1})");
  answer(aliceId, aliceKey + R"({"stolen":5})");  // answered already
  answer(bobId, bobKey + R"({"n":2})");
  // The runner's own answers need no key.
  EXPECT_TRUE(wexo::http::WriteFrame(pair[1], asked["carol's"].first, R"({"n":3})"));
  ASSERT_EQ(allAnswered.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  // Carol's answer comes over another socket than the other two, so its place in the order is
  // open. No text with "stolen" may appear.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("alice's {\"n\":1}", "bob's {\"n\":2}",
                                                    "carol's {\"n\":3}"));
  // The worker's socket is read in order: every drop came before bob's answer.
  const std::vector<std::string> messages = pn_test::Messages(syslog.Take());
  // The five drops are the five answers marked "stolen", each logged once.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "a worker answered a request it was not given; dropped"),
            5)
      << ::testing::PrintToString(messages);
  ::close(worker[1]);
  ::close(pair[1]);
  work.reset();
  io.stop();
  loop.join();
}

// While a call is under way, page requests beyond the share wait, and start in their order as
// earlier ones give their slots back; with no call under way nothing waits; when the last call
// ends every waiting page request starts.
TEST(RouteShare, PagesBeyondTheirShareWaitOnlyWhileCallsAreUnderWay) {
  using wexo::http::RouteShare;
  using Slot = std::shared_ptr<RouteShare::Slot>;
  // At most two pages may run beside a call.
  RouteShare share(2);
  asio::io_context io;
  // Holding a slot here stands for a page still being answered; removing it from the list gives it
  // back.
  std::vector<Slot> pages;
  std::vector<int> started;
  // Asks for a page and then runs what was posted. A context that ran out of work counts as
  // stopped, so without restart the next poll would do nothing.
  const auto page = [&](int n) {
    share.Page(io.get_executor(), [&, n](Slot slot) {
      started.push_back(n);
      pages.push_back(std::move(slot));
    });
    io.poll();
    io.restart();
  };
  for (int n = 0; n < 5; ++n) page(n);
  EXPECT_THAT(started, ::testing::ElementsAre(0, 1, 2, 3, 4));  // no call: nothing waits
  pages.clear();

  started.clear();
  Slot call = share.Call();
  for (int n = 0; n < 5; ++n) page(n);
  EXPECT_THAT(started, ::testing::ElementsAre(0, 1));
  // Two of the five have started, so three wait.
  EXPECT_EQ(share.Waiting(), 3u);
  pages.erase(pages.begin());  // page 0 is answered
  io.poll();
  io.restart();
  EXPECT_THAT(started, ::testing::ElementsAre(0, 1, 2));
  // The second call begins before the first ends, so the number of calls does not touch zero and
  // the two waiting pages stay where they are.
  Slot second = share.Call();
  call.reset();  // one call is still under way
  io.poll();
  io.restart();
  EXPECT_EQ(share.Waiting(), 2u);
  second.reset();
  io.poll();
  // Pages 3 and 4 start although pages 1 and 2 still hold the two slots: with no call left the
  // share no longer applies.
  EXPECT_THAT(started, ::testing::ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(share.Waiting(), 0u);
}

// A waiting page request whose start never runs still gives its slot back.
TEST(RouteShare, ASlotNeverTakenIsGivenBack) {
  using wexo::http::RouteShare;
  using Slot = std::shared_ptr<RouteShare::Slot>;
  // A single slot, so one lost would block every later page while the call lasts.
  RouteShare share(1);
  Slot call = share.Call();
  Slot first;
  {
    asio::io_context io;
    // A page that finds a slot free is started within Page itself, without the context being run.
    // This is why first is already set before the reset below.
    share.Page(io.get_executor(), [&](Slot slot) { first = std::move(slot); });
    share.Page(io.get_executor(), [](Slot) { ADD_FAILURE() << "started on a stopped context"; });
    EXPECT_EQ(share.Waiting(), 1u);
    first.reset();  // the second's start is posted, and dropped with the context
  }
  int started = 0;
  asio::io_context io;
  share.Page(io.get_executor(), [&](Slot) { ++started; });
  // The call is still under way, so the share of one applies, and this page can start only if the
  // dropped one gave its slot back.
  EXPECT_EQ(started, 1) << "the dropped request kept its slot";
}

using Turn = wexo::http::LoginThrottle::Turn;

// A turn as text, for comparisons: "try 2s", "hold" or "refuse".
std::string Shown(const Turn& turn) {
  // Waits are cut to whole seconds. The last return is reached only by a value that is none of the
  // three kinds.
  switch (turn.kind) {
    case Turn::Kind::kTry:
      return "try " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(turn.wait).count()) +
             "s";
    case Turn::Kind::kHold: return "hold";
    case Turn::Kind::kRefuse: return "refuse";
  }
  return "?";
}

// An address's failures, whatever accounts they tried: the first few go at once, then each
// turn lies a growing step after the one before, until attempts are refused untried; only a
// few are out at once, the rest held, and beyond a bound refused. An account's failures only
// delay it, from any address.
TEST(LoginThrottle, SlowsAnAddressDownAndAnAccountNeverLocksOut) {
  using wexo::http::Clock;
  using wexo::http::LoginThrottle;
  using std::chrono::seconds;
  LoginThrottle throttle;
  // The time is passed in and moved on by hand, so waits of a minute are tested without waiting.
  Clock::time_point now = Clock::now();
  const std::string sprayer = "10.0.0.1";
  // Each failure tries a new account, so what builds up is the address's count and not that of one
  // account.
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    const std::string account = "user" + std::to_string(i);
    EXPECT_EQ(Shown(throttle.Reserve(account, sprayer, now)), "try 0s");
    throttle.Failed(account, sprayer, now);
  }
  std::vector<std::string> turns;
  // One more than may be out and held together, so each of the three outcomes appears.
  for (int i = 0; i < LoginThrottle::kParallelAttempts + LoginThrottle::kMaxHeld + 1; ++i) {
    turns.push_back(Shown(throttle.Reserve("other", sprayer, now)));
  }
  std::vector<std::string> expected = {"try 0s", "try 1s", "try 2s", "try 3s"};
  expected.insert(expected.end(), LoginThrottle::kMaxHeld, "hold");
  expected.push_back("refuse");
  EXPECT_EQ(turns, expected);
  // As the attempts out fail, the held ones get turns further and further ahead, until none
  // lies within the longest wait.
  turns.clear();
  for (int i = 0; i < 8; ++i) {
    const std::string account = "guess" + std::to_string(i);
    throttle.Failed(account, sprayer, now += seconds(1));
    // Each failure frees a place, and a held attempt then asks for its turn.
    turns.push_back(Shown(throttle.Resume(account, sprayer, now)));
  }
  // Counted from the start, the turns lie at 4, 6, 10, 18, 34 and 64 seconds, as now moves on by
  // one each round: 1 + 3, 2 + 4, 3 + 7 and so on. The steps between them are 1, 2, 4, 8, 16 and
  // then 30. The next turn would be too far ahead, so the attempt is refused.
  EXPECT_THAT(turns, ::testing::ElementsAre("try 3s", "try 4s", "try 7s", "try 14s", "try 29s",
                                            "try 58s", "refuse", "refuse"));
  EXPECT_EQ(Shown(throttle.Reserve("user0", sprayer, now)), "refuse");
  // A login to one's own account does not clear the way from that address.
  throttle.Succeeded("user0", sprayer);
  EXPECT_EQ(Shown(throttle.Reserve("user0", sprayer, now)), "refuse");
  // Another address is not slowed, and the sprayed accounts are not locked.
  EXPECT_EQ(Shown(throttle.Reserve("user1", "10.0.0.2", now)), "try 0s");

  // Failures of one account from many addresses: a delay that stops growing, never a refusal.
  for (int i = 0; i < 50; ++i) throttle.Failed("bob", "10.1.0." + std::to_string(i), now);
  // After 50 failures the account's delay is only 8 seconds, so its owner is slowed but still gets
  // a turn. One success then clears it.
  EXPECT_EQ(Shown(throttle.Reserve("bob", "10.2.0.1", now)), "try 8s");
  throttle.Succeeded("bob", "10.2.0.1");
  EXPECT_EQ(Shown(throttle.Reserve("bob", "10.2.0.1", now)), "try 0s");
  // Everything is forgotten after a quiet while.
  const Clock::time_point later = now + LoginThrottle::kForget + seconds(61);
  EXPECT_EQ(Shown(throttle.Reserve("other", sprayer, later)), "try 0s");
}

// Many people behind one address log in at once: a few are tried at once and the others
// held, none waits for a turn, and the address's later failures count from zero.
TEST(LoginThrottle, CorrectLoginsInParallelCountNothing) {
  using wexo::http::LoginThrottle;
  LoginThrottle throttle;
  const auto now = wexo::http::Clock::now();
  const std::string nat = "10.0.0.9";
  std::vector<std::string> first, resumed;
  for (int i = 0; i < 20; ++i) first.push_back(Shown(throttle.Reserve("user", nat, now)));
  // The first attempts are tried at once; resize fills the list up to 20 with "hold" for the rest.
  std::vector<std::string> expected(LoginThrottle::kParallelAttempts, "try 0s");
  expected.resize(20, "hold");
  EXPECT_EQ(first, expected);
  for (int i = 0; i < 20; ++i) {
    throttle.Succeeded("user", nat);
    // Each success frees one place. There are 20 - kParallelAttempts held logins, so only that
    // many successes have one to resume.
    if (i < 20 - LoginThrottle::kParallelAttempts) {
      resumed.push_back(Shown(throttle.Resume("user", nat, now)));
    }
  }
  EXPECT_THAT(resumed, ::testing::Each("try 0s"));
  std::vector<std::string> later;
  for (int i = 0; i < LoginThrottle::kFreeFailures + 2; ++i) {
    const std::string account = "guess" + std::to_string(i);
    later.push_back(Shown(throttle.Reserve(account, nat, now)));
    throttle.Failed(account, nat, now);
  }
  // The same pattern as for an address never seen before: the free failures and one more turn go
  // at once, and the first wait comes after them. The 20 successes have left nothing behind.
  EXPECT_THAT(later, ::testing::ElementsAre("try 0s", "try 0s", "try 0s", "try 0s", "try 1s"));
}

// A burst at once, then one per interval; what a refused key is told is when its next one
// is due, and keys do not share.
TEST(RateLimit, LetsABurstGoThenASteadyRate) {
  using std::chrono::seconds;
  wexo::http::RateLimit limit(3, 6);  // one every 10 s after the burst
  const auto t0 = wexo::http::Clock::now();
  std::vector<std::string> seen;
  // The result of Take is empty when the key may go, and otherwise the time until it may.
  const auto take = [&](const std::string& key, seconds at) {
    const auto later = limit.Take(key, t0 + at);
    seen.push_back(later ? "wait " + std::to_string(
                                         std::chrono::duration_cast<seconds>(*later).count())
                         : "go");
  };
  for (int i = 0; i < 4; ++i) take("alice", seconds(0));
  take("bob", seconds(0));
  take("alice", seconds(9));
  take("alice", seconds(10));
  take("alice", seconds(10));
  take("alice", seconds(19));
  take("alice", seconds(20));
  // At 0 s three go and the fourth waits 10; bob has a burst of his own. At 9 s one second is
  // missing, at 10 s one call goes and the next waits 10, at 19 s one second is missing again, and
  // at 20 s one goes. Refused tries do not push the due time back.
  EXPECT_THAT(seen, ::testing::ElementsAre("go", "go", "go", "wait 10", "go", "wait 1", "go",
                                           "wait 10", "wait 1", "go"));
  // Quiet long enough: the whole burst is back.
  seen.clear();
  // The last call went at 20 s. In the 30 seconds since, three have come back at one per 10 s,
  // which is the full burst and also its upper limit.
  for (int i = 0; i < 4; ++i) take("alice", seconds(50));
  EXPECT_THAT(seen, ::testing::ElementsAre("go", "go", "go", "wait 10"));
}

TEST(RateLimit, HoldsABoundedNumberOfKeys) {
  wexo::http::RateLimit limit(1, 1, 100);
  const auto t0 = wexo::http::Clock::now();
  for (int i = 0; i < 10000; ++i) limit.Take("user" + std::to_string(i), t0);
  EXPECT_LE(limit.Size(), 100u);
  // The newest key is still remembered and has to wait, so it was older keys that made room.
  EXPECT_TRUE(limit.Take("user9999", t0).has_value());
}

TEST(LoginThrottle, HoldsABoundedNumberOfEntriesWhateverIsTried) {
  wexo::http::LoginThrottle throttle(100);
  const auto t0 = wexo::http::Clock::now();
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    throttle.Reserve("user" + n, "10.0." + n, t0);
    throttle.Failed("user" + n, "10.0." + n, t0);
  }
  // Accounts and addresses are counted apart, each up to 100 entries, hence 200.
  EXPECT_LE(throttle.Size(), 200u);
  EXPECT_EQ(Shown(throttle.Reserve("user9999", "10.0.9999", t0)), "try 0s");
}

TEST(LoginThrottle, CountsAnIpv6HostByItsNetwork) {
  using wexo::http::ThrottleKey;
  EXPECT_EQ(ThrottleKey("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(ThrottleKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  // The first four groups agree, so both are the same /64 network. A host can usually pick any
  // address in its network, and counting each alone would give it a fresh count every time.
  EXPECT_EQ(ThrottleKey("2001:db8:1:2::9"), ThrottleKey("2001:db8:1:2:ffff::1"));
  // An IPv4 address written in IPv6 form has the same key as its plain form, so one client does
  // not get two counts.
  EXPECT_EQ(ThrottleKey("::ffff:192.0.2.7"), "192.0.2.7");
}

// One account's logins end only its own oldest sessions; a full table drops the least
// recently used.
TEST(SessionTable, BoundsSessionsPerAccount) {
  using std::chrono::seconds;
  // An idle time of 1800 seconds, 50 sessions in all and 4 per account.
  wexo::http::SessionTable table(seconds(1800), 50, 4);
  auto now = wexo::http::Clock::now();
  const wexo::http::Session bob = table.Create("bob", now);
  std::vector<wexo::http::Session> alice;
  // The time moves on by 1 ms for each session, so it is clear which one is the oldest.
  for (int i = 0; i < 10000; ++i) alice.push_back(table.Create("alice", now += std::chrono::milliseconds(1)));
  EXPECT_TRUE(table.Find(bob.sid, now).has_value());
  EXPECT_FALSE(table.Find(alice[0].sid, now).has_value());
  EXPECT_FALSE(table.Find(alice[9995].sid, now).has_value());
  for (int i = 9996; i < 10000; ++i) EXPECT_EQ(table.Find(alice[i].sid, now)->user, "alice");
  // Alice's newest four, 9996 to 9999, and bob's one.
  EXPECT_EQ(table.Size(), 5u);
  // Using the oldest keeps it: the one least recently used goes.
  EXPECT_TRUE(table.Find(alice[9996].sid, now += seconds(1)).has_value());
  // Session 9996 was used a second ago, so 9997 is now the least recently used and goes.
  table.Create("alice", now += seconds(1));
  EXPECT_TRUE(table.Find(alice[9996].sid, now).has_value());
  EXPECT_FALSE(table.Find(alice[9997].sid, now).has_value());
  // Idle past the timeout: gone.
  EXPECT_FALSE(table.Find(bob.sid, now + seconds(1801)).has_value());

  wexo::http::SessionTable full(seconds(1800), 3, 4);
  const wexo::http::Session first = full.Create("a", now);
  const wexo::http::Session second = full.Create("b", now + seconds(1));
  full.Create("c", now + seconds(2));
  // Without this use the first session would be the oldest. With it the order of last use is b, c,
  // a, so creating the fourth drops b from a table with room for three.
  full.Find(first.sid, now + seconds(3));
  full.Create("d", now + seconds(4));
  EXPECT_TRUE(full.Find(first.sid, now + seconds(5)).has_value());
  EXPECT_FALSE(full.Find(second.sid, now + seconds(5)).has_value());
}

// Each use restarts the idle time; a session idle longer than the setting is gone, and stays
// gone.
TEST(SessionTable, ASessionEndsWhenIdleLongerThanTheSetting) {
  using std::chrono::seconds;
  wexo::http::SessionTable table(seconds(60), 50, 4);
  auto now = wexo::http::Clock::now();
  const wexo::http::Session alice = table.Create("alice", now);
  const wexo::http::Session bob = table.Create("bob", now);
  for (int i = 0; i < 5; ++i) {
    // Each use comes exactly 60 seconds after the last, which is not yet longer than the limit.
    // After five rounds the session has lived 300 seconds.
    EXPECT_TRUE(table.Find(alice.sid, now += seconds(60)).has_value()) << i;
  }
  // Bob's session was made at the same time and not used, so the difference lies only in the uses.
  EXPECT_FALSE(table.Find(bob.sid, now).has_value());
  EXPECT_FALSE(table.Find(alice.sid, now + seconds(61)).has_value());
  // Asks with an earlier time, at which the session would still have been valid. It was removed
  // when found too old, so it does not come back.
  EXPECT_FALSE(table.Find(alice.sid, now).has_value());
  EXPECT_EQ(table.Size(), 0u);
}

TEST(HostNames, OnlyTheNamesServedAreAnswered) {
  // Spaces, the port and the final dot are removed and letters become small, so different
  // spellings of one host compare equal.
  EXPECT_EQ(wexo::http::HostName(" Example.COM.:8080 "), "example.com");
  EXPECT_EQ(wexo::http::HostName("[::1]:80"), "::1");
  // An empty result stands for a name that cannot be read. An IPv6 address without brackets is
  // among them, as its colons cannot be told from the one before a port.
  for (const char* bad : {"", ":80", "a:b", "::1", "[::1", "[x]", "a b", "a/b", "a:123456", "a:"}) {
    EXPECT_EQ(wexo::http::HostName(bad), "") << bad;
  }
  const wexo::http::AllowedHosts hosts({"127.0.0.1", "localhost", "Box", "::1"}, false);
  for (const char* good : {"127.0.0.1", "127.0.0.1:8080", "LOCALHOST:1", "box", "box.", "[::1]:8"}) {
    EXPECT_TRUE(hosts.HostAllowed(good)) << good;
  }
  for (const char* bad : {"evil.example", "127.0.0.2", "localhost.evil.example", "box:x", ""}) {
    EXPECT_FALSE(hosts.HostAllowed(bad)) << bad;
  }
  EXPECT_TRUE(hosts.OriginAllowed("http://localhost:8080"));
  EXPECT_TRUE(hosts.OriginAllowed("https://box"));
  // An origin has to be http or https with a listed host and no path. "null" is what browsers send
  // when a page has no origin of its own.
  for (const char* bad : {"http://evil.example", "null", "ftp://box", "http://box/x", "box"}) {
    EXPECT_FALSE(hosts.OriginAllowed(bad)) << bad;
  }
  // With true any literal IP address is accepted besides the listed names, while an unknown name
  // is still refused.
  const wexo::http::AllowedHosts everywhere({"box"}, true);
  EXPECT_TRUE(everywhere.HostAllowed("192.0.2.1:8080"));
  EXPECT_TRUE(everywhere.HostAllowed("[2001:db8::1]"));
  EXPECT_FALSE(everywhere.HostAllowed("evil.example"));
}

// Text nested deeper than the reader allows is no JSON: a form value stays a string, a body is
// refused, and nothing throws.
TEST(RequestParse, JsonNestedTooDeeplyIsNoJson) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Starts with a known value, so the test can see that a failed parse leaves the output as it
  // was.
  Json::Value out = "untouched";
  EXPECT_FALSE(wexo::http::ParseJsonText(deep, &out));
  EXPECT_EQ(out, Json::Value("untouched"));
  const std::string body = "api=A&version=1&method=m&value=" + deep;
  int code = 0;
  const auto form = wexo::http::ParseEntry("application/x-www-form-urlencoded", body, &code);
  ASSERT_TRUE(form.has_value());
  // The form is valid as a whole: the value that is no JSON becomes a string of its 10000
  // characters. The same text inside a JSON body makes the whole body malformed.
  EXPECT_EQ(form->params["value"], Json::Value(deep));
  const std::string json = R"({"api": "A", "version": 1, "method": "m", "params": {"v": )" +
                           deep + "}}";
  EXPECT_FALSE(wexo::http::ParseEntry("application/json", json, &code).has_value());
  EXPECT_EQ(code, wexo::http::kMalformed);
}

TEST(RequestParse, FormsAndCookies) {
  using wexo::http::ParseForm;
  // The name a comes twice and counts once, with its last value, and the empty piece between the
  // two ampersands is skipped; a, b and c remain. The escapes are decoded after the split, so the
  // %26 in b stays part of its value.
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->size(), 3u);
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->at("a"), "2");
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->at("b"), "x y&z");
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->at("c"), "");
  // An escape needs two hex digits, in names as in values. One bad escape makes the whole form
  // unreadable.
  for (const char* bad : {"a=%", "a=%4", "a=%g1", "%=1"}) EXPECT_FALSE(ParseForm(bad)) << bad;
  EXPECT_EQ(wexo::http::CookieValue("x=1; id=abc ;y=2", "id"), "abc");
  // The cookie's name has to match as a whole: neither xid nor idx is taken for id.
  EXPECT_EQ(wexo::http::CookieValue("xid=1; idx=2", "id"), "");
  EXPECT_EQ(wexo::http::MediaType(" Application/JSON ; charset=utf-8"), "application/json");
}

}  // namespace
