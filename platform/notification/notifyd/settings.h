// The administrator's settings file of the delivery process, read as a pure function of its
// bytes. Missing members (and a missing file) take the defaults below.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_SETTINGS_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_SETTINGS_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wexo::notifyd {

constexpr char kSettingsFile[] = "/usr/wexo/etc/notification/delivery.conf";

constexpr long kDefaultConnectTimeoutSeconds = 10;
constexpr long kDefaultTimeoutSeconds = 30;

struct DeliverySettings {
  int workers = 8;                  // deliveries in flight at most
  int workersPerUser = 2;           // of them, for one user's deliveries
  int workersPerHost = 4;           // of them, to one receiver host (Channel::HostOf)
  int pollMs = 500;                 // how often the outbox is looked at when idle
  long connectTimeoutSeconds = kDefaultConnectTimeoutSeconds;  // per try
  long timeoutSeconds = kDefaultTimeoutSeconds;                // whole transfer of one try
  // Waits before the 2nd, 3rd, ... try; about a day in all, then the delivery has failed.
  std::vector<int64_t> retrySeconds = {30, 120, 600, 1800, 3600, 7200, 14400, 28800, 28800};
  int keepDays = 7;                 // finished deliveries are forgotten after this
  // The user's page, linked from a digest mail; "%HOSTNAME%" stands for the host's name.
  std::string pageUrl = "https://%HOSTNAME%:8443/";
  Json::Value all;                  // the whole file (channels read their own sections)
};

// Empty bytes give the defaults. False with the cause in *error when the bytes are not a JSON
// object or a member is not usable (wrong type or out of range); *out is then untouched.
bool ParseDeliverySettings(const std::string& bytes, DeliverySettings* out, std::string* error);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_SETTINGS_H_
