// What each paired device receives and when: one push per device with a stable id, the answers
// that unpair it, retries on the schedule, dropped and dead rows, and the log lines.
#include <syslog.h>

#include <set>
#include <string>
#include <vector>

#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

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
  // More than a write's batch of dropped rows, so that some go before the live row is reached.
  for (int i = 0; i < 300; ++i) Fire("bob", "trimmed " + std::to_string(i));
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM events").Step());
  Fire("bob", "live");
  Notifyd notifyd;
  ASSERT_TRUE(Eventually([&] { return receiver.Requests().size() == 1; }));
  EXPECT_EQ(300, States()["dropped"]);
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

}  // namespace
}  // namespace notifyd_test
