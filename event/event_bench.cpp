// Pull and fire through the module's table, against the service's database file and the
// sandbox's template files. Items are events, so pull's time per item is its cost per event.
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/event_bench
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using pn_test::Module;

constexpr char kUtils[] = "/usr/wexo/bin/notification_utils";
constexpr char kBackupTexts[] = "/var/packages/BackupCenter/target/ui/texts/";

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

unsigned Count() {
  Json::Value params(Json::objectValue);
  params["package"] = "BackupCenter";
  return Module::Get().Call("bob", "android", "pull", params).data["count"].asUInt();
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

// Pulling a log of range(0) events (sizes grow, so each size tops the log up).
void BM_Pull(benchmark::State& state) {
  GenerateFiles();
  const unsigned count = static_cast<unsigned>(state.range(0));
  for (unsigned have = Count(); have < count; ++have) {
    if (!FireOne(static_cast<int>(have))) {
      state.SkipWithError("fire failed");
      return;
    }
  }
  Json::Value params(Json::objectValue);
  params["package"] = "BackupCenter";
  for (auto _ : state) {
    const pn_test::Reply reply = Module::Get().Call("bob", "android", "pull", params);
    if (!reply.success || reply.data["count"].asUInt() != count) {
      state.SkipWithError("pull failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Pull)->Arg(1)->Arg(16)->Arg(256)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
