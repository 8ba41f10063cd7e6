// The delivery settings file: its defaults and what it refuses.
#include <string>
#include <vector>

#include "notification/notifyd/channel.h"
#include "notification/notifyd/settings.h"
#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

// Checks which delivery settings and push sections are accepted, by parsing JSON texts and
// building push channels from small sections. One settings object passes through the parses in
// order: empty text fills in the defaults, a valid text overrides two of them, and the refused
// texts must then leave that result alone. The channel checks need no settings object, only a
// section and the shared error string.
TEST(NotifydSettings, DefaultsAndRefusals) {
  wexo::notifyd::DeliverySettings settings;
  std::string error;
  ASSERT_TRUE(wexo::notifyd::ParseDeliverySettings("", &settings, &error));
  int64_t total = 0;
  for (const int64_t wait : settings.retrySeconds) total += wait;
  EXPECT_GT(total, 20 * 3600);  // about a day of retries
  EXPECT_LT(total, 30 * 3600);
  EXPECT_LT(settings.workersPerUser, settings.workersPerHost);
  EXPECT_LT(settings.workersPerHost, settings.workers);  // one host never holds them all
  // The one-element list replaces the default schedule instead of adding to it.
  ASSERT_TRUE(wexo::notifyd::ParseDeliverySettings(R"({"workers": 2, "retry_seconds": [5]})",
                                                   &settings, &error));
  EXPECT_EQ(2, settings.workers);
  EXPECT_EQ(std::vector<int64_t>{5}, settings.retrySeconds);
  for (const char* bad : {"[]", "{", R"({"workers": 0})", R"({"workers": "8"})",
                          R"({"retry_seconds": [0]})", R"({"retry_seconds": 5})",
                          R"({"workers_per_user": 0})", R"({"workers_per_host": 257})",
                          R"({"push": []})"}) {
    EXPECT_FALSE(wexo::notifyd::ParseDeliverySettings(bad, &settings, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(2, settings.workers);  // untouched by a refusal

  const Json::Value all(Json::objectValue);
  for (const char* good : {"push.example", "Push.Example:8443", "[::1]:8081", "::1", "[::1]"}) {
    Json::Value push;
    // Indexing and appending turn the null value into an object holding a one-element array, so
    // each entry is judged alone.
    push["allow_hosts"].append(good);
    EXPECT_NE(nullptr, wexo::notifyd::MakePushChannel(push, all, &error)) << good << ": " << error;
  }
  // Ports 0 and 65536 sit just outside 1 to 65535. A colon with no port after it is refused too,
  // while "::1" above passes as a bare IPv6 address.
  for (const char* bad : {"", "host:", "host:0", "host:65536", "host:8a", ":80", "[::1", "[::1]x",
                          "[::1]:", "[]:80"}) {
    Json::Value push;
    push["allow_hosts"].append(bad);
    EXPECT_EQ(nullptr, wexo::notifyd::MakePushChannel(push, all, &error)) << bad;
  }
  // Web Push's members of the section.
  for (const char* good : {R"({"ttl_seconds": 0})", R"({"ttl_seconds": 2419200})",
                           R"({"vapid_subject": "mailto:ops@example.net"})",
                           R"({"vapid_subject": "https://example.net/contact"})"}) {
    EXPECT_NE(nullptr, wexo::notifyd::MakePushChannel(J(good), all, &error)) << good << ": " << error;
  }
  // -1 and 2419201 are one step outside the accepted range, whose upper end is 28 days (28 * 86400
  // = 2419200).
  for (const char* bad : {R"({"ttl_seconds": -1})", R"({"ttl_seconds": 2419201})",
                          R"({"ttl_seconds": "60"})", R"({"vapid_subject": "ops@example.net"})",
                          R"({"vapid_subject": 5})"}) {
    EXPECT_EQ(nullptr, wexo::notifyd::MakePushChannel(J(bad), all, &error)) << bad;
  }
}

}  // namespace
}  // namespace notifyd_test
