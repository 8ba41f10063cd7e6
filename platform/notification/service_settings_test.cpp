#include "notification/service_settings.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using wexo::notification::OldRetentionKeys;
using wexo::notification::ParseRetention;
using wexo::notification::ParseServiceSettings;
using wexo::notification::Retention;
using wexo::notification::ServiceSettings;

// The retention that each reader takes from the settings file's bytes over the old file's keys:
// wexo-notifyd's whole parse (which refuses a file with an unusable member) and the send path's
// (which never fails, and falls back member by member).
TEST(ServiceSettings, RetentionOfTheFileOverTheOldFile) {
  struct Case {
    const char* bytes;
    OldRetentionKeys old;
    bool whole;        // the whole parse takes the file
    int64_t count;     // the retention taken (by both when whole)
    int64_t days;
    size_t problems;   // of the send path's parse
  } cases[] = {
      {"", {}, true, 1000, 180, 0},
      {"// comments are allowed\n{}", {}, true, 1000, 180, 0},
      {R"({"event_keep_count": 5, "event_keep_days": 9})", {}, true, 5, 9, 0},
      // The old file counts only for what the settings file does not set.
      {"", {{"event_keep_count", "40"}, {"event_keep_days", "3"}}, true, 40, 3, 0},
      {R"({"event_keep_days": 9})", {{"event_keep_count", "40"}, {"event_keep_days", "3"}},
       true, 40, 9, 0},
      // An old key written empty is no value; one that is no whole number in range is a note.
      {"", {{"event_keep_count", ""}}, true, 1000, 180, 0},
      {"", {{"event_keep_count", "12x"}, {"event_keep_days", "99999"}}, true, 1000, 180, 2},
      // Unusable members of the file: refused whole, member by member on the send path.
      {R"({"event_keep_count": 0, "event_keep_days": 9})", {}, false, 1000, 9, 1},
      {R"({"event_keep_count": "5"})", {{"event_keep_count", "40"}}, false, 40, 180, 1},
      {R"({"event_keep_count": 2.5})", {}, false, 1000, 180, 1},
      {R"({"event_keep_days": 24856})", {}, false, 1000, 180, 1},
      {R"({"event_keep_count": 2147483648})", {}, false, 1000, 180, 1},
      {R"({"event_keep_count": 2147483647, "event_keep_days": 24855})", {}, true, 2147483647,
       24855, 0},
      // Bytes that are no JSON object leave the old file and the defaults.
      {R"({"event_keep_count": 5)", {{"event_keep_days", "3"}}, false, 1000, 3, 1},
      {"[5]", {}, false, 1000, 180, 1},
      {R"({"event_keep_count": 5} x)", {}, false, 1000, 180, 1},
      // A fault of a delivery member is wexo-notifyd's: the send path still takes the retention.
      {R"({"event_keep_count": 5, "workers": 0})", {}, false, 5, 180, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::string> problems;
    const Retention retention = ParseRetention(c.bytes, c.old, &problems);
    EXPECT_EQ(c.count, retention.keepCount);
    EXPECT_EQ(c.days, retention.keepDays);
    EXPECT_EQ(c.problems, problems.size());
    for (const std::string& problem : problems) {
      EXPECT_EQ(0u, problem.find("/usr/wexo/etc/")) << problem;  // names its file
    }

    ServiceSettings settings;
    settings.workers = 99;
    std::string error;
    ASSERT_EQ(c.whole, ParseServiceSettings(c.bytes, c.old, &settings, &error)) << error;
    if (c.whole) {
      EXPECT_EQ(c.count, settings.retention.keepCount);
      EXPECT_EQ(c.days, settings.retention.keepDays);
      EXPECT_EQ(8, settings.workers);
      EXPECT_TRUE(settings.all.isObject());
      EXPECT_EQ(c.problems, settings.notes.size());
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(99, settings.workers);  // untouched
    }
  }
}

}  // namespace
