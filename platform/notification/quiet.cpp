/*
 * Reads and checks a user's delivery settings and works out when a held delivery or a digest may
 * go. ParseQuietSettings sends each stored member through ApplyQuietRequest, so the file and a
 * request obey the same rules, but a bad member costs the file only that member and a request
 * everything. QuietUntil and DigestAt turn Unix times into minutes of the zone's day and step
 * forward minute by minute until their condition holds. No state is kept between calls.
 */
#include "notification/quiet.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <json/reader.h>

namespace wexo::notification {
namespace {

constexpr int64_t kDay = 86400;
// A scan by minutes finds any window's end within a day and the daylight-saving hour.
constexpr int kMaxScanMinutes = 26 * 60;
constexpr int kDailyDigestMinute = 8 * 60;

struct ChannelName {
  const char* name;
  unsigned bit;
};
// Serves both directions, reading names into bits and writing bits as names, so a channel added
// here is known to both. Its order is the order of the written array.
constexpr ChannelName kChannels[] = {
    {"mail", kQuietMail}, {"phone", kQuietPhone}, {"browser", kQuietBrowser}};

// Strict HH:MM: "22:30" gives 22 * 60 + 30 = 1350, while "7:00" and "24:00" are refused. The
// length check comes first because the indexing below depends on it, and *minute is written only
// on success.
bool ParseClock(const Json::Value& value, int* minute) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.size() != 5 || text[2] != ':') return false;
  for (const size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return false;
  *minute = hours * 60 + minutes;
  return true;
}

std::string ClockText(int minute) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02d:%02d", minute / 60 % 24, minute % 60);
  return text;
}

// Names are combined with OR, so duplicates do no harm: mail and browser give 1 | 4 = 5. An empty
// array is valid and holds no channel; one unknown name refuses the whole list.
bool ParseChannels(const Json::Value& value, unsigned* channels) {
  if (!value.isArray()) return false;
  unsigned bits = 0;
  for (const Json::Value& entry : value) {
    if (!entry.isString()) return false;
    bool known = false;
    for (const ChannelName& channel : kChannels) {
      if (entry.asString() == channel.name) {
        bits |= channel.bit;
        known = true;
      }
    }
    if (!known) return false;
  }
  *channels = bits;
  return true;
}

bool IsDigestMode(const Json::Value& value) {
  return value.isString() &&
         (value.asString() == "off" || value.asString() == "hourly" || value.asString() == "daily");
}

// The remainder of a negative number is negative in C++, so a day is added and the remainder taken
// again: a local time of -60 becomes 86340, minute 1439.
int MinuteOfDay(const Zone& zone, int64_t t) {
  const int64_t local = zone.Local(t);
  return static_cast<int>(((local % kDay) + kDay) % kDay / 60);
}

// The start is inside and the end outside. For 22:00 to 07:00 (1320 to 420) the start is the
// larger, so minutes 1380 and 100 are inside by one side of the OR each, and 420 is out.
bool InWindow(const QuietSettings& settings, int minute) {
  // Equal times mean an empty window, not a whole day; QuietUntil then holds nothing.
  if (settings.startMinute == settings.endMinute) return false;
  if (settings.startMinute < settings.endMinute) {
    return minute >= settings.startMinute && minute < settings.endMinute;
  }
  return minute >= settings.startMinute || minute < settings.endMinute;
}

// The first whole minute after `now` at which `done` holds; a day later when none does.
template <typename Done>
int64_t FirstMinuteAfter(int64_t now, Done done) {
  // Rounds down to the minute and adds one, so the result is later than now even on a full minute:
  // 125 and 120 both give 180.
  int64_t t = now - ((now % 60) + 60) % 60 + 60;
  // Steps through real time and lets the caller ask the zone about each minute, so a clock change
  // on the way is followed without arithmetic on offsets.
  for (int i = 0; i < kMaxScanMinutes; ++i, t += 60) {
    if (done(t)) return t;
  }
  return now + kDay;
}

}  // namespace

QuietSettings ParseQuietSettings(const std::string& bytes) {
  QuietSettings settings;
  Json::Value stored;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the JSON value makes the parse fail, and the whole file then gives the defaults.
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &stored, nullptr) ||
        !stored.isObject()) {
      return settings;
    }
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit
    return settings;
  }
  // Each member on its own: a bad one takes its default and leaves the others.
  std::string ignored;
  for (const char* member : {"quiet_hours", "time_zone", "mail_digest"}) {
    Json::Value one(Json::objectValue);
    one[member] = stored[member];
    if (stored[member].isObject()) {
      // Members of quiet_hours one by one, too.
      for (const std::string& name : stored[member].getMemberNames()) {
        Json::Value part(Json::objectValue);
        part[member][name] = stored[member][name];
        // Each name goes in as a request of its own, because a single request would fail as a
        // whole. With start "25:00" and end "06:00", the start stays at 1320 and the end becomes
        // 360.
        ApplyQuietRequest(part, &settings, &ignored);
      }
    } else if (stored.isMember(member)) {
      ApplyQuietRequest(one, &settings, &ignored);
    }
  }
  return settings;
}

Json::Value QuietSettingsJson(const QuietSettings& settings) {
  Json::Value out(Json::objectValue);
  Json::Value& quiet = out["quiet_hours"];
  quiet["enable"] = settings.quiet;
  quiet["start"] = ClockText(settings.startMinute);
  quiet["end"] = ClockText(settings.endMinute);
  // Set to an array first, so that settings without channels are written as [] and not as null,
  // which ParseChannels would refuse.
  quiet["channels"] = Json::Value(Json::arrayValue);
  for (const ChannelName& channel : kChannels) {
    if ((settings.channels & channel.bit) != 0) quiet["channels"].append(channel.name);
  }
  quiet["important"] = settings.holdImportant;
  out["time_zone"] = settings.timeZone;
  out["mail_digest"] = settings.mailDigest;
  return out;
}

bool ApplyQuietRequest(const Json::Value& request, QuietSettings* out, std::string* error) {
  if (!request.isObject()) {
    *error = "settings";
    return false;
  }
  // Changes collect in a copy that is assigned once at the end, so a good start followed by a bad
  // mail_digest changes nothing.
  QuietSettings next = *out;
  const Json::Value& quiet = request["quiet_hours"];
  // Presence is tested apart from type: a member given as null is refused, not taken as absent.
  if (request.isMember("quiet_hours")) {
    if (!quiet.isObject()) {
      *error = "quiet_hours";
      return false;
    }
    if (quiet.isMember("enable")) {
      if (!quiet["enable"].isBool()) {
        *error = "quiet_hours.enable";
        return false;
      }
      next.quiet = quiet["enable"].asBool();
    }
    if (quiet.isMember("start") && !ParseClock(quiet["start"], &next.startMinute)) {
      *error = "quiet_hours.start";
      return false;
    }
    if (quiet.isMember("end") && !ParseClock(quiet["end"], &next.endMinute)) {
      *error = "quiet_hours.end";
      return false;
    }
    if (quiet.isMember("channels") && !ParseChannels(quiet["channels"], &next.channels)) {
      *error = "quiet_hours.channels";
      return false;
    }
    if (quiet.isMember("important")) {
      if (!quiet["important"].isBool()) {
        *error = "quiet_hours.important";
        return false;
      }
      next.holdImportant = quiet["important"].asBool();
    }
  }
  if (request.isMember("time_zone")) {
    const Json::Value& zone = request["time_zone"];
    // The empty name skips the zone check because it stands for the system's zone.
    if (!zone.isString() || (!zone.asString().empty() && !IsZoneName(zone.asString()))) {
      *error = "time_zone";
      return false;
    }
    next.timeZone = zone.asString();
  }
  if (request.isMember("mail_digest")) {
    if (!IsDigestMode(request["mail_digest"])) {
      *error = "mail_digest";
      return false;
    }
    next.mailDigest = request["mail_digest"].asString();
  }
  *out = next;
  return true;
}

// With a window of 22:00 to 07:00, a delivery due at 23:30:20 is tried from 23:31 on and gets
// 07:00:00, the first minute outside. One due at 07:00 or later in the day, before 22:00, goes at
// once.
int64_t QuietUntil(const QuietSettings& settings, const Zone& zone, unsigned channel,
                   const std::string& level, int64_t now) {
  if (!settings.quiet || (settings.channels & channel) == 0) return now;
  if (level == "Important" && !settings.holdImportant) return now;
  if (!InWindow(settings, MinuteOfDay(zone, now))) return now;
  return FirstMinuteAfter(now,
                          [&](int64_t t) { return !InWindow(settings, MinuteOfDay(zone, t)); });
}

// A digest gathered at exactly 08:00:00 goes the next day in daily mode, since the scan starts one
// minute on. A mode other than the two named gives now.
int64_t DigestAt(const std::string& mode, const Zone& zone, int64_t now) {
  if (mode == "hourly") {
    // The minute is the zone's own, so where the offset includes a half hour the digest follows
    // the local full hour and not the UTC one.
    return FirstMinuteAfter(now, [&](int64_t t) { return MinuteOfDay(zone, t) % 60 == 0; });
  }
  if (mode == "daily") {
    return FirstMinuteAfter(
        now, [&](int64_t t) { return MinuteOfDay(zone, t) == kDailyDigestMinute; });
  }
  return now;
}

}  // namespace wexo::notification
