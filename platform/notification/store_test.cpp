// The service database as several processes and accounts share it.
#include "notification/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "pn_test.h"

namespace {

// Pairs one device in a child process running as `account`; true when it landed.
bool PairInChild(const char* account, const char* uuid) {
  const pid_t child = fork();
  if (child == 0) {
    if (!ResetCredentialsByName(account, true)) _exit(3);
    NDevice* device = nullptr;
    if (WEXONDeviceAlloc(&device) < 0) _exit(4);
    WEXONdeviceSetCString(&device->user, "alice");
    WEXONdeviceSetCString(&device->package, "qor");
    WEXONdeviceSetCString(&device->type, "android");
    WEXONdeviceSetCString(&device->identity, uuid);
    WEXONdeviceSetCString(&device->info, "{}");
    const int result = WEXOPersonalNotifictionDevicePair(device);
    WEXONDeviceFree(device);
    _exit(result < 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ServiceDatabase, ARootProcessThatCreatesItLeavesItToSystem) {
  pn_test::RemoveTree("/usr/wexo/var/notification");
  ASSERT_TRUE(PairInChild("root", "{\"uuid\":\"made-by-root\"}"));
  for (const char* file : {"", "-wal", "-shm"}) {
    const pn_test::FileInfo info = pn_test::Stat(std::string(WEXO_NOTIFICATION_DB) + file);
    SCOPED_TRACE(file);
    ASSERT_TRUE(info.exists);
    EXPECT_EQ(info.owner, "system");
  }
  EXPECT_EQ(pn_test::Stat(WEXO_NOTIFICATION_DIR).owner, "system");
  EXPECT_TRUE(PairInChild("system", "{\"uuid\":\"then-by-system\"}"));
}

}  // namespace
