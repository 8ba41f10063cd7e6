// What the delivery process's tests share: wexo-notifyd started as root against the service
// database, a push receiver of the test's own on loopback, notifications fired through the module.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notification/store.h"
#include "tests/support/pn_test.h"
#include "tests/support/push_receiver.h"

namespace notifyd_test {

using pn_test::J;
using pn_test::Module;
using wexo::notification::Database;
using wexo::notification::Statement;

inline constexpr char kSettings[] = "/usr/wexo/etc/notification/delivery.conf";

using Request = pn_test::PushRequest;

// A receiver whose Listen() must succeed.
class Receiver : public pn_test::PushReceiver {
 public:
  explicit Receiver(Answer answer = nullptr, const std::string& address = "127.0.0.1",
                    int port = 0)
      : PushReceiver(std::move(answer), port, address) {
    EXPECT_TRUE(bound());
  }
  void Listen(Seen seen = nullptr) { ASSERT_TRUE(PushReceiver::Listen(std::move(seen))); }
  void ListenWithoutAnswering() { ASSERT_TRUE(PushReceiver::ListenWithoutAnswering()); }
};

// The process, started as root as an administrator would start it.
class Notifyd {
 public:
  // `logFile`: where its stderr goes (appended), else the test's.
  explicit Notifyd(const char* logFile = nullptr) {
    const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
    pid_ = fork();
    if (pid_ == 0) {
      if (logFile != nullptr) {
        const int log = open(logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0 || dup2(log, STDERR_FILENO) < 0) _exit(126);
      }
      execl(program.c_str(), program.c_str(), "--settings", kSettings, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // A failed test may leave deliveries hanging: no waiting for them then.
  ~Notifyd() { Stop(::testing::Test::HasFailure() ? SIGKILL : SIGTERM); }
  // SIGTERM lets the deliveries in flight end; SIGKILL stops it wherever it is.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    {
      // Its ids are all "system"'s: only root (or "system") may signal it.
      pn_test::AsRoot root;
      EXPECT_EQ(0, kill(pid_, signal));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// `more`: further members, each followed by a comma.
inline void WriteSettings(const std::string& push, int workers = 4,
                   const std::string& retry = "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]",
                   const std::string& more = R"("poll_ms": 20, "timeout_seconds": 5,)") {
  pn_test::WriteFile(kSettings, "{\"workers\": " + std::to_string(workers) + R"(,
      "connect_timeout_seconds": 2, )" + more + R"(
      "retry_seconds": )" + retry + R"(, "push": )" + push + "}");
}

// The push section that allows device URLs at the receivers' addresses and ports, and only there.
inline std::string AllowOnly(const std::vector<const pn_test::PushReceiver*>& receivers) {
  std::string hosts;
  for (const pn_test::PushReceiver* receiver : receivers) {
    const std::string url = receiver->Url("");
    hosts += std::string(hosts.empty() ? "" : ", ") + "\"" + url.substr(url.find("//") + 2) + "\"";
  }
  return R"({"allow_hosts": [)" + hosts + "]}";
}

inline void TurnMobileOn(const char* user, const char* package = "BackupCenter") {
  Json::Value params = J(R"({"email_enable": false, "mobile_enable": true})");
  params["package"] = package;
  ASSERT_TRUE(Module::Get().Call(user, "Settings", "set", params).success);
}

inline void Pair(const char* user, const std::string& uuid, const std::string& registration,
          const char* package = "BackupCenter") {
  Json::Value params = J(R"({"gcm": "gcm-1", "app_version": 2.1, "android_version": 4.4,
                             "name": "Pixel"})");
  params["package"] = package;
  params["uuid"] = uuid;
  params["registration_id"] = registration;
  ASSERT_TRUE(Module::Get().Call(user, "android", "pair", params).success);
}

inline void Fire(const char* user, const std::string& task) {
  Json::Value params = J(R"({"package": "BackupCenter", "tag": "BackupDone"})");
  params["extra_info"]["TASK"] = task;
  ASSERT_TRUE(Module::Get().Call(user, "Event", "fire", params).success);
}

// How many deliveries are in each state.
inline std::map<std::string, int> States() {
  std::map<std::string, int> states;
  Statement count(Database(), "SELECT state, count(*) FROM deliveries GROUP BY state");
  while (count.Step() == SQLITE_ROW) states[count.ColumnText(0)] = static_cast<int>(count.ColumnInt(1));
  return states;
}

// Waits (bounded) until the condition holds; false when it never did.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline bool AllEnded(int count) {
  const std::map<std::string, int> states = States();
  int ended = 0;
  for (const auto& [state, n] : states) {
    if (state != "pending" && state != "sending") ended += n;
  }
  return ended == count;
}

}  // namespace notifyd_test
