// The Filter set method: the targets of each tag stored in order, other lines kept, only
// administrators, input refused or left out, and two processes at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "filter_fixture.h"
#include "pn_test.h"
#include "settings/SettingsHandler.h"

namespace {

using filter_test::AsSystem;
using filter_test::kBackupCategory;
using filter_test::kBackupFilter;
using filter_test::kMediaFilter;
using filter_test::kSystemFilter;
using filter_test::List;
using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::Text;
using pn_test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses the settings from JSON text and sends them as the "settings" parameter, so a test can
// write its request as a raw string. The default user is the administrator;
// OnlyAdministratorsMaySetFilters passes the others.
pn_test::Reply Set(const std::string& settings, const std::string& user = "admin") {
  Json::Value params(Json::objectValue);
  params["settings"] = J(settings);
  return pn_test::Module::Get().Call(user, "Filter", "set", params);
}

// The expected bytes show the rules together: targets are written as mail, mobile, desktop
// whatever order the request has; a repeated target is written once; an empty "conf" leaves the
// line alone; an unknown target such as "fax" still gives its tag a line, with an empty list.
TEST(FilterSet, StoresEachTagsTargetsInTheFixedOrder) {
  ASSERT_TRUE(List("qor,BackupCenter").success);  // generates the files
  // Replaces the generated file to start from known bytes: a comment, two tags, and mode 0640,
  // which the rewrite has to carry over.
  WriteFile(kSystemFilter, "# system filters\nTestMail=\"mobile\"\nDiskFull=\"mail\"\n", "root",
            0640);
  const pn_test::Reply reply = Set(R"([
    {"package": "qor", "name": "TestMail", "conf": ["desktop", "mail"]},
    {"package": "qor", "name": "DiskFull", "conf": []},
    {"package": "qor", "name": "SystemUpdated", "conf": ["fax"]},
    {"package": "qor", "name": "NewTag", "conf": ["mobile"]},
    {"package": "qor", "name": "NewTag", "conf": ["mail", "mobile"]},
    {"package": "BackupCenter", "name": "BackupDone", "conf": ["desktop", "desktop"]}
  ])");
  ASSERT_TRUE(reply.success);
  EXPECT_TRUE(reply.data.isNull());
  // Tags already in the file change in place. Those it lacks are added at the end in name order,
  // so NewTag precedes SystemUpdated although the request names SystemUpdated first.
  EXPECT_EQ(ReadFile(kSystemFilter),
            "# system filters\nTestMail=\"mail,desktop\"\nDiskFull=\"mail\"\n"
            "NewTag=\"mail,mobile\"\nSystemUpdated=\"\"\n");
  EXPECT_EQ(ReadFile(kBackupFilter), "BackupFailed=\"mail,desktop\"\nBackupDone=\"desktop\"\n");
  EXPECT_EQ(pn_test::Stat(kSystemFilter).owner, "root");
  EXPECT_EQ(pn_test::Stat(kSystemFilter).mode, 0640u);
  // The -A option lists dot files as well, so a temporary file left behind would show up here. The
  // lock file stays beside the settings file.
  EXPECT_EQ(pn_test::Run({"/bin/ls", "-A", "/usr/wexo/etc/notification"}).out,
            "notification_filter.settings\nnotification_filter.settings.lock\n");

  // What one user stores every user lists.
  const Json::Value listed = List("qor", "bob").data;
  // The index is 1 because the file now has no CustomMessage line, which drops that message from
  // the listing. SystemUpdated, whose empty list still counts as a line, is at 0.
  EXPECT_EQ(listed["Information"][1]["name"], "TestMail");
  EXPECT_EQ(listed["Information"][1]["desktop"], true);
  EXPECT_EQ(listed["Information"][1]["mobile"], false);
}

TEST(FilterSet, LinesTheRequestDoesNotNameAreKeptByteForByte) {
  ASSERT_TRUE(List("qor").success);
  // Hand-edited lines: a key holding a double quote, blanks, a comment, a duplicate key.
  const std::string odd = "we\"ird=\"mail\"\n Spaced = \"mobile\"  # by hand\nDup=\"a\"\nDup=\"b\"\n";
  // The request names only TestMail. The odd lines are compared below as the same string, so
  // trimming a blank or merging the two Dup lines would fail the test.
  WriteFile(kSystemFilter, "TestMail=\"mobile\"\n" + odd, "root", 0644);
  // Leftovers of killed writers go; an administrator's own copies stay.
  const std::string dir = "/usr/wexo/etc/notification/";
  // A leftover is known by its whole pattern: a dot, the settings file's name, then ".wexo-tmp."
  // and a suffix. The last kept name has the dot and the file name too, but not the "wexo-tmp"
  // part, so it must survive.
  const std::string stale = dir + ".notification_filter.settings.wexo-tmp.Q1w2E3";
  const char* const kept[] = {"notification_filter.settings.old",
                              "notification_filter.settings.backup",
                              ".notification_filter.settings.2024q1"};
  WriteFile(stale, "x");
  for (const char* name : kept) WriteFile(dir + name, "x");
  pn_test::Syslog syslog;
  const pn_test::Reply reply =
      Set(R"([{"package": "qor", "name": "TestMail", "conf": ["desktop"]}])");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(ReadFile(kSystemFilter), "TestMail=\"desktop\"\n" + odd);
  // Neither the odd lines nor the removal of the leftover is worth a log message.
  EXPECT_THAT(pn_test::Messages(syslog.Take()), IsEmpty());
  EXPECT_FALSE(Exists(stale));
  for (const char* name : kept) EXPECT_TRUE(Exists(dir + name)) << name;
}

// Two processes setting two tags of one package at once: both lines take their change.
TEST(FilterSet, TwoProcessesSettingDifferentTagsLoseNoChange) {
  ASSERT_TRUE(List("qor").success);
  // The file exists before the race, with both lists empty, so the first round already has to
  // change both lines.
  WriteFile(kSystemFilter, "TestMail=\"\"\nDiskFull=\"\"\n");
  const char* const tags[] = {"TestMail", "DiskFull"};
  const char* const conf[] = {"mail", "mobile"};
  pn_test::RaceTwo(
      40,
      [&](int who, int round) {
        Json::Value entry = J(R"({"package": "qor"})");
        entry["name"] = tags[who];
        // The target alternates with the round (0 mail, 1 mobile, 2 mail), so no round writes what
        // the one before it left.
        entry["conf"].append(conf[round % 2]);
        Json::Value settings(Json::arrayValue);
        settings.append(entry);
        return Set(pn_test::Text(settings)).success;
      },
      [&](int round) {
        const std::string list = conf[round % 2];
        // Had one process written back a copy read before the other's change, one line would still
        // hold the previous round's target, for example "mail" in round 1.
        EXPECT_EQ(ReadFile(kSystemFilter),
                  "TestMail=\"" + list + "\"\nDiskFull=\"" + list + "\"\n");
      });
}

// No List call comes first, so the settings file does not exist yet. Its absence afterwards shows
// that a request without targets does not even generate it. A missing "conf" counts like an empty
// one.
TEST(FilterSet, AnEmptyRequestWritesNothing) {
  for (const char* settings : {"[]", R"([{"package": "qor", "name": "TestMail", "conf": []}])",
                               R"([{"package": "qor", "name": "TestMail"}])"}) {
    SCOPED_TRACE(settings);
    const pn_test::Reply reply = Set(settings);
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(Exists(kSystemFilter));
  }
}

// Packages are handled by id, not in request order, and the first failure ends the work. Nothing
// is rolled back: what was stored before it stays.
TEST(FilterSet, PackagesAreWrittenInIdOrderUpToTheFirstFailure) {
  ASSERT_TRUE(List("BackupCenter,MediaShelf").success);
  const std::string backup = ReadFile(kBackupFilter);
  const std::string media = ReadFile(kMediaFilter);

  // "AAA" sorts first and names no package: nothing is written.
  pn_test::Reply reply = Set(R"([
    {"package": "MediaShelf", "name": "IndexDone", "conf": ["mail"]},
    {"package": "AAA", "name": "X", "conf": ["mail"]}])");
  EXPECT_EQ(reply.code, 101);
  EXPECT_TRUE(reply.data.isNull());
  EXPECT_EQ(ReadFile(kMediaFilter), media);

  // "NoUi" sorts last: the package before it is written.
  reply = Set(R"([
    {"package": "NoUi", "name": "X", "conf": ["mail"]},
    {"package": "BackupCenter", "name": "BackupDone", "conf": ["mobile"]},
    {"package": "MediaShelf", "name": "IndexDone", "conf": ["mail"]}])");
  EXPECT_EQ(reply.code, 101);
  // One failing package gives one error reply, although two packages were stored before it.
  EXPECT_EQ(reply.errorCalls, 1);
  EXPECT_NE(ReadFile(kBackupFilter), backup);
  EXPECT_NE(ReadFile(kBackupFilter).find("BackupDone=\"mobile\""), std::string::npos);
  EXPECT_NE(ReadFile(kMediaFilter).find("IndexDone=\"mail\"\n"), std::string::npos);

  // A missing "package" names no package either.
  EXPECT_EQ(Set(R"([{"name": "TestMail", "conf": ["mail"]}])").code, 101);
  // An element without a tag still names its package, which must be stored.
  EXPECT_EQ(Set(R"([{"package": "NoUi", "conf": ["mail"]}])").code, 101);
  EXPECT_EQ(Set(R"([{"package": "NoUi", "name": "", "conf": ["mail"]}])").code, 101);
}

TEST(FilterSet, OnlyAdministratorsMaySetFilters) {
  ASSERT_TRUE(List("qor").success);
  const std::string before = ReadFile(kSystemFilter);
  pn_test::Syslog syslog;
  // An ordinary user, the account that handlers rest as, an empty name and an unknown name all get
  // the same refusal.
  for (const std::string user : {"alice", "system", "", "nosuchuser"}) {
    SCOPED_TRACE("[" + user + "]");
    const pn_test::Reply reply =
        Set(R"([{"package": "qor", "name": "TestMail", "conf": ["desktop"]},
                {"package": "BackupCenter", "name": "BackupDone", "conf": ["desktop"]}])",
            user);
    EXPECT_EQ(reply.code, 105);
    EXPECT_TRUE(reply.data.isNull());
    // Refused before any parameter is read.
    EXPECT_EQ(pn_test::Module::Get().Call(user, "Filter", "set", J("{}")).code, 105);
  }
  EXPECT_EQ(ReadFile(kSystemFilter), before);
  // Only "qor" was listed above, so this file would exist only if the refused request had reached
  // BackupCenter.
  EXPECT_FALSE(Exists(kBackupFilter));
  EXPECT_EQ(pn_test::PrefixFile(syslog.Take().at(0)), "Filter.cpp");
}

TEST(FilterSet, InputOfOtherTypesIsRefusedOrLeftOut) {
  ASSERT_TRUE(List("qor").success);
  const std::string before = ReadFile(kSystemFilter);
  pn_test::Syslog syslog;
  // Only an array is accepted: a missing value, null, an object and a text all answer 114. Each
  // pass takes the log, so ElementsAre sees just that pass's single message.
  for (const char* params :
       {"{}", R"({"settings": null})", R"({"settings": {"a": 1}})", R"({"settings": "qor"})"}) {
    SCOPED_TRACE(params);
    const pn_test::Reply reply = pn_test::Module::Get().Call("admin", "Filter", "set", J(params));
    EXPECT_EQ(reply.code, 114);
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                ElementsAre(testing::StartsWith("Lost parameter [settings], err=")));
  }
  EXPECT_EQ(ReadFile(kSystemFilter), before);

  // An element of another type, or one whose "package" or "name" is present but not text, is
  // skipped and the request still succeeds. This differs from a missing "package" or "name", which
  // fails with 101.
  const pn_test::Reply reply = Set(R"([
    5, "text", null, [],
    {"package": ["qor"], "name": "TestMail", "conf": ["desktop"]},
    {"package": "qor", "name": {"n": 1}, "conf": ["desktop"]},
    {"package": "qor", "name": "TestMail", "conf": "desktop"},
    {"package": "qor", "name": "DiskFull", "conf": [1, null, {"mail": true}, "mobile"]}
  ])");
  ASSERT_TRUE(reply.success);
  // Only DiskFull changes, from the one text in its "conf". TestMail keeps all its targets because
  // a "conf" that is a plain text selects nothing.
  EXPECT_EQ(ReadFile(kSystemFilter),
            "DiskFull=\"mobile\"\nCustomMessage=\"mail,mobile,desktop\"\n"
            "SystemUpdated=\"desktop\"\n"
            "TestMail=\"mail,mobile,desktop\"\n");
}

// A tag that cannot be a key of the file would change another line or a tag of another name:
// the package's file stays as it is, its other tags of the request too, and the answer is 101.
TEST(FilterSet, ATagThatCannotBeAKeyChangesNothing) {
  ASSERT_TRUE(List("qor").success);
  const std::string before = ReadFile(kSystemFilter);
  pn_test::Syslog syslog;
  // The explicit length of 10 keeps the NUL and the "x" after it. Cut at the NUL, the tag would be
  // DiskFull and change that line; the second would add a line of its own, and "Bad=Tag" would be
  // read back as the key Bad.
  const std::string tags[] = {std::string("DiskFull\0x", 10), "TestMail\nInjected=\"mail\"",
                              "Bad=Tag", "we\"ird", ""};
  for (const std::string& tag : tags) {
    SCOPED_TRACE(Text(Json::Value(tag)));
    // The first element is valid, so an unchanged file shows that one bad tag holds back the
    // package's other tags as well.
    Json::Value settings = J(R"([{"package": "qor", "name": "SystemUpdated", "conf": ["mail"]},
                                 {"package": "qor", "conf": ["mail"]}])");
    // Set as a value, not pasted into the JSON text, so that Text escapes the NUL, newline and
    // quote and they reach the handler intact.
    settings[1]["name"] = tag;
    const pn_test::Reply reply = Set(Text(settings));
    EXPECT_EQ(reply.code, 101);
    EXPECT_EQ(ReadFile(kSystemFilter), before);
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                ElementsAre(testing::StartsWith(std::string("Cannot store a tag in ") +
                                                kSystemFilter)));
  }
  // An element without a name is the empty tag.
  EXPECT_EQ(Set(R"([{"package": "qor", "conf": ["mail"]}])").code, 101);
  EXPECT_EQ(ReadFile(kSystemFilter), before);
}

TEST(FilterSet, TheCategoryFileIsGeneratedBeforeItIsRead) {
  EXPECT_FALSE(Exists(kBackupCategory));
  const Json::Value listed = List("BackupCenter").data;
  EXPECT_EQ(listed["Important"][0]["name"], "BackupFailed");
  EXPECT_TRUE(Exists(kBackupCategory));

  // A category file that cannot be generated: logged, and the package is left out.
  pn_test::Syslog syslog;
  // Without this directory there is no place to generate the category file in, so the read that
  // follows must fail.
  pn_test::RemoveTree("/var/packages/MediaShelf/target/webui/texts/enu");
  SettingsHandler handler("alice");
  EXPECT_TRUE(AsSystem([&] { return handler.GetCategory("MediaShelf", "enu"); }).isNull());
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains("Cannot read exist json file:/var/packages/MediaShelf/target/webui/"
                       "texts//enu/notification_category"));
}

}  // namespace
