// Who waits for whom: a receiver, a user's devices or a host that hangs, and a user's burst,
// hold up no other delivery.
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

TEST(Notifyd, AReceiverThatHangsHoldsUpNoOtherDelivery) {
  Receiver hanging;
  hanging.ListenWithoutAnswering();
  Receiver quick;
  quick.Listen();
  WriteSettings(AllowOnly({&hanging, &quick}), 2);
  TurnMobileOn("alice");
  Pair("alice", "hangs", hanging.Url("/hangs"));
  Pair("alice", "quick", quick.Url("/quick"));
  Notifyd notifyd;
  for (const char* task : {"a", "b", "c"}) Fire("alice", task);
  ASSERT_TRUE(Eventually([&] { return quick.Requests().size() == 3; }));
  // Meanwhile the hanging receiver holds one worker with one delivery; its others wait.
  Statement states(Database(),
                   "SELECT state, count(*) FROM deliveries WHERE device_id ="
                   " (SELECT id FROM devices WHERE identity LIKE '%hangs%') GROUP BY state");
  std::map<std::string, int> counts;
  while (states.Step() == SQLITE_ROW) counts[states.ColumnText(0)] = static_cast<int>(states.ColumnInt(1));
  EXPECT_EQ((std::map<std::string, int>{{"pending", 2}, {"sending", 1}}), counts);
  notifyd.Stop(SIGKILL);
}

// How many of the user's deliveries are in each state.
std::map<std::string, int> StatesOf(const char* user) {
  std::map<std::string, int> states;
  Statement count(Database(),
                  "SELECT d.state, count(*) FROM deliveries d JOIN events e ON e.id = d.event_id"
                  " WHERE e.user = ?1 GROUP BY d.state");
  count.Bind(1, user);
  while (count.Step() == SQLITE_ROW) states[count.ColumnText(0)] = static_cast<int>(count.ColumnInt(1));
  return states;
}

// Long enough that a hanging receiver still hangs when the test's bounded waits give up.
constexpr char kHangLonger[] = R"("poll_ms": 20, "timeout_seconds": 120,)";

// Ten devices of one user, each on a host of its own, that accept and never answer: the user
// holds its share of the workers, and another user's push goes out meanwhile.
TEST(Notifyd, OneUsersHangingReceiversHoldUpNoOtherUser) {
  std::vector<std::unique_ptr<Receiver>> hanging;
  std::vector<const pn_test::PushReceiver*> allowed;
  for (int i = 1; i <= 10; ++i) {
    hanging.push_back(std::make_unique<Receiver>(nullptr, "127.0.1." + std::to_string(i)));
    hanging.back()->ListenWithoutAnswering();
    allowed.push_back(hanging.back().get());
  }
  Receiver quick(nullptr, "127.0.2.1");
  quick.Listen();
  allowed.push_back(&quick);
  WriteSettings(AllowOnly(allowed), 8, "[1]", kHangLonger);
  TurnMobileOn("alice");
  TurnMobileOn("bob");
  for (size_t i = 0; i < hanging.size(); ++i) {
    Pair("alice", "hangs" + std::to_string(i), hanging[i]->Url("/hangs"));
  }
  Pair("bob", "quick", quick.Url("/quick"));
  Notifyd notifyd;
  for (const char* task : {"a", "b", "c"}) Fire("alice", task);
  ASSERT_TRUE(Eventually([] { return StatesOf("alice")["sending"] >= 2; }));
  Fire("bob", "his");
  ASSERT_TRUE(Eventually([&] { return quick.Requests().size() == 1; }));
  // Alice's first tries are all still hanging: no try of hers has ended yet.
  EXPECT_EQ((std::map<std::string, int>{{"pending", 28}, {"sending", 2}}), StatesOf("alice"));
  Statement tried(Database(), "SELECT max(attempts) FROM deliveries");
  ASSERT_EQ(SQLITE_ROW, tried.Step());
  EXPECT_EQ(1, tried.ColumnInt(0));
  notifyd.Stop(SIGKILL);
}

// One receiver host that hangs holds up to workers_per_host workers, whoever's devices are
// there: another host's push goes out meanwhile.
TEST(Notifyd, AHangingHostHoldsUpNoOtherHost) {
  Receiver hanging(nullptr, "127.0.1.1");
  hanging.ListenWithoutAnswering();
  Receiver quick(nullptr, "127.0.2.1");
  quick.Listen();
  WriteSettings(AllowOnly({&hanging, &quick}), 4, "[1]",
                std::string(kHangLonger) + R"( "workers_per_host": 3,)");
  for (const char* user : {"alice", "bob"}) {
    TurnMobileOn(user);
    for (const char* device : {"a", "b", "c"}) {
      Pair(user, std::string(user) + device, hanging.Url("/" + std::string(user) + device));
    }
  }
  TurnMobileOn("admin");
  Pair("admin", "quick", quick.Url("/quick"));
  Notifyd notifyd;
  Fire("alice", "hers");
  Fire("bob", "his");
  ASSERT_TRUE(Eventually([] { return States()["sending"] >= 3; }));
  Fire("admin", "theirs");
  // Sent once its result is recorded, a moment after the receiver has seen it.
  ASSERT_TRUE(Eventually([&] { return quick.Requests().size() == 1 && States()["sent"] == 1; }));
  EXPECT_EQ(3, States()["sending"]);  // still hanging
  EXPECT_EQ(3, States()["pending"]);
  notifyd.Stop(SIGKILL);
}

// A burst of one user waits behind no one and puts no one behind it: users take turns.
TEST(Notifyd, AUsersBurstPutsNoOtherUserBehindIt) {
  std::atomic<int> hersBefore{-1};
  std::atomic<int> hers{0};
  Receiver alices(nullptr, "127.0.1.1");
  alices.Listen([&](const Request&) { ++hers; });
  Receiver bobs(nullptr, "127.0.2.1");
  bobs.Listen([&](const Request&) { hersBefore = hers.load(); });
  WriteSettings(AllowOnly({&alices, &bobs}), 8);
  TurnMobileOn("alice");
  TurnMobileOn("bob");
  for (const char* device : {"a", "b", "c", "d"}) Pair("alice", device, alices.Url("/" + std::string(device)));
  Pair("bob", "his", bobs.Url("/his"));
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) Fire("alice", "t" + std::to_string(i));
  Fire("bob", "after the burst");
  Notifyd notifyd;
  ASSERT_TRUE(Eventually([&] { return hersBefore.load() >= 0; }));
  notifyd.Stop(SIGKILL);
  // Bob's one delivery, the newest of all, went out among the first, not after 2,000 of hers.
  EXPECT_LT(hersBefore.load(), 4 * kBurst / 10);
}

}  // namespace
}  // namespace notifyd_test
