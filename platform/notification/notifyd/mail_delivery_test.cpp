// Mail from fire to mailbox: the module fires, wexo-notifyd delivers through the real SMTP
// server of the sandbox, and the test reads the Maildir.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notification/store.h"
#include "tests/support/mail_server.h"
#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using pn_test::Module;
using wexo::notification::Database;
using wexo::notification::Statement;

class Notifyd {
 public:
  // `limit`: members of "mail" that set the rate limit, each followed by a comma.
  explicit Notifyd(const std::string& limit = "") {
    pn_test::WriteFile("/usr/wexo/etc/notification/delivery.conf",
                       R"({"poll_ms": 20, "retry_seconds": [1, 1], "page_url": "https://box.test/",
                           "mail": {)" + limit + R"("relays": {"test":
                           {"host": "127.0.0.1", "port": 2525, "sender": "notify@appliance.test"}}}})");
    const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "--settings",
              "/usr/wexo/etc/notification/delivery.conf", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Notifyd() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

std::map<std::string, int> MailStates() {
  std::map<std::string, int> states;
  Statement count(Database(),
                  "SELECT state, count(*) FROM deliveries WHERE channel = 'mail' GROUP BY state");
  while (count.Step() == SQLITE_ROW) {
    states[count.ColumnText(0)] = static_cast<int>(count.ColumnInt(1));
  }
  return states;
}

// Waits (bounded) until no mail delivery is pending or in flight.
bool AllEnded(int count) {
  for (int i = 0; i < 1500; ++i) {
    std::map<std::string, int> states = MailStates();
    int total = 0;
    for (const auto& [state, n] : states) total += n;
    if (total == count && states["pending"] == 0 && states["sending"] == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits (bounded) until `sent` mails are sent and `gathered` wait for a digest beyond the rate
// limit, none in flight.
bool Settled(int sent, int gathered) {
  const auto waiting = [] {
    Statement count(Database(),
                    "SELECT count(*) FROM deliveries WHERE channel = 'mail' AND state = 'pending'"
                    " AND digest = 'limit' AND next_at > strftime('%s', 'now')");
    return count.Step() == SQLITE_ROW ? static_cast<int>(count.ColumnInt(0)) : -1;
  };
  for (int i = 0; i < 1500; ++i) {
    std::map<std::string, int> states = MailStates();
    if (states["sent"] == sent && states["sending"] == 0 && states["pending"] == gathered &&
        waiting() == gathered) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void MailOn(const std::string& user, const std::string& recipient,
            const std::string& package = "BackupCenter") {
  Json::Value params = J(R"({"email_enable": true, "mobile_enable": false})");
  params["package"] = package;
  params["email_recipient"] = recipient;
  ASSERT_TRUE(Module::Get().Call(user, "Settings", "set", params).success);
}

void FireBackupFailed(const std::string& user, const std::string& task) {
  Json::Value params = J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");
  params["extra_info"]["TASK"] = task;
  params["extra_info"]["REASON"] = "Datenträger voll";
  ASSERT_TRUE(Module::Get().Call(user, "Event", "fire", params).success);
}

std::vector<std::string> Pulled(const std::string& user) {
  const pn_test::Reply reply =
      Module::Get().Call(user, "android", "pull", J(R"({"package": "BackupCenter"})"));
  std::vector<std::string> messages;
  for (const Json::Value& item : reply.data["list"]) messages.push_back(item["message"].asString());
  return messages;
}

TEST(MailDelivery, AFiredNotificationArrivesRenderedInTheUsersLanguage) {
  pn_test::MailServer server;
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  MailOn("alice", "alice@example.org");
  Notifyd notifyd;
  FireBackupFailed("alice", "Nachts");
  ASSERT_TRUE(AllEnded(1));
  EXPECT_EQ(1, MailStates()["sent"]);

  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(1u, mails.size()) << server.Log();
  EXPECT_EQ(std::vector<std::string>{"Sicherung fehlgeschlagen"},
            pn_test::HeaderValues(mails[0], "Subject"));
  EXPECT_EQ(std::vector<std::string>{"alice@example.org"},
            pn_test::HeaderValues(mails[0], "Delivered-To"));
  const std::vector<std::string> pulled = Pulled("alice");
  ASSERT_EQ(1u, pulled.size());
  EXPECT_EQ(0u, pulled[0].find("Sicherungsaufgabe Nachts auf "));
  EXPECT_EQ(pulled[0], pn_test::DecodeBase64(pn_test::Body(mails[0])));
}

TEST(MailDelivery, AnOwnMessageIsTextThatAddsNoHeaderOrRecipient) {
  pn_test::MailServer server;
  MailOn("alice", "alice@example.org", "qor");
  Notifyd notifyd;
  Json::Value params = J(R"({"package": "qor", "tag": "CustomMessage"})");
  const std::string title = "Hi\r\nBcc: evil@example.org\nX-Evil: 1 " + std::string(600, 'y');
  params["extra_info"]["title"] = title;
  params["extra_info"]["message"] = "<script>alert(1)</script>\r\n.\r\nRCPT TO:<evil@example.org>";
  ASSERT_TRUE(Module::Get().Call("alice", "Event", "fire", params).success);
  ASSERT_TRUE(AllEnded(1));

  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(1u, mails.size()) << server.Log();
  EXPECT_EQ(std::vector<std::string>{"alice@example.org"},
            pn_test::HeaderValues(mails[0], "Delivered-To"));
  EXPECT_TRUE(pn_test::HeaderValues(mails[0], "Bcc").empty());
  EXPECT_TRUE(pn_test::HeaderValues(mails[0], "X-Evil").empty());
  const std::vector<std::string> subject = pn_test::HeaderValues(mails[0], "Subject");
  ASSERT_EQ(1u, subject.size());
  // On one line, cut to the subject's 256 bytes.
  const std::string shown = "Hi  Bcc: evil@example.org X-Evil: 1 " + std::string(600, 'y');
  EXPECT_EQ(shown.substr(0, 256), pn_test::DecodeHeader(subject[0]));
  const std::string body = pn_test::DecodeBase64(pn_test::Body(mails[0]));
  EXPECT_EQ(0u, body.find("<script>alert(1)</script>\r\n.\r\nRCPT TO:<evil@example.org>"))
      << body;
}

// Beyond the burst the mails wait, in the outbox, for the limit's next token: no mail then,
// and the history has them all.
TEST(MailDelivery, ABurstBeyondTheLimitWaitsForTheNextToken) {
  pn_test::MailServer server;
  MailOn("bob", "bob@example.org");
  Notifyd notifyd;
  for (int i = 0; i < 20; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
  ASSERT_TRUE(Settled(16, 4)) << pn_test::Text(Json::Value(MailStates()["pending"]));
  EXPECT_EQ(0, MailStates()["dropped"]);
  EXPECT_EQ(16u, server.Delivered().size());
  EXPECT_EQ(20u, Pulled("bob").size());
  // Due when the next token is: within the refill of an hour.
  Statement due(Database(),
                "SELECT min(next_at) - strftime('%s', 'now'), max(next_at) - strftime('%s', 'now')"
                " FROM deliveries WHERE state = 'pending'");
  ASSERT_EQ(SQLITE_ROW, due.Step());
  EXPECT_GT(due.ColumnInt(0), 3000);
  EXPECT_LE(due.ColumnInt(1), 3600);
}

// When the limit next allows, what it held back goes as one mail in the user's language: the
// notifications newest first, and the link to the page.
TEST(MailDelivery, WhatTheLimitHeldBackGoesAsOneDigestMail) {
  pn_test::MailServer server;
  pn_test::WriteFile("/usr/wexo/etc/preference/bob/usersettings", R"({"Personal": {"lang": "ger"}})",
                     "bob", 0600);
  MailOn("bob", "bob@example.org");
  Notifyd notifyd(R"("burst": 2, "refill_seconds": 2,)");
  for (int i = 0; i < 5; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
  ASSERT_TRUE(AllEnded(5));
  EXPECT_EQ(5, MailStates()["sent"]);
  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(3u, mails.size()) << server.Log();
  std::string digest;
  for (const std::string& mail : mails) {
    if (pn_test::DecodeHeader(pn_test::HeaderValues(mail, "Subject").at(0)).find("3 Benachrichtigungen von ") == 0) {
      digest = mail;
    }
  }
  ASSERT_FALSE(digest.empty()) << mails[2];
  const std::string body = pn_test::DecodeBase64(pn_test::Body(digest));
  EXPECT_EQ(0u, body.find("3 Benachrichtigungen, die neueste zuerst:")) << body;
  const size_t newest = body.find("Sicherungsaufgabe task 4 ");
  const size_t middle = body.find("Sicherungsaufgabe task 3 ");
  const size_t oldest = body.find("Sicherungsaufgabe task 2 ");
  EXPECT_NE(std::string::npos, oldest) << body;
  EXPECT_LT(newest, middle);
  EXPECT_LT(middle, oldest);
  EXPECT_EQ(std::string::npos, body.find("task 1 ")) << body;
  EXPECT_NE(std::string::npos, body.find("Alle auf Ihrer Seite: https://box.test/")) << body;
  // An important failure: so is the digest.
  EXPECT_EQ(std::vector<std::string>{"high"}, pn_test::HeaderValues(digest, "Importance"));
  // Its id is that of its oldest and newest rows, the same on every try.
  Statement oldestRow(Database(), "SELECT id, event_id FROM deliveries ORDER BY id LIMIT 1 OFFSET 2");
  ASSERT_EQ(SQLITE_ROW, oldestRow.Step());
  Statement newestRow(Database(), "SELECT max(id) FROM deliveries");
  ASSERT_EQ(SQLITE_ROW, newestRow.Step());
  EXPECT_EQ(0u, pn_test::HeaderValues(digest, "Message-ID").at(0).find(
                    "<" + std::to_string(oldestRow.ColumnInt(0)) + "-" +
                    std::to_string(newestRow.ColumnInt(0)) + "." +
                    std::to_string(oldestRow.ColumnInt(1)) + ".pn@"));
}

// The limit is the user's, not the process's: a delivery process started again (or killed
// and started) counts what the one before it sent.
TEST(MailDelivery, ARestartedDeliveryProcessKeepsTheLimit) {
  pn_test::MailServer server;
  MailOn("bob", "bob@example.org");
  MailOn("alice", "alice@example.org");
  {
    Notifyd first;
    for (int i = 0; i < 12; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
    ASSERT_TRUE(AllEnded(12));
  }
  {
    Notifyd second;
    for (int i = 12; i < 20; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
    FireBackupFailed("alice", "hers");  // another user's burst is untouched
    ASSERT_TRUE(Settled(17, 4));
  }
  EXPECT_EQ(17u, server.Delivered().size());
}

// The retention may trim the events of mails already sent: they took their tokens all the same.
TEST(MailDelivery, MailsWhoseEventsWereTrimmedStillCountAfterARestart) {
  pn_test::MailServer server;
  MailOn("bob", "bob@example.org");
  {
    Notifyd first;
    for (int i = 0; i < 12; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
    ASSERT_TRUE(AllEnded(12));
  }
  ASSERT_EQ(SQLITE_DONE, Statement(Database(), "DELETE FROM events").Step());
  {
    Notifyd second;
    for (int i = 12; i < 20; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
    ASSERT_TRUE(Settled(16, 4));
  }
  EXPECT_EQ(16u, server.Delivered().size());
}

// A mail that failed for its recipient took no token while the process ran, and counts for
// nothing after a restart either.
TEST(MailDelivery, AMailRefusedForItsRecipientTakesNothingOfTheLimitAfterARestart) {
  pn_test::MailServer server;
  MailOn("bob", "not an address");
  {
    Notifyd first;
    for (int i = 0; i < 10; ++i) FireBackupFailed("bob", "refused " + std::to_string(i));
    ASSERT_TRUE(AllEnded(10));
  }
  EXPECT_EQ(10, MailStates()["failed"]);
  MailOn("bob", "bob@example.org");
  {
    Notifyd second;
    for (int i = 0; i < 16; ++i) FireBackupFailed("bob", "task " + std::to_string(i));
    ASSERT_TRUE(AllEnded(26));
  }
  std::map<std::string, int> states = MailStates();
  EXPECT_EQ(16, states["sent"]);  // the whole burst
  EXPECT_EQ(0, states["dropped"]);
  EXPECT_EQ(16u, server.Delivered().size());
}

}  // namespace
