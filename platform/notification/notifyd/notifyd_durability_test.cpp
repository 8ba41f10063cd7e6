// Nothing lost: the process killed at random points while pushes or digests go out, and a
// result that the store refuses for a while.
#include <signal.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

// Killed at random points while a burst is sent: every delivery reaches its receiver at least
// once, a repeat carries the same id and the same content, and none is lost.
TEST(Notifyd, KilledAtRandomPointsLosesNothing) {
  std::mt19937 random(20261223);
  Receiver receiver([&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 200;
  });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("bob");
  Pair("bob", "phone", receiver.Url("/phone"));
  Pair("bob", "tablet", receiver.Url("/tablet"));
  // Fires and kills alternate on this thread: the module's credential switches act on the
  // whole process and must not meet a fork.
  constexpr int kFires = 40;
  for (int fired = 0; fired < kFires;) {
    Notifyd notifyd;
    for (int i = 0; i < 2; ++i, ++fired) Fire("bob", "t" + std::to_string(fired));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    notifyd.Stop(SIGKILL);
  }
  Notifyd last;
  ASSERT_TRUE(Eventually([] { return AllEnded(2 * kFires); }));
  EXPECT_EQ(2 * kFires, States()["sent"]);

  std::map<std::string, std::string> contentOf;
  for (const Request& request : receiver.Requests()) {
    const std::string key = request.headers.at("x-wexo-delivery");
    const auto [at, fresh] = contentOf.emplace(key, request.path + "\n" + request.body);
    if (!fresh) {
      EXPECT_EQ(at->second, request.path + "\n" + request.body) << key;
    }
  }
  EXPECT_EQ(static_cast<size_t>(2 * kFires), contentOf.size());
}

// Killed at random points while digests are due (quiet hours just ended): every held delivery
// is sent at least once, a repeat of a digest carries the same id and the same content, and
// every notification reaches each device in some digest.
TEST(Notifyd, KilledWhileDigestsAreDueLosesNothing) {
  std::mt19937 random(20261224);
  Receiver receiver([&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 200;
  });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}), 4, "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]",
                R"("poll_ms": 20, "timeout_seconds": 5, "workers_per_user": 1,)");
  TurnMobileOn("bob");
  Pair("bob", "phone", receiver.Url("/phone"));
  Pair("bob", "tablet", receiver.Url("/tablet"));
  constexpr int kRounds = 12;
  int fired = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 3; ++i, ++fired) Fire("bob", "t" + std::to_string(fired));
    // Held by a window that has just ended.
    ASSERT_EQ(SQLITE_DONE, Statement(Database(),
                                     "UPDATE deliveries SET digest = 'quiet', next_at = next_at - 1"
                                     " WHERE state = 'pending'")
                               .Step());
    Notifyd notifyd;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    notifyd.Stop(SIGKILL);
  }
  Notifyd last;
  ASSERT_TRUE(Eventually([&] { return AllEnded(2 * fired); }));
  EXPECT_EQ(2 * fired, States()["sent"]);

  std::map<std::string, std::string> contentOf;
  std::map<std::string, int> countedBy;  // notifications per device, each distinct id once
  for (const Request& request : receiver.Requests()) {
    const std::string key = request.headers.at("x-wexo-delivery");
    const auto [at, fresh] = contentOf.emplace(key, request.path + "\n" + request.body);
    if (!fresh) {
      EXPECT_EQ(at->second, request.path + "\n" + request.body) << key;
      continue;
    }
    // A digest says "Backup finished (N)", a single one its own text.
    const size_t open = request.body.rfind(" (");
    countedBy[request.path] +=
        request.body.rfind("Backup finished", 0) == 0 && open != std::string::npos
            ? std::stoi(request.body.substr(open + 2))
            : 1;
  }
  // A receiver that drops what it has seen by id still has every notification.
  EXPECT_EQ(2u, countedBy.size());
  for (const auto& [device, count] : countedBy) EXPECT_GE(count, fired) << device;
}

// Recording a try's end fails (here a trigger refuses it, as a full disk or a lock held past
// the busy timeout would): the result is kept and written once the store takes writes again,
// with the process still running. The push went out once and is not sent again, then or after
// a restart.
TEST(Notifyd, AResultThatCannotBeRecordedIsRecordedLaterAndNotSentAgain) {
  Receiver receiver;
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  Pair("alice", "phone", receiver.Url("/phone"));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(),
                                    "CREATE TABLE fault (on_ INTEGER);"
                                    "INSERT INTO fault VALUES (1);"
                                    "CREATE TRIGGER faulty_end BEFORE UPDATE OF state ON deliveries"
                                    " WHEN new.state <> 'sending' AND EXISTS (SELECT 1 FROM fault)"
                                    " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                                    nullptr, nullptr, nullptr));
  const std::string log = pn_test::TempPath("notifyd-fault.log");
  std::optional<Notifyd> notifyd(std::in_place, log.c_str());
  Fire("alice", "weekly");
  ASSERT_TRUE(Eventually([&] {
    return pn_test::ReadFile(log).find("cannot record delivery") != std::string::npos;
  }));
  EXPECT_EQ(1u, receiver.Requests().size());
  EXPECT_EQ(1, States()["sending"]);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(), "DELETE FROM fault", nullptr, nullptr, nullptr));
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 1; }));
  EXPECT_EQ(1u, receiver.Requests().size());

  notifyd.reset();
  notifyd.emplace(log.c_str());
  Fire("alice", "daily");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 2; }));
  EXPECT_EQ(2u, receiver.Requests().size());
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(Database(), "DROP TRIGGER faulty_end; DROP TABLE fault",
                                    nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace notifyd_test
