// Time zones from the system's zoneinfo files (RFC 8536), read by this process itself: the C
// library's zone is one per process, set through the environment (TZ), so switching it per user
// is not safe while other threads read the environment or local times. A Zone is a value:
// read once, used from any thread.
#ifndef WEXO_PLATFORM_NOTIFICATION_ZONE_H_
#define WEXO_PLATFORM_NOTIFICATION_ZONE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace wexo::notification {

class Zone {
 public:
  // UTC, the zone of a name that does not read.
  Zone() = default;
  // The offset from UTC, in seconds east, at Unix time `t`.
  int64_t OffsetAt(int64_t t) const;
  // Unix time `t` as local seconds since 1970-01-01 00:00 of this zone's wall clock.
  int64_t Local(int64_t t) const { return t + OffsetAt(t); }

  // The bytes of a TZif file (versions 1 to 4; the 64-bit data and the footer's rule when it
  // has them); false, and *out untouched, when they are not one.
  static bool Parse(const std::string& bytes, Zone* out);
  // A rule as the footer of a TZif file and the TZ variable give it, such as
  // "CET-1CEST,M3.5.0,M10.5.0/3"; false when it is not one.
  static bool ParseRule(const std::string& text, Zone* out);

 private:
  struct Rule {
    bool present = false;
    int64_t standard = 0;  // offsets, seconds east
    int64_t daylight = 0;
    bool hasDaylight = false;
    // The changes, each a day of the year and the wall-clock seconds of that day it happens at.
    struct Change {
      char kind = 'M';  // 'M' (month.week.day), 'J' (1..365, no Feb 29), 'D' (0..365)
      int month = 0, week = 0, weekday = 0, day = 0;
      int64_t seconds = 7200;
    } start, end;
  };
  static int64_t ChangeAt(const Rule::Change& change, int64_t year, int64_t offset);
  int64_t RuleOffsetAt(int64_t t) const;

  std::vector<int64_t> times_;    // transitions, ascending
  std::vector<int64_t> offsets_;  // the offset from each transition on
  int64_t first_ = 0;             // the offset before the first transition
  Rule rule_;                     // after the last transition
};

// True for a zone name that names a file under the zoneinfo root: parts of letters, digits,
// "_", "-" and "+" between single slashes, none starting with "." and none "..".
bool IsZoneName(const std::string& name);

// The zone of that name from /usr/share/zoneinfo ("" or "UTC": UTC); false when the name is
// not a zone name or its file does not read as one (*out untouched).
bool LoadZone(const std::string& name, Zone* out);

// The system's zone name: /etc/timezone's line, else where /etc/localtime links to under the
// zoneinfo root, else "UTC".
std::string SystemZoneName();

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_ZONE_H_
