// How the workers are shared: a hung call, one user's share of them, the cut of a flood of fire
// calls, and one account's many logins beside another's session.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "pn_test.h"

namespace http_test {
namespace {

// A server with several workers, a short call timeout and few sessions per account.
class HttpWorkersTest : public HttpTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "8", "--call-timeout", "3", "--sessions-per-user", "8"};
  }
};

TEST_F(HttpWorkersTest, AHungCallIsAnswered100AndItsWorkerReplaced) {
  const Credentials alice = Login("alice");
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
  ASSERT_EQ(::chown(dir.c_str(), pn_test::Uid("system"), pn_test::Gid("system")), 0);
  Json::Value params(Json::objectValue);
  params["dir"] = dir;
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return Call(App(alice), kEcho, "hold", params); }));
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountFiles(dir, "running.") < 4 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll, not an order
  }
  EXPECT_EQ(CountFiles(dir, "running."), 4);
  std::future<Answer> bobs =
      std::async(std::launch::async, [&] { return Call(App(bob), kEcho, "echo"); });
  EXPECT_EQ(bobs.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "bob's call found no worker while alice's held them";
  EXPECT_EQ(CountFiles(dir, "running."), 4);
  pn_test::WriteFile(dir + "/release", "");
  EXPECT_EQ(bobs.get().json["data"]["user"], "bob");
  int most = 0;
  for (std::future<Answer>& call : held) {
    const Answer answer = call.get();
    EXPECT_TRUE(answer.Success()) << answer.body;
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
  std::atomic<int> fired{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const Answer answer = fire(alice);
        const int retryAfter = answer.json["error"]["retry_after"].asInt();
        if (answer.Success()) {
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
  EXPECT_LE(fired.load(), 5 + minutes);
  EXPECT_EQ(fired + refused + other, 200);

  const Answer history =
      Send(bhttp::verb::get, "/webapi/notifications?limit=100", "", "", App(alice));
  EXPECT_EQ(history.json["data"]["list"].size(), static_cast<unsigned>(fired.load()))
      << history.body;
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  EXPECT_TRUE(fire(bob).Success()) << fire(bob).body;
}

TEST_F(HttpWorkersTest, OneAccountsManyLoginsLeaveAnothersSessionValid) {
  const Credentials bob = Login("bob");
  const Credentials firstAlice = Login("alice");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {  // as many as may be tried in parallel from one address
    threads.emplace_back([&] {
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

}  // namespace
}  // namespace http_test
