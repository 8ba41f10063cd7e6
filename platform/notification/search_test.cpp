// Full-text search of the notifications as their users read them: the words of the user's
// language, the filters and pages, what a delete or the retention leaves of the search text,
// and a store of the schema before search.
#include "notification/search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "notification/inbox.h"
#include "notification/notification.h"
#include "notification/service_settings.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::CloseDatabase;
using wexo::notification::Database;
using wexo::notification::HistoryPage;
using wexo::notification::ReadFilter;
using wexo::notification::SearchExpression;
using wexo::notification::SearchHistory;
using wexo::notification::SearchRequest;
using wexo::notification::SearchResult;
using wexo::notification::Statement;

int64_t Fire(const char* user, const char* package, const char* tag, const char* reason = "") {
  PWLIBC_SZHASH values = WLIBCSzHashAlloc(4);
  WLIBCSzHashSetValue(&values, "TASK", "nightly");
  WLIBCSzHashSetValue(&values, "REASON", reason);
  const int id = WEXOSendPersonalNotifiction(tag, user, package, &values);
  WLIBCSzHashFree(values);
  EXPECT_GT(id, 0);
  return id;
}

void Speaks(const char* user, const char* lang) {
  pn_test::WriteFile(std::string("/usr/wexo/etc/preference/") + user + "/usersettings",
                     std::string(R"({"Personal": {"lang": ")") + lang + R"("}})", user, 0600);
}

int64_t Count(const std::string& sql) {
  Statement select(Database(), sql);
  return select.Step() == SQLITE_ROW ? select.ColumnInt(0) : -1;
}

void Sql(const std::string& sql) {
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(Database(), sql.c_str(), nullptr, nullptr, nullptr)) << sql;
}

std::vector<int64_t> Found(const std::string& user, SearchRequest request, bool* more = nullptr) {
  HistoryPage page;
  EXPECT_EQ(SearchResult::kDone, SearchHistory(user, request, &page)) << request.words;
  std::vector<int64_t> ids;
  for (const auto& n : page.list) ids.push_back(n.id);
  if (more != nullptr) *more = page.more;
  return ids;
}

std::vector<int64_t> Found(const std::string& user, const std::string& words) {
  SearchRequest request;
  request.words = words;
  return Found(user, request);
}

// What the store holds of an event's search text: its rows, and the index's row of each.
int64_t SearchRowsOf(int64_t event) {
  const std::string docs =
      "(SELECT id FROM search_docs WHERE event_id = " + std::to_string(event) + ")";
  return Count("SELECT count(*) FROM search_docs WHERE event_id = " + std::to_string(event)) +
         Count("SELECT count(*) FROM search_text_docsize WHERE id IN " + docs);
}

// Whether a word is anywhere in the index's segments, deleted or not.
bool InIndexBytes(const std::string& word) {
  return Count("SELECT count(*) FROM search_text_data WHERE instr(block, CAST('" + word +
               "' AS BLOB)) > 0") > 0;
}

TEST(SearchExpression, QuotesEveryWordAndRefusesWhatMakesNoQuery) {
  const struct {
    const char* words;
    std::optional<std::string> expression;
  } cases[] = {
      {"backup", R"("backup"*)"},
      {"backup failed ", R"("backup" "failed")"},
      {"  Sicherung\tfehl", R"("Sicherung" "fehl"*)"},
      // FTS5's own syntax is only text inside quotes.
      {"a OR b", R"("a" "OR" "b"*)"},
      {"NEAR(x y) -z ^w col:v", R"x("NEAR(x" "y)" "-z" "^w" "col:v"*)x"},
      {R"(say "hi")", R"("say" """hi"""*)"},
      {"x* \"", R"("x*")"},
      {"über", R"("über"*)"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"- ... \"\"", std::nullopt},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expression, SearchExpression(c.words)) << "[" << c.words << "]";
  }
  EXPECT_EQ(R"("a"*)", SearchExpression(std::string(199, ' ') + "a"));
  EXPECT_EQ(std::nullopt, SearchExpression(std::string(200, ' ') + "a"));
}

// Alice reads German: she finds the German title and text of her notifications, and neither
// the English text that the store keeps nor the tag; Bob, in English, the English one. Once
// she changes her language, her search follows it.
TEST(Search, FindsTheTextInTheUsersOwnLanguage) {
  Speaks("alice", "ger");
  const int64_t a = Fire("alice", "BackupCenter", "BackupFailed", "Platte voll");
  const int64_t b = Fire("bob", "BackupCenter", "BackupFailed", "Platte voll");
  EXPECT_EQ(std::vector<int64_t>{a}, Found("alice", "Sicherung fehlgeschlagen"));
  EXPECT_EQ(std::vector<int64_t>{a}, Found("alice", "sicherungsauf"));  // a prefix of the last word
  EXPECT_EQ(std::vector<int64_t>{a}, Found("alice", "platte"));         // a value filled in
  EXPECT_TRUE(Found("alice", "failed").empty());
  EXPECT_TRUE(Found("alice", "BackupFailed").empty());
  EXPECT_EQ(std::vector<int64_t>{b}, Found("bob", "backup failed"));
  EXPECT_TRUE(Found("bob", "fehlgeschlagen").empty());

  Speaks("alice", "enu");
  EXPECT_EQ(std::vector<int64_t>{a}, Found("alice", "failed"));
  EXPECT_TRUE(Found("alice", "fehlgeschlagen").empty());
}

// Package, level and read state narrow the search; pages go by id as the history's; another
// user's notifications are never found.
TEST(Search, FiltersAndPagesAsTheHistory) {
  const int64_t f1 = Fire("alice", "BackupCenter", "BackupFailed");
  const int64_t d1 = Fire("alice", "BackupCenter", "BackupDone");
  const int64_t m1 = Fire("alice", "MediaShelf", "IndexDone");
  const int64_t f2 = Fire("alice", "BackupCenter", "BackupFailed");
  Fire("bob", "BackupCenter", "BackupFailed");
  const int64_t d2 = Fire("alice", "BackupCenter", "BackupDone");
  ASSERT_EQ(wexo::notification::InboxResult::kDone,
            wexo::notification::MarkEvent("alice", f2, true));

  SearchRequest request;
  request.words = "nightly";
  EXPECT_EQ((std::vector<int64_t>{d2, f2, d1, f1}), Found("alice", request));
  request.level = "Important";
  EXPECT_EQ((std::vector<int64_t>{f2, f1}), Found("alice", request));
  request.read = ReadFilter::kUnread;
  EXPECT_EQ((std::vector<int64_t>{f1}), Found("alice", request));
  request.read = ReadFilter::kRead;
  EXPECT_EQ((std::vector<int64_t>{f2}), Found("alice", request));
  request = SearchRequest();
  request.words = "finished";
  EXPECT_EQ((std::vector<int64_t>{d2, m1, d1}), Found("alice", request));
  request.package = "MediaShelf";
  EXPECT_EQ((std::vector<int64_t>{m1}), Found("alice", request));

  request = SearchRequest();
  request.words = "nightly";
  request.limit = 3;
  bool more = false;
  EXPECT_EQ((std::vector<int64_t>{d2, f2, d1}), Found("alice", request, &more));
  EXPECT_TRUE(more);
  request.before = d1;
  EXPECT_EQ((std::vector<int64_t>{f1}), Found("alice", request, &more));
  EXPECT_FALSE(more);

  EXPECT_TRUE(Found("carol", "nightly").empty());
  HistoryPage page;
  request = SearchRequest();
  request.words = " - ";
  EXPECT_EQ(SearchResult::kRefused, SearchHistory("alice", request, &page));
}

// A deleted notification is not found and leaves nothing of its search text: no row, and its
// words merged out of the index; a package's delete alike; the other events stay searchable.
TEST(Search, ADeletedNotificationLeavesNoSearchText) {
  const int64_t gone = Fire("alice", "BackupCenter", "BackupFailed", "zyxwvut");
  const int64_t kept = Fire("alice", "BackupCenter", "BackupFailed", "qponmlk");
  const int64_t media = Fire("alice", "MediaShelf", "ScanWarning", "");
  ASSERT_EQ(std::vector<int64_t>{gone}, Found("alice", "zyxwvut"));
  ASSERT_GT(SearchRowsOf(gone), 0);
  ASSERT_TRUE(InIndexBytes("zyxwvut"));

  std::vector<int64_t> deleted;
  ASSERT_TRUE(wexo::notification::DeleteEvents("alice", {gone}, &deleted));
  EXPECT_TRUE(Found("alice", "zyxwvut").empty());
  EXPECT_EQ(0, SearchRowsOf(gone));
  EXPECT_FALSE(InIndexBytes("zyxwvut"));
  EXPECT_EQ(std::vector<int64_t>{kept}, Found("alice", "qponmlk"));

  ASSERT_EQ(1, wexo::notification::DeletePackageEvents("alice", "BackupCenter", INT32_MAX));
  EXPECT_TRUE(Found("alice", "qponmlk").empty());
  EXPECT_EQ(0, SearchRowsOf(kept));
  EXPECT_FALSE(InIndexBytes("qponmlk"));
  EXPECT_EQ(std::vector<int64_t>{media}, Found("alice", "scan"));
  EXPECT_EQ(1, Count("SELECT count(*) FROM search_docs"));
  EXPECT_EQ(1, Count("SELECT count(*) FROM search_text_docsize"));
}

// The retention's pruning takes the search text of what it drops along.
TEST(Search, APrunedNotificationLeavesNoSearchRow) {
  pn_test::WriteFile(wexo::notification::kServiceSettingsFile, R"({"event_keep_count": 2})");
  const int64_t oldest = Fire("alice", "BackupCenter", "BackupFailed", "zyxwvut");
  const int64_t second = Fire("alice", "BackupCenter", "BackupFailed", "qponmlk");
  ASSERT_EQ(std::vector<int64_t>{oldest}, Found("alice", "zyxwvut"));
  ASSERT_EQ(std::vector<int64_t>{second}, Found("alice", "qponmlk"));
  const int64_t third = Fire("alice", "BackupCenter", "BackupFailed", "hgfedcb");
  ASSERT_EQ(0, Count("SELECT count(*) FROM events WHERE id = " + std::to_string(oldest)));
  EXPECT_TRUE(Found("alice", "zyxwvut").empty());
  EXPECT_EQ(0, SearchRowsOf(oldest));
  EXPECT_EQ((std::vector<int64_t>{third, second}), Found("alice", "nightly"));
  EXPECT_EQ(2, Count("SELECT count(*) FROM search_docs"));
  EXPECT_EQ(2, Count("SELECT count(*) FROM search_text_docsize"));
}

// A history longer than one batch of the fill, with another user's events between: every
// event is found, and a search after more events reads only those.
TEST(Search, ALongHistoryIsFilledInBatches) {
  const int64_t first = Fire("alice", "MediaShelf", "ScanWarning");
  for (int i = 0; i < 300; ++i) Fire("bob", "MediaShelf", "ScanWarning");
  const int64_t second = Fire("alice", "MediaShelf", "ScanWarning");
  for (int i = 0; i < 300; ++i) Fire("bob", "MediaShelf", "ScanWarning");
  EXPECT_EQ((std::vector<int64_t>{second, first}), Found("alice", "scan warning"));
  EXPECT_EQ(2, Count("SELECT count(*) FROM search_docs"));
  EXPECT_EQ(Count("SELECT max(id) FROM events"),
            Count("SELECT up_to FROM search_filled WHERE user = 'alice'"));
  SearchRequest request;
  request.words = "scan";
  request.limit = 100;
  bool more = false;
  EXPECT_EQ(100u, Found("bob", request, &more).size());
  EXPECT_TRUE(more);
  EXPECT_EQ(602, Count("SELECT count(*) FROM search_docs"));
  const int64_t third = Fire("alice", "MediaShelf", "ScanWarning");
  EXPECT_EQ((std::vector<int64_t>{third, second, first}), Found("alice", "scan"));
}

// A store of the schema before search: its events become searchable at the first search.
TEST(Search, AStoreOfThePreviousSchemaBecomesSearchable) {
  Speaks("alice", "ger");
  const int64_t a = Fire("alice", "BackupCenter", "BackupFailed");
  const int64_t b = Fire("bob", "MediaShelf", "IndexDone");
  Sql("DROP TRIGGER events_search_gone; DROP TABLE search_docs; DROP TABLE search_text;"
      "DROP TABLE search_filled; ALTER TABLE deliveries DROP COLUMN digest;"
      "PRAGMA user_version = 6;");
  CloseDatabase();

  ASSERT_NE(nullptr, Database());
  EXPECT_EQ(wexo::notification::kSchemaVersion, Count("PRAGMA user_version"));
  EXPECT_EQ(std::vector<int64_t>{a}, Found("alice", "fehlgeschlagen"));
  EXPECT_EQ(std::vector<int64_t>{b}, Found("bob", "indexing"));
  const int64_t c = Fire("alice", "BackupCenter", "BackupFailed");
  EXPECT_EQ((std::vector<int64_t>{c, a}), Found("alice", "fehlgeschlagen"));
}

}  // namespace
