// Handlers through the module's table, as the host calls them, inside the sandbox:
//   sandbox/wexo-sandbox --build build -- build/bin/module_bench
// Each benchmark's floor is the file work its handler cannot avoid; compare against
// wlibc_bench and the store's own benchmarks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tests/support/pn_test.h"
#include "webapi/host.h"

namespace {

using pn_test::J;
using wexo::webapi::CallResult;

// The real host library, resting as "system" as a host process does.
class Host {
 public:
  static Host& Get() {
    static Host host;
    return host;
  }
  CallResult Call(const std::string& user, const std::string& api, const std::string& method,
                  const Json::Value& params = Json::Value(Json::objectValue)) {
    return host_.Call(user, "WEXO.Core.PersonalNotification." + api, 1, method, params);
  }

 private:
  Host() {
    std::string error;
    if (!host_.Load(pn_test::BuildDir() + "/lib/WEXO.Core.PersonalNotification.so", &error) ||
        !host_.RestAsSystem()) {
      std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
      std::exit(2);
    }
  }
  wexo::webapi::ModuleHost host_;
};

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
