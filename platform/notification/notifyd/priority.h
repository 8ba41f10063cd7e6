// How urgently a notification asks to reach its user, as each receiver is told: a category's
// level ("Important", "Information", ...) in the words of Web Push, of the push relay and of
// mail.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_PRIORITY_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_PRIORITY_H_

#include <cstdint>
#include <string>

namespace wexo::notifyd {

struct Priority {
  const char* urgency;     // a push's "Urgency" (RFC 8030): "high", "normal" or "low"
  const char* android;     // the push relay's "priority": "high" or "normal"
  const char* importance;  // a mail's "Importance": "high", "normal" or "low"
  const char* xPriority;   // a mail's "X-Priority": "1 (Highest)", "3 (Normal)", "5 (Lowest)"
  int64_t ttlSeconds;      // a push's "TTL"
};

// High for "Important", "Error" and "Critical"; low for "Information"; normal for any other
// level and for none. A push's TTL is `ttlSeconds` (the settings'), at most an hour when low:
// an informational push that waited longer for an offline device is stale, and the page has it.
Priority PriorityOf(const std::string& level, int64_t ttlSeconds);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_PRIORITY_H_
