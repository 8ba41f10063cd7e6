// Logins and sessions: the password check and its delay, who a request is for, logout, the
// page's token, the names and origins answered, and the secrets kept out of the log.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "pn_test.h"

namespace http_test {
namespace {

// A correct login must hand out a SID and a CSRF token that differ, set the SID as a cookie, and
// give a SID that works at once for a call. Then each kind of bad login is held to one result:
// code 400, no cookie and a wait before the answer.
TEST_F(HttpTest, LoginWithTheRightPasswordOpensASessionAndAWrongOneIsRefusedAfterADelay) {
  const Answer good = PostForm("/webapi/login", {{"account", "alice"}, {"passwd", Password()}});
  ASSERT_TRUE(good.Success()) << good.body;
  const std::string sid = good.json["data"]["sid"].asString();
  const std::string csrf = good.json["data"]["csrf"].asString();
  EXPECT_THAT(sid, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(csrf, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(sid, csrf);
  EXPECT_EQ(good.headers.at("set-cookie"), "id=" + sid + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(Call({{"X-Wexo-Sid", sid}}, kEcho, "echo").json["data"]["user"], "alice");

  // The same through a JSON body.
  Json::Value json(Json::objectValue);
  json["account"] = "bob";
  json["passwd"] = Password();
  EXPECT_TRUE(PostJson("/webapi/login", json).Success());

  // An unknown account stands in the same table as a wrong password, so both are held to the same
  // assertions.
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
  // The body carries the right password, so the 403 comes from the Origin alone: the same body
  // sent with the server's own origin succeeds just below.
  const Answer crossSite = Send(bhttp::verb::post, "/webapi/login", body, type,
                                {{"Origin", "http://evil.example"}});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.headers.count("set-cookie"), 0u);
  EXPECT_TRUE(
      Send(bhttp::verb::post, "/webapi/login", body, type, {{"Origin", "http://127.0.0.1"}})
          .Success());

  for (const Case& c : cases) {
    // The wait is measured with the steady clock, as a change of the system time in between would
    // distort the result.
    const auto start = std::chrono::steady_clock::now();
    const Answer bad = PostForm("/webapi/login", c.fields);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(bad.Success()) << c.what;
    EXPECT_EQ(bad.Code(), 400) << c.what << ": " << bad.body;
    EXPECT_EQ(bad.headers.count("set-cookie"), 0u) << c.what;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << c.what << " was answered at once";
  }
}

TEST_F(HttpTest, EveryRequestWithoutAValidSessionGets106AndReachesNoHandler) {
  const Credentials alice = Login("alice");
  const Credentials ended = Login("alice");
  // The session has to work before its logout; otherwise the two logged-out rows below would pass
  // for a SID that was never valid. Asking for the count does not itself raise it, as the 0
  // expected at the end shows.
  ASSERT_TRUE(Call(App(ended), kEcho, "count").Success());
  ASSERT_TRUE(PostForm("/webapi/logout", {}, App(ended)).Success());
  const std::string bogus(32, 'a');

  // A SID header needs a live SID, and a cookie needs the token of the same session beside it.
  // Each row misses one of these, or both.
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
    // A crash that ran would answer 100 and set the count back to 0, so the 106 is what shows that
    // it was stopped, not the count at the end.
    for (const char* method : {"echo", "crash"}) {
      const Answer answer = Call(auth, kEcho, method);
      EXPECT_EQ(answer.Code(), 106) << what << " " << method << ": " << answer.body;
    }
    // With a session an unknown API gives 102 and a broken body 100; getting 106 for both shows
    // that the session is checked first.
    Answer answer = Call(auth, "No.Such.Api", "x");
    EXPECT_EQ(answer.Code(), 106) << what << " (unknown API)";
    answer = Send(bhttp::verb::post, "/webapi/entry", "{broken", "application/json", auth);
    EXPECT_EQ(answer.Code(), 106) << what << " (broken body)";
    answer = Send(bhttp::verb::get, "/webapi/packages", "", "", auth);
    EXPECT_EQ(answer.Code(), 106) << what << " (packages)";
    answer = PostForm("/webapi/logout", {}, auth);
    EXPECT_EQ(answer.Code(), 106) << what << " (logout)";
  }
  // Rows with a live cookie are left out here, since this address takes the cookie without the
  // token.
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
  // The count rises with the one valid echo, so the 0 before it was a real reading and not a
  // counter that stands still.
  EXPECT_EQ(HandlerCalls(alice), 1);
}

TEST_F(HttpTest, TwoUsersSessionsNeverSeeEachOthersData) {
  const Credentials alice = Login("alice");
  const Credentials bob = Login("bob");
  EXPECT_EQ(Call(App(alice), kEcho, "echo").json["data"]["user"], "alice");
  EXPECT_EQ(Call(Page(bob), kEcho, "echo").json["data"]["user"], "bob");
  // A parameter, a header or another user's token does not change who the handler sees.
  const Answer spoof = Call(App(alice), kEcho, "echo", J(R"({"user": "bob"})"));
  EXPECT_EQ(spoof.json["data"]["user"], "alice");
  // Both values are valid, but they come from two sessions; the token has to belong to the session
  // that the cookie names.
  std::map<std::string, std::string> mixed = {{"Cookie", "id=" + alice.sid},
                                              {"X-Wexo-Csrf", bob.csrf}};
  EXPECT_EQ(Call(mixed, kEcho, "echo").Code(), 106);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/session", "", "", App(bob)).json["data"]["user"],
            "bob");

  const Answer aliceSession = Send(bhttp::verb::get, "/webapi/session", "", "", Page(alice));
  EXPECT_EQ(Text(aliceSession.json["data"]),
            R"({"admin":false,"csrf":")" + alice.csrf + R"(","user":"alice"})");
  const Answer admin = Send(bhttp::verb::get, "/webapi/session", "", "", App(Login("admin")));
  EXPECT_EQ(admin.json["data"]["admin"], true);
}

TEST_F(HttpTest, LogoutEndsTheSession) {
  const Credentials alice = Login("alice");
  // A second session of the same account shows that logout ends one SID and not everything alice
  // has open.
  const Credentials other = Login("alice");
  const Answer out = PostForm("/webapi/logout", {}, Page(alice));
  ASSERT_TRUE(out.Success()) << out.body;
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
  // The cookie header names another cookie first, so the server has to find id among several and
  // not just at the start.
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

TEST_F(HttpTest, NoPasswordSidOrTokenIsLogged) {
  const Credentials alice = Login("alice");
  // The wrong password ends with the right one, so logging the failed attempt with its password
  // would trip the check for Password() below.
  PostForm("/webapi/login", {{"account", "alice"}, {"passwd", "Secret-" + Password()}});
  Call(App(alice), kEcho, "crash");
  PostForm("/webapi/logout", {}, App(alice));
  const std::string log = pn_test::ReadFile("/var/log/wexo/syslog");
  // This line must be there first: if the log were empty or unread, the checks for absent secrets
  // would pass without proving anything.
  EXPECT_THAT(log, ::testing::HasSubstr("failed login"));
  for (const std::string& secret : {Password(), alice.sid, alice.csrf}) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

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
  // Host and Origin agree with each other here and are still refused, so a match between the two
  // is not enough: the host has to be one the server answers to.
  const Answer rebound = Send(bhttp::verb::post, "/webapi/login", body, form,
                              {{"Host", "evil.example"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(Send(bhttp::verb::get, "/", "", "", {{"Host", "localhost:" + port}}).status, 200);
  const Credentials alice = Login("alice");
  std::map<std::string, std::string> page = Page(alice);
  page["Origin"] = "http://evil.example";
  EXPECT_EQ(Call(page, kEcho, "echo").status, 403);
  // Host and Origin change together to localhost, a name the server does answer to, and the same
  // session then works.
  page["Origin"] = "http://localhost:" + port;
  page["Host"] = "localhost:" + port;
  EXPECT_TRUE(Call(page, kEcho, "echo").Success());
}

}  // namespace
}  // namespace http_test
