// SettingsHandler's resolutions, called as a handler calls them: the language (GetLang), a
// package's INFO (GetPkgInfo) and the paths of its texts and filter file (GetDirs).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "pn_test.h"
#include "settings/SettingsHandler.h"
#include "settings_fixture.h"

namespace {

using pn_test::Exists;
using pn_test::ReadFile;
using pn_test::WriteFile;
using settings_test::kSystemFilter;
using settings_test::kSystemTexts;
using settings_test::kToolLog;
using settings_test::RecordToolRuns;
using settings_test::ToolRuns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The personal "lang" is read from the "Personal" object of this file.
std::string UserSettings(const std::string& user) {
  return "/usr/wexo/etc/preference/" + user + "/usersettings";
}

// Calls into SettingsHandler resting as "system", as a handler would, and checks that the
// call ends as "system"; the test then inspects files as root again.
class AsSystem {
 public:
  // Construct this in a block of its own around the call, with the results declared outside, so
  // that the account is root again before files are compared or replaced.
  AsSystem() { EXPECT_TRUE(ResetCredentialsByName("system", true)); }
  ~AsSystem() {
    // A call that raised itself to root and returned without stepping down is caught here, for the
    // user and the group separately. These checks are not fatal, so the reset to root below runs
    // even when they fail.
    EXPECT_EQ(pn_test::EffectiveAccount(), "system");
    EXPECT_EQ(::getegid(), pn_test::Gid("system"));
    ResetCredentialsByName("root", true);
  }
};

// ---- GetLang ----

struct LangCase {
  const char* name;
  const char* usersettings;  // nullptr: no file
  const char* wexoinfo;      // nullptr: no file
  const char* expected;
};

// A value is passed over when it is "def", empty, not text, or could act as a path, such as ".."
// or "../../x"; the next source then decides. "def" in both places ends at "enu". An overlong
// maillang is shortened rather than passed over: the ten letters "abcdefghij" give "abcdefg".
TEST(GetLang, PersonalChoiceThenMailLanguageThenEnu) {
  const LangCase cases[] = {
      {"personal", R"({"Personal": {"lang": "ger"}})", "maillang=\"fre\"\n", "ger"},
      {"personal def", R"({"Personal": {"lang": "def"}})", "maillang=\"fre\"\n", "fre"},
      {"personal empty", R"({"Personal": {"lang": ""}})", "maillang=\"fre\"\n", "fre"},
      {"personal parent", R"({"Personal": {"lang": ".."}})", "maillang=\"fre\"\n", "fre"},
      {"personal dot", R"({"Personal": {"lang": "."}})", "maillang=\"fre\"\n", "fre"},
      {"personal path", R"({"Personal": {"lang": "../../x"}})", "maillang=\"fre\"\n", "fre"},
      {"personal not text", R"({"Personal": {"lang": 5}})", "maillang=\"fre\"\n", "fre"},
      {"no lang", R"({"Personal": {}})", "maillang=\"fre\"\n", "fre"},
      {"Personal not object", R"({"Personal": "ger"})", "maillang=\"fre\"\n", "fre"},
      {"not JSON", "{Personal", "maillang=\"fre\"\n", "fre"},
      {"top level array", R"([{"Personal": {"lang": "ger"}}])", "maillang=\"fre\"\n", "fre"},
      {"no usersettings", nullptr, "maillang=\"fre\"\n", "fre"},
      {"both def", R"({"Personal": {"lang": "def"}})", "maillang=\"def\"\n", "enu"},
      {"no maillang key", nullptr, "other=\"x\"\n", "enu"},
      {"no wexoinfo", nullptr, nullptr, "enu"},
      {"maillang empty", nullptr, "maillang=\"\"\n", "enu"},
      {"maillang cut to the buffer", nullptr, "maillang=\"abcdefghij\"\n", "abcdefg"},
  };
  for (const LangCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(UserSettings("alice").c_str());
    ::unlink("/etc/wexoinfo.conf");
    // Owned by alice, 0600: only the root scope can read it.
    if (c.usersettings) WriteFile(UserSettings("alice"), c.usersettings, "alice", 0600);
    if (c.wexoinfo) WriteFile("/etc/wexoinfo.conf", c.wexoinfo);
    SettingsHandler handler("alice");
    std::string lang;
    {
      AsSystem system;
      lang = handler.GetLang();
    }
    EXPECT_EQ(lang, c.expected);
  }
}

struct timespec AccessTime(const std::string& path) {
  // Starts zeroed, so that a file that cannot be examined reads as time 0.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_atim;
}
void SetOldAccessTime(const std::string& path) {
  // The first entry sets the access time to 1000 seconds after the epoch, the second leaves the
  // modification time alone. With an access time older than the modification time, a read moves it
  // even on a file system mounted with relatime.
  struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The access time serves as the probe for whether the file was read. This has to be set after the
// file is written and compared before anything else reads it.
TEST(GetLang, SystemConfigurationIsNotReadWhenThePersonalChoiceDecides) {
  WriteFile("/etc/wexoinfo.conf", "maillang=\"fre\"\ngarbage\n");
  WriteFile(UserSettings("alice"), R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  SettingsHandler alice("alice");
  SettingsHandler bob("bob");  // no personal settings: the file decides

  SetOldAccessTime("/etc/wexoinfo.conf");
  {
    AsSystem system;
    EXPECT_EQ(alice.GetLang(), "ger");
  }
  EXPECT_EQ(AccessTime("/etc/wexoinfo.conf").tv_sec, 1000);

  // The probe itself works: a read of the file moves its access time.
  {
    AsSystem system;
    EXPECT_EQ(bob.GetLang(), "fre");
  }
  EXPECT_NE(AccessTime("/etc/wexoinfo.conf").tv_sec, 1000);

  // Garbage where the file was: the personal choice still decides.
  ::unlink("/etc/wexoinfo.conf");
  // A directory in place of the file cannot be read as configuration. For bob that counts as
  // having no maillang, which gives "enu".
  ASSERT_EQ(::mkdir("/etc/wexoinfo.conf", 0700), 0);
  {
    AsSystem system;
    EXPECT_EQ(alice.GetLang(), "ger");
    EXPECT_EQ(bob.GetLang(), "enu");
  }
  ::rmdir("/etc/wexoinfo.conf");
}

// ---- GetPkgInfo ----

TEST(GetPkgInfo, ReadsTheInfoFileOfAPackage) {
  pn_test::Syslog syslog;
  SettingsHandler handler("alice");
  EXPECT_EQ(handler.GetPkgInfo("qor", "displayname"), "Qorbox");
  // For "qor" the key makes no difference; the answer is the fixed name.
  EXPECT_EQ(handler.GetPkgInfo("qor", "anything"), "Qorbox");
  EXPECT_EQ(handler.GetPkgInfo("BackupCenter", "displayname"), "Backup Center");
  EXPECT_EQ(handler.GetPkgInfo("BackupCenter", "qoruidir"), "ui");
  EXPECT_THAT(syslog.Take(), IsEmpty());

  // NoUi has an INFO file but not this key. The result is "" as for a missing INFO, and the log
  // message is what tells the two apart.
  EXPECT_EQ(handler.GetPkgInfo("NoUi", "qoruidir"), "");
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "SettingsHandler.cpp");
  EXPECT_TRUE(pn_test::MessageIs(
      lines[0], "Cannot read displayname settings in the file:/var/packages/NoUi/INFO"));
}

TEST(GetPkgInfo, AnIdThatNamesNoPackageDirectoryIsAMissingInfo) {
  // An INFO that a path id would reach: it must not be read.
  WriteFile("/var/INFO", "displayname=\"outside\"\n");
  // "BackupCenter/sub" would reach this file and ".." the one above, if ids were joined to
  // "/var/packages/" unchecked. "../packages/NoUi" would come back to an existing package and is
  // refused all the same.
  WriteFile("/var/packages/BackupCenter/sub/INFO", "displayname=\"nested\"\n");
  pn_test::Syslog syslog;
  SettingsHandler handler("alice");
  for (const std::string id : {"NoSuch", "", ".", "..", "BackupCenter/sub", "../packages/NoUi"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(handler.GetPkgInfo(id, "displayname"), "");
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                ElementsAre("Cannot find INFO file, is \"" + id + "\" a package identified name?"));
  }
}

// ---- GetDirs ----

TEST(GetDirs, SystemPathsAndItsFilesGeneratedOnce) {
  RecordToolRuns();
  SettingsHandler handler("bob");  // no personal language: "enu" from /etc/wexoinfo.conf
  std::string textDir, categoryFile, filterFile;
  {
    AsSystem system;
    // GetDirs is called as root here, so that the generated files belong to root. The account goes
    // back to "system" before the block ends, because the destructor of AsSystem checks for it.
    ResetCredentialsByName("root", true);
    EXPECT_TRUE(handler.GetDirs("qor", "", textDir, categoryFile, filterFile));
    ResetCredentialsByName("system", true);
  }
  EXPECT_EQ(textDir, kSystemTexts);
  // The text directory already ends in a slash and another is added before the language. The
  // system treats both spellings alike, but the strings are compared exactly, here and in the
  // recorded arguments.
  EXPECT_EQ(categoryFile, "/usr/wexo/wexoman/webman/texts//enu/notification_category");
  EXPECT_EQ(filterFile, kSystemFilter);
  // The same file twice: generated by the first run, so the second check runs nothing.
  EXPECT_THAT(ToolRuns(), ElementsAre("--gen_category_file /usr/wexo/wexoman/webman/texts/ enu",
                                      "--sync_setting /usr/wexo/wexoman/webman/texts//enu/"
                                      "notification_category " +
                                          std::string(kSystemFilter)));
  EXPECT_TRUE(Exists(categoryFile));
  EXPECT_EQ(pn_test::Stat(categoryFile).owner, "root");
  EXPECT_EQ(pn_test::Stat(filterFile).owner, "root");

  ::unlink(kToolLog);
  EXPECT_TRUE(handler.GetDirs("qor", "", textDir, categoryFile, filterFile));
  EXPECT_THAT(ToolRuns(), IsEmpty());
}

TEST(GetDirs, AFailingToolIsRunAgainForEnuAndGetDirsStillSucceeds) {
  RecordToolRuns(false);
  SettingsHandler handler("bob");
  std::string textDir, categoryFile, filterFile;
  EXPECT_TRUE(handler.GetDirs("qor", "", textDir, categoryFile, filterFile));
  // The first run leaves no file, so the separate check for "enu" finds it missing and runs the
  // same command again. The filter sync is still tried without its input. The result of GetDirs
  // tells whether the paths were resolved, not whether the files exist.
  EXPECT_THAT(ToolRuns(), ElementsAre("--gen_category_file /usr/wexo/wexoman/webman/texts/ enu",
                                      "--gen_category_file /usr/wexo/wexoman/webman/texts/ enu",
                                      "--sync_setting " + categoryFile + " " + kSystemFilter));
  EXPECT_FALSE(Exists(categoryFile));
}

TEST(GetDirs, PackagePathsAndTheFilterFileFromTheEnglishCategories) {
  RecordToolRuns();
  SettingsHandler handler("alice");
  std::string textDir, categoryFile, filterFile;
  EXPECT_TRUE(handler.GetDirs("BackupCenter", "ger", textDir, categoryFile, filterFile));
  const std::string texts = "/var/packages/BackupCenter/target/ui/texts/";
  EXPECT_EQ(textDir, texts);
  EXPECT_EQ(categoryFile, texts + "/ger/notification_category");
  EXPECT_EQ(filterFile, "/var/packages/BackupCenter/etc/notification_filter.settings");
  // The filter file is made from the "enu" categories whatever language was asked for, so "ger"
  // needs three runs. The order matters: the sync takes the "enu" file as its input.
  EXPECT_THAT(
      ToolRuns(),
      ElementsAre("--gen_category_file " + texts + " ger", "--gen_category_file " + texts + " enu",
                  "--sync_setting " + texts + "/enu/notification_category " + filterFile));
  for (const std::string& file : {categoryFile, texts + "/enu/notification_category", filterFile}) {
    EXPECT_EQ(pn_test::Stat(file).owner, "root") << file;
  }

  // With the filter file there, a missing category file of another language is generated
  // and the filter file is left alone.
  const std::string filter = ReadFile(filterFile);
  ::unlink(kToolLog);
  EXPECT_TRUE(handler.GetDirs("BackupCenter", "fre", textDir, categoryFile, filterFile));
  EXPECT_THAT(ToolRuns(), ElementsAre("--gen_category_file " + texts + " fre"));
  EXPECT_EQ(ReadFile(filterFile), filter);
}

TEST(GetDirs, APackageWithoutUiDirOrABadIdFailsWithOutputsUntouchedAndNoRun) {
  RecordToolRuns();
  pn_test::Syslog syslog;
  SettingsHandler handler("alice");
  // Marker values: joined they read "tcf", so one comparison notices a change to any of the three
  // outputs.
  std::string textDir = "t", categoryFile = "c", filterFile = "f";
  EXPECT_FALSE(handler.GetDirs("NoUi", "enu", textDir, categoryFile, filterFile));
  EXPECT_EQ(textDir + categoryFile + filterFile, "tcf");
  // The first line comes from reading the INFO value, the second from GetDirs giving up on it. The
  // ids below also produce two lines each.
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ElementsAre("Cannot read displayname settings in the file:/var/packages/NoUi/INFO",
                          "Cannot read value of qoruidir in NoUi/INFO."));

  for (const std::string id : {"..", ".", "", "../packages/BackupCenter", "BackupCenter/"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(handler.GetDirs(id, "enu", textDir, categoryFile, filterFile));
    EXPECT_EQ(textDir + categoryFile + filterFile, "tcf");
    EXPECT_EQ(pn_test::Messages(syslog.Take()).size(), 2u);
  }
  EXPECT_THAT(ToolRuns(), IsEmpty());
  // Where a filter file would land if an id were joined unchecked: "." and "" lead to
  // "/var/packages/etc", and ".." leads to "/var/etc", which is checked next.
  EXPECT_FALSE(Exists("/var/packages/etc/notification_filter.settings"));
  EXPECT_FALSE(Exists("/var/etc"));
}

}  // namespace
