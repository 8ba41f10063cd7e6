// Handlers through the module's table, as the host calls them, inside the sandbox:
//   sandbox/wexo-sandbox --build build -- build/bin/module_bench
// Each benchmark's floor is the file work its handler cannot avoid; compare against
// wlibc_bench and the store's own benchmarks.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/bench/bench_host.h"
#include "tests/support/pn_test.h"

namespace {

using pn_bench::Host;
using pn_test::J;
using wexo::webapi::CallResult;

void Expect(const CallResult& result, benchmark::State& state) {
  if (result.status != CallResult::Status::kSuccess) {
    state.SkipWithError(("error " + std::to_string(result.code)).c_str());
  }
}

// The host's dispatch and the frame alone: a handler that only answers.
void BM_UnsupportedPlatform(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Host::Get().Call("alice", "iOS", "pair").code);
  }
}
BENCHMARK(BM_UnsupportedPlatform);

void BM_SettingsGet(benchmark::State& state) {
  Expect(Host::Get().Call("alice", "Settings", "set",
                            J(R"({"email_enable": true, "mobile_enable": false,
                                  "package": "BackupCenter"})")),
         state);
  for (auto _ : state) {
    Expect(Host::Get().Call("alice", "Settings", "get", J(R"({"package": "BackupCenter"})")),
           state);
  }
}
BENCHMARK(BM_SettingsGet);

void BM_SettingsSet(benchmark::State& state) {
  for (auto _ : state) {
    Expect(Host::Get().Call("alice", "Settings", "set",
                              J(R"({"email_enable": true, "mobile_enable": true,
                                    "package": "BackupCenter", "email_recipient": "a@b.c"})")),
           state);
  }
}
BENCHMARK(BM_SettingsSet);

void BM_FilterList(benchmark::State& state) {
  const Json::Value params = J(R"({"packages": "qor,BackupCenter,MediaShelf"})");
  Expect(Host::Get().Call("alice", "Filter", "list", params), state);  // files generated
  for (auto _ : state) {
    Expect(Host::Get().Call("alice", "Filter", "list", params), state);
  }
}
BENCHMARK(BM_FilterList);

void BM_FilterSet(benchmark::State& state) {
  const Json::Value params = J(R"({"settings": [
      {"package": "BackupCenter", "name": "BackupFailed", "conf": ["mail", "desktop"]},
      {"package": "qor", "name": "DiskFull", "conf": ["mobile"]}]})");
  for (auto _ : state) {
    Expect(Host::Get().Call("admin", "Filter", "set", params), state);
  }
}
BENCHMARK(BM_FilterSet);

}  // namespace

BENCHMARK_MAIN();
