// Sending a notification as the module's fire does, resting as "system": with nothing to
// route beyond the page, and with mail and two devices to route (the filter, the recipient's
// files read as the recipient, the outbox rows in the event's transaction).
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/send_bench
#include <benchmark/benchmark.h>

#include <string>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/send_fixture.h"
#include "tests/support/pn_test.h"

namespace {

void Send(benchmark::State& state, bool routed) {
  send_fixture::Prepare(routed);
  ResetCredentialsByName("system", true);
  for (auto _ : state) {
    if (WEXOSendPersonalNotifiction("BackupDone", "alice", "BackupCenter", nullptr) < 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  ResetCredentialsByName("root", true);
}

void BM_SendToThePageOnly(benchmark::State& state) { Send(state, false); }
BENCHMARK(BM_SendToThePageOnly);

void BM_SendWithMailAndTwoDevices(benchmark::State& state) { Send(state, true); }
BENCHMARK(BM_SendWithMailAndTwoDevices);

}  // namespace
BENCHMARK_MAIN();
