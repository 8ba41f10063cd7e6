// The checks of a request on their own: the session table's bounds and idle time, the names a
// host answers to, and the parsing of bodies, forms and cookies.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webapi/http/channel.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/server.h"
#include "webapi/http/sessions.h"

namespace http_test {
namespace {

// One account's logins end only its own oldest sessions; a full table drops the least
// recently used.
TEST(SessionTable, BoundsSessionsPerAccount) {
  using std::chrono::seconds;
  wexo::http::SessionTable table(seconds(1800), 50, 4);
  auto now = wexo::http::Clock::now();
  const wexo::http::Session bob = table.Create("bob", now);
  std::vector<wexo::http::Session> alice;
  for (int i = 0; i < 10000; ++i) alice.push_back(table.Create("alice", now += std::chrono::milliseconds(1)));
  EXPECT_TRUE(table.Find(bob.sid, now).has_value());
  EXPECT_FALSE(table.Find(alice[0].sid, now).has_value());
  EXPECT_FALSE(table.Find(alice[9995].sid, now).has_value());
  for (int i = 9996; i < 10000; ++i) EXPECT_EQ(table.Find(alice[i].sid, now)->user, "alice");
  EXPECT_EQ(table.Size(), 5u);
  // Using the oldest keeps it: the one least recently used goes.
  EXPECT_TRUE(table.Find(alice[9996].sid, now += seconds(1)).has_value());
  table.Create("alice", now += seconds(1));
  EXPECT_TRUE(table.Find(alice[9996].sid, now).has_value());
  EXPECT_FALSE(table.Find(alice[9997].sid, now).has_value());
  // Idle past the timeout: gone.
  EXPECT_FALSE(table.Find(bob.sid, now + seconds(1801)).has_value());

  wexo::http::SessionTable full(seconds(1800), 3, 4);
  const wexo::http::Session first = full.Create("a", now);
  const wexo::http::Session second = full.Create("b", now + seconds(1));
  full.Create("c", now + seconds(2));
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
    EXPECT_TRUE(table.Find(alice.sid, now += seconds(60)).has_value()) << i;
  }
  EXPECT_FALSE(table.Find(bob.sid, now).has_value());
  EXPECT_FALSE(table.Find(alice.sid, now + seconds(61)).has_value());
  EXPECT_FALSE(table.Find(alice.sid, now).has_value());
  EXPECT_EQ(table.Size(), 0u);
}

TEST(HostNames, OnlyTheNamesServedAreAnswered) {
  EXPECT_EQ(wexo::http::HostName(" Example.COM.:8080 "), "example.com");
  EXPECT_EQ(wexo::http::HostName("[::1]:80"), "::1");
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
  for (const char* bad : {"http://evil.example", "null", "ftp://box", "http://box/x", "box"}) {
    EXPECT_FALSE(hosts.OriginAllowed(bad)) << bad;
  }
  const wexo::http::AllowedHosts everywhere({"box"}, true);
  EXPECT_TRUE(everywhere.HostAllowed("192.0.2.1:8080"));
  EXPECT_TRUE(everywhere.HostAllowed("[2001:db8::1]"));
  EXPECT_FALSE(everywhere.HostAllowed("evil.example"));
}

// Text nested deeper than the reader allows is no JSON: a form value stays a string, a body is
// refused, and nothing throws.
TEST(RequestParse, JsonNestedTooDeeplyIsNoJson) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Json::Value out = "untouched";
  EXPECT_FALSE(wexo::http::ParseJsonText(deep, &out));
  EXPECT_EQ(out, Json::Value("untouched"));
  const std::string body = "api=A&version=1&method=m&value=" + deep;
  int code = 0;
  const auto form = wexo::http::ParseEntry("application/x-www-form-urlencoded", body, &code);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->params["value"], Json::Value(deep));
  const std::string json = R"({"api": "A", "version": 1, "method": "m", "params": {"v": )" +
                           deep + "}}";
  EXPECT_FALSE(wexo::http::ParseEntry("application/json", json, &code).has_value());
  EXPECT_EQ(code, wexo::http::kMalformed);
}

TEST(RequestParse, FormsAndCookies) {
  using wexo::http::ParseForm;
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->size(), 3u);
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->at("a"), "2");
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->at("b"), "x y&z");
  EXPECT_EQ(ParseForm("a=1&b=x+y%26z&a=2&&c")->at("c"), "");
  for (const char* bad : {"a=%", "a=%4", "a=%g1", "%=1"}) EXPECT_FALSE(ParseForm(bad)) << bad;
  EXPECT_EQ(wexo::http::CookieValue("x=1; id=abc ;y=2", "id"), "abc");
  EXPECT_EQ(wexo::http::CookieValue("xid=1; idx=2", "id"), "");
  EXPECT_EQ(wexo::http::MediaType(" Application/JSON ; charset=utf-8"), "application/json");
}

}  // namespace
}  // namespace http_test
