// The outbox on the service database: how long finished deliveries are kept, how briefly the
// write lock is held, and the index that the mail limit reads.
#include <algorithm>
#include <string>
#include <vector>

#include "notification/notifyd/outbox.h"
#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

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

}  // namespace
}  // namespace notifyd_test
