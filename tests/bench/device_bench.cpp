// Pairing and listing through the module's table, against the service's database file.
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/device_bench
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/pn_test.h"

namespace {

using pn_test::Module;

Json::Value PairParams(const std::string& uuid, const std::string& package) {
  Json::Value params(Json::objectValue);
  params["package"] = package;
  params["uuid"] = uuid;
  params["registration_id"] = "reg";
  params["gcm"] = "gcm";
  params["app_version"] = 2.1;
  params["android_version"] = 4.4;
  params["name"] = "Pixel";
  return params;
}

bool Pair(const std::string& user, const std::string& uuid, const std::string& package) {
  return Module::Get().Call(user, "android", "pair", PairParams(uuid, package)).success;
}

// A new device per iteration: one write transaction each.
void BM_PairNew(benchmark::State& state) {
  static int serial = 0;
  for (auto _ : state) {
    if (!Pair("alice", "new-" + std::to_string(++serial), "BackupCenter")) {
      state.SkipWithError("pair failed");
      break;
    }
  }
}
BENCHMARK(BM_PairNew);

// The same device again: the replacing path.
void BM_PairAgain(benchmark::State& state) {
  for (auto _ : state) {
    if (!Pair("alice", "again", "BackupCenter")) {
      state.SkipWithError("pair failed");
      break;
    }
  }
}
BENCHMARK(BM_PairAgain);

// Listing a user who has range(0) devices, beside another user's as many.
void BM_List(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string user = "bob";
  for (int i = 0; i < count; ++i) {
    Pair(user, "list-" + std::to_string(count) + "-" + std::to_string(i), "MediaShelf");
    Pair("admin", "list-" + std::to_string(count) + "-" + std::to_string(i), "MediaShelf");
  }
  Json::Value params(Json::objectValue);
  params["package"] = "MediaShelf";
  for (auto _ : state) {
    const pn_test::Reply reply = Module::Get().Call(user, "Device", "list", params);
    if (!reply.success || reply.data["count"].asInt() < count) {
      state.SkipWithError("list failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  // Leave the next size a user of its own size.
  Json::Value unpair(Json::objectValue);
  unpair["list"] = Module::Get().Call(user, "Device", "list").data["list"];
  Module::Get().Call(user, "Device", "unpair", unpair);
}
BENCHMARK(BM_List)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
