// Time zones read from the system's zoneinfo, and when quiet hours and digests let a delivery
// go, on a clock the test sets.
#include "notification/quiet.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "notification/routing.h"
#include "notification/zone.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::ApplyQuietRequest;
using wexo::notification::DigestAt;
using wexo::notification::LoadZone;
using wexo::notification::ParseQuietSettings;
using wexo::notification::QuietSettings;
using wexo::notification::QuietUntil;
using wexo::notification::Zone;
using wexo::notification::kQuietMail;
using wexo::notification::kQuietPhone;

Zone Load(const std::string& name) {
  Zone zone;
  EXPECT_TRUE(LoadZone(name, &zone)) << name;
  return zone;
}

// Offsets as the zoneinfo files give them, on both sides of daylight-saving changes, in both
// hemispheres, and years past the files' last transition (the footer's rule).
TEST(Zone, OffsetsOnBothSidesOfEachChange) {
  const struct {
    const char* zone;
    int64_t t;
    int64_t offset;
  } cases[] = {
      {"Europe/Berlin", 1774745999, 3600},      // 2026-03-29T00:59:59Z
      {"Europe/Berlin", 1774746000, 7200},      // 2026-03-29T01:00:00Z
      {"Europe/Berlin", 1792889999, 7200},      // 2026-10-25T00:59:59Z
      {"Europe/Berlin", 1792890000, 3600},      // 2026-10-25T01:00:00Z
      {"Europe/Berlin", 2374102799, 3600},      // 2045-03-26T00:59:59Z
      {"Europe/Berlin", 2374102800, 7200},      // 2045-03-26T01:00:00Z
      {"Europe/Berlin", 2392851600, 3600},      // 2045-10-29T01:00:00Z
      {"Europe/Berlin", -2208988800, 3600},     // 1900-01-01
      {"Australia/Sydney", 1775318399, 39600},  // 2026-04-04T15:59:59Z
      {"Australia/Sydney", 1775318400, 36000},  // 2026-04-04T16:00:00Z
      {"Australia/Sydney", 2367619200, 39600},  // 2045-01-10
      {"Australia/Sydney", 2383257600, 36000},  // 2045-07-10
      {"America/New_York", 2372914799, -18000}, // 2045-03-12T06:59:59Z
      {"America/New_York", 2372914800, -14400}, // 2045-03-12T07:00:00Z
      {"Asia/Kolkata", 1780272000, 19800},
      {"UTC", 1780272000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
    EXPECT_EQ(c.offset, Load(c.zone).OffsetAt(c.t));
  }
  // A rule alone, as a file without transitions has it.
  Zone rule;
  ASSERT_TRUE(Zone::ParseRule("CET-1CEST,M3.5.0,M10.5.0/3", &rule));
  EXPECT_EQ(3600, rule.OffsetAt(1774745999));
  EXPECT_EQ(7200, rule.OffsetAt(1774746000));
  EXPECT_EQ(7200, rule.OffsetAt(1792889999));
  EXPECT_EQ(3600, rule.OffsetAt(1792890000));
  ASSERT_TRUE(Zone::ParseRule("<+0530>-5:30", &rule));
  EXPECT_EQ(19800, rule.OffsetAt(0));
}

TEST(Zone, NamesAndBytesThatAreNoZone) {
  Zone zone;
  for (const char* name : {"../etc/passwd", "Europe/../../etc/shadow", "/etc/localtime", ".hidden",
                           "Europe//Berlin", "Europe/Berlin/", "No/Such_Zone", "Europe/Ber lin"}) {
    EXPECT_FALSE(LoadZone(name, &zone)) << name;
  }
  for (const std::string& bytes : {std::string(), std::string("TZif2"), std::string(60, 'x'),
                                  pn_test::ReadFile("/usr/share/zoneinfo/Europe/Berlin").substr(0, 100)}) {
    EXPECT_FALSE(Zone::Parse(bytes, &zone)) << bytes.size();
  }
  for (const char* rule : {"", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0",
                           "CET-99", "CET-1CEST,M3.5.0,M10.5.0/3x"}) {
    EXPECT_FALSE(Zone::ParseRule(rule, &zone)) << rule;
  }
}

QuietSettings Window(int start, int end, const std::string& zone = "Europe/Berlin") {
  QuietSettings settings;
  settings.quiet = true;
  settings.startMinute = start;
  settings.endMinute = end;
  settings.timeZone = zone;
  return settings;
}

// Berlin's wall clock: the window's edges, a night across the change to summer time and the
// change back, a window that ends in the hour that does not exist, the levels and channels that
// pass.
TEST(QuietHours, HoldsUntilTheWindowEndsOnTheUsersClock) {
  const Zone berlin = Load("Europe/Berlin");
  const Zone utc;
  const QuietSettings night = Window(22 * 60, 7 * 60);
  const QuietSettings early = Window(60, 150);  // 01:00 to 02:30
  const struct {
    const char* name;
    QuietSettings settings;
    const Zone* zone;
    unsigned channel;
    const char* level;
    int64_t now;
    int64_t until;
  } cases[] = {
      {"a minute before", night, &berlin, kQuietMail, "Information", 1798145940, 1798145940},
      {"its first second", night, &berlin, kQuietMail, "Information", 1798146000, 1798178400},
      {"its last second", night, &berlin, kQuietPhone, "", 1798178399, 1798178400},
      {"its end", night, &berlin, kQuietPhone, "", 1798178400, 1798178400},
      {"the same time in UTC is outside", night, &utc, kQuietMail, "Information", 1798146000,
       1798146000},
      {"a night into summer time", night, &berlin, kQuietMail, "Warning", 1774733400, 1774760400},
      {"an end in the skipped hour", early, &berlin, kQuietMail, "", 1774744200, 1774746000},
      {"an end in the hour that comes twice: the first", early, &berlin, kQuietMail, "",
       1792884600, 1792888200},
      {"Important passes", night, &berlin, kQuietMail, "Important", 1798146000, 1798146000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.until, QuietUntil(c.settings, *c.zone, c.channel, c.level, c.now));
  }
  QuietSettings all = night;
  all.holdImportant = true;
  EXPECT_EQ(1798178400, QuietUntil(all, berlin, kQuietMail, "Important", 1798146000));
  QuietSettings mailOnly = night;
  mailOnly.channels = kQuietMail;
  EXPECT_EQ(1798146000, QuietUntil(mailOnly, berlin, kQuietPhone, "", 1798146000));
  QuietSettings off = night;
  off.quiet = false;
  EXPECT_EQ(1798146000, QuietUntil(off, berlin, kQuietMail, "", 1798146000));
  EXPECT_EQ(1798146000, QuietUntil(Window(600, 600), berlin, kQuietMail, "", 1798146000));
}

TEST(MailDigest, GoesAtTheNextHourOrTheNextMorningOnTheUsersClock) {
  const Zone berlin = Load("Europe/Berlin");
  const Zone kolkata = Load("Asia/Kolkata");
  EXPECT_EQ(1798146000 + 3600, DigestAt("hourly", berlin, 1798146000));
  EXPECT_EQ(1798146000 + 3600, DigestAt("hourly", berlin, 1798146000 + 900));
  // Half past the UTC hour is the full hour in India.
  EXPECT_EQ(1780273800, DigestAt("hourly", kolkata, 1780272000));
  EXPECT_EQ(1798182000, DigestAt("daily", berlin, 1798146000));  // 08:00 the next day
  EXPECT_EQ(1798146000, DigestAt("off", berlin, 1798146000));
}

// When each of an event's deliveries goes, and why it waits: the digest's time, then quiet
// hours on top of it; an important mail passes both unless the user holds those too.
TEST(DeliveryTime, TheDigestThenQuietHoursDecideWhenEachDeliveryGoes) {
  wexo::notification::Routing routing;
  routing.zone = Load("Europe/Berlin");
  routing.quiet = Window(7 * 60, 9 * 60);  // 07:00 to 09:00
  routing.quiet.mailDigest = "daily";
  const int64_t evening = 1798146000;  // 22:00 in Berlin
  const int64_t morning = 1798182000;  // 08:00 the next day: inside the window
  const int64_t nine = morning + 3600;
  using wexo::notification::DeliveryTime;
  using wexo::notification::kQuietBrowser;
  routing.level = "Information";
  EXPECT_EQ(std::make_pair(nine, std::string("digest")), DeliveryTime(routing, kQuietMail, evening));
  EXPECT_EQ(std::make_pair(evening, std::string()), DeliveryTime(routing, kQuietPhone, evening));
  EXPECT_EQ(std::make_pair(nine, std::string("quiet")),
            DeliveryTime(routing, kQuietBrowser, morning));
  routing.level = "Important";
  EXPECT_EQ(std::make_pair(evening, std::string()), DeliveryTime(routing, kQuietMail, evening));
  routing.quiet.holdImportant = true;
  EXPECT_EQ(std::make_pair(nine, std::string("digest")), DeliveryTime(routing, kQuietMail, evening));
  routing.quiet.mailDigest = "off";
  EXPECT_EQ(std::make_pair(evening, std::string()), DeliveryTime(routing, kQuietMail, evening));
}

// What the file gives: each member on its own, a member that is not usable its default.
TEST(QuietSettings, ReadsEachMemberOnItsOwn) {
  const QuietSettings read = ParseQuietSettings(
      R"({"quiet_hours": {"enable": true, "start": "23:30", "end": "25:00",
                          "channels": ["phone"], "important": "yes"},
          "time_zone": "../../etc/shadow", "mail_digest": "daily"})");
  EXPECT_TRUE(read.quiet);
  EXPECT_EQ(23 * 60 + 30, read.startMinute);
  EXPECT_EQ(7 * 60, read.endMinute);
  EXPECT_EQ(kQuietPhone, read.channels);
  EXPECT_FALSE(read.holdImportant);
  EXPECT_EQ("", read.timeZone);
  EXPECT_EQ("daily", read.mailDigest);
  for (const char* bytes : {"", "[]", "{", "{\"quiet_hours\": 1}"}) {
    const QuietSettings none = ParseQuietSettings(bytes);
    EXPECT_FALSE(none.quiet) << bytes;
    EXPECT_EQ("off", none.mailDigest) << bytes;
  }
  // What is written reads back the same.
  QuietSettings again;
  std::string error;
  ASSERT_TRUE(ApplyQuietRequest(wexo::notification::QuietSettingsJson(read), &again, &error));
  EXPECT_EQ(pn_test::Text(wexo::notification::QuietSettingsJson(read)),
            pn_test::Text(wexo::notification::QuietSettingsJson(again)));
  for (const char* request :
       {R"({"quiet_hours": {"start": "7:00"}})", R"({"quiet_hours": {"channels": ["fax"]}})",
        R"({"quiet_hours": {"enable": 1}})", R"({"time_zone": "Europe/../x"})",
        R"({"mail_digest": "weekly"})", R"({"quiet_hours": []})"}) {
    QuietSettings kept = read;
    EXPECT_FALSE(ApplyQuietRequest(pn_test::J(request), &kept, &error)) << request;
    EXPECT_EQ("daily", kept.mailDigest);
  }
}

}  // namespace
