// notification_utils: its pure functions on bytes, and the tool run as the module runs it.
#include "notification_utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pn_test.h"

namespace {

using notification_utils::BuildCategory;
using notification_utils::CategoryTags;
using notification_utils::DefaultTargets;
using notification_utils::FilterTags;
using notification_utils::SyncFilter;
using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Zeta stands before Alpha in the input, so the expected order comes from sorting and not from the
// text. The entries without a level, with a number as level and with text in place of an object
// must all vanish, and "message" must not be carried over.
TEST(NotificationUtilsCategory, LevelsOfTagsSortedByTag) {
  const Json::Value templates = J(R"({
    "Zeta": {"level": "Important", "title": "Z", "message": "m"},
    "Alpha": {"level": "Important", "title": "A"},
    "Mid": {"level": "Information"},
    "NoLevel": {"title": "x"},
    "LevelNotText": {"level": 3},
    "NotObject": "text"
  })");
  EXPECT_EQ(BuildCategory(templates), J(R"({
    "Important": [{"name": "Alpha", "title": "A"}, {"name": "Zeta", "title": "Z"}],
    "Information": [{"name": "Mid", "title": ""}]
  })"));
  EXPECT_EQ(BuildCategory(J("{}")), J("{}"));
}

// Both containers are written out of order: level B before A, and key y before x. The tags must
// still come by sorted level, then by index in an array or by member key in an object. The tag is
// the entry's "name", not the key it stands under.
TEST(NotificationUtilsCategory, TagsOfArrayAndObjectContainers) {
  const Json::Value category = J(R"({
    "B": {"y": {"name": "FromObjectY"}, "x": {"name": "FromObjectX"}},
    "A": [{"name": "First"}, {"title": "no name"}, 5, {"name": ""}, {"name": 7}, {"name": "Second"}],
    "C": "not a container"
  })");
  EXPECT_THAT(CategoryTags(category), ElementsAre("First", "Second", "FromObjectX", "FromObjectY"));
  // A top-level array is no category object and yields no tags.
  EXPECT_TRUE(CategoryTags(J("[1]")).empty());
}

// Separates a list that selects nothing from a list that is absent: an empty array, or one with
// only unknown targets, gives "", while a missing or non-array "targets", a missing template and a
// null templates value give every target.
TEST(NotificationUtilsFilter, DefaultTargetsInStoreOrder) {
  const Json::Value templates = J(R"({
    "Some": {"targets": ["desktop", "mail", "fax"]},
    "None": {"targets": []},
    "Unknown": {"targets": ["fax", 1]},
    "NoTargets": {"level": "Important"},
    "TargetsNotArray": {"targets": "mail"}
  })");
  EXPECT_EQ(DefaultTargets(templates, "Some"), "mail,desktop");
  EXPECT_EQ(DefaultTargets(templates, "None"), "");
  EXPECT_EQ(DefaultTargets(templates, "Unknown"), "");
  EXPECT_EQ(DefaultTargets(templates, "NoTargets"), "mail,mobile,desktop");
  EXPECT_EQ(DefaultTargets(templates, "TargetsNotArray"), "mail,mobile,desktop");
  EXPECT_EQ(DefaultTargets(templates, "Missing"), "mail,mobile,desktop");
  EXPECT_EQ(DefaultTargets(Json::Value(), "Missing"), "mail,mobile,desktop");
}

// All cases share one wanted list, so each shows what is added to a different existing text.
// Comments and blank lines must survive unchanged, and a tag counts as present only when its text
// before the "=" matches exactly, blanks included.
TEST(NotificationUtilsFilter, SyncAppendsMissingTagsAndKeepsLinesByteForByte) {
  struct Case {
    const char* name;
    std::string existing;
    std::string expected;
    bool changed;
  } cases[] = {
      {"empty file", "", "A=\"mail\"\nB=\"\"\n", true},
      {"kept and appended", "# note\nA=\"desktop\"\n\n", "# note\nA=\"desktop\"\n\nB=\"\"\n", true},
      {"last line without newline", "A=\"x\"", "A=\"x\"\nB=\"\"\n", true},
      {"nothing missing", "B=\"mobile\"\nA=\"\"\n", "B=\"mobile\"\nA=\"\"\n", false},
      {"a line without quotes is no tag line", "A=mail\n", "A=mail\nA=\"mail\"\nB=\"\"\n", true},
      {"key with a blank is another tag", "A =\"\"\nB=\"\"\n", "A =\"\"\nB=\"\"\nA=\"mail\"\n",
       true},
  };
  // A comes twice, and its second list "mobile" must never show up. The bad keys must add no line;
  // the one with a NUL needs its length of 7, or it would shrink to "bad", a valid key, and be
  // appended.
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"A", "mail"},        {"B", ""},   {"A", "mobile"}, {"bad=key", "mail"}, {"bad\"key", "mail"},
      {"bad\nkey", "mail"}, {std::string("bad\0key", 7), "mail"}, {"", "mail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so the check fails if SyncFilter leaves the
    // flag unwritten.
    bool changed = !c.changed;
    EXPECT_EQ(SyncFilter(c.existing, wanted, &changed), c.expected);
    EXPECT_EQ(changed, c.changed);
  }
  // The second line lacks an "=", and the third has only one quote. The last is cut at its first
  // "=", giving c, and counts although no newline ends it.
  EXPECT_THAT(FilterTags("a=\"1\"\nno equals \"\"\nb=\"\nc=\"x\"=\"y\""), ElementsAre("a", "c"));
}

// ---- The tool ----

const char kTexts[] = "/usr/wexo/wexoman/webman/texts";

// Runs the built program as a process of its own. The args start at argv[1], so an option with two
// paths makes the argc of 4 that Main asks for.
pn_test::RunResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {pn_test::BuildDir() + "/bin/notification_utils"};
  argv.insert(argv.end(), args.begin(), args.end());
  return pn_test::Run(argv);
}

// German has templates of its own, while French must fall back to the enu ones. Both results are
// compared as parsed JSON, so indentation does not matter, and %HOSTNAME% stays in the titles as
// it is.
TEST(NotificationUtilsTool, GeneratesCategoryFilesPerLanguageWithEnuFallback) {
  ASSERT_EQ(Tool({"--gen_category_file", kTexts, "ger"}).status, 0);
  EXPECT_EQ(
      J(ReadFile(std::string(kTexts) + "/ger/notification_category")),
      J(R"({"Information": [{"name": "CustomMessage", "title": "Eigene Nachricht"},
                            {"name": "TestMail", "title": "Testnachricht von %HOSTNAME%"}]})"));

  // A language without templates takes the English ones, in a directory made for it.
  const pn_test::RunResult fre = Tool({"--gen_category_file", kTexts, "fre"});
  ASSERT_EQ(fre.status, 0) << fre.err;
  const std::string file = std::string(kTexts) + "/fre/notification_category";
  EXPECT_EQ(J(ReadFile(file)), J(R"({
    "Important": [{"name": "DiskFull", "title": "Disk almost full"}],
    "Information": [{"name": "CustomMessage", "title": "Message of your own"},
                    {"name": "SystemUpdated", "title": "System updated"},
                    {"name": "TestMail", "title": "Test message from %HOSTNAME%"}]})"));
  // The file is new here, so it has the 0644 that WriteAtomically passes and no earlier mode to
  // keep.
  EXPECT_EQ(pn_test::Stat(file).owner, "root");
  EXPECT_EQ(pn_test::Stat(file).mode, 0644u);
}

// Runs the tool with bad arguments and bad input: usage errors must exit with 2, failures of the
// work with 1, and both must name the tool on stderr. The checks after the loop then look at the
// files the runs could have touched.
TEST(NotificationUtilsTool, FailuresExitNonZeroWithACauseAndLeaveFilesAsTheyWere) {
  const std::string category = std::string(kTexts) + "/enu/notification_category";
  // Serves twice: "old" is not JSON, so it is the bad input of one case, and its text is compared
  // at the end.
  WriteFile(category, "old");
  WriteFile("/var/packages/MediaShelf/target/webui/texts/enu/notification_templates", "{broken");
  const std::string deep = "/var/packages/NoUi/deep_category";
  // 5000 nested arrays go past the JSON reader's stack limit, which throws instead of returning
  // false. An exception that escaped ParseObject would end the process abnormally and not with
  // status 1.
  WriteFile(deep, "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no arguments", {}, 2},
      {"unknown option", {"--other", "a", "b"}, 2},
      {"too many", {"--sync_setting", "a", "b", "c"}, 2},
      {"no templates at all", {"--gen_category_file", "/var/packages/NoUi", "enu"}, 1},
      {"templates not JSON",
       {"--gen_category_file", "/var/packages/MediaShelf/target/webui/texts", "enu"},
       1},
      {"language that is a path", {"--gen_category_file", kTexts, "../enu"}, 1},
      {"language empty", {"--gen_category_file", kTexts, ""}, 1},
      {"category not JSON", {"--sync_setting", category, "/var/packages/NoUi/etc/filter"}, 1},
      {"category missing", {"--sync_setting", "/nowhere/cat", "/var/packages/NoUi/etc/filter"}, 1},
      {"category nested deeper than the reader goes",
       {"--sync_setting", deep, "/var/packages/NoUi/etc/filter"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pn_test::RunResult result = Tool(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.err, HasSubstr("notification_utils"));
  }
  EXPECT_EQ(ReadFile(category), "old");
  // SyncSetting reads the category before it makes directories, locks or writes, so a bad category
  // leaves no filter file behind.
  EXPECT_FALSE(Exists("/var/packages/NoUi/etc/filter"));
  EXPECT_FALSE(Exists("/var/packages/MediaShelf/target/webui/texts/enu/notification_category"));
  EXPECT_FALSE(Exists("/usr/wexo/wexoman/webman/notification_category"));
}

// The category file is generated first because the sync reads it, and the templates beside it
// supply the default targets. The first sync has to create the filter file, the second must add to
// one that was edited by hand.
TEST(NotificationUtilsTool, SyncCreatesTheFilterFileAndLaterOnlyAddsMissingTags) {
  ASSERT_EQ(Tool({"--gen_category_file", kTexts, "enu"}).status, 0);
  const std::string category = std::string(kTexts) + "/enu/notification_category";
  const std::string filter = "/usr/wexo/etc/new/dir/notification_filter.settings";
  const pn_test::RunResult first = Tool({"--sync_setting", category, filter});
  ASSERT_EQ(first.status, 0) << first.err;
  // Lines follow the levels, Important before Information, and then the tags within each.
  // SystemUpdated gets only "desktop" because its default list comes from its template.
  EXPECT_EQ(ReadFile(filter),
            "DiskFull=\"mail,mobile,desktop\"\nCustomMessage=\"mail,mobile,desktop\"\n"
            "SystemUpdated=\"desktop\"\n"
            "TestMail=\"mail,mobile,desktop\"\n");

  // An admin's changes stay; a tag added to the catalogue gets its line; owner and mode stay.
  WriteFile(filter, "# kept\nDiskFull=\"\"\nTestMail=\"mail\"", "system", 0640);
  // NewTag has no template, so it will get all three targets. CustomMessage and SystemUpdated are
  // gone from the category, so the sync must not bring their lines back.
  WriteFile(category, R"({"Important": [{"name": "DiskFull"}, {"name": "NewTag"}],
                          "Information": [{"name": "TestMail"}]})");
  ASSERT_EQ(Tool({"--sync_setting", category, filter}).status, 0);
  // The emptied DiskFull list stays empty, as a present tag is never reset to its default.
  // TestMail's line had no newline at its end and gains one before NewTag follows.
  EXPECT_EQ(ReadFile(filter),
            "# kept\nDiskFull=\"\"\nTestMail=\"mail\"\nNewTag=\"mail,mobile,desktop\"\n");
  // The target existed this time, so its own owner and mode outlast the replacement, not the 0644
  // of a new file.
  EXPECT_EQ(pn_test::Stat(filter).owner, "system");
  EXPECT_EQ(pn_test::Stat(filter).mode, 0640u);
  // No temporary file stays; the lock that every writer of the file takes does.
  EXPECT_EQ(pn_test::Run({"/bin/ls", "-A", "/usr/wexo/etc/new/dir"}).out,
            "notification_filter.settings\nnotification_filter.settings.lock\n");
}

}  // namespace
