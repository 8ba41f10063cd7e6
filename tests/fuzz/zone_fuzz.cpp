// Fuzz entry: the bytes of a zoneinfo file (or of the rule at its end, as a zone name's file
// may give it), read as the delivery process reads a user's time zone. A zone that reads must
// answer every time the outbox can ask about with an offset that a TZif file can hold, and the
// quiet hours and digests computed on it must fall within their day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "notification/quiet.h"
#include "notification/zone.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// From 1970 to the last second of 2106, through the year-2038 edge and the present.
constexpr int64_t kTimes[] = {0, 1, 951782400, 1700000000, 1798761600, 2147483647, 2147483648,
                              2524608000, 4102444800, 4294967295};

void Exercise(const wexo::notification::Zone& zone) {
  using wexo::notification::QuietSettings;
  QuietSettings quiet;
  quiet.quiet = true;
  for (const int64_t t : kTimes) {
    const int64_t offset = zone.OffsetAt(t);
    Check(offset > std::numeric_limits<int32_t>::min() &&
          offset <= std::numeric_limits<int32_t>::max());
    Check(zone.OffsetAt(t) == offset);  // a value, the same at every ask
    const int64_t until = wexo::notification::QuietUntil(
        quiet, zone, wexo::notification::kQuietMail, "Information", t);
    Check(until >= t && until <= t + 27 * 3600);
    for (const char* mode : {"hourly", "daily"}) {
      const int64_t at = wexo::notification::DigestAt(mode, zone, t);
      Check(at > t && at <= t + 27 * 3600);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  wexo::notification::Zone zone;
  if (wexo::notification::Zone::Parse(bytes, &zone)) Exercise(zone);
  wexo::notification::Zone rule;
  if (wexo::notification::Zone::ParseRule(bytes, &rule)) Exercise(rule);
  return 0;
}
