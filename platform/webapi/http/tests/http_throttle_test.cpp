// The host's throttles on their own: the share of the page's requests, the login throttle and
// the rate limit.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webapi/http/route_share.h"
#include "webapi/http/runner.h"
#include "webapi/http/sessions.h"

namespace http_test {
namespace {

namespace asio = boost::asio;

// While a call is under way, page requests beyond the share wait, and start in their order as
// earlier ones give their slots back; with no call under way nothing waits; when the last call
// ends every waiting page request starts.
TEST(RouteShare, PagesBeyondTheirShareWaitOnlyWhileCallsAreUnderWay) {
  using wexo::http::RouteShare;
  using Slot = std::shared_ptr<RouteShare::Slot>;
  RouteShare share(2);
  asio::io_context io;
  std::vector<Slot> pages;
  std::vector<int> started;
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
  EXPECT_EQ(share.Waiting(), 3u);
  pages.erase(pages.begin());  // page 0 is answered
  io.poll();
  io.restart();
  EXPECT_THAT(started, ::testing::ElementsAre(0, 1, 2));
  Slot second = share.Call();
  call.reset();  // one call is still under way
  io.poll();
  io.restart();
  EXPECT_EQ(share.Waiting(), 2u);
  second.reset();
  io.poll();
  EXPECT_THAT(started, ::testing::ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(share.Waiting(), 0u);
}

// A waiting page request whose start never runs still gives its slot back.
TEST(RouteShare, ASlotNeverTakenIsGivenBack) {
  using wexo::http::RouteShare;
  using Slot = std::shared_ptr<RouteShare::Slot>;
  RouteShare share(1);
  Slot call = share.Call();
  Slot first;
  {
    asio::io_context io;
    share.Page(io.get_executor(), [&](Slot slot) { first = std::move(slot); });
    share.Page(io.get_executor(), [](Slot) { ADD_FAILURE() << "started on a stopped context"; });
    EXPECT_EQ(share.Waiting(), 1u);
    first.reset();  // the second's start is posted, and dropped with the context
  }
  int started = 0;
  asio::io_context io;
  share.Page(io.get_executor(), [&](Slot) { ++started; });
  EXPECT_EQ(started, 1) << "the dropped request kept its slot";
}

using Turn = wexo::http::LoginThrottle::Turn;

// A turn as text, for comparisons: "try 2s", "hold" or "refuse".
std::string Shown(const Turn& turn) {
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
  Clock::time_point now = Clock::now();
  const std::string sprayer = "10.0.0.1";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    const std::string account = "user" + std::to_string(i);
    EXPECT_EQ(Shown(throttle.Reserve(account, sprayer, now)), "try 0s");
    throttle.Failed(account, sprayer, now);
  }
  std::vector<std::string> turns;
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
    turns.push_back(Shown(throttle.Resume(account, sprayer, now)));
  }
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
  std::vector<std::string> expected(LoginThrottle::kParallelAttempts, "try 0s");
  expected.resize(20, "hold");
  EXPECT_EQ(first, expected);
  for (int i = 0; i < 20; ++i) {
    throttle.Succeeded("user", nat);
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
  EXPECT_THAT(later, ::testing::ElementsAre("try 0s", "try 0s", "try 0s", "try 0s", "try 1s"));
}

// A burst at once, then one per interval; what a refused key is told is when its next one
// is due, and keys do not share.
TEST(RateLimit, LetsABurstGoThenASteadyRate) {
  using std::chrono::seconds;
  wexo::http::RateLimit limit(3, 6);  // one every 10 s after the burst
  const auto t0 = wexo::http::Clock::now();
  std::vector<std::string> seen;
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
  EXPECT_THAT(seen, ::testing::ElementsAre("go", "go", "go", "wait 10", "go", "wait 1", "go",
                                           "wait 10", "wait 1", "go"));
  // Quiet long enough: the whole burst is back.
  seen.clear();
  for (int i = 0; i < 4; ++i) take("alice", seconds(50));
  EXPECT_THAT(seen, ::testing::ElementsAre("go", "go", "go", "wait 10"));
}

TEST(RateLimit, HoldsABoundedNumberOfKeys) {
  wexo::http::RateLimit limit(1, 1, 100);
  const auto t0 = wexo::http::Clock::now();
  for (int i = 0; i < 10000; ++i) limit.Take("user" + std::to_string(i), t0);
  EXPECT_LE(limit.Size(), 100u);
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
  EXPECT_LE(throttle.Size(), 200u);
  EXPECT_EQ(Shown(throttle.Reserve("user9999", "10.0.9999", t0)), "try 0s");
}

TEST(LoginThrottle, CountsAnIpv6HostByItsNetwork) {
  using wexo::http::ThrottleKey;
  EXPECT_EQ(ThrottleKey("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(ThrottleKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(ThrottleKey("2001:db8:1:2::9"), ThrottleKey("2001:db8:1:2:ffff::1"));
  EXPECT_EQ(ThrottleKey("::ffff:192.0.2.7"), "192.0.2.7");
}

}  // namespace
}  // namespace http_test
