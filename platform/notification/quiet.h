// A user's own delivery times: quiet hours (a window of their wall clock in which the channels
// they chose are held), their time zone and whether mail comes as a digest. They live in
// "notification_quiet.settings" in the user's preference directory, a JSON object:
//   {"quiet_hours": {"enable": true, "start": "22:00", "end": "07:00",
//                    "channels": ["mail", "phone", "browser"], "important": false},
//    "time_zone": "Europe/Berlin", "mail_digest": "off" | "hourly" | "daily"}
// The readers are pure functions of their bytes and of a zone, for tests and fuzzers.
#ifndef WEXO_PLATFORM_NOTIFICATION_QUIET_H_
#define WEXO_PLATFORM_NOTIFICATION_QUIET_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "notification/zone.h"

namespace wexo::notification {

// The channels that quiet hours hold.
enum QuietChannel : unsigned { kQuietMail = 1u, kQuietPhone = 2u, kQuietBrowser = 4u };

struct QuietSettings {
  bool quiet = false;
  int startMinute = 22 * 60;  // minutes of the day, the window's first
  int endMinute = 7 * 60;     // the first minute after it; a window past midnight wraps
  unsigned channels = kQuietMail | kQuietPhone | kQuietBrowser;
  bool holdImportant = false;  // "Important" notifications pass unless this is set
  std::string timeZone;        // "" for the system's
  std::string mailDigest = "off";
};

// The file's settings; the defaults for a member that is missing or not usable (a file that is
// no JSON object gives all defaults).
QuietSettings ParseQuietSettings(const std::string& bytes);
// The settings as the file and the host's routes give them (the zone "" when it is the
// system's).
Json::Value QuietSettingsJson(const QuietSettings& settings);
// Settings from a request's JSON object, each member optional (kept from `*out` when absent);
// false with the member's name in *error when one is given but not usable (*out untouched).
bool ApplyQuietRequest(const Json::Value& request, QuietSettings* out, std::string* error);

// When a delivery on `channel` of a notification of category level `level`, due at `now`
// (Unix seconds), may go: `now`, or the first minute at which the quiet window it falls in has
// ended on the zone's clock (a window that ends in a daylight-saving gap ends with the gap).
int64_t QuietUntil(const QuietSettings& settings, const Zone& zone, unsigned channel,
                   const std::string& level, int64_t now);
// When a mail of the digest gathered at `now` goes: the next full hour ("hourly") or the next
// 08:00 ("daily") on the zone's clock; `now` for "off".
int64_t DigestAt(const std::string& mode, const Zone& zone, int64_t now);

// ---- The user's file and the outbox (not pure) ---------------------------------------------

// The user's settings, read as the user (their preference directory is theirs alone), as the
// routing of each notification reads them: a missing file gives the defaults. False when the
// user has no preference directory or the file exists and cannot be read. The caller's
// credentials are back on every path.
bool ReadUserQuietSettings(const std::string& user, QuietSettings* out);
// Writes the user's file as the user, atomically under its lock (as the Settings set writes
// notification_event.settings: mode 0600, the owner kept, a symbolic link refused), then makes
// what it no longer holds due at once: the rows held by quiet hours when they are off, the
// rows gathered for the digest when it is off. False (file as it was) on any failure.
bool WriteUserQuietSettings(const std::string& user, const QuietSettings& settings);

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_QUIET_H_
