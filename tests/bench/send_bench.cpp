// Sending a notification as the module's fire does, resting as "system": with nothing to
// route beyond the page, and with mail and two devices to route (the filter, the recipient's
// files read as the recipient, the outbox rows in the event's transaction); and to the page
// with an administrator's settings files in place, which each send reads for the retention.
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/send_bench
#include <benchmark/benchmark.h>

#include <string>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/send_fixture.h"
#include "notification/service_settings.h"
#include "tests/support/pn_test.h"

namespace {

// An administrator's delivery settings of a few relays, and a retention of the older
// key/value file.
void WriteSettingsFiles() {
  std::string relays;
  for (const char* name : {"company", "isp", "backup"}) {
    relays += std::string(relays.empty() ? "" : ",\n") + "    \"" + name +
              "\": {\"host\": \"smtp." + name + ".example\", \"port\": 587, "
              "\"security\": \"starttls\", \"sender\": \"appliance@" + name +
              ".example\", \"login\": \"appliance\", \"password_file\": "
              "\"/usr/wexo/etc/notification/" + name + ".pass\"}";
  }
  pn_test::WriteFile("/usr/wexo/etc/notification/delivery.conf",
                     "// The delivery settings of this appliance.\n{\n  \"event_keep_days\": 90,\n"
                     "  \"push\": {\"relay_url\": \"https://push.example.net/send\", "
                     "\"allow_hosts\": [\"127.0.0.1:8081\"]},\n  \"mail\": {\"relays\": {\n" +
                         relays + "},\n  \"default_relay\": \"company\"},\n"
                         "  \"retry_seconds\": [30, 120, 600, 1800, 3600]\n}\n");
  pn_test::WriteFile("/usr/wexo/etc/notification.conf",
                     "# Retention of the event log.\nevent_keep_count=\"1000\"\n");
}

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

void BM_SendToThePageWithSettingsFiles(benchmark::State& state) {
  WriteSettingsFiles();
  Send(state, false);
}
BENCHMARK(BM_SendToThePageWithSettingsFiles);

// The send path's read of the retention alone, with those files in place and unchanged.
void BM_RetentionOfTheSettingsFiles(benchmark::State& state) {
  WriteSettingsFiles();
  for (auto _ : state) benchmark::DoNotOptimize(wexo::notification::CurrentRetention());
}
BENCHMARK(BM_RetentionOfTheSettingsFiles);

}  // namespace
BENCHMARK_MAIN();
