// Fuzz entry: the bytes of the notification service's settings file, as wexo-notifyd and the
// send path read them. Whatever the bytes, the send path's retention is within range and, when
// wexo-notifyd takes the file, the same as wexo-notifyd's; what wexo-notifyd takes is within
// the bounds that its units rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "notification/service_settings.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::notification;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first line, when it is one, stands for the old key/value file's count.
  const OldRetentionKeys old = {{"event_keep_count", bytes.substr(0, bytes.find('\n'))}};
  std::vector<std::string> problems;
  const Retention retention = ParseRetention(bytes, old, &problems);
  Check(retention.keepCount >= 1 && retention.keepCount <= INT32_MAX);
  Check(retention.keepDays >= 1 && retention.keepDays <= INT32_MAX / 86400);

  ServiceSettings settings;
  std::string error;
  if (!ParseServiceSettings(bytes, old, &settings, &error)) {
    Check(!error.empty());
    return 0;
  }
  Check(settings.retention.keepCount == retention.keepCount);
  Check(settings.retention.keepDays == retention.keepDays);
  Check(settings.all.isObject());
  Check(settings.workers >= 1 && settings.workersPerUser >= 1 && settings.workersPerHost >= 1);
  Check(settings.pollMs >= 10 && settings.connectTimeoutSeconds >= 1 &&
        settings.timeoutSeconds >= 1 && settings.keepDays >= 1);
  for (const int64_t wait : settings.retrySeconds) Check(wait >= 1);
  Check(settings.pageUrl.rfind("http", 0) == 0);
  for (const char* section : {"push", "mail"}) {
    Check(!settings.all.isMember(section) || settings.all[section].isObject());
  }
  return 0;
}
