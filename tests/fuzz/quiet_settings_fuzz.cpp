// Fuzz entry: the bytes of a user's "notification_quiet.settings", as the routing of each
// notification and the host's routes read them. Whatever the bytes, the settings are ones the
// page could have saved, they come back the same from the JSON they are written as, and the
// times they give stay within their day.
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "notification/quiet.h"
#include "notification/zone.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const wexo::notification::QuietSettings& a, const wexo::notification::QuietSettings& b) {
  return a.quiet == b.quiet && a.startMinute == b.startMinute && a.endMinute == b.endMinute &&
         a.channels == b.channels && a.holdImportant == b.holdImportant &&
         a.timeZone == b.timeZone && a.mailDigest == b.mailDigest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::notification;
  const QuietSettings settings =
      ParseQuietSettings(std::string(reinterpret_cast<const char*>(data), size));
  Check(settings.startMinute >= 0 && settings.startMinute < 24 * 60);
  Check(settings.endMinute >= 0 && settings.endMinute < 24 * 60);
  Check((settings.channels & ~(kQuietMail | kQuietPhone | kQuietBrowser)) == 0);
  Check(settings.timeZone.empty() || IsZoneName(settings.timeZone));
  Check(settings.mailDigest == "off" || settings.mailDigest == "hourly" ||
        settings.mailDigest == "daily");

  Json::StreamWriterBuilder writer;
  const std::string written = Json::writeString(writer, QuietSettingsJson(settings));
  Check(Same(settings, ParseQuietSettings(written)));

  Zone berlin;
  Check(Zone::ParseRule("CET-1CEST,M3.5.0,M10.5.0/3", &berlin));
  for (const int64_t now : {int64_t{1711846800}, int64_t{1729990800}, int64_t{1766620800}}) {
    for (const unsigned channel : {kQuietMail, kQuietPhone, kQuietBrowser}) {
      for (const char* level : {"Important", "Information"}) {
        const int64_t until = QuietUntil(settings, berlin, channel, level, now);
        Check(until >= now && until <= now + 27 * 3600);
      }
    }
    const int64_t digest = DigestAt(settings.mailDigest, berlin, now);
    Check(digest >= now && digest <= now + 27 * 3600);
  }
  return 0;
}
