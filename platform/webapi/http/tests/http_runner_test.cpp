// The runner on its own, over its channel: the sessions it checks, and its throttles of logins
// and tokens by address.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "pn_test.h"
#include "webapi/http/channel.h"
#include "webapi/http/runner.h"
#include "webapi/http/sessions.h"

namespace http_test {
namespace {

// The runner on its own, spoken to as a taken-over HTTP process would: it decides who a
// request is for.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(pair[0]);
      wexo::http::RunnerOptions options;
      options.modules = {HTTP_TEST_MODULE};
      ::_exit(wexo::http::RunRunner(pair[1], options));
    }
    ::close(pair[1]);
    fd_ = pair[0];
    Json::Value ready;
    ASSERT_TRUE(wexo::http::ReadMessage(fd_, &ready));
    ASSERT_TRUE(ready["ready"].asBool()) << Text(ready);
  }
  void TearDown() override {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }

  uint32_t Ask(const Json::Value& request) {
    EXPECT_TRUE(wexo::http::WriteFrame(fd_, ++lastId_, wexo::http::CompactJson(request)));
    return lastId_;
  }
  // The answer to request `id` (others that arrive first are kept).
  Json::Value AnswerTo(uint32_t id) {
    while (answers_.count(id) == 0) {
      wexo::http::Frame frame;
      if (!wexo::http::ReadFrame(fd_, &frame)) return Json::Value();
      Json::Value answer;
      wexo::http::ParseJsonText(frame.body, &answer);
      answers_[frame.id] = answer;
    }
    return answers_[id];
  }
  Json::Value Request(const Json::Value& request) { return AnswerTo(Ask(request)); }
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
  EXPECT_EQ(Text(Request(call)), R"({"error":100})");  // no session named at all
  Json::Value forged = call;
  forged["sid"] = std::string(32, 'a');
  EXPECT_EQ(Text(Request(forged)), R"({"error":106})");

  const Json::Value alice = Request(Login("alice", Password()));
  ASSERT_TRUE(alice["ok"].asBool()) << Text(alice);
  Json::Value mine = call;
  mine["sid"] = alice["sid"];
  mine["params"]["user"] = "bob";
  EXPECT_EQ(Request(mine)["result"]["data"]["user"], "alice");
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
  EXPECT_FALSE(Request(Login(std::string(60000, 'a'), Password()))["ok"].asBool());
}

// Logins tried from one address past its limit are refused untried, the right password
// included; the owner elsewhere still gets in.
TEST_F(RunnerTest, TheRunnerThrottlesLoginsByAddressWithoutLockingTheOwnerOut) {
  std::vector<uint32_t> sprayed;
  for (int i = 0; i < 70; ++i) sprayed.push_back(Ask(Login("alice", "wrong", "192.0.2.66")));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AnswerTo(sprayed[i])["ok"].asBool());
  EXPECT_FALSE(AnswerTo(sprayed.back())["ok"].asBool());  // refused untried, at once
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
  EXPECT_EQ(Text(AnswerTo(guesses.back())), R"({"error":106})");  // untried, at once
  EXPECT_EQ(Text(Request(asking(token, "192.0.2.88"))), R"({"error":106})");
  EXPECT_EQ(Text(Request(asking(token, "198.51.100.2"))), R"({"user":"alice"})");
}

// Many people behind one NAT log in at once: every correct login gets in, and the address's
// later failures count from zero.
TEST_F(RunnerTest, CorrectLoginsInParallelFromOneAddressAllGetIn) {
  const std::string nat = "192.0.2.77";
  std::vector<uint32_t> logins;
  for (int i = 0; i < 40; ++i) {
    logins.push_back(Ask(Login(i % 2 == 0 ? "alice" : "bob", Password(), nat)));
  }
  for (uint32_t id : logins) EXPECT_TRUE(AnswerTo(id)["ok"].asBool()) << "login " << id;
  for (int i = 0; i < wexo::http::LoginThrottle::kFreeFailures; ++i) {
    EXPECT_FALSE(Request(Login("alice", "wrong", nat))["ok"].asBool());
  }
  EXPECT_TRUE(Request(Login("bob", Password(), nat))["ok"].asBool());
}

}  // namespace
}  // namespace http_test
