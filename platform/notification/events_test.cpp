// The event log of the notification service: what sending stores and what listing returns.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "notification/service_settings.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::Database;
using wexo::notification::kOldRetentionFile;
using wexo::notification::kServiceSettingsFile;
using wexo::notification::Statement;
using wexo::notification::WriteTransaction;

// An event copied out of the C list. Null extra data and null messages both become "", so hasExtra
// keeps apart an event without a table (null) and one with an empty table ("{}").
struct Stored {
  int id;
  int sentTime;
  std::string tag, user, package, extra, message;
  bool hasExtra;
};

// The lister sets the head only on success, so after a failure the loop has nothing to walk and
// the result is empty.
std::vector<Stored> List(const char* user, const char* package) {
  WEXO_NEVENT* head = nullptr;
  std::vector<Stored> events;
  EXPECT_GE(WEXONeventLogList(user, package, &head), 0);
  for (WEXO_NEVENT* e = head; e != nullptr; e = e->next) {
    events.push_back({e->id, e->sent_time, e->tag, e->user, e->package,
                      e->extra_data ? e->extra_data : "", e->message ? e->message : "",
                      e->extra_data != nullptr});
    // The lister zeroes each node and never fills these two fields, so they must read as null.
    EXPECT_EQ(nullptr, e->second_text);
    EXPECT_EQ(nullptr, e->filter);
  }
  WEXONEventListFree(&head);
  EXPECT_EQ(nullptr, head);
  return events;
}

// Setting a value takes the address of the table member, as sending does, and the destructor frees
// whatever the member holds at the end.
struct TableOwner {
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(16);
  ~TableOwner() { WLIBCSzHashFree(table); }
};

// The buffer starts as zeros and its last byte is held back, so the name is terminated even if
// gethostname cuts it short.
std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

TEST(EventLog, SendStoresTheEventWithItsValuesAndText) {
  TableOwner values;
  ASSERT_EQ(0, WLIBCSzHashSetValue(&values.table, "TASK", "nightly"));
  ASSERT_EQ(0, WLIBCSzHashSetValue(&values.table, "REASON", "disk \"full\""));
  // Events carry whole seconds, so the time taken before and the time after the send bracket
  // sentTime with both ends included.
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
  // JsonCpp writes object members in key order, so REASON precedes TASK although TASK was set
  // first. The quotes are escaped here but stand plain in the message below.
  EXPECT_EQ(R"({"REASON":"disk \"full\"","TASK":"nightly"})", e.extra);
  // The English template of the package, values and host name filled in.
  EXPECT_EQ("Backup task nightly on " + HostName() + " failed: disk \"full\"", e.message);
}

// The text is the tag itself when the package gives no text directory or the directory has no such
// template. "TestMail" takes its template from the system directory whatever the package, so "qor"
// gives the same sentence as "BackupCenter".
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
    // Some packages occur in several cases, so bob's log grows. The newest event comes first, and
    // within one second the higher id decides, so events[0] is the one just sent.
    std::vector<Stored> events = List("bob", c.package);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(c.message, events[0].message);
    EXPECT_FALSE(events[0].hasExtra);
  }
}

// A pointer to a null table counts as no table at all and stores null, while an allocated table
// without entries stores "{}". The list is newest first, so events[0] belongs to the second send.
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
  // The empty name is refused outright, and the other two fail the account lookup.
  for (const char* recipient : {"nobody-here", "", "../alice"}) {
    EXPECT_LT(WEXOSendPersonalNotifiction("TestMail", recipient, "qor", nullptr), 0) << recipient;
  }
  EXPECT_LT(WEXOSendPersonalNotifiction("TestMail", nullptr, "qor", nullptr), 0);
  EXPECT_LT(WEXOSendPersonalNotifiction(nullptr, "alice", "qor", nullptr), 0);
  EXPECT_LT(WEXOSendPersonalNotifiction("TestMail", "alice", "", nullptr), 0);
  // The refusals return before anything is inserted, so neither log has a row.
  EXPECT_TRUE(List("nobody-here", "qor").empty());
  EXPECT_TRUE(List("alice", "qor").empty());
}

TEST(EventLog, ListIsNewestFirstAndOnlyTheUsersPackage) {
  ASSERT_NE(nullptr, Database());
  // Rows with chosen times (recent enough for the retention): sent_time decides, then the id.
  const int64_t base = time(nullptr) - 1000;
  // The times are offsets from a base 1000 seconds ago: 400 means 600 seconds ago. All of them lie
  // in the past and in the order the test needs. The user "alic" is there to show that names match
  // whole, not by prefix.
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
    // The rows are written directly, because a send would stamp its own time. Extra data and
    // message are left out and stay null.
    Statement insert(Database(),
                     "INSERT INTO events (sent_time, tag, user, package) VALUES (?1, ?2, ?3, ?4)");
    insert.Bind(1, base + row.sentTime).Bind(2, row.tag).Bind(3, row.user).Bind(4, row.package);
    ASSERT_EQ(SQLITE_DONE, insert.Step());
  }
  std::vector<Stored> events = List("alice", "qor");
  std::vector<std::string> tags;
  for (const Stored& e : events) tags.push_back(e.tag);
  // NewA and NewB share the offset 300. NewB was inserted later and has the higher id, so it comes
  // first.
  EXPECT_EQ((std::vector<std::string>{"NewB", "NewA", "Middle", "Old"}), tags);
  EXPECT_EQ("", events[0].message);  // a row without text lists with none

  WEXO_NEVENT* head = nullptr;
  // A user without events is not an error: the count is 0 and the head stays null.
  EXPECT_EQ(0, WEXONeventLogList("carol", "qor", &head));
  EXPECT_EQ(nullptr, head);
  // This node lives on the stack. The call must refuse it before touching it, and it must never
  // reach the list's free call.
  WEXO_NEVENT placeholder = {};
  head = &placeholder;
  EXPECT_LT(WEXONeventLogList("alice", "qor", &head), 0);  // the head must start empty
  EXPECT_LT(WEXONeventLogList(nullptr, "qor", &head), 0);
}

// Inserts count rows of alice's "qor" log, sent at the given time, as an older writer would.
void InsertRows(int count, int64_t sentTime, const char* tag) {
  // Direct inserts do not trim, since that happens only in a send, so a log can grow past its
  // limits here. One transaction covers the whole batch.
  WriteTransaction transaction(Database());
  for (int i = 0; i < count; ++i) {
    Statement insert(Database(),
                     "INSERT INTO events (sent_time, tag, user, package) VALUES (?1, ?2, ?3, ?4)");
    insert.Bind(1, sentTime).Bind(2, tag).Bind(3, "alice").Bind(4, "qor");
    ASSERT_EQ(SQLITE_DONE, insert.Step());
  }
  ASSERT_TRUE(transaction.Commit());
}

// Counts the stored rows without the age and count limits that List applies. Comparing the two
// tells rows that were deleted from rows that are only hidden. A failed query gives -1, which no
// real count equals.
int64_t Rows(const char* user, const char* package) {
  Statement count(Database(), "SELECT count(*) FROM events WHERE user = ?1 AND package = ?2");
  count.Bind(1, user).Bind(2, package);
  return count.Step() == SQLITE_ROW ? count.ColumnInt(0) : -1;
}

std::vector<std::string> Tags(const std::vector<Stored>& events) {
  std::vector<std::string> tags;
  for (const Stored& e : events) tags.push_back(e.tag);
  return tags;
}

// Each send inserts first and trims afterwards. With a limit of 3, the fourth send finds one row
// too many and drops ids[0], and the fifth drops ids[1], leaving ids[2] to ids[4].
TEST(EventLog, SendKeepsTheNewestEventsOfTheUsersPackage) {
  pn_test::WriteFile(kServiceSettingsFile, "// kept short\n{\"event_keep_count\": 3}\n");
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "bob", "qor", nullptr), 0);
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "BackupCenter", nullptr), 0);
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr));
  }
  std::vector<Stored> events = List("alice", "qor");
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(ids[4], events[0].id);
  EXPECT_EQ(ids[2], events[2].id);
  EXPECT_EQ(3, Rows("alice", "qor"));  // removed, not only hidden
  // Other users and packages keep theirs.
  EXPECT_EQ(1, Rows("bob", "qor"));
  EXPECT_EQ(1, Rows("alice", "BackupCenter"));
}

// Two days are 172800 seconds. The row of 259200 seconds ago lies outside that window and the one
// of 86400 seconds ago inside it. The list hides the old row at once, but only the send deletes
// it.
TEST(EventLog, SendDropsEventsOlderThanTheMaximumAge) {
  pn_test::WriteFile(kServiceSettingsFile, R"({"event_keep_days": 2})");
  const int64_t now = time(nullptr);
  InsertRows(1, now - 3 * 86400, "ThreeDays");
  InsertRows(1, now - 86400, "OneDay");
  EXPECT_EQ((std::vector<std::string>{"OneDay"}), Tags(List("alice", "qor")));
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
  EXPECT_EQ(2, Rows("alice", "qor"));
  EXPECT_EQ((std::vector<std::string>{"TestMail", "OneDay"}), Tags(List("alice", "qor")));
}

// A log grown before the retention answers bounded at once and shrinks with each send, a
// bounded batch at a time.
TEST(EventLog, OversizedLogIsListedBoundedAndShrinksWithEachSend) {
  const int64_t now = time(nullptr);
  InsertRows(1200, now - 10, "Older");
  InsertRows(300, now - 200 * 86400, "TooOld");
  std::vector<Stored> events = List("alice", "qor");
  // Nothing has been trimmed yet: the limit in the listing query alone cuts 1500 rows down to
  // 1000.
  ASSERT_EQ(1000u, events.size());  // the default count
  // The 1200 "Older" rows are newer than the "TooOld" ones and fill the list by themselves, down
  // to its last place.
  EXPECT_EQ("Older", events.back().tag);
  int64_t rows = Rows("alice", "qor");
  ASSERT_EQ(1500, rows);
  // A send adds one row and removes up to 64 expired and up to 64 excess ones. The excess batch
  // alone takes off 63 net, so eight sends are enough to go from 1500 to 1000. The loop must stop
  // there: at the limit a send adds one and removes one, and the count no longer falls.
  for (int send = 0; send < 20 && rows > 1000; ++send) {
    ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
    const int64_t left = Rows("alice", "qor");
    EXPECT_LT(left, rows);
    rows = left;
  }
  EXPECT_EQ(1000, rows);
  events = List("alice", "qor");
  ASSERT_EQ(1000u, events.size());
  EXPECT_EQ("TestMail", events.front().tag);
}

// An upgraded appliance's older key/value file still gives what the settings file does not set,
// and each edit of either file counts from the next send on.
TEST(EventLog, TheOldRetentionFileCountsWhereTheSettingsFileIsSilent) {
  // The settings file sets no retention member, so both limits come from the old file. Its two
  // days exclude "ThreeDays", and its count of 2 cuts the three "OneDay" rows to two.
  pn_test::WriteFile(kOldRetentionFile, "event_keep_count=\"2\"\nevent_keep_days=\"2\"\n");
  pn_test::WriteFile(kServiceSettingsFile, R"({"workers": 4})");
  const int64_t now = time(nullptr);
  InsertRows(1, now - 3 * 86400, "ThreeDays");
  InsertRows(3, now - 86400, "OneDay");
  EXPECT_EQ((std::vector<std::string>{"OneDay", "OneDay"}), Tags(List("alice", "qor")));
  // The settings file's member wins over the old file's; the old one's age still holds.
  pn_test::WriteFile(kServiceSettingsFile, R"({"event_keep_count": 3})");
  // The third "OneDay" row shows up again because listing deletes nothing. No send has run in this
  // test so far.
  EXPECT_EQ(3u, List("alice", "qor").size());
  // A rewrite of the same size is seen too.
  pn_test::WriteFile(kServiceSettingsFile, R"({"event_keep_count": 1})");
  EXPECT_EQ(1u, List("alice", "qor").size());
  // A settings file that does not read leaves the old file in effect.
  pn_test::WriteFile(kServiceSettingsFile, R"({"event_keep_count": 3,)");
  // The object is never closed, so its count of 3 is not taken and the old file's 2 applies.
  EXPECT_EQ(2u, List("alice", "qor").size());
  // This first send makes five rows. The age limit removes "ThreeDays", and the count limit then
  // removes two of the remaining four.
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
  EXPECT_EQ(2, Rows("alice", "qor"));
}

TEST(EventLog, UnusableRetentionSettingsTakeTheDefaults) {
  for (const char* value : {"0", "-5", "ten", "12x", "", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    pn_test::WriteFile(kOldRetentionFile, std::string("event_keep_count=\"") + value +
                                              "\"\nevent_keep_days=\"" + value + "\"\n");
    // Rows 100 days old reveal a misread age: an age limit of 0, 10 or 12 days would let the send
    // below delete them.
    InsertRows(2, time(nullptr) - 100 * 86400, "Kept");
    ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
    EXPECT_EQ(Rows("alice", "qor"), static_cast<int64_t>(List("alice", "qor").size()));
  }
  // Each of the six values adds two old rows and one sent event, and none is trimmed: 6 times 3 is
  // 18.
  EXPECT_EQ(18, Rows("alice", "qor"));
}

TEST(EventLog, IdsGrowAcrossSends) {
  // Starting from 0 also makes the first id positive, so a send that fails with -1 is caught as
  // well.
  int last = 0;
  for (int i = 0; i < 3; ++i) {
    const int id = WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr);
    EXPECT_GT(id, last);
    last = id;
  }
  EXPECT_EQ(3u, List("alice", "qor").size());
}

}  // namespace
