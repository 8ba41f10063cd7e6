// The filter file parser and the store's reading and writing of it, called as a handler does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "filter/FilterText.h"
#include "filter_fixture.h"
#include "pn_test.h"
#include "settings/SettingsHandler.h"

namespace {

using filter_test::AsSystem;
using filter_test::kSystemFilter;
using pn_test::J;
using pn_test::Text;
using pn_test::WriteFile;
using ::testing::Contains;

// ---- The filter file parser ----

struct ParseCase {
  // Labels the failure output and also picks the special comparison in the loop below, so the
  // "bytes that are no text" case cannot be renamed in one place only.
  const char* name;
  std::string bytes;
  const char* expected;  // JSON; "null" for no tag line
};

// A tag line needs an equals sign and two double quotes; other lines are ignored. Keys keep their
// blanks, and list items must match a target exactly, so " mobile" and "mailx" select nothing. A
// last line without a newline still counts.
TEST(FilterText, ParsesTagLinesAsTheStoreReadsThem) {
  const ParseCase cases[] = {
      {"two targets", "A=\"mail,desktop\"\n",
       R"({"A": {"mail": true, "mobile": false, "desktop": true, "warnPercent": -1}})"},
      {"empty list", "A=\"\"\n",
       R"({"A": {"mail": false, "mobile": false, "desktop": false, "warnPercent": -1}})"},
      {"blank after the comma", "A=\"mail, mobile\"\n",
       R"({"A": {"mail": true, "mobile": false, "desktop": false, "warnPercent": -1}})"},
      {"longer name", "A=\"mailx,xdesktop\"\n",
       R"({"A": {"mail": false, "mobile": false, "desktop": false, "warnPercent": -1}})"},
      {"key with a trailing blank", "A =\"mobile\"\n",
       R"({"A ": {"mail": false, "mobile": true, "desktop": false, "warnPercent": -1}})"},
      {"one double quote", "A=\"mail\n", "null"},
      {"no double quote", "A=mail\n", "null"},
      {"no equals sign", "A \"mail\"\n\n", "null"},
      {"empty file", "", "null"},
      {"empty tag", "=\"mail\"\n",
       R"({"": {"mail": true, "mobile": false, "desktop": false, "warnPercent": -1}})"},
      {"same key twice: the later wins", "A=\"mail\"\nA=\"desktop\"",
       R"({"A": {"mail": false, "mobile": false, "desktop": true, "warnPercent": -1}})"},
      {"quotes and equals inside the list", "A=\"mobile,\"=\"x\"\r\n",
       R"({"A": {"mail": false, "mobile": true, "desktop": false, "warnPercent": -1}})"},
      {"comments and blank lines around", "# c\n\nA=\"mobile\"\nB=\"mail,mobile,desktop\"",
       R"({"A": {"mail": false, "mobile": true, "desktop": false, "warnPercent": -1},
           "B": {"mail": true, "mobile": true, "desktop": true, "warnPercent": -1}})"},
      {"bytes that are no text", std::string("A=\"mail\0x\"\n\xff=\"\"", 15),
       R"({"A": {"mail": false, "mobile": false, "desktop": false, "warnPercent": -1},
           "\u00ff": {"mail": false, "mobile": false, "desktop": false, "warnPercent": -1}})"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value parsed = pn::ParseFilterText(c.bytes);
    if (std::string(c.name) == "bytes that are no text") {
      // The tag is the raw byte; compare by member.
      ASSERT_TRUE(parsed.isObject());
      EXPECT_EQ(parsed["A"], J(c.expected)["A"]);
      EXPECT_TRUE(parsed.isMember("\xff"));
      continue;
    }
    EXPECT_EQ(parsed, J(c.expected)) << Text(parsed);
  }
}

TEST(FilterStore, GetFilterReadsTheFileAndEndsAsSystem) {
  SettingsHandler handler("alice");
  // No file exists at first, so this read also has to generate it.
  const Json::Value generated = AsSystem([&] { return handler.GetFilter("qor"); });
  EXPECT_EQ(generated["SystemUpdated"],
            J(R"({"mail": false, "mobile": false, "desktop": true, "warnPercent": -1})"));

  // The second A line replaces the first entirely: mail is off again and only mobile is on. C has
  // a single double quote and yields no tag, and "B " keeps its trailing blank.
  WriteFile(kSystemFilter, "A=\"mail, mobile\"\nB =\"mailx\"\nC=\"desktop\nA=\"mobile\"");
  EXPECT_EQ(AsSystem([&] { return handler.GetFilter("qor"); }), J(R"({
    "A": {"mail": false, "mobile": true, "desktop": false, "warnPercent": -1},
    "B ": {"mail": false, "mobile": false, "desktop": false, "warnPercent": -1}})"));
  // A package that cannot be resolved gives null rather than an empty object.
  EXPECT_TRUE(AsSystem([&] { return handler.GetFilter("NoUi"); }).isNull());
}

TEST(FilterStore, SetFilterFailsWithoutTouchingTheFile) {
  SettingsHandler handler("admin");
  // The filter file is a directory: it cannot be loaded.
  pn_test::RemoveTree("/usr/wexo/etc/notification");
  ASSERT_EQ(::mkdir("/usr/wexo/etc/notification", 0755), 0);
  // A directory under the settings file's own name makes the load fail even for root, which file
  // permissions would not do.
  ASSERT_EQ(::mkdir(kSystemFilter, 0755), 0);
  pn_test::Syslog syslog;
  // SetFilter takes an object keyed by tag, not the array of elements that the "set" request
  // carries. Running it through AsSystem covers the account handling on the failing path too.
  EXPECT_FALSE(
      AsSystem([&] { return handler.SetFilter("qor", J(R"({"TestMail": {"mail": true}})")); }));
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains(std::string("WLIBCFileGetKeys failed: ") + kSystemFilter));
}

}  // namespace
