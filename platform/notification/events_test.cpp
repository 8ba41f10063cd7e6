// The event log of the notification service: what sending stores and what listing returns.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::Database;
using wexo::notification::Statement;

struct Stored {
  int id;
  int sentTime;
  std::string tag, user, package, extra, message;
  bool hasExtra;
};

std::vector<Stored> List(const char* user, const char* package) {
  WEXO_NEVENT* head = nullptr;
  std::vector<Stored> events;
  EXPECT_GE(WEXONeventLogList(user, package, &head), 0);
  for (WEXO_NEVENT* e = head; e != nullptr; e = e->next) {
    events.push_back({e->id, e->sent_time, e->tag, e->user, e->package,
                      e->extra_data ? e->extra_data : "", e->message ? e->message : "",
                      e->extra_data != nullptr});
    EXPECT_EQ(nullptr, e->second_text);
    EXPECT_EQ(nullptr, e->filter);
  }
  WEXONEventListFree(&head);
  EXPECT_EQ(nullptr, head);
  return events;
}

struct TableOwner {
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(16);
  ~TableOwner() { WLIBCSzHashFree(table); }
};

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

TEST(EventLog, SendStoresTheEventWithItsValuesAndText) {
  TableOwner values;
  ASSERT_EQ(0, WLIBCSzHashSetValue(&values.table, "TASK", "nightly"));
  ASSERT_EQ(0, WLIBCSzHashSetValue(&values.table, "REASON", "disk \"full\""));
  const time_t before = time(nullptr);
  const int id = WEXOSendPersonalNotifiction("BackupFailed", "alice", "BackupCenter", &values.table);
  ASSERT_GT(id, 0);
  std::vector<Stored> events = List("alice", "BackupCenter");
  ASSERT_EQ(1u, events.size());
  const Stored& e = events[0];
  EXPECT_EQ(id, e.id);
  EXPECT_GE(e.sentTime, before);
  EXPECT_LE(e.sentTime, time(nullptr));
  EXPECT_EQ("BackupFailed", e.tag);
  EXPECT_EQ("alice", e.user);
  EXPECT_EQ("BackupCenter", e.package);
  EXPECT_EQ(R"({"REASON":"disk \"full\"","TASK":"nightly"})", e.extra);
  // The English template of the package, values and host name filled in.
  EXPECT_EQ("Backup task nightly on " + HostName() + " failed: disk \"full\"", e.message);
}

TEST(EventLog, StoredTextFallsBackToTheTag) {
  struct Case {
    const char* tag;
    const char* package;
    std::string message;
  } cases[] = {
      {"TestMail", "BackupCenter", "This is a test message from " + HostName() + "."},
      {"TestMail", "qor", "This is a test message from " + HostName() + "."},
      {"BackupDone", "BackupCenter", "Backup task %TASK% finished."},  // no values
      {"NoTemplate", "BackupCenter", "NoTemplate"},
      {"BackupDone", "NoUi", "BackupDone"},          // no text directory
      {"BackupDone", "../BackupCenter", "BackupDone"},  // names no package
      {"BackupDone", "NotInstalled", "BackupDone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + "@" + c.package);
    ASSERT_GT(WEXOSendPersonalNotifiction(c.tag, "bob", c.package, nullptr), 0);
    std::vector<Stored> events = List("bob", c.package);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(c.message, events[0].message);
    EXPECT_FALSE(events[0].hasExtra);
  }
}

TEST(EventLog, EmptyTableIsStoredAsAnEmptyObject) {
  TableOwner values;
  ASSERT_GT(WEXOSendPersonalNotifiction("BackupDone", "alice", "BackupCenter", &values.table), 0);
  PWLIBC_SZHASH absent = nullptr;
  ASSERT_GT(WEXOSendPersonalNotifiction("BackupDone", "alice", "BackupCenter", &absent), 0);
  std::vector<Stored> events = List("alice", "BackupCenter");
  ASSERT_EQ(2u, events.size());
  EXPECT_FALSE(events[0].hasExtra);
  EXPECT_TRUE(events[1].hasExtra);
  EXPECT_EQ("{}", events[1].extra);
}

TEST(EventLog, RecipientMustBeAnAccount) {
  for (const char* recipient : {"nobody-here", "", "../alice"}) {
    EXPECT_LT(WEXOSendPersonalNotifiction("TestMail", recipient, "qor", nullptr), 0) << recipient;
  }
  EXPECT_LT(WEXOSendPersonalNotifiction("TestMail", nullptr, "qor", nullptr), 0);
  EXPECT_LT(WEXOSendPersonalNotifiction(nullptr, "alice", "qor", nullptr), 0);
  EXPECT_LT(WEXOSendPersonalNotifiction("TestMail", "alice", "", nullptr), 0);
  EXPECT_TRUE(List("nobody-here", "qor").empty());
  EXPECT_TRUE(List("alice", "qor").empty());
}

TEST(EventLog, ListIsNewestFirstAndOnlyTheUsersPackage) {
  ASSERT_NE(nullptr, Database());
  // Rows with chosen times: sent_time decides, then the id.
  const struct {
    int sentTime;
    const char* tag;
    const char* user;
    const char* package;
  } rows[] = {
      {100, "Old", "alice", "qor"},       {300, "NewA", "alice", "qor"},
      {300, "NewB", "alice", "qor"},      {200, "Middle", "alice", "qor"},
      {400, "OtherUser", "bob", "qor"},   {400, "OtherPackage", "alice", "BackupCenter"},
      {400, "Prefix", "alic", "qor"},
  };
  for (const auto& row : rows) {
    Statement insert(Database(),
                     "INSERT INTO events (sent_time, tag, user, package) VALUES (?1, ?2, ?3, ?4)");
    insert.Bind(1, int64_t{row.sentTime}).Bind(2, row.tag).Bind(3, row.user).Bind(4, row.package);
    ASSERT_EQ(SQLITE_DONE, insert.Step());
  }
  std::vector<Stored> events = List("alice", "qor");
  std::vector<std::string> tags;
  for (const Stored& e : events) tags.push_back(e.tag);
  EXPECT_EQ((std::vector<std::string>{"NewB", "NewA", "Middle", "Old"}), tags);
  EXPECT_EQ("", events[0].message);  // a row without text lists with none

  WEXO_NEVENT* head = nullptr;
  EXPECT_EQ(0, WEXONeventLogList("carol", "qor", &head));
  EXPECT_EQ(nullptr, head);
  WEXO_NEVENT placeholder = {};
  head = &placeholder;
  EXPECT_LT(WEXONeventLogList("alice", "qor", &head), 0);  // the head must start empty
  EXPECT_LT(WEXONeventLogList(nullptr, "qor", &head), 0);
}

TEST(EventLog, IdsGrowAcrossSends) {
  int last = 0;
  for (int i = 0; i < 3; ++i) {
    const int id = WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr);
    EXPECT_GT(id, last);
    last = id;
  }
  EXPECT_EQ(3u, List("alice", "qor").size());
}

}  // namespace
