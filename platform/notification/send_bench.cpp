// Sending a notification as the module's fire does, resting as "system": with nothing to
// route beyond the page, and with mail and two devices to route (the filter, the recipient's
// files read as the recipient, the outbox rows in the event's transaction).
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/send_bench
#include <benchmark/benchmark.h>

#include <string>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

constexpr char kFilter[] = "/var/packages/BackupCenter/etc/notification_filter.settings";

void Prepare(bool routed) {
  pn_test::WriteFile(kFilter, routed ? "BackupDone=\"mail,mobile,desktop\"\n"
                                     : "BackupDone=\"desktop\"\n");
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/notification_event.settings",
                     R"({"BackupCenter": {"email_enable": true, "mobile_enable": true,
                         "email_recipient": "alice@example.net"}})",
                     "alice", 0600);
  for (const char* uuid : {"{\"uuid\":\"a\"}", "{\"uuid\":\"b\"}"}) {
    NDevice* device = nullptr;
    WEXONDeviceAlloc(&device);
    WEXONdeviceSetCString(&device->user, "alice");
    WEXONdeviceSetCString(&device->package, "BackupCenter");
    WEXONdeviceSetCString(&device->type, "android");
    WEXONdeviceSetCString(&device->identity, uuid);
    WEXONdeviceSetCString(&device->info, "{\"registration_id\":\"r\"}");
    WEXOPersonalNotifictionDevicePair(device);
    WEXONDeviceFree(device);
  }
}

void Send(benchmark::State& state, bool routed) {
  Prepare(routed);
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
