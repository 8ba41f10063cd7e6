// The benchmarks' notification to send: alice's BackupDone of BackupCenter, routed to the page
// only, or also to her mail and her two paired phones. Inside the sandbox only.
#pragma once

#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace send_fixture {

inline void Prepare(bool toMailAndPhones) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     toMailAndPhones ? "BackupDone=\"mail,mobile,desktop\"\n"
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

}  // namespace send_fixture
