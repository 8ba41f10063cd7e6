// Access tokens through real clients on loopback against `wexo-webapi serve` inside the
// sandbox: what each scope may do, revoking (an open stream included), a request that names
// a session beside a token, the file that keeps them across a restart, and the logs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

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
#include "webapi/http/tokens.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::map<std::string, std::string>;
using http_test::Password;
using http_test::Session;
using http_test::Answer;
using pn_test::J;

constexpr char kTokensFile[] = "/usr/wexo/var/webapi/tokens.json";

Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string Entry(const std::string& api, const std::string& method, const std::string& params) {
  return R"({"api": "WEXO.Core.PersonalNotification.)" + api + R"(", "version": 1, "method": ")" +
         method + R"(", "params": )" + params + "}";
}

class TokensTest : public http_test::HostTest {
 protected:

  // A new token of the session's user; its text.
  std::string Make(const Session& who, const std::string& scope, const std::string& name = "t") {
    const Answer answer = Send(bhttp::verb::post, "/webapi/tokens/create",
                               R"({"name": ")" + name + R"(", "scope": ")" + scope + R"("})",
                               who.Page());
    EXPECT_TRUE(answer.Success()) << wexo::http::CompactJson(answer.json);
    return answer.json["data"]["token"].asString();
  }

  Json::Value List(const Session& who) {
    const Answer answer = Send(bhttp::verb::get, "/webapi/tokens", "", who.App());
    EXPECT_TRUE(answer.Success());
    return answer.json["data"]["list"];
  }

  // A stream opened with `headers`; the status line of its head.
  std::unique_ptr<tcp::socket> OpenStream(const Headers& headers, std::string* head) {
    auto socket = std::make_unique<tcp::socket>(io_);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    std::string request = "GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    asio::write(*socket, asio::buffer(request + "\r\n"));
    *head = ReadUntil(*socket, "\r\n\r\n");
    return socket;
  }

  // What the socket sends until `needle` (or its end, for ""), with a generous bound.
  std::string ReadUntil(tcp::socket& socket, const std::string& needle) {
    struct timeval patience = {60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    std::string text;
    char c;
    while ((needle.empty() || text.find(needle) == std::string::npos) &&
           ::recv(socket.native_handle(), &c, 1, 0) == 1) {
      text += c;
    }
    return text;
  }

  asio::io_context io_;
};

// "ok", or the error code of the answer, and its HTTP status beside a refusal.
std::string Outcome(const Answer& answer) {
  if (answer.Success()) return "ok";
  return std::to_string(answer.Code()) + "/" + std::to_string(answer.status);
}

// What each scope may and may not do, beside what a session of the same user may.
TEST_F(TokensTest, EachScopeDoesWhatItAllowsAndIsRefusedTheRestAsWithoutRights) {
  const Session alice = Login("alice");
  const std::map<std::string, std::string> tokens = {
      {"send", Make(alice, "send")}, {"read", Make(alice, "read")}, {"all", Make(alice, "all")}};
  const std::string fire =
      Entry("Event", "fire",
            R"({"package": "qor", "tag": "CustomMessage", "extra_info": {"title": "T", "message": "M"}})");
  struct Case {
    const char* what;
    bhttp::verb verb;
    std::string target;
    std::string body;
    std::string send, read, all;
  };
  const std::string none = "105/403";  // a route refused for the scope
  const std::string refusedCall = "105/200";  // as the module answers a call without rights
  const std::string noToken = "106/200";
  const std::vector<Case> cases = {
      {"fire to oneself", bhttp::verb::post, "/webapi/entry", fire, "ok", refusedCall, "ok"},
      {"fire to oneself by name", bhttp::verb::post, "/webapi/entry",
       Entry("Event", "fire", R"({"package": "qor", "user": "alice"})"), "ok", refusedCall, "ok"},
      {"fire to another", bhttp::verb::post, "/webapi/entry",
       Entry("Event", "fire", R"({"package": "qor", "user": "bob"})"), refusedCall, refusedCall,
       refusedCall},
      {"settings", bhttp::verb::post, "/webapi/entry",
       Entry("Settings", "get", R"({"package": "qor"})"), refusedCall, refusedCall, "ok"},
      {"pull", bhttp::verb::post, "/webapi/entry", Entry("android", "pull", R"({"package": "qor"})"),
       refusedCall, "ok", "ok"},
      {"history", bhttp::verb::get, "/webapi/notifications", "", none, "ok", "ok"},
      {"unread counts", bhttp::verb::get, "/webapi/notifications/unread", "", none, "ok", "ok"},
      {"mark all read", bhttp::verb::post, "/webapi/notifications/mark_all_read",
       R"({"up_to": 2147483647})", none, "ok", "ok"},
      {"packages", bhttp::verb::get, "/webapi/packages", "", none, "ok", "ok"},
      {"push devices", bhttp::verb::get, "/webapi/push/devices", "", none, none, "ok"},
      {"search", bhttp::verb::get, "/webapi/notifications/search?q=backup", "", none, "ok", "ok"},
      {"delivery times", bhttp::verb::get, "/webapi/delivery_times", "", none, none, "ok"},
      {"delivery overview", bhttp::verb::get, "/webapi/delivery/overview", "", none, none, none},
      {"list tokens", bhttp::verb::get, "/webapi/tokens", "", noToken, noToken, noToken},
      {"make a token", bhttp::verb::post, "/webapi/tokens/create",
       R"({"name": "more", "scope": "all"})", noToken, noToken, noToken},
      {"revoke a token", bhttp::verb::post, "/webapi/tokens/revoke", R"({"id": 1})", noToken,
       noToken, noToken},
      {"session", bhttp::verb::get, "/webapi/session", "", noToken, noToken, noToken},
      {"logout", bhttp::verb::post, "/webapi/logout", "", noToken, noToken, noToken},
  };
  for (const Case& c : cases) {
    for (const auto& [scope, expected] :
         std::map<std::string, std::string>{{"send", c.send}, {"read", c.read}, {"all", c.all}}) {
      EXPECT_EQ(Outcome(Send(c.verb, c.target, c.body, Bearer(tokens.at(scope)))), expected)
          << c.what << " with a " << scope << " token";
    }
  }
  // The token of an administrator does not carry what only administrators may change, which
  // the administrator's session does.
  const Session admin = Login("admin");
  const std::string adminToken = Make(admin, "all");
  const std::string filterSet = Entry(
      "Filter", "set", R"({"settings": [{"package": "qor", "name": "TestMail", "conf": ["mail"]}]})");
  const std::string fireForAlice = Entry("Event", "fire", R"({"package": "qor", "user": "alice"})");
  for (const std::string& change : {filterSet, fireForAlice}) {
    EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/entry", change, Bearer(adminToken))),
              refusedCall)
        << change;
    EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/entry", change, admin.App())), "ok")
        << change;
  }
  // The stream: "read" and "all" open it, "send" is refused.
  std::string head;
  auto sent = OpenStream(Bearer(tokens.at("send")), &head);
  EXPECT_EQ(0u, head.rfind("HTTP/1.1 403", 0)) << head;
  for (const char* scope : {"read", "all"}) {
    auto stream = OpenStream(Bearer(tokens.at(scope)), &head);
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << scope << ": " << head;
  }
}

// A token beside a session names two callers: refused, whichever is valid. A cookie request
// to the token routes still needs its CSRF token; an unknown token is refused like no session.
TEST_F(TokensTest, ATokenBesideASessionIsRefusedAndTokenRoutesKeepTheCsrfRule) {
  const Session alice = Login("alice");
  const std::string token = Make(alice, "all");
  const std::string history = "/webapi/notifications";
  Headers withCookie = Bearer(token);
  withCookie["Cookie"] = "id=" + alice.sid;
  Headers withSid = Bearer(token);
  withSid["X-Wexo-Sid"] = alice.sid;
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, history, "", withCookie)), "106/200");
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, history, "", withSid)), "106/200");
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, history, "", Bearer("wxt_" + std::string(64, '0')))),
            "106/200");
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, history, "", Bearer(token))), "ok");
  std::string head;
  auto both = OpenStream(withCookie, &head);
  EXPECT_EQ(0u, head.rfind("HTTP/1.1 401", 0)) << head;
  // A token is no SID, in whatever form: none of the session's ways carries one.
  for (const Headers& posing : {Headers{{"X-Wexo-Sid", "Bearer " + token}},
                                Headers{{"Cookie", "id=Bearer " + token}}}) {
    auto stream = OpenStream(posing, &head);
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 401", 0)) << head;
    EXPECT_EQ(Outcome(Send(bhttp::verb::get, history, "", posing)), "106/200");
  }

  const Headers cookieAlone = {{"Cookie", "id=" + alice.sid}};
  EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/tokens/create",
                         R"({"name": "x", "scope": "all"})", cookieAlone)),
            "106/200");
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, "/webapi/tokens", "", cookieAlone)), "106/200");
  EXPECT_EQ(List(alice).size(), 1u);
  for (const char* body : {R"({"name": "", "scope": "all"})", R"({"name": "x", "scope": "root"})",
                           R"({"name": "a\nb", "scope": "all"})", R"({"scope": "all"})"}) {
    EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/tokens/create", body, alice.Page())),
              "114/400")
        << body;
  }
}

// Revoked, a token is refused at once, and the stream it opened ends before the revoke is
// answered; another token of the user keeps its stream. Another user cannot revoke it.
TEST_F(TokensTest, ARevokedTokenIsRefusedAtOnceAndItsStreamEnds) {
  const Session alice = Login("alice");
  const Session bob = Login("bob");
  const std::string token = Make(alice, "read", "phone");
  const std::string other = Make(alice, "read", "laptop");
  const int64_t id = List(alice)[0]["id"].asInt64();
  std::string head;
  auto stream = OpenStream(Bearer(token), &head);
  ASSERT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << head;
  auto kept = OpenStream(Bearer(other), &head);
  ASSERT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << head;

  const std::string revoke = R"({"id": )" + std::to_string(id) + "}";
  EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/tokens/revoke", revoke, bob.Page())),
            "404/404");
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, "/webapi/notifications", "", Bearer(token))), "ok");
  const Answer revoked = Send(bhttp::verb::post, "/webapi/tokens/revoke", revoke, alice.Page());
  EXPECT_EQ(Outcome(revoked), "ok");
  EXPECT_EQ(revoked.json["data"]["streams"].asInt(), 1);  // ended then, not at a later look
  EXPECT_EQ(Outcome(Send(bhttp::verb::get, "/webapi/notifications", "", Bearer(token))),
            "106/200");
  // Its end of stream: the server closed it (recv gives 0, not the 60 s bound).
  struct timeval patience = {60, 0};
  ::setsockopt(stream->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  char c;
  ssize_t n;
  while ((n = ::recv(stream->native_handle(), &c, 1, 0)) == 1) {
  }
  EXPECT_EQ(n, 0) << "the revoked token's stream is still open";

  // The other token's stream still gets the user's notifications.
  EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/entry",
                         Entry("Event", "fire",
                               R"({"package": "qor", "tag": "CustomMessage", "extra_info": {"title": "Still here"}})"),
                         alice.App())),
            "ok");
  EXPECT_NE(ReadUntil(*kept, "Still here").find("Still here"), std::string::npos);
  const Json::Value left = List(alice);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "laptop");
}

// The tokens outlive the host: the same token works after a restart, its last use shown.
// The file is root's alone and holds the hash, never the token; no log line holds either.
TEST_F(TokensTest, TokensAreKeptAcrossARestartInARootOnlyFileAndNeverLogged) {
  const Session alice = Login("alice");
  const std::string token = Make(alice, "send", "backup script");
  Json::Value listed = List(alice);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["scope"], "send");
  EXPECT_EQ(listed[0]["last_used"].asInt64(), 0);
  EXPECT_GT(listed[0]["created"].asInt64(), 0);
  EXPECT_FALSE(listed[0].isMember("token"));
  const std::string fire = Entry("Event", "fire", R"({"package": "qor", "tag": "CustomMessage",
                                 "extra_info": {"title": "Nightly", "message": "done"}})");
  EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/entry", fire, Bearer(token))), "ok");
  // A failure or two, for the log: the token with its last digit changed.
  const std::string wrong = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");
  EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/entry", fire, Bearer(wrong))), "106/200");
  Stop();
  Start();
  EXPECT_EQ(Outcome(Send(bhttp::verb::post, "/webapi/entry", fire, Bearer(token))), "ok");
  const Session again = Login("alice");
  listed = List(again);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "backup script");
  EXPECT_GT(listed[0]["last_used"].asInt64(), 0);

  struct stat file, folder;
  ASSERT_EQ(::stat(kTokensFile, &file), 0);
  ASSERT_EQ(::stat("/usr/wexo/var/webapi", &folder), 0);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  const std::string hash = wexo::http::Sha256Hex(token);
  const std::string kept = pn_test::ReadFile(kTokensFile);
  EXPECT_EQ(kept.find(token.substr(4)), std::string::npos);
  EXPECT_NE(kept.find(hash), std::string::npos);

  Stop();  // its last lines are in the log
  const std::string log = pn_test::ReadFile("/var/log/wexo/syslog");
  ASSERT_FALSE(log.empty());
  for (const std::string& secret : {token.substr(4, 16), hash.substr(0, 16)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("a token was refused from 127.0.0.1"), std::string::npos);
}

// A user holds at most TokenStore::kPerUser tokens; one more is refused until one goes.
TEST_F(TokensTest, AUserHoldsABoundedNumberOfTokens) {
  const Session alice = Login("alice");
  for (size_t i = 0; i < wexo::http::TokenStore::kPerUser; ++i) Make(alice, "read");
  const Answer full = Send(bhttp::verb::post, "/webapi/tokens/create",
                           R"({"name": "one more", "scope": "read"})", alice.Page());
  EXPECT_EQ(Outcome(full), "409/409");
  EXPECT_EQ(full.json["error"]["limit"].asUInt64(), wexo::http::TokenStore::kPerUser);
  const Session bob = Login("bob");
  Make(bob, "read");  // another user's count is her own
}

}  // namespace
