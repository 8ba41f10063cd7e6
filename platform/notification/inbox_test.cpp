// A user's inbox in the store: read state, deletion and what they leave behind, and the step
// that brings a store of the previous schema to them.
#include "notification/inbox.h"

#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::CloseDatabase;
using wexo::notification::CountUnread;
using wexo::notification::Database;
using wexo::notification::DeleteEvents;
using wexo::notification::DeletePackageEvents;
using wexo::notification::InboxResult;
using wexo::notification::MarkAllRead;
using wexo::notification::MarkEvent;
using wexo::notification::Statement;
using wexo::notification::UnreadAmong;
using wexo::notification::UnreadCounts;

int64_t Fire(const char* user, const char* package) {
  const int id = WEXOSendPersonalNotifiction("TestMail", user, package, nullptr);
  EXPECT_GT(id, 0);
  return id;
}

void Sql(const std::string& sql) {
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(), sql.c_str(), nullptr, nullptr, nullptr)) << sql;
}

int64_t Count(const std::string& sql) {
  Statement select(Database(), sql);
  return select.Step() == SQLITE_ROW ? select.ColumnInt(0) : -1;
}

std::set<int64_t> Unread(const std::vector<int64_t>& ids) {
  std::set<int64_t> unread;
  EXPECT_TRUE(UnreadAmong(ids, &unread));
  return unread;
}

// "total: pkg=n pkg=n"
std::string Counts(const char* user) {
  UnreadCounts counts;
  EXPECT_TRUE(CountUnread(user, &counts));
  std::string text = std::to_string(counts.total) + ":";
  for (const auto& [package, n] : counts.packages) text += " " + package + "=" + std::to_string(n);
  return text;
}

TEST(Inbox, NewOnesAreUnreadAndOnlyTheUsersOwnCanBeMarked) {
  const int64_t a1 = Fire("alice", "qor");
  const int64_t a2 = Fire("alice", "BackupCenter");
  const int64_t b1 = Fire("bob", "qor");
  EXPECT_EQ((std::set<int64_t>{a1, a2, b1}), Unread({a1, a2, b1}));
  EXPECT_EQ("2: BackupCenter=1 qor=1", Counts("alice"));

  EXPECT_EQ(InboxResult::kDone, MarkEvent("alice", a1, true));
  EXPECT_EQ(InboxResult::kDone, MarkEvent("alice", a1, true));  // again: as it is
  EXPECT_EQ((std::set<int64_t>{a2, b1}), Unread({a1, a2, b1}));
  EXPECT_EQ(InboxResult::kDone, MarkEvent("alice", a1, false));
  EXPECT_EQ((std::set<int64_t>{a1, a2, b1}), Unread({a1, a2, b1}));

  // Another user's id is refused as an unknown one is, and changes nothing.
  for (bool read : {true, false}) {
    EXPECT_EQ(InboxResult::kNotFound, MarkEvent("alice", b1, read));
    EXPECT_EQ(InboxResult::kNotFound, MarkEvent("alice", b1 + 100, read));
  }
  EXPECT_EQ("1: qor=1", Counts("bob"));
}

TEST(Inbox, MarkAllReadStopsAtItsIdAndKeepsToItsPackage) {
  const int64_t q1 = Fire("alice", "qor");
  const int64_t m1 = Fire("alice", "MediaShelf");
  const int64_t q2 = Fire("alice", "qor");
  const int64_t bob = Fire("bob", "qor");
  // One that arrives after the page's newest stays unread.
  EXPECT_EQ(1, MarkAllRead("alice", "qor", q1));
  EXPECT_EQ("2: MediaShelf=1 qor=1", Counts("alice"));
  EXPECT_EQ(1, MarkAllRead("alice", "", m1));
  EXPECT_EQ((std::set<int64_t>{q2, bob}), Unread({q1, m1, q2, bob}));
  EXPECT_EQ(1, MarkAllRead("alice", "", bob));
  EXPECT_EQ(0, MarkAllRead("alice", "", bob));
  EXPECT_EQ("1: qor=1", Counts("bob"));
}

// Deleted events leave no row: neither the event, its unread mark, its count, nor a delivery
// still to be tried. Deliveries under way or ended are the delivery process's record and
// stay.
TEST(Inbox, DeletingTakesOnlyTheUsersOwnAndLeavesNothingUnsent) {
  const int64_t a1 = Fire("alice", "qor");
  const int64_t a2 = Fire("alice", "qor");
  const int64_t a3 = Fire("alice", "BackupCenter");
  const int64_t b1 = Fire("bob", "qor");
  Sql("DELETE FROM deliveries");
  for (int64_t id : {a1, a2, b1}) {
    const std::string event = std::to_string(id);
    Sql("INSERT INTO deliveries (event_id, channel, next_at, state) VALUES"
        " (" + event + ", 'mail', 0, 'pending'), (" + event + ", 'mobile', 0, 'sending'),"
        " (" + event + ", 'mail', 0, 'sent')");
  }

  std::vector<int64_t> deleted;
  ASSERT_TRUE(DeleteEvents("alice", {a2, b1, a1, b1 + 100}, &deleted));
  EXPECT_EQ((std::vector<int64_t>{a1, a2}), deleted);
  EXPECT_EQ(0, Count("SELECT count(*) FROM events WHERE id IN (" + std::to_string(a1) + "," +
                     std::to_string(a2) + ")"));
  EXPECT_EQ(0, Count("SELECT count(*) FROM unread WHERE user = 'alice' AND package = 'qor'"));
  EXPECT_EQ(0, Count("SELECT count(*) FROM event_counts WHERE user = 'alice' AND package = 'qor'"));
  EXPECT_EQ("1: BackupCenter=1", Counts("alice"));
  const std::string alices = "SELECT count(*) FROM deliveries WHERE event_id IN (" +
                             std::to_string(a1) + "," + std::to_string(a2) + ")";
  EXPECT_EQ(0, Count(alices + " AND state = 'pending'"));
  EXPECT_EQ(4, Count(alices));
  EXPECT_EQ(3, Count("SELECT count(*) FROM deliveries WHERE event_id = " + std::to_string(b1)));
  // Only another user's, or none at all: nothing is deleted, alike.
  ASSERT_TRUE(DeleteEvents("alice", {b1}, &deleted));
  EXPECT_TRUE(deleted.empty());
  ASSERT_TRUE(DeleteEvents("alice", {a1}, &deleted));
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ("1: qor=1", Counts("bob"));

  // A package's, up to an id: one arriving meanwhile stays.
  const int64_t a4 = Fire("alice", "BackupCenter");
  const int64_t a5 = Fire("alice", "BackupCenter");
  Fire("bob", "BackupCenter");
  EXPECT_EQ(2, DeletePackageEvents("alice", "BackupCenter", a4));
  EXPECT_EQ(1, Count("SELECT count(*) FROM events WHERE user = 'alice'"));
  EXPECT_EQ(a5, Count("SELECT id FROM events WHERE user = 'alice'"));
  EXPECT_LT(a3, a4);
  EXPECT_EQ(2, Count("SELECT count(*) FROM events WHERE user = 'bob'"));
}

// A store of the schema before read state: every event is kept, all of them read, and what
// comes after is unread.
TEST(Inbox, AStoreOfThePreviousSchemaKeepsEveryEventAsRead) {
  const int64_t a1 = Fire("alice", "qor");
  const int64_t a2 = Fire("alice", "BackupCenter");
  const int64_t b1 = Fire("bob", "qor");
  Sql("DROP TRIGGER events_search_gone; DROP TABLE search_docs; DROP TABLE search_text;"
      "DROP TABLE search_filled;"
      "DROP TRIGGER events_unread; DROP TRIGGER events_unread_gone;"
      "DROP TRIGGER events_unread_moved; DROP TABLE unread; DROP INDEX deliveries_mail_tried;"
      "ALTER TABLE deliveries DROP COLUMN digest;"
      "PRAGMA user_version = 4;");
  CloseDatabase();

  ASSERT_NE(nullptr, Database());
  EXPECT_EQ(wexo::notification::kSchemaVersion, Count("PRAGMA user_version"));
  EXPECT_EQ(3, Count("SELECT count(*) FROM events"));
  EXPECT_TRUE(Unread({a1, a2, b1}).empty());
  EXPECT_EQ("0:", Counts("alice"));
  const int64_t a3 = Fire("alice", "qor");
  EXPECT_EQ((std::set<int64_t>{a3}), Unread({a1, a2, b1, a3}));
  EXPECT_EQ("1: qor=1", Counts("alice"));
  // The upgraded store's events can be marked and deleted as any.
  EXPECT_EQ(InboxResult::kDone, MarkEvent("alice", a1, false));
  std::vector<int64_t> deleted;
  ASSERT_TRUE(DeleteEvents("alice", {a1}, &deleted));
  EXPECT_EQ("1: qor=1", Counts("alice"));
}

}  // namespace
