// Speed of the string tables and of the in-place replacement, as the event renderer uses them.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "wlibc/wlibc.h"

namespace {

// Long enough that BM_StrReplace's 85-character message holds one copy in place of %HOSTNAME% (375
// characters) but not two (665) in its 512 bytes.
const std::string kLongValue(300, 'v');

std::vector<std::string> PatternKeys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("%PATTERN_" + std::to_string(i) + "%");
  return keys;
}

void BM_SzHashSet(benchmark::State& state) {
  const auto keys = PatternKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Allocating and freeing the table are inside the timed loop, so their cost is part of the
    // figure and weighs most with 8 keys.
    PWLIBC_SZHASH table = WLIBCSzHashAlloc(1024);
    for (const auto& key : keys) WLIBCSzHashSetValue(&table, key.c_str(), "value");
    benchmark::DoNotOptimize(table);
    WLIBCSzHashFree(table);
  }
  // Counts keys, not tables: 1,000 iterations with 64 keys report 64,000 items, which makes the
  // rates of the different sizes comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SzHashSet)->Arg(8)->Arg(64)->Arg(1024);

void BM_SzHashGet(benchmark::State& state) {
  const auto keys = PatternKeys(static_cast<int>(state.range(0)));
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(1024);
  for (const auto& key : keys) WLIBCSzHashSetValue(&table, key.c_str(), "value");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WLIBCSzHashGetValue(table, keys[i].c_str()));
    // Walks the keys in the order they were set and wraps without a division: with 8 keys, i runs
    // from 0 to 7 and then restarts. Every lookup asks for a key that was set.
    if (++i == keys.size()) i = 0;
  }
  WLIBCSzHashFree(table);
}
BENCHMARK(BM_SzHashGet)->Arg(8)->Arg(1024)->Arg(65536);

void BM_SzHashEnumKey(benchmark::State& state) {
  const auto keys = PatternKeys(static_cast<int>(state.range(0)));
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(1024);
  for (const auto& key : keys) WLIBCSzHashSetValue(&table, key.c_str(), "value");
  // One list serves all iterations, so its allocation and release stay out of the timing.
  PWLIBC_SZLIST list = WLIBCSzListAlloc(512);
  for (auto _ : state) benchmark::DoNotOptimize(WLIBCSzHashEnumKey(table, &list));
  WLIBCSzListFree(list);
  WLIBCSzHashFree(table);
}
BENCHMARK(BM_SzHashEnumKey)->Arg(8)->Arg(64);

// One message of the 512-byte buffer, replaced as the renderer does: shrinking, growing, and
// growing past the buffer.
void BM_StrReplace(benchmark::State& state, const char* value) {
  const std::string message =
      "Backup task %TASK% on %HOSTNAME% failed: %REASON%. Check %HOSTNAME% and retry %TASK%.";
  char buffer[512];
  for (auto _ : state) {
    // The replacement edits the buffer in place, so each iteration needs the patterns back;
    // without this copy, later ones would find nothing to replace. The extra byte is the
    // terminating NUL.
    memcpy(buffer, message.c_str(), message.size() + 1);
    benchmark::DoNotOptimize(WLIBCStrReplace(buffer, "%HOSTNAME%", value, sizeof buffer));
    benchmark::DoNotOptimize(WLIBCStrReplace(buffer, "%TASK%", value, sizeof buffer));
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_StrReplace, shrink, "qb");
BENCHMARK_CAPTURE(BM_StrReplace, grow, "a-rather-longer-value");
BENCHMARK_CAPTURE(BM_StrReplace, overflow, kLongValue.c_str());

void BM_StrReplaceNoMatch(benchmark::State& state) {
  char buffer[512];
  // No percent sign occurs in the text, so the search finds no match anywhere in its 400
  // characters.
  const std::string message(400, 'x');
  for (auto _ : state) {
    memcpy(buffer, message.c_str(), message.size() + 1);
    benchmark::DoNotOptimize(WLIBCStrReplace(buffer, "%HOSTNAME%", "host", sizeof buffer));
  }
}
BENCHMARK(BM_StrReplaceNoMatch);

}  // namespace

BENCHMARK_MAIN();
