// Settings and Filter methods through the module's table, against their real files.
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/settings_bench
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using pn_test::Module;

void Run(benchmark::State& state, const std::string& user, const std::string& api,
         const std::string& method, const Json::Value& params) {
  for (auto _ : state) {
    if (!Module::Get().Call(user, api, method, params).success) {
      state.SkipWithError((api + " " + method + " failed").c_str());
      break;
    }
  }
}

// Reads the user's file once per call (the preference lookup and one parse).
void BM_SettingsGet(benchmark::State& state) {
  Module::Get().Call("alice", "Settings", "set",
                     J(R"({"email_enable": true, "mobile_enable": true, "package": "qor"})"));
  Run(state, "alice", "Settings", "get", J(R"({"package": "qor"})"));
}
BENCHMARK(BM_SettingsGet);

// Resolves the package (files already generated) and rewrites the user's file atomically.
void BM_SettingsSet(benchmark::State& state) {
  Run(state, "alice", "Settings", "set",
      J(R"({"email_enable": true, "mobile_enable": false, "package": "BackupCenter"})"));
}
BENCHMARK(BM_SettingsSet);

// Two packages: per package one category parse and one filter file read.
void BM_FilterList(benchmark::State& state) {
  Run(state, "alice", "Filter", "list", J(R"({"packages": "qor,BackupCenter"})"));
}
BENCHMARK(BM_FilterList);

// One package's filter file loaded and rewritten atomically.
void BM_FilterSet(benchmark::State& state) {
  Run(state, "admin", "Filter", "set",
      J(R"({"settings": [{"package": "qor", "name": "TestMail", "conf": ["mail", "desktop"]}]})"));
}
BENCHMARK(BM_FilterSet);

}  // namespace

BENCHMARK_MAIN();
