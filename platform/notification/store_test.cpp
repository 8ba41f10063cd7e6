// The service database as several processes and accounts share it.
#include "notification/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/service_settings.h"
#include "pn_test.h"

namespace {

using wexo::notification::CloseDatabase;
using wexo::notification::Database;
using wexo::notification::Statement;

// Pairs one device in a child process running as `account`; true when it landed.
bool PairInChild(const char* account, const char* uuid) {
  const pid_t child = fork();
  if (child == 0) {
    if (!ResetCredentialsByName(account, true)) _exit(3);
    NDevice* device = nullptr;
    if (WEXONDeviceAlloc(&device) < 0) _exit(4);
    WEXONdeviceSetCString(&device->user, "alice");
    WEXONdeviceSetCString(&device->package, "qor");
    WEXONdeviceSetCString(&device->type, "android");
    WEXONdeviceSetCString(&device->identity, uuid);
    WEXONdeviceSetCString(&device->info, "{}");
    const int result = WEXOPersonalNotifictionDevicePair(device);
    WEXONDeviceFree(device);
    _exit(result < 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The store as only root and "system" may read it: the directory 0700, the files 0600, all
// of them "system"'s.
void ExpectPrivate() {
  for (const char* file : {"", "-wal", "-shm"}) {
    const pn_test::FileInfo info = pn_test::Stat(std::string(WEXO_NOTIFICATION_DB) + file);
    SCOPED_TRACE(file);
    ASSERT_TRUE(info.exists);
    EXPECT_EQ(info.owner, "system");
    EXPECT_EQ(0600u, info.mode);
  }
  const pn_test::FileInfo dir = pn_test::Stat(WEXO_NOTIFICATION_DIR);
  EXPECT_EQ(dir.owner, "system");
  EXPECT_EQ(0700u, dir.mode);
}

// What an account other than root and "system" (the HTTP process's "nobody") can read of the
// store, in a child running as it: 0 when nothing.
int ReadableAs(const char* account) {
  const pid_t child = fork();
  if (child == 0) {
    if (!ResetCredentialsByName(account, true)) _exit(100);
    int readable = 0;
    for (const char* file : {"", "-wal", "-shm"}) {
      const int fd = ::open((std::string(WEXO_NOTIFICATION_DB) + file).c_str(), O_RDONLY);
      if (fd >= 0 || errno != EACCES) ++readable;
      if (fd >= 0) ::close(fd);
    }
    _exit(readable);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(ServiceDatabase, ARootProcessThatCreatesItLeavesItToSystemAlone) {
  pn_test::RemoveTree("/usr/wexo/var/notification");
  ASSERT_TRUE(PairInChild("root", "{\"uuid\":\"made-by-root\"}"));
  ExpectPrivate();
  EXPECT_EQ(0, ReadableAs("nobody"));
  EXPECT_TRUE(PairInChild("system", "{\"uuid\":\"then-by-system\"}"));
}

// A store made before it was private is narrowed when "system" (the module, the delivery
// process) opens it, and still works for it.
TEST(ServiceDatabase, AnOlderStoreReadableByAllIsMadePrivateOnOpen) {
  ASSERT_TRUE(PairInChild("system", "{\"uuid\":\"first\"}"));
  CloseDatabase();
  ::chmod(WEXO_NOTIFICATION_DIR, 0755);
  for (const char* file : {"", "-wal", "-shm"}) {
    ::chmod((std::string(WEXO_NOTIFICATION_DB) + file).c_str(), 0644);
  }
  ASSERT_NE(0, ReadableAs("nobody"));  // the fixture: readable by all
  ASSERT_TRUE(PairInChild("system", "{\"uuid\":\"second\"}"));
  ExpectPrivate();
  EXPECT_EQ(0, ReadableAs("nobody"));
  Statement devices(Database(), "SELECT count(*) FROM devices");
  ASSERT_EQ(SQLITE_ROW, devices.Step());
  EXPECT_EQ(2, devices.ColumnInt(0));
}

}  // namespace

namespace {


void Sql(const char* sql) {
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(), sql, nullptr, nullptr, nullptr)) << sql;
}

// The kept counts against the rows themselves, both as "user/package=count" lines.
std::string CountsAndRows() {
  std::string counts;
  for (const char* sql :
       {"SELECT user, package, count FROM event_counts ORDER BY user, package",
        "SELECT user, package, count(*) FROM events GROUP BY user, package ORDER BY user, package"}) {
    Statement select(Database(), sql);
    while (select.Step() == SQLITE_ROW) {
      counts += std::string(select.ColumnText(0)) + "/" + select.ColumnText(1) + "=" +
                std::to_string(select.ColumnInt(2)) + " ";
    }
    counts += "| ";
  }
  return counts;
}

void ExpectCountsMatchRows() {
  const std::string both = CountsAndRows();
  const size_t bar = both.find("| ");
  EXPECT_EQ(both.substr(0, bar), both.substr(bar + 2, both.size() - bar - 4)) << both;
}

TEST(ServiceDatabase, EventCountsFollowEveryWayRowsComeAndGo) {
  pn_test::WriteFile(wexo::notification::kServiceSettingsFile, R"({"event_keep_count": 4})");
  for (int i = 0; i < 7; ++i) {
    ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
    ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "bob", "qor", nullptr), 0);
  }
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "BackupCenter", nullptr), 0);
  ExpectCountsMatchRows();
  Sql("UPDATE events SET user = 'carol' WHERE id = (SELECT min(id) FROM events WHERE user = 'bob')");
  Sql("DELETE FROM events WHERE package = 'BackupCenter'");
  ExpectCountsMatchRows();
  EXPECT_NE(std::string::npos, CountsAndRows().find("alice/qor=4 bob/qor=3 carol/qor=1 |"));
  Sql("DELETE FROM events");
  EXPECT_EQ("| | ", CountsAndRows());  // no row is left behind at zero
}

// A database of the version before the counts: its existing rows are counted when it is
// opened, and the retention then trims on those counts.
TEST(ServiceDatabase, ADatabaseOfTheOlderVersionGetsItsRowsCounted) {
  ASSERT_NE(nullptr, Database());
  Sql("INSERT INTO events (sent_time, tag, user, package) VALUES"
      " (strftime('%s'), 'A', 'alice', 'qor'), (strftime('%s'), 'B', 'alice', 'qor'),"
      " (strftime('%s'), 'C', 'bob', 'qor')");
  Sql("DROP TRIGGER events_search_gone; DROP TABLE search_docs; DROP TABLE search_text;"
      "DROP TABLE search_filled;"
      "ALTER TABLE deliveries DROP COLUMN digest; DROP INDEX deliveries_mail_tried;"
      "DROP TRIGGER events_unread; DROP TRIGGER events_unread_gone;"
      "DROP TRIGGER events_unread_moved; DROP TABLE unread;"
      "DROP TRIGGER deliveries_of_user; DROP INDEX deliveries_due_by_user;"
      "ALTER TABLE deliveries DROP COLUMN user;"
      "DROP TRIGGER events_counted; DROP TRIGGER events_uncounted; DROP TRIGGER events_recounted;"
      "DROP TABLE event_counts; ALTER TABLE deliveries DROP COLUMN tried_at;"
      "PRAGMA user_version = 2;");
  CloseDatabase();
  ASSERT_NE(nullptr, Database());
  ExpectCountsMatchRows();
  pn_test::WriteFile(wexo::notification::kServiceSettingsFile, R"({"event_keep_count": 2})");
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
  ExpectCountsMatchRows();
  EXPECT_NE(std::string::npos, CountsAndRows().find("alice/qor=2 bob/qor=1 |"));
}

// Kept statements: one in use is not handed out twice, a close while one is in use is safe,
// and a child process never steps its parent's.
TEST(ServiceDatabase, KeptStatementsAreNeverShared) {
  Sql("INSERT INTO events (sent_time, tag, user, package) VALUES (1, 'A', 'alice', 'qor'),"
      " (2, 'B', 'alice', 'qor')");
  const char* sql = "SELECT tag FROM events ORDER BY id";
  {
    Statement outer(Database(), sql);
    ASSERT_EQ(SQLITE_ROW, outer.Step());
    Statement inner(Database(), sql);
    ASSERT_EQ(SQLITE_ROW, inner.Step());
    EXPECT_STREQ("A", inner.ColumnText(0));
    ASSERT_EQ(SQLITE_ROW, outer.Step());
    EXPECT_STREQ("B", outer.ColumnText(0));
  }
  {
    Statement again(Database(), sql);  // kept, and reset: from the first row
    ASSERT_EQ(SQLITE_ROW, again.Step());
    EXPECT_STREQ("A", again.ColumnText(0));
  }
  // The parent's connection is still allocated in the child's copy of memory, so a connection
  // the child opens has another handle; the same handle would be the parent's, shared.
  sqlite3* const parent = Database();
  const pid_t child = fork();
  if (child == 0) {
    sqlite3* const own = Database();
    if (own == nullptr || own == parent) _exit(2);
    Statement select(own, sql);
    _exit(select.Step() == SQLITE_ROW && std::string(select.ColumnText(0)) == "A" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's exit status " << WEXITSTATUS(status) << " (2: the parent's connection)";
  {
    Statement open(Database(), sql);
    ASSERT_EQ(SQLITE_ROW, open.Step());
    CloseDatabase();  // open outlives the connection it came from
  }
  Statement reopened(Database(), sql);
  ASSERT_EQ(SQLITE_ROW, reopened.Step());
  EXPECT_STREQ("A", reopened.ColumnText(0));
}

}  // namespace
