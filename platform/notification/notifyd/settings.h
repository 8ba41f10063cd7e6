// The delivery process's view of the service's settings file (notification/service_settings.h,
// where the file and its reader are): the names its units use.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_SETTINGS_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_SETTINGS_H_

#include <string>

#include "notification/service_settings.h"

namespace wexo::notifyd {

using DeliverySettings = notification::ServiceSettings;
using notification::kDefaultConnectTimeoutSeconds;
using notification::kDefaultTimeoutSeconds;
constexpr const char* kSettingsFile = notification::kServiceSettingsFile;

// The file's bytes alone, without the old retention file (see ParseServiceSettings).
inline bool ParseDeliverySettings(const std::string& bytes, DeliverySettings* out,
                                  std::string* error) {
  return notification::ParseServiceSettings(bytes, {}, out, error);
}

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_SETTINGS_H_
