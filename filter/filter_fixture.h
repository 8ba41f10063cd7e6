// What the filter tests share: the filter and category files of the system and the packages, a
// store operation run as "system", and the list call through the module's table.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "accounts/accounts.h"
#include "pn_test.h"

namespace filter_test {

inline constexpr char kSystemFilter[] = "/usr/wexo/etc/notification/notification_filter.settings";
inline constexpr char kSystemCategory[] =
    "/usr/wexo/wexoman/webman/texts//enu/notification_category";
inline constexpr char kBackupFilter[] =
    "/var/packages/BackupCenter/etc/notification_filter.settings";
inline constexpr char kBackupCategory[] =
    "/var/packages/BackupCenter/target/ui/texts//enu/notification_category";
inline constexpr char kMediaFilter[] = "/var/packages/MediaShelf/etc/notification_filter.settings";

// Runs a store operation resting as "system", as a handler does; checks that it ends as
// "system" and returns to root for the test's own file work.
template <typename Operation>
auto AsSystem(Operation operation) {
  EXPECT_TRUE(ResetCredentialsByName("system", true));
  auto result = operation();
  EXPECT_EQ(pn_test::EffectiveAccount(), "system");
  ResetCredentialsByName("root", true);
  return result;
}

inline pn_test::Reply List(const std::string& packages, const std::string& user = "alice") {
  Json::Value params(Json::objectValue);
  params["packages"] = packages;
  return pn_test::Module::Get().Call(user, "Filter", "list", params);
}

}  // namespace filter_test
