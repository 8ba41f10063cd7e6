// The delivery process as it runs: wexo-notifyd started as root against the service database,
// a push receiver of the test's own on loopback, notifications fired through the module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "notification/notifyd/address.h"
#include "notification/notifyd/channel.h"
#include "notification/notifyd/outbox.h"
#include "notification/notifyd/settings.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"
#include "tests/support/push_receiver.h"

namespace {

using pn_test::J;
using pn_test::Module;
using wexo::notification::Database;
using wexo::notification::Statement;

constexpr char kSettings[] = "/usr/wexo/etc/notification/delivery.conf";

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
void WriteSettings(const std::string& push, int workers = 4,
                   const std::string& retry = "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]",
                   const std::string& more = R"("poll_ms": 20, "timeout_seconds": 5,)") {
  pn_test::WriteFile(kSettings, "{\"workers\": " + std::to_string(workers) + R"(,
      "connect_timeout_seconds": 2, )" + more + R"(
      "retry_seconds": )" + retry + R"(, "push": )" + push + "}");
}

// The push section that allows device URLs at the receivers' addresses and ports, and only there.
std::string AllowOnly(const std::vector<const pn_test::PushReceiver*>& receivers) {
  std::string hosts;
  for (const pn_test::PushReceiver* receiver : receivers) {
    const std::string url = receiver->Url("");
    hosts += std::string(hosts.empty() ? "" : ", ") + "\"" + url.substr(url.find("//") + 2) + "\"";
  }
  return R"({"allow_hosts": [)" + hosts + "]}";
}

void TurnMobileOn(const char* user, const char* package = "BackupCenter") {
  Json::Value params = J(R"({"email_enable": false, "mobile_enable": true})");
  params["package"] = package;
  ASSERT_TRUE(Module::Get().Call(user, "Settings", "set", params).success);
}

void Pair(const char* user, const std::string& uuid, const std::string& registration,
          const char* package = "BackupCenter") {
  Json::Value params = J(R"({"gcm": "gcm-1", "app_version": 2.1, "android_version": 4.4,
                             "name": "Pixel"})");
  params["package"] = package;
  params["uuid"] = uuid;
  params["registration_id"] = registration;
  ASSERT_TRUE(Module::Get().Call(user, "android", "pair", params).success);
}

void Fire(const char* user, const std::string& task) {
  Json::Value params = J(R"({"package": "BackupCenter", "tag": "BackupDone"})");
  params["extra_info"]["TASK"] = task;
  ASSERT_TRUE(Module::Get().Call(user, "Event", "fire", params).success);
}

// How many deliveries are in each state.
std::map<std::string, int> States() {
  std::map<std::string, int> states;
  Statement count(Database(), "SELECT state, count(*) FROM deliveries GROUP BY state");
  while (count.Step() == SQLITE_ROW) states[count.ColumnText(0)] = static_cast<int>(count.ColumnInt(1));
  return states;
}

// Waits (bounded) until the condition holds; false when it never did.
bool Eventually(const std::function<bool()>& condition, int seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool AllEnded(int count) {
  const std::map<std::string, int> states = States();
  int ended = 0;
  for (const auto& [state, n] : states) {
    if (state != "pending" && state != "sending") ended += n;
  }
  return ended == count;
}

TEST(Notifyd, EveryPairedDeviceGetsOnePushWithItsOwnStableId) {
  Receiver receiver;
  receiver.Listen();
  WriteSettings(R"({"relay_url": ")" + receiver.Url("/relay") + R"(",
                    "allow_hosts": ["127.0.0.1:)" + std::to_string(receiver.port()) + R"("]})");
  TurnMobileOn("alice");
  Pair("alice", "phone", receiver.Url("/up/phone"));
  Pair("alice", "tablet", receiver.Url("/up/tablet"));
  Pair("alice", "old", "token-of-the-relay");
  pn_test::Syslog syslog;
  const std::string kLogFile = pn_test::TempPath("notifyd.log");
  Notifyd notifyd(kLogFile.c_str());
  Fire("alice", "weekly");
  ASSERT_TRUE(Eventually([] { return AllEnded(3); }));
  EXPECT_EQ(3, States()["sent"]);
  notifyd.Stop(SIGTERM);

  // Each success is logged with the delivery and the receiver's host, never the device's URL
  // or token; the same lines go to the process's stderr.
  std::set<std::string> sentIds;
  for (const std::string& message : pn_test::Messages(syslog.Take())) {
    EXPECT_EQ(std::string::npos, message.find("/up/")) << message;
    EXPECT_EQ(std::string::npos, message.find("token-of-the-relay")) << message;
    const size_t at = message.find("delivery ");
    if (at != std::string::npos &&
        message.find("(mobile, event ") != std::string::npos &&
        message.find(", user alice, host 127.0.0.1) sent") != std::string::npos) {
      sentIds.insert(message.substr(at, message.find(' ', at + 9) - at));
    }
  }
  EXPECT_EQ(3u, sentIds.size());
  const std::string stderrLines = pn_test::ReadFile(kLogFile);
  for (const std::string& id : sentIds) {
    EXPECT_NE(std::string::npos, stderrLines.find(id + " (mobile")) << stderrLines;
  }

  std::map<std::string, Request> byPath;
  std::set<std::string> keys;
  std::set<std::string> paths;
  for (Request request : receiver.Requests()) {
    EXPECT_TRUE(byPath.emplace(request.path, request).second) << "twice: " << request.path;
    keys.insert(request.headers["x-wexo-delivery"]);
    paths.insert(request.path);
  }
  ASSERT_EQ((std::set<std::string>{"/relay", "/up/phone", "/up/tablet"}), paths);
  EXPECT_EQ(3u, keys.size());
  EXPECT_EQ(0u, keys.count(""));
  EXPECT_EQ("Backup task weekly finished.", byPath["/up/phone"].body);
  // "Backup finished" is an "Information" category: low, and stale after an hour.
  EXPECT_EQ("3600", byPath["/up/phone"].headers["ttl"]);
  EXPECT_EQ("low", byPath["/up/phone"].headers["urgency"]);
  const Json::Value relayed = J(byPath["/relay"].body);
  EXPECT_EQ("normal", relayed["priority"].asString());
  EXPECT_EQ(3600, relayed["ttl"].asInt());
  EXPECT_EQ("token-of-the-relay", relayed["registration_id"].asString());
  EXPECT_EQ("gcm-1", relayed["gcm"].asString());
  EXPECT_EQ("Backup task weekly finished.", relayed["message"].asString());
  EXPECT_EQ("Backup finished", relayed["title"].asString());
  EXPECT_EQ(byPath["/relay"].headers["x-wexo-delivery"], relayed["id"].asString());
}

TEST(Notifyd, AReceiverThatIsDownGetsItLaterAndOneThatIsGoneGetsNoMore) {
  Receiver down;  // bound, not listening: connections are refused
  Receiver gone([](const std::string&) { return 410; });
  gone.Listen();
  WriteSettings(AllowOnly({&down, &gone}));
  TurnMobileOn("alice");
  Pair("alice", "later", down.Url("/later"));
  Pair("alice", "gone", gone.Url("/gone"));
  Notifyd notifyd;
  Fire("alice", "one");
  ASSERT_TRUE(Eventually([] { return States()["gone"] == 1; }));
  ASSERT_TRUE(Eventually([] {
    Statement tries(Database(), "SELECT attempts FROM deliveries WHERE state = 'pending'");
    return tries.Step() == SQLITE_ROW && tries.ColumnInt(0) >= 2;
  }));
  down.Listen();
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 1; }));
  ASSERT_EQ(1u, down.Requests().size());
  EXPECT_EQ("Backup task one finished.", down.Requests()[0].body);

  // The gone device is unpaired: the next notification reaches the other one only.
  Fire("alice", "two");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 2; }));
  EXPECT_EQ(2u, down.Requests().size());
  EXPECT_EQ(1u, gone.Requests().size());
  const Json::Value listed = Module::Get().Call("alice", "Device", "list").data;
  EXPECT_EQ(1u, listed["list"].size()) << pn_test::Text(listed);
}

// Both answers that say the device no longer exists unpair it; another refusal does not.
TEST(Notifyd, A404OrA410UnpairsTheDeviceAndOtherRefusalsDoNot) {
  const std::map<std::string, int> answers = {{"/404", 404}, {"/410", 410}, {"/403", 403}};
  Receiver receiver([&](const std::string& path) { return answers.at(path); });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  for (const auto& [path, status] : answers) Pair("alice", "uuid" + path, receiver.Url(path));
  Notifyd notifyd;
  Fire("alice", "one");
  ASSERT_TRUE(Eventually([] { return AllEnded(3); }));
  EXPECT_EQ((std::map<std::string, int>{{"failed", 1}, {"gone", 2}}), States());
  const Json::Value listed = Module::Get().Call("alice", "Device", "list").data;
  ASSERT_EQ(1u, listed["list"].size()) << pn_test::Text(listed);
  EXPECT_NE(std::string::npos, listed["list"][0]["identity"].asString().find("/403"));
}

// The retention may drop an event before its deliveries went out; so may an unpair its device.
TEST(Notifyd, ADeliveryWhoseEventOrDeviceIsGoneIsDroppedUnsent) {
  Receiver receiver;
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  Pair("alice", "phone", receiver.Url("/phone"));
  Fire("alice", "trimmed");
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM events").Step());
  Fire("alice", "unpaired");
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM devices").Step());
  Notifyd notifyd;
  ASSERT_TRUE(Eventually([] { return States()["dropped"] == 2; }));
  EXPECT_TRUE(receiver.Requests().empty());
}

// A burst whose events the retention trimmed leaves dead rows: one look at the outbox drops a
// user's many, not a page of them per poll, and reaches the live row behind them.
TEST(Notifyd, DeadRowsGoInOneLookAndHideNoLiveOne) {
  Receiver receiver;
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}), 4, "[1]", R"("poll_ms": 60000,)");
  TurnMobileOn("bob");
  Pair("bob", "phone", receiver.Url("/phone"));
  for (int i = 0; i < 200; ++i) Fire("bob", "trimmed " + std::to_string(i));
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM events").Step());
  Fire("bob", "live");
  Notifyd notifyd;
  ASSERT_TRUE(Eventually([&] { return receiver.Requests().size() == 1; }));
  EXPECT_EQ(200, States()["dropped"]);
  EXPECT_EQ("Backup task live finished.", receiver.Requests()[0].body);
  notifyd.Stop(SIGKILL);  // it waits a minute for the next look
}

// Under systemd stderr is the journal's stream (JOURNAL_STREAM names it): a copy of each line
// there would be a second journal entry, without its priority. Anywhere else stderr keeps its
// copy. The settings' error is a line that every start logs before it ends.
TEST(Notifyd, LogsEachLineOnceWhenStderrIsTheJournal) {
  const std::string kLog = pn_test::TempPath("notifyd-stderr.log");
  const std::string kBadSettings = pn_test::TempPath("notifyd-bad.conf");
  pn_test::WriteFile(kBadSettings, "{\"workers\": \"many\"}");
  struct Case {
    const char* what;
    const char* journalStream;  // "stderr": the log file's own DEV:INODE
    bool copyOnStderr;
  } cases[] = {
      {"no journal", nullptr, true},
      {"stderr is the journal", "stderr", false},
      {"the journal is another stream", "1:1", true},
      {"a malformed stream", "x:y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kLog.c_str());
    pn_test::Syslog syslog;
    const pid_t child = fork();
    if (child == 0) {
      const int log = open(kLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      struct stat st {};
      if (log < 0 || dup2(log, STDERR_FILENO) < 0 || fstat(STDERR_FILENO, &st) != 0) _exit(126);
      std::string stream = c.journalStream ? c.journalStream : "";
      if (stream == "stderr") {
        stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      }
      if (c.journalStream) setenv("JOURNAL_STREAM", stream.c_str(), 1);
      else unsetenv("JOURNAL_STREAM");
      const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
      execl(program.c_str(), program.c_str(), "--settings", kBadSettings.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));

    std::vector<pn_test::LogLine> errors;
    for (const pn_test::LogLine& line : syslog.Take()) {
      if (line.message.find(kBadSettings) != std::string::npos) errors.push_back(line);
    }
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(LOG_USER | LOG_ERR, errors[0].priority);
    EXPECT_EQ("main.cpp", pn_test::PrefixFile(errors[0]));
    const std::string copied = pn_test::ReadFile(kLog);
    EXPECT_EQ(c.copyOnStderr, copied.find(kBadSettings) != std::string::npos) << copied;
  }
}

TEST(Notifyd, RetriesOnTheScheduleThenFailsAndSaysSoOnce) {
  pn_test::Syslog syslog;
  Receiver busy([](const std::string&) { return 503; });
  busy.Listen();
  WriteSettings(AllowOnly({&busy}), 4, "[1, 1]");
  TurnMobileOn("alice");
  Pair("alice", "phone", busy.Url("/busy"));
  Notifyd notifyd;
  Fire("alice", "retried");
  ASSERT_TRUE(Eventually([] { return States()["failed"] == 1; }));
  const std::vector<Request> tries = busy.Requests();
  ASSERT_EQ(3u, tries.size());  // the first try and one after each wait
  for (const Request& request : tries) {
    EXPECT_EQ(tries[0].headers.at("x-wexo-delivery"), request.headers.at("x-wexo-delivery"));
  }
  notifyd.Stop(SIGTERM);
  int failedLines = 0;
  for (const std::string& message : pn_test::Messages(syslog.Take())) {
    if (message.find("failed: gave up after 3 tries, last: the receiver answered 503") !=
        std::string::npos) {
      ++failedLines;
    }
  }
  EXPECT_EQ(1, failedLines);
}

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

// The reason each refused delivery was given, by its device's uuid.
std::map<std::string, std::string> RefusalsByDevice() {
  std::map<std::string, std::string> reasons;
  Statement refused(Database(),
                    "SELECT json_extract(v.identity, '$.uuid'), d.state, d.detail FROM deliveries d"
                    " JOIN devices v ON v.id = d.device_id");
  while (refused.Step() == SQLITE_ROW) {
    reasons[refused.ColumnText(0)] =
        std::string(refused.ColumnText(1)) + ": " +
        (refused.ColumnText(2) != nullptr ? refused.ColumnText(2) : "");
  }
  return reasons;
}

// An address of the appliance's own that is public, on the test's own network namespace.
constexpr char kOwnPublicAddress[] = "93.184.216.34";

TEST(Notifyd, ADeviceUrlOnTheApplianceOrAPrivateNetworkGetsNoRequestUnlessAllowed) {
  {
    pn_test::AsRoot root;
    const pn_test::RunResult added = pn_test::Run(
        {"ip", "address", "add", std::string(kOwnPublicAddress) + "/32", "dev", "lo"});
    ASSERT_EQ(0, added.status) << added.err;
  }
  Receiver receiver;
  receiver.Listen();
  const std::string port = std::to_string(receiver.port());
  WriteSettings("{}");
  TurnMobileOn("alice");
  const std::string kScheme = "failed: a device URL must be https";
  const std::string kNotPublic = ": not a public address";
  struct Case {
    std::string url;
    std::string reason;  // the end of the delivery's state and detail
  };
  const std::vector<Case> cases = {
      {"http://93.184.216.35/plain-public", kScheme},  // public: plain http is the only fault
      {"http://127.0.0.1:" + port + "/plain", kScheme},
      {"ftp://127.0.0.1:" + port + "/other", "failed: no push relay is set"},  // a relay's token
      {"https://127.0.0.1:" + port + "/tls", "reach 127.0.0.1" + kNotPublic},
      {"https://localhost:" + port + "/name", kNotPublic},  // a name for loopback
      {"https://[::1]:" + port + "/v6", "reach ::1" + kNotPublic},
      {"https://[::ffff:127.0.0.1]:" + port + "/mapped", kNotPublic},
      {"https://10.1.2.3/private", "reach 10.1.2.3" + kNotPublic},
      {"https://169.254.169.254/metadata", "reach 169.254.169.254" + kNotPublic},
      {"https://0x7f000001:" + port + "/hex", "reach 127.0.0.1" + kNotPublic},
      {"https://" + std::string(kOwnPublicAddress) + "/own",
       "failed: a device URL may not reach " + std::string(kOwnPublicAddress) +
           ": an address of this appliance"},
  };
  for (size_t i = 0; i < cases.size(); ++i) Pair("alice", "d" + std::to_string(i), cases[i].url);
  {
    Notifyd notifyd;
    Fire("alice", "probe");
    ASSERT_TRUE(Eventually([&] { return AllEnded(static_cast<int>(cases.size())); }));
  }
  const std::map<std::string, std::string> reasons = RefusalsByDevice();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& reason = reasons.at("d" + std::to_string(i));
    EXPECT_TRUE(reason.rfind("failed: ", 0) == 0 &&
                reason.size() >= cases[i].reason.size() &&
                reason.compare(reason.size() - cases[i].reason.size(), std::string::npos,
                               cases[i].reason) == 0)
        << cases[i].url << " -> " << reason;
  }
  EXPECT_TRUE(receiver.Requests().empty());

  // The administrator allows the host at another port, or bare (its port 443): still refused.
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM devices").Step());
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM deliveries").Step());
  Pair("alice", "allowed", cases[1].url);
  {
    WriteSettings(R"({"allow_hosts": ["127.0.0.1", "127.0.0.1:)" + std::to_string(receiver.port() + 1) +
                  R"(", "localhost:)" + port + R"("]})");
    Notifyd notifyd;
    Fire("alice", "elsewhere");
    ASSERT_TRUE(Eventually([] { return AllEnded(1); }));
    EXPECT_EQ(1, States()["failed"]);
    EXPECT_TRUE(receiver.Requests().empty());
  }
  // Allowed at its port: the same device URL is served.
  WriteSettings(R"({"allow_hosts": ["127.0.0.1:)" + port + R"("]})");
  Notifyd notifyd;
  Fire("alice", "allowed");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 1; }));
  ASSERT_EQ(1u, receiver.Requests().size());
  EXPECT_EQ("/plain", receiver.Requests()[0].path);
}

TEST(Notifyd, ARedirectIsSeenAndNotFollowed) {
  Receiver receiver([](const std::string& path) { return path == "/moved" ? 307 : 200; });
  receiver.RedirectTo(receiver.Url("/elsewhere"));
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  Pair("alice", "moved", receiver.Url("/moved"));
  Notifyd notifyd;
  Fire("alice", "moved");
  ASSERT_TRUE(Eventually([] { return AllEnded(1); }));
  const std::vector<Request> requests = receiver.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/moved", requests[0].path);
  EXPECT_EQ("failed: the receiver answered 307", RefusalsByDevice()["moved"]);
}

// A name server on 127.0.0.1:53 of the test's network namespace that answers the A question
// for one name with one address the first time and another ever after, as a name that rebinds
// between a check and a connection would; AAAA questions get no address, other names none.
class RebindingNameServer {
 public:
  RebindingNameServer(std::string name, const char* first, const char* after)
      : name_(std::move(name)) {
    inet_pton(AF_INET, first, first_);
    inet_pton(AF_INET, after, after_);
    pn_test::AsRoot root;  // port 53
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    pn_test::WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:2 timeout:2\n");
    thread_ = std::thread([this] { Serve(); });
  }
  ~RebindingNameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int answered() const { return answered_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      const ssize_t got = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 17) continue;
      // The question: labels from byte 12, then its type and class.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(got) && query[at] != 0) {
        const size_t length = query[at];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query) + at + 1,
                    std::min(length, static_cast<size_t>(got) - at - 1));
        at += length + 1;
      }
      const size_t end = at + 5;
      if (end > static_cast<size_t>(got)) continue;
      const int type = (query[at + 1] << 8) | query[at + 2];
      const bool ours = name == name_;
      std::vector<unsigned char> reply(query, query + end);
      reply[2] = 0x81;                  // an answer, recursion desired
      reply[3] = ours ? 0x80 : 0x83;    // recursion available; NXDOMAIN for other names
      reply[6] = 0, reply[7] = 0;       // answers, set below
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (ours && type == 1) {
        reply[7] = 1;
        const unsigned char* address = answered_++ == 0 ? first_ : after_;
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        reply.insert(reply.end(), record, record + sizeof(record));
        reply.insert(reply.end(), address, address + 4);
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  const std::string name_;
  unsigned char first_[4] = {};
  unsigned char after_[4] = {};
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The name is looked up once, checked, and the connection goes to that very address: a second
// lookup, which would answer another address, is never made.
TEST(Notifyd, TheConnectionGoesToTheCheckedAddressWhateverASecondLookupWouldSay) {
  Receiver checked(nullptr, "127.0.0.1");
  checked.Listen();
  Receiver rebound(nullptr, "127.0.0.2", checked.port());
  rebound.Listen();
  RebindingNameServer names("rebind.test", "127.0.0.1", "127.0.0.2");
  const std::string port = std::to_string(checked.port());
  WriteSettings(R"({"allow_hosts": ["rebind.test:)" + port + R"("]})");
  TurnMobileOn("alice");
  Pair("alice", "pinned", "http://rebind.test:" + port + "/pinned");
  Notifyd notifyd;
  Fire("alice", "pinned");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 1; }));
  EXPECT_EQ(1u, checked.Requests().size());
  EXPECT_TRUE(rebound.Requests().empty());
  EXPECT_EQ(1, names.answered());
}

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

// Finished deliveries are kept keep_days days from when they ended, on the clock given.
TEST(NotifydOutbox, FinishedDeliveriesAreForgottenAfterKeepDaysDays) {
  constexpr int64_t kNow = 1800000000;
  constexpr int64_t kDay = 24 * 3600;
  struct Case {
    int keepDays;
    int64_t endedAgo;  // seconds before kNow; -1: not finished
    bool kept;
  } cases[] = {
      {1, kDay - 1, true},       {1, kDay, true},         {1, kDay + 1, false},
      {7, 7 * kDay, true},       {7, 7 * kDay + 1, false}, {7, 2 * 3600, true},
      {7, 7 * 3600 + 1, true},   {7, -1, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM deliveries").Step());
    Statement insert(Database(),
                     "INSERT INTO deliveries (event_id, channel, state, next_at, done_at)"
                     " VALUES (1, 'mobile', ?1, 0, ?2)");
    insert.Bind(1, c.endedAgo < 0 ? "pending" : "sent");
    if (c.endedAgo < 0) {
      insert.BindNull(2);
    } else {
      insert.Bind(2, kNow - c.endedAgo);
    }
    ASSERT_EQ(SQLITE_DONE, insert.Step());
    wexo::notifyd::Outbox("test").Forget(kNow, c.keepDays);
    Statement left(Database(), "SELECT count(*) FROM deliveries");
    ASSERT_EQ(SQLITE_ROW, left.Step());
    EXPECT_EQ(c.kept ? 1 : 0, left.ColumnInt(0))
        << "keep_days " << c.keepDays << ", ended " << c.endedAgo << " s ago";
  }
}

// The statements that the service's connection runs while it is traced.
class StatementTrace {
 public:
  StatementTrace() { sqlite3_trace_v2(Database(), SQLITE_TRACE_STMT, &StatementTrace::On, this); }
  ~StatementTrace() { sqlite3_trace_v2(Database(), 0, nullptr, nullptr); }
  // How many write transactions were begun (a plain BEGIN only reads).
  int Writes() const {
    return static_cast<int>(std::count_if(sql_.begin(), sql_.end(), [](const std::string& sql) {
      return sql.rfind("BEGIN IMMEDIATE", 0) == 0;
    }));
  }
  // The last statement run, "" when none was.
  std::string Last() const { return sql_.empty() ? std::string() : sql_.back(); }
  // The first query run while the write lock was held, "" when none was.
  std::string QueryUnderTheLock() const {
    bool locked = false;
    for (const std::string& sql : sql_) {
      if (sql.rfind("BEGIN IMMEDIATE", 0) == 0) locked = true;
      if (sql.rfind("COMMIT", 0) == 0 || sql.rfind("ROLLBACK", 0) == 0) locked = false;
      if (locked && sql.rfind("SELECT", 0) == 0) return sql;
    }
    return std::string();
  }

 private:
  static int On(unsigned, void* self, void* statement, void*) {
    static_cast<StatementTrace*>(self)->sql_.push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }
  std::vector<std::string> sql_;
};

// The host's senders wait on the delivery process only for its short writes: a claim looks
// for due rows without the write lock and takes it only to mark what it claimed (and to drop
// dead rows), the results that came back are recorded in that same transaction (or in one of
// their own), and old history goes in small transactions.
TEST(NotifydOutbox, TheWriteLockIsHeldOnlyToRecord) {
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(),
                                    "INSERT INTO events (id, sent_time, tag, user, package)"
                                    " VALUES (1, 0, 'BackupDone', 'alice', 'BackupCenter'),"
                                    " (2, 0, 'BackupDone', 'bob', 'BackupCenter');"
                                    "INSERT INTO deliveries (event_id, channel, recipient, next_at)"
                                    " VALUES (1, 'mail', 'a1@example.net', 100),"
                                    " (1, 'mail', 'a2@example.net', 100),"
                                    " (2, 'mail', 'b@example.net', 100);"
                                    "INSERT INTO deliveries (event_id, channel, recipient, next_at,"
                                    " user) VALUES (3, 'mail', 'gone@example.net', 100, 'bob')",
                                    nullptr, nullptr, nullptr));
  wexo::notifyd::Outbox outbox("test");
  const auto admit = [](wexo::notifyd::Delivery*) { return true; };
  {
    StatementTrace trace;
    EXPECT_TRUE(outbox.Claim(99, 8, {"mail"}, {}, admit).empty());
    EXPECT_EQ(0, trace.Writes()) << "a look that finds nothing due locks nothing";
  }
  std::vector<std::pair<wexo::notifyd::Delivery, wexo::notifyd::Result>> results;
  {
    StatementTrace trace;
    for (wexo::notifyd::Delivery& delivery : outbox.Claim(100, 8, {"mail"}, {}, admit)) {
      results.emplace_back(std::move(delivery),
                           wexo::notifyd::Result{wexo::notifyd::Outcome::kOk, ""});
    }
    EXPECT_EQ(3u, results.size());
    EXPECT_EQ("", trace.QueryUnderTheLock());
  }
  EXPECT_EQ((std::map<std::string, int>{{"dropped", 1}, {"sending", 3}}), States());
  decltype(results) last = {results.back()};
  results.pop_back();
  {
    StatementTrace trace;
    outbox.Finish(results, 101, {});
    EXPECT_EQ(1, trace.Writes());
  }
  EXPECT_EQ((std::map<std::string, int>{{"dropped", 1}, {"sending", 1}, {"sent", 2}}), States());
  // The next turn's claim records what came back in its own transaction.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(),
                                    "INSERT INTO deliveries (event_id, channel, recipient, next_at)"
                                    " VALUES (2, 'mail', 'b2@example.net', 100)",
                                    nullptr, nullptr, nullptr));
  {
    StatementTrace trace;
    EXPECT_EQ(1u, outbox.Claim(102, 8, {"mail"}, {}, admit, &last, {}).size());
    EXPECT_EQ(1, trace.Writes());
    EXPECT_TRUE(last.empty()) << "what was recorded is not handed back";
  }
  EXPECT_EQ((std::map<std::string, int>{{"dropped", 1}, {"sending", 1}, {"sent", 3}}), States());

  // A long history goes in batches, each a transaction of its own.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(),
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                                    " WHERE i < 1000) INSERT INTO deliveries (event_id, channel,"
                                    " state, next_at, done_at) SELECT 1, 'mail', 'sent', 0, 5 FROM n",
                                    nullptr, nullptr, nullptr));
  {
    StatementTrace trace;
    outbox.Forget(10 + 24 * 3600, 1);
    EXPECT_GE(trace.Writes(), 4);
  }
  EXPECT_EQ((std::map<std::string, int>{{"dropped", 1}, {"sending", 1}, {"sent", 3}}), States());
}

// The mail limit at start reads the mails that went through it, on an index of the mails
// alone: a history of pushes costs it nothing.
TEST(NotifydOutbox, MailsTriedSinceReadsTheMailsOnAnIndex) {
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(Database(),
                         "INSERT INTO deliveries (event_id, channel, recipient, provider, state,"
                         " next_at, tried_at, user) VALUES"
                         " (1, 'mail', 'early@example.net', NULL, 'sent', 0, 99, 'alice'),"
                         " (1, 'mail', 'a@example.net', 'isp', 'sent', 0, 100, 'alice'),"
                         " (1, 'mail', 'held@example.net', NULL, 'dropped', 0, 101, 'alice'),"
                         " (1, 'mobile', NULL, NULL, 'sent', 0, 102, 'alice'),"
                         " (1, 'mail', 'b@example.net', NULL, 'sending', 0, 103, 'bob'),"
                         " (1, 'mail', 'c@example.net', NULL, 'failed', 0, 103, 'carol'),"
                         " (1, 'mail', 'later@example.net', NULL, 'pending', 0, NULL, 'bob');"
                         // Events trimmed since: the rows keep their user.
                         "DELETE FROM events",
                         nullptr, nullptr, nullptr));
  std::vector<wexo::notifyd::EarlierMail> mails;
  std::string sql;
  {
    StatementTrace trace;
    mails = wexo::notifyd::Outbox::MailsTriedSince(100);
    sql = trace.Last();
  }
  std::vector<std::string> seen;
  for (const auto& mail : mails) {
    seen.push_back(mail.user + " " + std::to_string(mail.triedAt) + " " + mail.recipient + " " +
                   mail.provider);
  }
  EXPECT_EQ((std::vector<std::string>{"alice 100 a@example.net isp", "bob 103 b@example.net ",
                                      "carol 103 c@example.net "}),
            seen);

  std::string plan;
  Statement explain(Database(), "EXPLAIN QUERY PLAN " + sql);
  while (explain.Step() == SQLITE_ROW) plan += std::string(explain.ColumnText(3)) + "\n";
  EXPECT_NE(std::string::npos, plan.find("USING INDEX deliveries_mail_tried (tried_at>?)")) << plan;
  EXPECT_EQ(std::string::npos, plan.find("SCAN")) << plan;
  EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << plan;
}

TEST(NotifydAddress, OnlyPublicAddressesArePublic) {
  struct Case {
    const char* text;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},        {"93.184.216.34", true}, {"127.0.0.1", false},
      {"10.0.0.1", false},      {"172.16.5.4", false},   {"172.32.0.1", true},
      {"192.168.1.1", false},   {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.1", false},    {"255.255.255.255", false},
      {"2001:4860:4860::8888", true}, {"::1", false},   {"::", false},
      {"fe80::1", false},       {"fd00::1", false},      {"ff02::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false},
      {"2002:c0a8:101::1", false}, {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    unsigned char bytes[16];
    const bool v6 = std::strchr(c.text, ':') != nullptr;
    ASSERT_EQ(1, inet_pton(v6 ? AF_INET6 : AF_INET, c.text, bytes)) << c.text;
    EXPECT_EQ(c.isPublic, wexo::notifyd::IsPublicAddress(
                              std::string(reinterpret_cast<char*>(bytes), v6 ? 16 : 4)))
        << c.text;
  }
}

TEST(NotifydSettings, DefaultsAndRefusals) {
  wexo::notifyd::DeliverySettings settings;
  std::string error;
  ASSERT_TRUE(wexo::notifyd::ParseDeliverySettings("", &settings, &error));
  int64_t total = 0;
  for (const int64_t wait : settings.retrySeconds) total += wait;
  EXPECT_GT(total, 20 * 3600);  // about a day of retries
  EXPECT_LT(total, 30 * 3600);
  EXPECT_LT(settings.workersPerUser, settings.workersPerHost);
  EXPECT_LT(settings.workersPerHost, settings.workers);  // one host never holds them all
  ASSERT_TRUE(wexo::notifyd::ParseDeliverySettings(R"({"workers": 2, "retry_seconds": [5]})",
                                                   &settings, &error));
  EXPECT_EQ(2, settings.workers);
  EXPECT_EQ(std::vector<int64_t>{5}, settings.retrySeconds);
  for (const char* bad : {"[]", "{", R"({"workers": 0})", R"({"workers": "8"})",
                          R"({"retry_seconds": [0]})", R"({"retry_seconds": 5})",
                          R"({"workers_per_user": 0})", R"({"workers_per_host": 257})",
                          R"({"push": []})"}) {
    EXPECT_FALSE(wexo::notifyd::ParseDeliverySettings(bad, &settings, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(2, settings.workers);  // untouched by a refusal

  const Json::Value all(Json::objectValue);
  for (const char* good : {"push.example", "Push.Example:8443", "[::1]:8081", "::1", "[::1]"}) {
    Json::Value push;
    push["allow_hosts"].append(good);
    EXPECT_NE(nullptr, wexo::notifyd::MakePushChannel(push, all, &error)) << good << ": " << error;
  }
  for (const char* bad : {"", "host:", "host:0", "host:65536", "host:8a", ":80", "[::1", "[::1]x",
                          "[::1]:", "[]:80"}) {
    Json::Value push;
    push["allow_hosts"].append(bad);
    EXPECT_EQ(nullptr, wexo::notifyd::MakePushChannel(push, all, &error)) << bad;
  }
  // Web Push's members of the section.
  for (const char* good : {R"({"ttl_seconds": 0})", R"({"ttl_seconds": 2419200})",
                           R"({"vapid_subject": "mailto:ops@example.net"})",
                           R"({"vapid_subject": "https://example.net/contact"})"}) {
    EXPECT_NE(nullptr, wexo::notifyd::MakePushChannel(J(good), all, &error)) << good << ": " << error;
  }
  for (const char* bad : {R"({"ttl_seconds": -1})", R"({"ttl_seconds": 2419201})",
                          R"({"ttl_seconds": "60"})", R"({"vapid_subject": "ops@example.net"})",
                          R"({"vapid_subject": 5})"}) {
    EXPECT_EQ(nullptr, wexo::notifyd::MakePushChannel(J(bad), all, &error)) << bad;
  }
}


// ---- Web Push: what the push service receives, opened by a user agent of the test's own ----

constexpr char kVapidPublicFile[] = "/usr/wexo/var/notification/vapid_public.txt";
constexpr char kVapidPrivateFile[] = "/usr/wexo/var/notification/vapid_private.pem";

// A subscription's keys as a browser makes them (by python3-cryptography, not our code).
struct Subscriber {
  std::string p256dh;
  std::string auth;
  std::string key;  // the private scalar
};

Subscriber Subscribe() {
  const pn_test::RunResult made = pn_test::Run({"python3", PN_WEBPUSH_CHECK, "subscribe"});
  EXPECT_EQ(0, made.status) << made.err;
  const Json::Value keys = J(made.out);
  return {keys["p256dh"].asString(), keys["auth"].asString(), keys["private"].asString()};
}

// A browser subscription as the page's host route stores it.
void PairBrowser(const char* user, const std::string& endpoint, const Subscriber& keys) {
  Json::Value identity(Json::objectValue);
  identity["endpoint"] = endpoint;
  Json::Value info(Json::objectValue);
  info["name"] = "Firefox on the desk";
  info["registration_id"] = endpoint;
  info["gcm"]["p256dh"] = keys.p256dh;
  info["gcm"]["auth"] = keys.auth;
  NDevice* device = nullptr;
  ASSERT_EQ(0, WEXONDeviceAlloc(&device));
  WEXONdeviceSetCString(&device->user, user);
  WEXONdeviceSetCString(&device->package, "browser");
  WEXONdeviceSetCString(&device->type, "browser");
  WEXONdeviceSetCString(&device->identity, pn_test::Text(identity).c_str());
  WEXONdeviceSetCString(&device->info, pn_test::Text(info).c_str());
  EXPECT_GT(WEXOPersonalNotifictionDevicePair(device), 0);
  WEXONDeviceFree(device);
}

// An android device paired with Web Push keys, its "gcm" the JSON text of {"p256dh", "auth"}.
void PairAndroidWebPush(const char* user, const std::string& uuid, const std::string& endpoint,
                        const Subscriber& keys) {
  Json::Value gcm(Json::objectValue);
  gcm["p256dh"] = keys.p256dh;
  gcm["auth"] = keys.auth;
  Json::Value params = J(R"({"package": "BackupCenter", "app_version": 2.1,
                             "android_version": 14, "name": "Pixel"})");
  params["uuid"] = uuid;
  params["registration_id"] = endpoint;
  params["gcm"] = pn_test::Text(gcm);
  ASSERT_TRUE(Module::Get().Call(user, "android", "pair", params).success);
}

void FireFailed(const char* user, const std::string& task) {
  Json::Value params = J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");
  params["extra_info"]["TASK"] = task;
  params["extra_info"]["REASON"] = "disk full";
  ASSERT_TRUE(Module::Get().Call(user, "Event", "fire", params).success);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The push as its user agent reads it: the VAPID header checked against the key file and the
// receiver's origin, the body decrypted; null (the test failed) when either is wrong.
Json::Value Open(const Subscriber& keys, const Request& request, const std::string& origin) {
  const std::string bodyFile = pn_test::TempPath("push-body");
  pn_test::WriteFile(bodyFile, request.body);
  const pn_test::RunResult opened = pn_test::Run(
      {"python3", PN_WEBPUSH_CHECK, "open", keys.key, keys.auth, bodyFile,
       request.headers.count("authorization") ? request.headers.at("authorization") : "",
       Trimmed(pn_test::ReadFile(kVapidPublicFile)), origin, std::to_string(std::time(nullptr))});
  EXPECT_EQ(0, opened.status) << request.path << ": " << opened.err;
  return opened.status == 0 ? J(opened.out) : Json::Value();
}

std::string OriginOf(const pn_test::PushReceiver& receiver) {
  const std::string url = receiver.Url("");
  return url.substr(0, url.find('/', url.find("//") + 2));
}

// Each delivery's state and detail by the endpoint (or android uuid) of its device.
std::map<std::string, std::string> EndsByDevice() {
  std::map<std::string, std::string> ends;
  Statement ended(Database(),
                  "SELECT coalesce(json_extract(v.identity, '$.endpoint'),"
                  " json_extract(v.identity, '$.uuid'), d.device_id), d.state,"
                  " coalesce(d.detail, '') FROM deliveries d LEFT JOIN devices v"
                  " ON v.id = d.device_id");
  while (ended.Step() == SQLITE_ROW) {
    ends[ended.ColumnText(0)] = std::string(ended.ColumnText(1)) + ": " + ended.ColumnText(2);
  }
  return ends;
}

// "desktop" reaches the user's browsers besides the page, "mobile" the android devices: each
// subscription gets its message encrypted for it alone and signed with the appliance's key, in
// the user's language; a plain device URL still gets the plain text.
TEST(NotifydWebPush, BrowsersAndAndroidSubscriptionsGetWhatTheirUserAgentOpens) {
  Receiver receiver([](const std::string&) { return 201; });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  const Subscriber browser = Subscribe();
  const Subscriber android = Subscribe();
  const Subscriber other = Subscribe();
  PairBrowser("alice", receiver.Url("/wp/browser"), browser);
  PairAndroidWebPush("alice", "pixel", receiver.Url("/wp/android"), android);
  Pair("alice", "plain", receiver.Url("/up/plain"));
  PairBrowser("bob", receiver.Url("/wp/bob"), other);
  Notifyd notifyd;
  Fire("alice", "weekly");       // mobile and desktop
  FireFailed("alice", "nightly");  // desktop alone by default
  ASSERT_TRUE(Eventually([] { return AllEnded(4); }));
  EXPECT_EQ(4, States()["sent"]) << pn_test::Text(Json::Value(EndsByDevice().size()));

  std::map<std::string, std::vector<Request>> byPath;
  for (const Request& request : receiver.Requests()) byPath[request.path].push_back(request);
  ASSERT_EQ(2u, byPath["/wp/browser"].size());
  ASSERT_EQ(1u, byPath["/wp/android"].size());
  ASSERT_EQ(1u, byPath["/up/plain"].size());
  EXPECT_EQ(0u, byPath.count("/wp/bob"));
  EXPECT_EQ("Backup task weekly finished.", byPath["/up/plain"][0].body);

  std::map<std::string, Json::Value> shown;  // by tag, as the browser shows them
  for (const Request& request : byPath["/wp/browser"]) {
    EXPECT_EQ("aes128gcm", request.headers.at("content-encoding"));
    EXPECT_EQ("application/octet-stream", request.headers.at("content-type"));
    EXPECT_EQ(0u, request.headers.count("x-wexo-delivery"));
    const Json::Value payload = Open(browser, request, OriginOf(receiver));
    shown[payload["tag"].asString()] = payload;
    shown[payload["tag"].asString()]["urgency"] = request.headers.at("urgency");
    shown[payload["tag"].asString()]["ttl"] = request.headers.at("ttl");
  }
  ASSERT_EQ(2u, shown.size());
  const Json::Value& done = shown["BackupDone"];
  EXPECT_EQ("BackupCenter", done["package"].asString());
  EXPECT_EQ("Backup finished", done["title"].asString());  // no German text: English
  EXPECT_EQ("Backup task weekly finished.", done["message"].asString());
  EXPECT_EQ("low", done["urgency"].asString());
  EXPECT_EQ("Information", done["level"].asString());
  EXPECT_EQ("3600", done["ttl"].asString());
  const Json::Value& failed = shown["BackupFailed"];
  EXPECT_EQ("Sicherung fehlgeschlagen", failed["title"].asString());
  EXPECT_EQ(0u, failed["message"].asString().rfind("Sicherungsaufgabe nightly auf ", 0))
      << failed["message"].asString();
  EXPECT_EQ("high", failed["urgency"].asString());
  EXPECT_EQ("Important", failed["level"].asString());
  EXPECT_EQ("86400", failed["ttl"].asString());
  for (const Json::Value& payload : {done, failed}) {
    Statement event(Database(), "SELECT sent_time FROM events WHERE id = ?1 AND tag = ?2");
    event.Bind(1, payload["id"].asInt64()).Bind(2, payload["tag"].asString());
    ASSERT_EQ(SQLITE_ROW, event.Step()) << pn_test::Text(payload);
    EXPECT_EQ(event.ColumnInt(0), payload["sent_time"].asInt64());
  }
  // The android subscription's own keys open its copy, and only they.
  const Json::Value onPhone = Open(android, byPath["/wp/android"][0], OriginOf(receiver));
  EXPECT_EQ("Backup task weekly finished.", onPhone["message"].asString());
  EXPECT_NE(byPath["/wp/android"][0].body.substr(0, 16), byPath["/wp/browser"][0].body.substr(0, 16));

  // The key pair the process made at its start: "system"'s, the private half for it alone.
  struct stat info {};
  ASSERT_EQ(0, stat(kVapidPrivateFile, &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ(pn_test::Uid("system"), info.st_uid);
  ASSERT_EQ(0, stat(kVapidPublicFile, &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ(pn_test::Uid("system"), info.st_uid);
}

// A sender's own title and text reach a plain device URL, the relay and a browser as the
// very text they sent: markup and line ends are values, never structure.
TEST(NotifydWebPush, AnOwnMessageReachesEveryPushAsItsText) {
  Receiver receiver([](const std::string&) { return 201; });
  receiver.Listen();
  WriteSettings(R"({"relay_url": ")" + receiver.Url("/relay") + R"(",
                    "allow_hosts": ["127.0.0.1:)" + std::to_string(receiver.port()) + R"("]})");
  TurnMobileOn("alice", "qor");
  Pair("alice", "plain", receiver.Url("/up/plain"), "qor");
  Pair("alice", "relayed", "token-of-the-relay", "qor");
  const Subscriber browser = Subscribe();
  PairBrowser("alice", receiver.Url("/wp/browser"), browser);
  Notifyd notifyd;
  const std::string title = "<script>alert(1)</script>\r\nBcc: evil@example.org";
  const std::string text = "<img src=x onerror=alert(1)> & \"quoted\"\n{\"id\": 1}";
  Json::Value params = J(R"({"package": "qor", "tag": "CustomMessage"})");
  params["extra_info"]["title"] = title;
  params["extra_info"]["message"] = text;
  params["extra_info"]["level"] = "Important";
  ASSERT_TRUE(Module::Get().Call("alice", "Event", "fire", params).success);
  ASSERT_TRUE(Eventually([] { return AllEnded(3); }));
  EXPECT_EQ(3, States()["sent"]) << pn_test::Text(Json::Value(EndsByDevice().size()));

  std::map<std::string, Request> byPath;
  for (const Request& request : receiver.Requests()) byPath[request.path] = request;
  ASSERT_EQ(3u, byPath.size());
  EXPECT_EQ(text, byPath["/up/plain"].body);
  EXPECT_EQ("text/plain; charset=utf-8", byPath["/up/plain"].headers["content-type"]);
  const Json::Value relayed = J(byPath["/relay"].body);
  EXPECT_EQ(title, relayed["title"].asString());
  EXPECT_EQ(text, relayed["message"].asString());
  EXPECT_EQ("CustomMessage", relayed["tag"].asString());
  const Json::Value shown = Open(browser, byPath["/wp/browser"], OriginOf(receiver));
  EXPECT_EQ(title, shown["title"].asString());
  EXPECT_EQ(text, shown["message"].asString());
  EXPECT_EQ("high", byPath["/wp/browser"].headers["urgency"]);  // the level the sender chose
}

// What a push service answers decides: gone unpairs, a refusal fails for good (one request,
// logged with its reason), and nothing of it is retried.
TEST(NotifydWebPush, AnswersThatUnpairOrFailForGood) {
  const std::map<std::string, int> answers = {{"/404", 404}, {"/410", 410}, {"/413", 413},
                                              {"/400", 400}, {"/401", 401}, {"/403", 403}};
  Receiver receiver([&](const std::string& path) { return answers.at(path); });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  const Subscriber keys = Subscribe();
  for (const auto& [path, status] : answers) PairBrowser("alice", receiver.Url(path), keys);
  pn_test::Syslog syslog;
  {
    Notifyd notifyd;
    FireFailed("alice", "refused");
    ASSERT_TRUE(Eventually([&] { return AllEnded(static_cast<int>(answers.size())); }));
  }
  EXPECT_EQ((std::map<std::string, int>{{"failed", 4}, {"gone", 2}}), States());
  EXPECT_EQ(answers.size(), receiver.Requests().size());
  const std::map<std::string, std::string> ends = EndsByDevice();
  const std::map<std::string, std::string> expected = {
      {"/413", "failed: the receiver answered 413: the message is too large"},
      {"/400", "failed: the receiver answered 400"},
      {"/401", "failed: the receiver answered 401: the push service refused the VAPID token or key"},
      {"/403", "failed: the receiver answered 403: the push service refused the VAPID token or key"},
  };
  for (const auto& [path, end] : expected) EXPECT_EQ(end, ends.at(receiver.Url(path))) << path;
  // The gone subscriptions are unpaired; the refused ones stay.
  Statement left(Database(), "SELECT count(*) FROM devices WHERE type = 'browser'");
  ASSERT_EQ(SQLITE_ROW, left.Step());
  EXPECT_EQ(4, left.ColumnInt(0));
  int logged = 0;
  for (const std::string& message : pn_test::Messages(syslog.Take())) {
    if (message.find("(mobile, event ") != std::string::npos &&
        message.find(" failed: the receiver answered 4") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(4, logged);
}

// A 429 waits the Retry-After the push service gives, in seconds or as a date, not the
// (shorter) schedule, then goes again.
TEST(NotifydWebPush, TooManyRequestsWaitsItsRetryAfter) {
  char date[64] = {};
  const time_t at = std::time(nullptr) + 5;
  tm parts {};
  gmtime_r(&at, &parts);
  strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  struct Case {
    std::string header;
    double atLeastSeconds;
  };
  const std::vector<Case> cases = {{"Retry-After: 4", 3.0}, {std::string("Retry-After: ") + date, 2.0}};
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::vector<std::chrono::steady_clock::time_point>> arrivals(cases.size());
  std::vector<const pn_test::PushReceiver*> allowed;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto tries = std::make_shared<int>(0);
    receivers.push_back(std::make_unique<Receiver>(
        [tries](const std::string&) { return ++*tries == 1 ? 429 : 201; },
        "127.0.0." + std::to_string(i + 1)));
    receivers.back()->AnswerHeader(429, cases[i].header);
    receivers.back()->Listen([&arrivals, i](const Request&) {
      arrivals[i].push_back(std::chrono::steady_clock::now());
    });
    allowed.push_back(receivers.back().get());
  }
  WriteSettings(AllowOnly(allowed));
  const Subscriber keys = Subscribe();
  for (const auto& receiver : receivers) PairBrowser("alice", receiver->Url("/wp"), keys);
  Notifyd notifyd;
  FireFailed("alice", "throttled");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 2; }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].header);
    ASSERT_EQ(2u, arrivals[i].size());
    const std::chrono::duration<double> waited = arrivals[i][1] - arrivals[i][0];
    EXPECT_GE(waited.count(), cases[i].atLeastSeconds);
  }
}

// An endpoint is the user's input: https to public addresses only, unless allowed.
TEST(NotifydWebPush, AnEndpointOffTheInternetOrWithoutTlsGetsNoRequest) {
  Receiver receiver;
  receiver.Listen();
  const std::string port = std::to_string(receiver.port());
  WriteSettings("{}");
  const Subscriber keys = Subscribe();
  const std::map<std::string, std::string> cases = {
      {"http://127.0.0.1:" + port + "/plain", "failed: a device URL must be https"},
      {"https://127.0.0.1:" + port + "/tls",
       "failed: a device URL may not reach 127.0.0.1: not a public address"},
      {"https://10.1.2.3/private", "failed: a device URL may not reach 10.1.2.3: not a public address"},
  };
  for (const auto& [endpoint, end] : cases) PairBrowser("alice", endpoint, keys);
  Notifyd notifyd;
  FireFailed("alice", "probe");
  ASSERT_TRUE(Eventually([&] { return AllEnded(static_cast<int>(cases.size())); }));
  EXPECT_EQ(cases, EndsByDevice());
  EXPECT_TRUE(receiver.Requests().empty());
}

// The package's install may make the key pair before the first start: the same pair is kept.
TEST(NotifydWebPush, MakeVapidKeysPrintsThePublicKeyOfTheOnePair) {
  const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
  const pn_test::RunResult first = pn_test::Run({program, "--make-vapid-keys"});
  ASSERT_EQ(0, first.status) << first.err;
  EXPECT_EQ(pn_test::ReadFile(kVapidPublicFile), first.out);
  EXPECT_EQ(88u, first.out.size());
  const std::string pem = pn_test::ReadFile(kVapidPrivateFile);
  struct stat info {};
  ASSERT_EQ(0, stat(kVapidPrivateFile, &info));
  EXPECT_EQ(pn_test::Uid("system"), info.st_uid);
  EXPECT_EQ(0600u, info.st_mode & 07777);
  const pn_test::RunResult second = pn_test::Run({program, "--make-vapid-keys"});
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(pem, pn_test::ReadFile(kVapidPrivateFile));
}

}  // namespace
