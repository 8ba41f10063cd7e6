// The device operations themselves, for what the handlers cannot reach: a null identity, an
// empty identity object, and the pair result handed through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "device/DeviceOperations.h"
#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The service runs as the module's resting account; the log capture is set up as root first.
class DeviceOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<pn_test::Syslog>();
    ASSERT_TRUE(ResetCredentialsByName("system", true));
  }
  void TearDown() override {
    ResetCredentialsByName("root", true);
    log_.reset();
  }
  std::vector<std::string> Logged() { return pn_test::Messages(log_->Take()); }

  std::unique_ptr<pn_test::Syslog> log_;
};

TEST_F(DeviceOperations, NullIdentityIsRefusedBeforeTheService) {
  EXPECT_EQ(device_unpair("alice", "BackupCenter", Json::Value()), -1);
  EXPECT_EQ(device_stat("alice", "BackupCenter", Json::Value()), -1);
  EXPECT_EQ(device_update("alice", "BackupCenter", Json::Value(), J(R"({"name": "x"})")), -1);
  const std::vector<pn_test::LogLine> lines = log_->Take();
  EXPECT_THAT(pn_test::Messages(lines),
              ElementsAre("Wrong input parameter identity.", "Wrong input parameter identity.",
                          "Wrong input parameter identity."));
  for (const pn_test::LogLine& line : lines) EXPECT_EQ(pn_test::PrefixFile(line), "Device.cpp");
  ResetCredentialsByName("root", true);
  EXPECT_FALSE(pn_test::Exists(WEXO_NOTIFICATION_DB));  // the service was never opened
}

TEST_F(DeviceOperations, PairHandsTheServiceResultThroughAndAnEmptyIdentityIsAnIdentity) {
  const Json::Value info = J(R"({"name": "x"})");
  const Json::Value empty(Json::objectValue);
  EXPECT_EQ(device_pair("alice", "BackupCenter", "android", empty, info), 1);
  EXPECT_EQ(device_pair("alice", "BackupCenter", "android", J(R"({"uuid": "b"})"), info), 2);
  EXPECT_EQ(device_pair("alice", "BackupCenter", "android", empty, info), 1);

  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_EQ(device_stat("alice", "BackupCenter", empty), 0);
  EXPECT_EQ(device_stat("alice", "BackupCenter", J(R"({"uuid": "c"})")), -1);
  EXPECT_THAT(Logged(), IsEmpty());  // an unknown device is no fault

  // Changes that are no object change nothing, but the device is still written.
  EXPECT_EQ(device_update("alice", "BackupCenter", empty, Json::Value()), 0);
  EXPECT_EQ(device_update("alice", "BackupCenter", empty, J(R"({"name": "y", "extra": [1]})")), 0);
  NDevice* head = nullptr;
  ASSERT_GE(WEXONdeviceList("alice", nullptr, &head), 0);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->identity, "{}");
  EXPECT_EQ(J(head->info), J(R"({"name": "y", "extra": [1]})"));
  WEXONDeviceListFree(&head);

  EXPECT_EQ(device_unpair("alice", "BackupCenter", empty), 0);
  EXPECT_EQ(device_unpair("alice", "BackupCenter", empty), -1);
  EXPECT_THAT(Logged(), ElementsAre("Can not read pNDevice by {}."));
}

}  // namespace
