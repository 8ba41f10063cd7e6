// A search of the notifications at the retention's maximum beside its floor, in the same run:
// alice and bob each have 1,000 notifications (the default event_keep_count) of each of five
// apps, all of them in the index. The search is the store's SearchHistory as the runner calls
// it, resting as "system": the user's language, the look for events not yet in the index, the
// query with its filters and order, a page of 20 rendered. Its floor is the bare FTS5 query on
// the same table, prepared once, every match stepped. Counters (CPU time of the thread):
// search_us and floor_us per call, ratio = search / floor, and matches (alice's and bob's).
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/search_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "notification/inbox.h"
#include "notification/notification.h"
#include "notification/search.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::Database;
using wexo::notification::HistoryPage;
using wexo::notification::SearchExpression;
using wexo::notification::SearchHistory;
using wexo::notification::SearchRequest;
using wexo::notification::SearchResult;
using wexo::notification::Statement;

constexpr int kPerApp = 1000;
constexpr int kTasks = 50;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(2);
}

double CpuNs() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Two apps of the sandbox, the system's own, and two more like them.
void MakeApps() {
  for (const char* app : {"Photos", "Archive"}) {
    const std::string root = std::string("/var/packages/") + app;
    pn_test::WriteFile(root + "/INFO",
                       std::string("displayname=\"") + app + "\"\nqoruidir=\"ui\"\n");
    pn_test::WriteFile(root + "/target/ui/texts/enu/notification_templates",
                       R"({"SyncDone": {"level": "Information", "title": "Sync finished",
                           "message": "Sync %TASK% finished with %REASON%."},
                           "SyncFailed": {"level": "Warning", "title": "Sync failed",
                           "message": "Sync %TASK% failed: %REASON%."}})");
  }
}

void Send(const char* user, const char* app, const char* tag, int i) {
  PWLIBC_SZHASH values = WLIBCSzHashAlloc(4);
  const std::string task = "task" + std::to_string(i % kTasks);
  const std::string reason = "code" + std::to_string(i);  // one event's own word
  WLIBCSzHashSetValue(&values, "TASK", task.c_str());
  WLIBCSzHashSetValue(&values, "REASON", reason.c_str());
  WLIBCSzHashSetValue(&values, "COUNT", task.c_str());
  WLIBCSzHashSetValue(&values, "FILE", reason.c_str());
  const int id = WEXOSendPersonalNotifiction(tag, user, app, &values);
  WLIBCSzHashFree(values);
  if (id < 0) Die("a send failed");
}

void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  MakeApps();
  struct App {
    const char* id;
    const char* tags[2];
  };
  const App apps[] = {{"BackupCenter", {"BackupDone", "BackupFailed"}},
                      {"MediaShelf", {"IndexDone", "ScanWarning"}},
                      {"qor", {"TestMail", "TestMail"}},
                      {"Photos", {"SyncDone", "SyncFailed"}},
                      {"Archive", {"SyncDone", "SyncFailed"}}};
  for (const char* user : {"alice", "bob"}) {
    for (const App& app : apps) {
      for (int i = 0; i < kPerApp; ++i) Send(user, app.id, app.tags[i % 2], i);
    }
  }
  for (const char* user : {"alice", "bob"}) {
    if (!wexo::notification::FillSearchText(user)) Die("the fill failed");
  }
}

int64_t Matches(const std::string& expression) {
  Statement count(Database(), "SELECT count(*) FROM search_text WHERE search_text MATCH ?1");
  count.Bind(1, expression);
  return count.Step() == SQLITE_ROW ? count.ColumnInt(0) : -1;
}

void Search(benchmark::State& state, const char* words, const char* level) {
  Prepare();
  const auto expression = SearchExpression(words);
  if (!expression) Die("no expression");
  SearchRequest request;
  request.words = words;
  request.level = level;
  ResetCredentialsByName("system", true);
  HistoryPage page;
  const double begun = CpuNs();
  for (auto _ : state) {
    if (SearchHistory("alice", request, &page) != SearchResult::kDone) {
      state.SkipWithError("the search failed");
      ResetCredentialsByName("root", true);
      return;
    }
  }
  const double searchNs = (CpuNs() - begun) / static_cast<double>(state.iterations());
  const int64_t runs = std::max<int64_t>(state.iterations(), 1);
  const double floorBegun = CpuNs();
  for (int64_t i = 0; i < runs; ++i) {
    Statement bare(Database(), "SELECT rowid FROM search_text WHERE search_text MATCH ?1");
    bare.Bind(1, *expression);
    int64_t rows = 0;
    while (bare.Step() == SQLITE_ROW) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  const double floorNs = (CpuNs() - floorBegun) / static_cast<double>(runs);
  ResetCredentialsByName("root", true);
  state.counters["search_us"] = searchNs / 1000;
  state.counters["floor_us"] = floorNs / 1000;
  state.counters["ratio"] = searchNs / floorNs;
  state.counters["matches"] = static_cast<double>(Matches(*expression));
  state.counters["found"] = static_cast<double>(page.list.size());
}

// A word of every fifth notification (4,000 matches of the 10,000, a page of the newest).
void BM_SearchCommonWord(benchmark::State& state) { Search(state, "finished", ""); }
BENCHMARK(BM_SearchCommonWord);
// Two words, one of them a prefix as the page types them.
void BM_SearchTwoWordsPrefix(benchmark::State& state) { Search(state, "sync task1", ""); }
BENCHMARK(BM_SearchTwoWordsPrefix);
// One app's task, in every app: 100 matches per user.
void BM_SearchTask(benchmark::State& state) { Search(state, "task17 ", ""); }
BENCHMARK(BM_SearchTask);
// One event's own word.
void BM_SearchRareWord(benchmark::State& state) { Search(state, "code777 ", ""); }
BENCHMARK(BM_SearchRareWord);
// The common word with a level filter.
void BM_SearchCommonWordImportant(benchmark::State& state) { Search(state, "backup", "Important"); }
BENCHMARK(BM_SearchCommonWordImportant);

// The history's page of 20 of the same store, as the page shows it without a search: the
// rendering that a page of found notifications costs as well.
void BM_HistoryPageForComparison(benchmark::State& state) {
  Prepare();
  ResetCredentialsByName("system", true);
  HistoryPage page;
  for (auto _ : state) {
    if (!wexo::notification::ListHistory("alice", "", 0, 20, &page)) {
      state.SkipWithError("the history failed");
      break;
    }
  }
  ResetCredentialsByName("root", true);
}
BENCHMARK(BM_HistoryPageForComparison);

// A send at the retention's maximum, whose trim drops an event: one in the index (alice's,
// whose every event is), or one that no search has put there (admin's, the same history).
// Fewer sends than the app's history, so that every trim of alice's drops an indexed one.
void Send(benchmark::State& state, const char* user) {
  Prepare();
  static bool admin = false;
  if (!admin) {
    admin = true;
    for (int i = 0; i < kPerApp; ++i) Send("admin", "BackupCenter", "BackupDone", i);
  }
  // Each repetition's sends trim what the fill has just put in the index.
  if (!wexo::notification::FillSearchText(user)) Die("the fill failed");
  ResetCredentialsByName("system", true);
  int i = 0;
  for (auto _ : state) Send(user, "BackupCenter", "BackupDone", ++i);
  ResetCredentialsByName("root", true);
}

void BM_SendTrimmingAnIndexedEvent(benchmark::State& state) { Send(state, "alice"); }
BENCHMARK(BM_SendTrimmingAnIndexedEvent)->Iterations(kPerApp * 4 / 5);
void BM_SendTrimmingAnEventNotIndexed(benchmark::State& state) { Send(state, "admin"); }
BENCHMARK(BM_SendTrimmingAnEventNotIndexed)->Iterations(kPerApp * 4 / 5);

// The user's delete of one notification in the index: its rows, and the merge of the index
// that takes its words out of the older segments.
void BM_DeleteOneIndexed(benchmark::State& state) {
  Prepare();
  ResetCredentialsByName("system", true);
  Statement oldest(Database(),
                   "SELECT event_id FROM search_docs d JOIN events e ON e.id = d.event_id"
                   " WHERE e.user = 'alice' ORDER BY event_id LIMIT 1");
  for (auto _ : state) {
    state.PauseTiming();
    oldest.Reset();
    const int64_t id = oldest.Step() == SQLITE_ROW ? oldest.ColumnInt(0) : 0;
    oldest.Reset();
    state.ResumeTiming();
    std::vector<int64_t> deleted;
    if (id == 0 || !wexo::notification::DeleteEvents("alice", {id}, &deleted)) {
      state.SkipWithError("the delete failed");
      break;
    }
  }
  ResetCredentialsByName("root", true);
  Statement docs(Database(), "SELECT count(*) FROM search_text_docsize");
  state.counters["indexed"] =
      docs.Step() == SQLITE_ROW ? static_cast<double>(docs.ColumnInt(0)) : -1;
}
BENCHMARK(BM_DeleteOneIndexed)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
