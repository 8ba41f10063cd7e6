// Pull and fire through the module's table, against the service's database file and the
// sandbox's template files. Items are events, so pull's time per item is its cost per event.
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/event_bench
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using pn_test::Module;

constexpr char kUtils[] = "/usr/wexo/bin/notification_utils";
constexpr char kBackupTexts[] = "/var/packages/BackupCenter/target/ui/texts/";
// The service's default retention: the most events a pull can answer.
constexpr unsigned kRetained = 1000;

// The files that GetDirs would otherwise try (and, as "system", fail) to generate on every
// pull: the benchmark measures the steady state of an appliance that has them.
void GenerateFiles() {
  static bool done = false;
  if (done) return;
  done = true;
  pn_test::Run({kUtils, "--gen_category_file", kBackupTexts, "enu"});
  pn_test::Run({kUtils, "--sync_setting", std::string(kBackupTexts) + "enu/notification_category",
                "/var/packages/BackupCenter/etc/notification_filter.settings"});
}

bool FireOne(int serial) {
  static const char* const kParams[] = {
      R"({"package": "BackupCenter", "tag": "BackupFailed",
          "extra_info": {"TASK": "nightly", "REASON": "disk full"}})",
      R"({"package": "BackupCenter", "tag": "BackupDone", "extra_info": {"TASK": "weekly"}})",
      R"({"package": "BackupCenter"})",
  };
  return Module::Get().Call("bob", "Event", "fire", J(kParams[serial % 3])).success;
}

// Peak resident size of the process so far, in bytes.
double PeakRss() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

// One write transaction per event, plus the stored text from the cached templates.
void BM_Fire(benchmark::State& state) {
  GenerateFiles();
  for (auto _ : state) {
    if (!Module::Get().Call("alice", "Event", "fire", J(R"({"package": "BackupCenter",
            "tag": "BackupFailed", "extra_info": {"TASK": "t", "REASON": "r"}})")).success) {
      state.SkipWithError("fire failed");
      break;
    }
  }
}
BENCHMARK(BM_Fire);

// Pulling after range(0) events were fired (sizes grow, so each size tops the log up). The
// retention keeps the answer at kRetained events however many were fired; "peak_rss" (the
// process's peak so far) and "answer_bytes" show the memory staying flat past it.
void BM_Pull(benchmark::State& state) {
  GenerateFiles();
  static unsigned fired = 0;
  const unsigned count = static_cast<unsigned>(state.range(0));
  for (; fired < count; ++fired) {
    if (!FireOne(static_cast<int>(fired))) {
      state.SkipWithError("fire failed");
      return;
    }
  }
  const unsigned answered = std::min(count, kRetained);
  Json::Value params(Json::objectValue);
  params["package"] = "BackupCenter";
  size_t answerBytes = 0;
  for (auto _ : state) {
    const pn_test::Reply reply = Module::Get().Call("bob", "android", "pull", params);
    if (!reply.success || reply.data["count"].asUInt() != answered) {
      state.SkipWithError("pull failed");
      break;
    }
    answerBytes = pn_test::Text(reply.data).size();
  }
  state.SetItemsProcessed(state.iterations() * answered);
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
  state.counters["peak_rss"] = PeakRss();
}
BENCHMARK(BM_Pull)->Arg(10)->Arg(kRetained)->Arg(10 * kRetained);

}  // namespace

BENCHMARK_MAIN();
