// The history route's and the live stream's pieces: what a query may hold, where a stream
// starts again, the text of an event, and the runner's answers and pushes from a real store.
#include "webapi/http/live.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::http::HistoryQuery;
using wexo::http::ParseHistoryQuery;

TEST(HistoryQuery, TakesPackageBeforeAndLimitAndRefusesWhatIsNotUsable) {
  struct Case {
    const char* query;
    bool usable;
    const char* package;
    int64_t before;
    int limit;
  };
  const std::vector<Case> cases = {
      {"", true, "", 0, 20},
      {"package=BackupCenter&before=42&limit=5", true, "BackupCenter", 42, 5},
      {"limit=1000", true, "", 0, 100},
      {"package=", true, "", 0, 20},
      {"other=1&package=qor", true, "qor", 0, 20},
      {"limit=0", false, "", 0, 0},
      {"limit=-1", false, "", 0, 0},
      {"limit=5x", false, "", 0, 0},
      {"before=abc", false, "", 0, 0},
      {"before=99999999999999999999", false, "", 0, 0},
      {"package=..", false, "", 0, 0},
      {"package=a%2Fb", false, "", 0, 0},
      {"package=a%0Ab", false, "", 0, 0},
      {"package=%zz", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto parsed = ParseHistoryQuery(c.query);
    ASSERT_EQ(c.usable, parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(c.package, parsed->package);
    EXPECT_EQ(c.before, parsed->before);
    EXPECT_EQ(c.limit, parsed->limit);
  }
}

TEST(LiveStream, StartsAfterTheLastEventIdOfTheHeaderElseTheQueryAndRefusesAnUnusableQuery) {
  struct Case {
    const char* header;
    const char* query;
    bool usable;
    int64_t after;
  };
  const std::vector<Case> cases = {
      {"7", "last=3", true, 7},
      {"0", "", true, 0},
      {"", "last=3&csrf=x", true, 3},
      {"junk", "last=3", true, 3},
      {"junk", "", true, -1},
      {"", "", true, -1},
      {"", "other=1", true, -1},
      {"", "last=abc", false, 0},
      {"7", "last=abc", false, 0},
      {"", "last=-3", false, 0},
      {"", "last=", false, 0},
      {"", "last=99999999999999999999", false, 0},
      {"", "csrf=%zz", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + c.query);
    const auto parsed = wexo::http::ParseStreamQuery(c.header, c.query);
    ASSERT_EQ(c.usable, parsed.has_value());
    if (parsed) {
      EXPECT_EQ(c.after, parsed->after);
    }
  }
  EXPECT_EQ("tok en", wexo::http::ParseStreamQuery("", "last=1&csrf=tok+en")->csrf);
}

TEST(LiveStream, AnEventIsOneIdOneTypeAndOneLineOfData) {
  Json::Value n(Json::objectValue);
  n["id"] = 12;
  n["title"] = "two\nlines\r\nand more";
  EXPECT_EQ("id: 12\nevent: notification\ndata: {\"id\":12,\"title\":\"two\\nlines\\r\\nand more\"}\n\n",
            wexo::http::StreamEvent(n));
}

int Fire(const char* user, const char* package, const char* tag) {
  const int id = WEXOSendPersonalNotifiction(tag, user, package, nullptr);
  EXPECT_GT(id, 0);
  return id;
}

TEST(LiveRunner, AnswersHistoryAndLiveAndPushesEachNewEventOfAPageOnce) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupDone=\"mail\"\nBackupFailed=\"desktop\"\n");
  const int before = Fire("alice", "qor", "TestMail");
  wexo::http::EventWatcher watcher;
  EXPECT_TRUE(watcher.Look().empty());
  const int a = Fire("alice", "BackupCenter", "BackupFailed");
  Fire("alice", "BackupCenter", "BackupDone");
  const int b = Fire("bob", "BackupCenter", "BackupFailed");

  const std::vector<Json::Value> pushes = watcher.Look();
  ASSERT_EQ(2u, pushes.size());
  EXPECT_EQ(pn_test::J(R"({"push": "event", "user": "alice", "id": )" + std::to_string(a) + "}"),
            pushes[0]);
  EXPECT_EQ("bob", pushes[1]["user"].asString());
  EXPECT_EQ(b, pushes[1]["id"].asInt());
  EXPECT_TRUE(watcher.Look().empty());

  const Json::Value history =
      wexo::http::AnswerHistory("alice", pn_test::J(R"({"package": "", "before": 0, "limit": 2})"));
  ASSERT_EQ(2u, history["list"].size());
  EXPECT_TRUE(history["more"].asBool());
  const Json::Value& newest = history["list"][0];
  for (const char* member :
       {"id", "package", "tag", "level", "title", "message", "sent_time", "read"}) {
    EXPECT_TRUE(newest.isMember(member)) << member;
  }
  EXPECT_EQ(8u, newest.size());
  EXPECT_FALSE(newest["read"].asBool());
  EXPECT_EQ("BackupDone", newest["tag"].asString());

  const Json::Value live = wexo::http::AnswerLive("alice", pn_test::J(R"({"after": )" +
                                                                       std::to_string(before) + "}"));
  ASSERT_EQ(1u, live["list"].size());
  EXPECT_EQ(a, live["list"][0]["id"].asInt());
  EXPECT_EQ("Backup failed", live["list"][0]["title"].asString());
  EXPECT_EQ(a, live["last"].asInt());
  // A new stream starts after the newest event, whoever it is for.
  const Json::Value fresh = wexo::http::AnswerLive("alice", pn_test::J(R"({"after": -1})"));
  EXPECT_EQ(0u, fresh["list"].size());
  EXPECT_EQ(b, fresh["last"].asInt());
}

// The questions LiveStreams asks, answered by the test when it chooses.
struct Asked {
  wexo::http::LiveStreams::Question question;
  wexo::http::LiveStreams::Answered done;
};

Json::Value ListAnswer(int64_t from, int64_t to) {
  Json::Value answer(Json::objectValue);
  answer["list"] = Json::Value(Json::arrayValue);
  for (int64_t id = from; id <= to; ++id) {
    Json::Value n(Json::objectValue);
    n["id"] = static_cast<Json::Int64>(id);
    answer["list"].append(n);
  }
  answer["last"] = static_cast<Json::Int64>(to);
  answer["after"] = static_cast<Json::Int64>(from - 1);
  return answer;
}

// Ten streams of alice on two sessions and one of bob: each event of alice's is one question,
// after the lowest id her streams have sent, and its answer reaches each of her streams once;
// a push while it is asked waits for the answer; an ended session's streams get 106 and are
// asked for no more.
TEST(LiveStreams, AskOncePerUserAndHandTheAnswerToEachOfHerStreams) {
  wexo::http::LiveStreams streams;
  std::vector<Asked> asked;
  streams.SetAsk([&](const wexo::http::LiveStreams::Question& question,
                     wexo::http::LiveStreams::Answered done) {
    asked.push_back({question, std::move(done)});
  });
  const std::string one(32, 'a'), two(32, 'b'), bobs(32, 'c');
  std::vector<std::vector<Json::Value>> got(11);
  std::vector<uint64_t> tokens;
  for (size_t i = 0; i < 11; ++i) {
    const std::string user = i < 10 ? "alice" : "bob";
    const std::string& sid = i < 5 ? one : i < 10 ? two : bobs;
    // The streams of the second session have sent up to 4 already, the first's up to 3.
    tokens.push_back(streams.Add(user, sid, std::nullopt, i < 5 ? 3 : 4,
                                 wexo::http::StreamLimits{16, 16, 100},
                                 [&got, i](const std::shared_ptr<const Json::Value>& answer) {
                                   got[i].push_back(*answer);
                                 }));
    ASSERT_NE(0u, tokens.back());
  }

  streams.Tell("alice", 5);
  streams.Tell("alice", 6);  // while the first is asked
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(one, asked[0].question.sid);
  EXPECT_EQ(3, asked[0].question.after);
  EXPECT_EQ(std::vector<std::string>{two}, asked[0].question.otherSids);
  asked[0].done(ListAnswer(4, 5), {});
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(1u, got[i].size()) << i;
    EXPECT_EQ(ListAnswer(4, 5), got[i][0]);
  }
  EXPECT_TRUE(got[10].empty());
  // Event 6 came while asking and was not in the answer: it is asked for at once, after what
  // the streams have been handed.
  ASSERT_EQ(2u, asked.size());
  EXPECT_EQ(5, asked[1].question.after);
  // The second session has ended: its streams are told so, and not asked for again.
  asked[1].done(ListAnswer(6, 6), {two});
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(2u, got[i].size()) << i;
    EXPECT_EQ(i < 5 ? ListAnswer(6, 6) : pn_test::J(R"({"error": 106})"), got[i][1]) << i;
  }
  EXPECT_EQ(2u, asked.size());

  streams.Tell("alice", 7);
  ASSERT_EQ(3u, asked.size());
  EXPECT_EQ(6, asked[2].question.after);
  // A full batch is not asked again for all, whatever came meanwhile: each stream asks for
  // the rest itself once it has written this.
  streams.Tell("alice", 30);
  asked[2].done(ListAnswer(7, 7 + wexo::http::kLiveBatch - 1), {});
  EXPECT_EQ(3u, asked.size());

  // A stream that ended and was removed is not asked for; bob's are his own.
  for (size_t i = 0; i < 10; ++i) streams.Remove(tokens[i]);
  streams.Tell("alice", 40);
  EXPECT_EQ(3u, asked.size());
  streams.Tell("bob", 41);
  ASSERT_EQ(4u, asked.size());
  EXPECT_EQ(bobs, asked[3].question.sid);
  EXPECT_TRUE(asked[3].question.otherSids.empty());
}

}  // namespace
