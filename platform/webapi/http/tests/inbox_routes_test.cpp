// The inbox routes of the HTTP host through real clients on loopback against `wexo-webapi
// serve` inside the sandbox: marking read and unread, the unread counts, deleting, what they
// refuse, and how another screen's open stream and listing follow.
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notification/notification.h"
#include "pn_test.h"
#include "host_fixture.h"
#include "http_client.h"
#include "serve_process.h"
#include "webapi/http/channel.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::map<std::string, std::string>;
using http_test::Password;
using http_test::Session;
using pn_test::J;

using http_test::Answer;

int64_t Fire(const char* user, const char* package) {
  const int id = WEXOSendPersonalNotifiction("TestMail", user, package, nullptr);
  EXPECT_GT(id, 0);
  return id;
}

class InboxRoutesTest : public http_test::HostTest {
 protected:

  Answer Post(const std::string& route, const std::string& body, const Headers& headers) {
    return Send(bhttp::verb::post, "/webapi/notifications/" + route, body, headers);
  }

  // id -> read, of the user's listing.
  std::map<int64_t, bool> Listing(const Session& who) {
    const Answer answer =
        Send(bhttp::verb::get, "/webapi/notifications?limit=100", "", who.App());
    EXPECT_TRUE(answer.Success());
    std::map<int64_t, bool> out;
    for (const Json::Value& n : answer.json["data"]["list"]) {
      EXPECT_TRUE(n["read"].isBool());
      out[n["id"].asInt64()] = n["read"].asBool();
    }
    return out;
  }

  Json::Value Unread(const Session& who) {
    const Answer answer = Send(bhttp::verb::get, "/webapi/notifications/unread", "", who.App());
    EXPECT_TRUE(answer.Success());
    return answer.json["data"];
  }

  // An open stream of the session, its head read.
  std::unique_ptr<tcp::socket> OpenStream(const Session& who) {
    auto socket = std::make_unique<tcp::socket>(io_);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(*socket, asio::buffer("GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "X-Wexo-Sid: " + who.sid + "\r\n\r\n"));
    std::string head = ReadUntil(*socket, "\r\n\r\n");
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << head;
    return socket;
  }

  // What the stream sends until `needle` has come (a generous bound that only fails).
  std::string ReadUntil(tcp::socket& socket, const std::string& needle) {
    struct timeval patience = {60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    char c;
    while (pending_.find(needle) == std::string::npos &&
           ::recv(socket.native_handle(), &c, 1, 0) == 1) {
      pending_ += c;
    }
    const size_t at = pending_.find(needle);
    EXPECT_NE(std::string::npos, at) << "no " << needle << " in " << pending_;
    const std::string text = pending_.substr(0, at == std::string::npos ? at : at + needle.size());
    pending_.erase(0, text.size());
    return text;
  }

  // The data of the next stream event of `kind`.
  Json::Value NextEvent(tcp::socket& socket, const std::string& kind) {
    for (;;) {
      const std::string event = ReadUntil(socket, "\n\n");
      if (event.empty()) return Json::Value();
      if (event.find("event: " + kind + "\n") == std::string::npos) continue;
      EXPECT_EQ(std::string::npos, event.find("id:")) << event;  // Last-Event-ID stays
      Json::Value data;
      const size_t at = event.find("data: ");
      EXPECT_TRUE(at != std::string::npos &&
                  wexo::http::ParseJsonText(event.substr(at + 6, event.size() - at - 8), &data))
          << event;
      return data;
    }
  }

  asio::io_context io_;
  std::string pending_;
};

// Every refusal, and that none of them changed anything: no session, a page without its
// token, another site's page, a body the route cannot use, another user's id or an unknown
// one (answered alike).
TEST_F(InboxRoutesTest, RefusalsChangeNothing) {
  const int64_t mine = Fire("alice", "qor");
  const int64_t bobs = Fire("bob", "qor");
  const Session alice = Login("alice");
  const std::string one = R"({"id": )" + std::to_string(mine) + "}";
  const std::string other = R"({"id": )" + std::to_string(bobs) + "}";
  std::string many = "{\"ids\": [1";
  for (int i = 0; i < 1000; ++i) many += ",1";
  many += "]}";
  Headers foreign = alice.Page();
  foreign["Origin"] = "http://evil.example";
  struct Case {
    const char* what;
    std::string route;
    std::string body;
    Headers headers;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {"no session", "mark_read", one, {}, 200, 106},
      {"unknown session", "delete", one, {{"X-Wexo-Sid", "nope"}}, 200, 106},
      {"cookie without token", "mark_read", one, {{"Cookie", "id=" + alice.sid}}, 200, 106},
      {"wrong token", "delete", R"({"ids": [)" + std::to_string(mine) + "]}",
       {{"Cookie", "id=" + alice.sid}, {"X-Wexo-Csrf", "x"}}, 200, 106},
      {"bad body without session", "mark_read", "{", {}, 200, 106},
      {"foreign origin", "mark_all_read", R"({"up_to": )" + std::to_string(mine) + "}", foreign,
       403, 106},
      {"another user's id", "mark_read", other, alice.App(), 404, 404},
      {"unknown id", "mark_read", R"({"id": )" + std::to_string(bobs + 50) + "}", alice.App(),
       404, 404},
      {"another user's id, unread", "mark_unread", other, alice.App(), 404, 404},
      {"another user's id, delete", "delete", R"({"ids": [)" + std::to_string(bobs) + "]}",
       alice.App(), 404, 404},
      {"not JSON", "mark_read", "id=1", alice.App(), 400, 114},
      {"id as text", "mark_read", R"({"id": "1"})", alice.App(), 400, 114},
      {"id zero", "mark_read", R"({"id": 0})", alice.App(), 400, 114},
      {"id beyond", "mark_read", R"({"id": 2147483648})", alice.App(), 400, 114},
      {"id fraction", "mark_read", R"({"id": 1.5})", alice.App(), 400, 114},
      {"id beyond 64 bits", "mark_read", R"({"id": 18446744073709551606})", alice.App(), 400,
       114},
      {"list id beyond 64 bits", "delete", R"({"ids": [1, 18446744073709551606]})", alice.App(),
       400, 114},
      {"ids for one", "mark_read", R"({"ids": [1]})", alice.App(), 400, 114},
      {"no up_to", "mark_all_read", R"({"package": "qor"})", alice.App(), 400, 114},
      {"bad package", "mark_all_read", R"({"up_to": 5, "package": "../x"})", alice.App(), 400,
       114},
      {"empty ids", "delete", R"({"ids": []})", alice.App(), 400, 114},
      {"bad id in list", "delete", R"({"ids": [1, -2]})", alice.App(), 400, 114},
      {"ids and package", "delete", R"({"ids": [1], "package": "qor"})", alice.App(), 400, 114},
      {"delete of every package", "delete", R"({"package": ""})", alice.App(), 400, 114},
      {"too many ids", "delete", many, alice.App(), 400, 114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = Post(c.route, c.body, c.headers);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.code, answer.Code());
  }
  // A form body is refused as text that is no JSON.
  EXPECT_EQ(400, Send(bhttp::verb::post, "/webapi/notifications/mark_read", one, alice.App(),
                      "application/x-www-form-urlencoded")
                     .status);
  EXPECT_EQ(405, Send(bhttp::verb::get, "/webapi/notifications/delete", "", alice.App()).status);
  EXPECT_EQ(106, Send(bhttp::verb::get, "/webapi/notifications/unread", "", {}).Code());

  EXPECT_EQ((std::map<int64_t, bool>{{mine, false}}), Listing(alice));
  EXPECT_EQ(1, Unread(alice)["total"].asInt());
  EXPECT_EQ((std::map<int64_t, bool>{{bobs, false}}), Listing(Login("bob")));
}

// One session marks and deletes; the other session's stream is told each change and its
// listing and counts agree.
TEST_F(InboxRoutesTest, AnotherScreensStreamAndListingFollowEveryChange) {
  const int64_t q1 = Fire("alice", "qor");
  const int64_t b1 = Fire("alice", "BackupCenter");
  const int64_t q2 = Fire("alice", "qor");
  const Session phone = Login("alice");
  const Session desk = Login("alice");
  const Session bob = Login("bob");
  auto deskStream = OpenStream(desk);
  auto bobStream = OpenStream(bob);
  EXPECT_EQ(J(R"({"total": 3, "packages": {"BackupCenter": 1, "qor": 2}})"), Unread(desk));

  // One read, from a page (cookie and token).
  Answer answer = Post("mark_read", R"({"id": )" + std::to_string(q1) + "}", phone.Page());
  ASSERT_TRUE(answer.Success());
  const Json::Value oneRead = J(R"({"ids": [)" + std::to_string(q1) + R"(], "read": true})");
  EXPECT_EQ(oneRead, answer.json["data"]);
  EXPECT_EQ(oneRead, NextEvent(*deskStream, "read"));
  EXPECT_EQ((std::map<int64_t, bool>{{q1, true}, {b1, false}, {q2, false}}), Listing(desk));
  EXPECT_EQ(J(R"({"total": 2, "packages": {"BackupCenter": 1, "qor": 1}})"), Unread(desk));

  // Unread again.
  ASSERT_TRUE(Post("mark_unread", R"({"id": )" + std::to_string(q1) + "}", phone.App()).Success());
  EXPECT_EQ(J(R"({"ids": [)" + std::to_string(q1) + R"(], "read": false})"),
            NextEvent(*deskStream, "read"));
  EXPECT_FALSE(Listing(desk)[q1]);

  // All read up to the newest the phone has: one that came meanwhile stays unread.
  const int64_t late = Fire("alice", "qor");
  answer = Post("mark_all_read", R"({"up_to": )" + std::to_string(q2) + "}", phone.App());
  ASSERT_TRUE(answer.Success());
  EXPECT_EQ(3, answer.json["data"]["count"].asInt());
  const Json::Value allRead = NextEvent(*deskStream, "read");
  EXPECT_EQ(q2, allRead["up_to"].asInt64());
  EXPECT_EQ("", allRead["package"].asString());
  EXPECT_TRUE(allRead["read"].asBool());
  EXPECT_EQ((std::map<int64_t, bool>{{q1, true}, {b1, true}, {q2, true}, {late, false}}),
            Listing(desk));
  EXPECT_EQ(J(R"({"total": 1, "packages": {"qor": 1}})"), Unread(desk));

  // Deleting the selected ones; an id already gone among them is passed over.
  answer = Post("delete", "{\"ids\": [" + std::to_string(q1) + "," + std::to_string(late) + "," +
                              std::to_string(q1) + "]}",
                phone.App());
  ASSERT_TRUE(answer.Success());
  const Json::Value gone =
      J("{\"ids\": [" + std::to_string(q1) + "," + std::to_string(late) + "]}");
  EXPECT_EQ(gone, answer.json["data"]);
  EXPECT_EQ(gone, NextEvent(*deskStream, "deleted"));
  EXPECT_EQ((std::map<int64_t, bool>{{b1, true}, {q2, true}}), Listing(desk));
  EXPECT_EQ(404, Post("delete", "{\"ids\": [" + std::to_string(q1) + "]}", phone.App()).status);

  // All of one package.
  answer = Post("delete", R"({"package": "BackupCenter"})", phone.App());
  ASSERT_TRUE(answer.Success());
  EXPECT_EQ(1, answer.json["data"]["count"].asInt());
  const Json::Value package = NextEvent(*deskStream, "deleted");
  EXPECT_EQ("BackupCenter", package["package"].asString());
  EXPECT_EQ((std::map<int64_t, bool>{{q2, true}}), Listing(desk));
  EXPECT_EQ(J(R"({"total": 0, "packages": {}})"), Unread(desk));

  // Bob's stream heard nothing of it: the next thing it has is his own change.
  const int64_t his = Fire("bob", "qor");
  ASSERT_TRUE(Post("mark_read", R"({"id": )" + std::to_string(his) + "}", bob.App()).Success());
  EXPECT_EQ(J(R"({"ids": [)" + std::to_string(his) + R"(], "read": true})"),
            NextEvent(*bobStream, "read"));
}

// The search route: what it refuses (no session before any query check, then 400/114 for
// every query it cannot use), and what it finds for whom.
TEST_F(InboxRoutesTest, SearchRefusesWhatItCannotUseAndFindsOnlyTheUsersOwn) {
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  const int64_t mine = Fire("alice", "qor");
  const int64_t bobs = Fire("bob", "qor");
  const Session alice = Login("alice");
  const Session bob = Login("bob");
  const Session admin = Login("admin");  // reads English, as bob does
  const std::string search = "/webapi/notifications/search";
  Headers foreign = alice.Page();
  foreign["Origin"] = "http://evil.example";
  struct Case {
    const char* what;
    std::string query;
    Headers headers;
    int status;
    int code;  // 0: found `ids`
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"no session", "?q=Test", {}, 200, 106, {}},
      {"no session, bad query", "?q=", {}, 200, 106, {}},
      {"cookie without token", "?q=Test", {{"Cookie", "id=" + alice.sid}}, 200, 106, {}},
      {"foreign origin", "?q=Test", foreign, 403, 106, {}},
      {"no q", "", alice.App(), 400, 114, {}},
      {"empty q", "?q=", alice.App(), 400, 114, {}},
      {"only spaces", "?q=%20%20", alice.App(), 400, 114, {}},
      {"no word in it", "?q=%22-%22%20...", alice.App(), 400, 114, {}},
      {"over-long", "?q=" + std::string(201, 'a'), alice.App(), 400, 114, {}},
      {"too many words", "?q=a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q", alice.App(), 400, 114, {}},
      {"not UTF-8", "?q=%FF%FE", alice.App(), 400, 114, {}},
      {"bad escape", "?q=%G1", alice.App(), 400, 114, {}},
      {"bad level", "?q=Test&level=Critical", alice.App(), 400, 114, {}},
      {"bad read", "?q=Test&read=yes", alice.App(), 400, 114, {}},
      {"bad before", "?q=Test&before=0", alice.App(), 400, 114, {}},
      {"bad limit", "?q=Test&limit=-1", alice.App(), 400, 114, {}},
      {"bad package", "?q=Test&package=..", alice.App(), 400, 114, {}},
      // FTS5's syntax in the words is only text to find.
      {"syntax as words", "?q=NEAR(%22x%22%20OR%20*)%20AND%20col:", alice.App(), 200, 0, {}},
      {"German, from a page", "?q=testnachricht", alice.Page(), 200, 0, {mine}},
      {"prefix", "?q=Testnach", alice.App(), 200, 0, {mine}},
      {"English is not hers", "?q=Test%20message", alice.App(), 200, 0, {}},
      {"filters", "?q=Qorbox&level=Information&read=unread&package=qor&limit=5", alice.App(),
       200, 0, {mine}},
      {"read only", "?q=Qorbox&read=read", alice.App(), 200, 0, {}},
      {"bob's own", "?q=Test%20message", bob.App(), 200, 0, {bobs}},
      {"another user's, in the same language", "?q=Test%20message", admin.App(), 200, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = Send(bhttp::verb::get, search + c.query, "", c.headers);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.code, answer.Code());
    if (c.code != 0) continue;
    std::vector<int64_t> ids;
    for (const Json::Value& n : answer.json["data"]["list"]) {
      EXPECT_TRUE(n["read"].isBool() && n["title"].isString() && n["level"].isString());
      ids.push_back(n["id"].asInt64());
    }
    EXPECT_EQ(c.ids, ids);
  }
  EXPECT_EQ(405, Send(bhttp::verb::post, search + "?q=Test", "", alice.App()).status);
}

// Pages of a search, as the history's: "more" and "before"; a deleted one is found no more.
TEST_F(InboxRoutesTest, SearchPagesAndForgetsWhatIsDeleted) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Fire("alice", "qor"));
  Fire("alice", "BackupCenter");
  const Session alice = Login("alice");
  const auto page = [&](const std::string& query, bool* more) {
    const Answer answer =
        Send(bhttp::verb::get, "/webapi/notifications/search?q=test&package=qor" + query, "",
             alice.App());
    EXPECT_TRUE(answer.Success());
    *more = answer.json["data"]["more"].asBool();
    std::vector<int64_t> found;
    for (const Json::Value& n : answer.json["data"]["list"]) found.push_back(n["id"].asInt64());
    return found;
  };
  bool more = false;
  EXPECT_EQ((std::vector<int64_t>{ids[4], ids[3], ids[2]}), page("&limit=3", &more));
  EXPECT_TRUE(more);
  EXPECT_EQ((std::vector<int64_t>{ids[1], ids[0]}),
            page("&limit=3&before=" + std::to_string(ids[2]), &more));
  EXPECT_FALSE(more);

  ASSERT_TRUE(Post("delete", R"({"package": "qor"})", alice.App()).Success());
  EXPECT_TRUE(page("", &more).empty());
  EXPECT_FALSE(more);
}

}  // namespace
