/*
 * Compares the level as exact, case-sensitive text and returns pointers to string literals, which
 * callers may keep without owning.
 */
#include "notification/notifyd/priority.h"

#include <algorithm>

namespace wexo::notifyd {
namespace {

constexpr int64_t kLowTtlSeconds = 3600;

}  // namespace

Priority PriorityOf(const std::string& level, int64_t ttlSeconds) {
  if (level == "Important" || level == "Error" || level == "Critical") {
    return {"high", "high", "high", "1 (Highest)", ttlSeconds};
  }
  if (level == "Information") {
    // A shorter setting wins: 86400 becomes 3600, but 600 stays 600.
    return {"low", "normal", "low", "5 (Lowest)", std::min(ttlSeconds, kLowTtlSeconds)};
  }
  return {"normal", "normal", "normal", "3 (Normal)", ttlSeconds};
}

}  // namespace wexo::notifyd
