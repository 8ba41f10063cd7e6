// The settings store and the Settings methods, with real files and real credential switches
// inside the sandbox; the privilege scope and the resolution operations, which the table does
// not reach directly, through SettingsHandler itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "pn_test.h"
#include "settings/RunAs.h"
#include "settings/SettingsHandler.h"

namespace {

using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::Text;
using pn_test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const char kTool[] = "/usr/wexo/bin/notification_utils";
const char kToolLog[] = "/usr/wexo/tool.log";
const char kSystemTexts[] = "/usr/wexo/wexoman/webman/texts/";
const char kSystemFilter[] = "/usr/wexo/etc/notification/notification_filter.settings";
const char kPackages[] = "/var/packages/";

std::string SettingsFile(const std::string& user) {
  return "/usr/wexo/etc/preference/" + user + "/notification_event.settings";
}
std::string UserSettings(const std::string& user) {
  return "/usr/wexo/etc/preference/" + user + "/usersettings";
}

struct Ids {
  uid_t uid;
  gid_t gid;
};
Ids Effective() { return {::geteuid(), ::getegid()}; }

// Puts a recorder in front of notification_utils: every run appends its arguments to
// kToolLog, then the real tool runs unless `passThrough` is false (the run then fails).
void RecordToolRuns(bool passThrough = true) {
  const std::string real = std::string(kTool) + ".real";
  if (!Exists(real)) {
    ASSERT_EQ(::rename(kTool, real.c_str()), 0);
  }
  std::string script = "#!/bin/sh\necho \"$*\" >> " + std::string(kToolLog) + "\n";
  script += passThrough ? "exec " + real + " \"$@\"\n" : "exit 1\n";
  WriteFile(kTool, script, "root", 0755);
  ::unlink(kToolLog);
}
std::vector<std::string> ToolRuns() {
  std::vector<std::string> runs;
  const std::string text = ReadFile(kToolLog);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    runs.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return runs;
}

// Calls into SettingsHandler resting as "system", as a handler would, and checks that the
// call ends as "system"; the test then inspects files as root again.
class AsSystem {
 public:
  AsSystem() { EXPECT_TRUE(ResetCredentialsByName("system", true)); }
  ~AsSystem() {
    EXPECT_EQ(pn_test::EffectiveAccount(), "system");
    EXPECT_EQ(::getegid(), pn_test::Gid("system"));
    ResetCredentialsByName("root", true);
  }
};

// ---- The privilege scope ----

TEST(RunAs, RunsTheBlockWithTheIdsAndRestoresOnEveryWayOut) {
  ASSERT_TRUE(ResetCredentialsByName("system", true));
  const Ids system = Effective();
  bool ran = false;
  IF_RUN_AS(0, 0) {
    ran = true;
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(::geteuid(), system.uid);
  EXPECT_EQ(::getegid(), system.gid);

  // A user target from another user: the block must not run as root, and the group of the
  // user on entry comes back although the user did not change.
  const uid_t alice = pn_test::Uid("alice");
  const gid_t bob = pn_test::Gid("bob");
  ASSERT_TRUE(ResetCredentialsByName("alice", true));
  IF_RUN_AS(alice, bob) {
    EXPECT_EQ(::geteuid(), alice);
    EXPECT_EQ(::getegid(), bob);
  }
  EXPECT_EQ(::geteuid(), alice);
  EXPECT_EQ(::getegid(), pn_test::Gid("alice"));

  auto leaveEarly = [&]() -> int {
    IF_RUN_AS(0, 0) { return 1; }
    return 0;
  };
  EXPECT_EQ(leaveEarly(), 1);
  EXPECT_EQ(::geteuid(), alice);
  EXPECT_EQ(::getegid(), pn_test::Gid("alice"));

  EXPECT_THROW(
      {
        IF_RUN_AS(0, 0) { throw std::runtime_error("out");
}
}  // namespace
,
      std::runtime_error);
EXPECT_EQ(::geteuid(), alice);
EXPECT_EQ(::getegid(), pn_test::Gid("alice"));

uid_t ruid, euid, suid;
ASSERT_EQ(::getresuid(&ruid, &euid, &suid), 0);
EXPECT_EQ(ruid, 0u);
EXPECT_EQ(suid, 0u);
ResetCredentialsByName("root", true);
}

// Runs body in a child and returns its exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunAs, AFailedSwitchSkipsTheBlockAndLogsAtAuthErr) {
  pn_test::Syslog syslog;
  const uid_t alice = pn_test::Uid("alice");
  const gid_t aliceGid = pn_test::Gid("alice");
  const int status = InChild([&] {
    // No way back to root: real and saved ids are alice's too.
    if (::setresgid(aliceGid, aliceGid, aliceGid) != 0 || ::setresuid(alice, alice, alice) != 0) {
      return 10;
    }
    int ran = 0;
    IF_RUN_AS(0, 0) { ran = 1; }
    if (ran) return 11;
    return ::geteuid() == alice && ::getegid() == aliceGid ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_ERR);
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "ERROR: IF_RUN_AS(0, 0)")) << lines[0].message;
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "settings_test.cpp");
}

TEST(RunAs, AFailedRestoreLogsAtAuthCritWithTheRecordedIds) {
  pn_test::Syslog syslog;
  const uid_t alice = pn_test::Uid("alice");
  const gid_t aliceGid = pn_test::Gid("alice");
  const uid_t system = pn_test::Uid("system");
  const gid_t systemGid = pn_test::Gid("system");
  const int status = InChild([&] {
    if (!ResetCredentialsByName("system", true)) return 10;
    IF_RUN_AS(0, 0) {
      // The block gives up every way back to root; leaving cannot restore "system".
      if (::setresgid(aliceGid, aliceGid, aliceGid) != 0 || ::setresuid(alice, alice, alice) != 0) {
        return 11;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_CRIT);
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "ERROR: ~IF_RUN_AS(" + std::to_string(system) + ", " +
                                               std::to_string(systemGid) + ")"))
      << lines[0].message;
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "settings_test.cpp");
}

// ---- GetLang ----

struct LangCase {
  const char* name;
  const char* usersettings;  // nullptr: no file
  const char* wexoinfo;      // nullptr: no file
  const char* expected;
};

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
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_atim;
}
void SetOldAccessTime(const std::string& path) {
  struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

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
  EXPECT_EQ(handler.GetPkgInfo("qor", "anything"), "Qorbox");
  EXPECT_EQ(handler.GetPkgInfo("BackupCenter", "displayname"), "Backup Center");
  EXPECT_EQ(handler.GetPkgInfo("BackupCenter", "qoruidir"), "ui");
  EXPECT_THAT(syslog.Take(), IsEmpty());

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
    ResetCredentialsByName("root", true);
    EXPECT_TRUE(handler.GetDirs("qor", "", textDir, categoryFile, filterFile));
    ResetCredentialsByName("system", true);
  }
  EXPECT_EQ(textDir, kSystemTexts);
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
  std::string textDir = "t", categoryFile = "c", filterFile = "f";
  EXPECT_FALSE(handler.GetDirs("NoUi", "enu", textDir, categoryFile, filterFile));
  EXPECT_EQ(textDir + categoryFile + filterFile, "tcf");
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
  EXPECT_FALSE(Exists("/var/packages/etc/notification_filter.settings"));
  EXPECT_FALSE(Exists("/var/etc"));
}

// ---- Settings get and set, through the module's table ----

pn_test::Reply Call(const std::string& user, const std::string& method, const std::string& params) {
  return pn_test::Module::Get().Call(user, "Settings", method, J(params));
}

TEST(SettingsApi, GetOfAPackageNeverSetAnswersBothOff) {
  const pn_test::Reply reply = Call("alice", "get", R"({"package": "qor"})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(Text(reply.data), R"({"email_enable":false,"mobile_enable":false})");
  EXPECT_FALSE(Exists(SettingsFile("alice")));

  // A user without a preference directory gets the same answer.
  pn_test::Syslog syslog;
  const pn_test::Reply nobody = Call("", "get", R"({"package": "qor"})");
  ASSERT_TRUE(nobody.success);
  EXPECT_EQ(Text(nobody.data), R"({"email_enable":false,"mobile_enable":false})");
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ElementsAre("Cannot found personal preference dir"));
}

TEST(SettingsApi, GetFillsBothOnlyWhenEmailEnableIsMissing) {
  WriteFile(SettingsFile("alice"),
            R"({"qor": {"mobile_enable": true, "package": "qor"},
                "BackupCenter": {"email_enable": true, "package": "BackupCenter"},
                "MediaShelf": 7})",
            "alice", 0600);
  struct Case {
    const char* package;
    const char* expected;
  } cases[] = {
      {"qor", R"({"email_enable":false,"mobile_enable":false,"package":"qor"})"},
      {"BackupCenter", R"({"email_enable":true,"package":"BackupCenter"})"},
      {"MediaShelf", R"({"email_enable":false,"mobile_enable":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    Json::Value params;
    params["package"] = c.package;
    const pn_test::Reply reply = pn_test::Module::Get().Call("alice", "Settings", "get", params);
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(Text(reply.data), c.expected);
  }

  // Not JSON: the defaults, and the file is left alone.
  WriteFile(SettingsFile("alice"), "{\"qor\": ", "alice", 0600);
  const pn_test::Reply reply = Call("alice", "get", R"({"package": "qor"})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(Text(reply.data), R"({"email_enable":false,"mobile_enable":false})");
}

TEST(SettingsApi, SetThenGetRoundTripsPerPackage) {
  ASSERT_TRUE(Call("alice", "set",
                   R"({"email_enable": true, "mobile_enable": false, "package": "qor",
                       "email_provider": "smtp", "email_recipient": "a@example.com"})")
                  .success);
  ASSERT_TRUE(Call("alice", "set",
                   R"({"email_enable": false, "mobile_enable": true, "package": "BackupCenter"})")
                  .success);
  pn_test::Reply qor = Call("alice", "get", R"({"package": "qor"})");
  ASSERT_TRUE(qor.success);
  EXPECT_EQ(qor.data, J(R"({"email_enable": true, "mobile_enable": false, "package": "qor",
                            "email_provider": "smtp", "email_recipient": "a@example.com"})"));
  pn_test::Reply backup = Call("alice", "get", R"({"package": "BackupCenter"})");
  EXPECT_EQ(backup.data,
            J(R"({"email_enable": false, "mobile_enable": true, "package": "BackupCenter"})"));

  // A second set without the optional members replaces the entry as a whole.
  ASSERT_TRUE(
      Call("alice", "set", R"({"email_enable": "yes", "mobile_enable": 1, "package": "qor"})")
          .success);
  qor = Call("alice", "get", R"({"package": "qor"})");
  EXPECT_EQ(qor.data, J(R"({"email_enable": "yes", "mobile_enable": 1, "package": "qor"})"));
  backup = Call("alice", "get", R"({"package": "BackupCenter"})");
  EXPECT_EQ(backup.data["mobile_enable"], true);

  // Another user's settings are another file.
  EXPECT_EQ(Text(Call("bob", "get", R"({"package": "qor"})").data),
            R"({"email_enable":false,"mobile_enable":false})");

  const pn_test::FileInfo file = pn_test::Stat(SettingsFile("alice"));
  EXPECT_EQ(file.owner, "alice");
  for (const std::string& generated :
       {std::string(kSystemFilter), std::string(kSystemTexts) + "enu/notification_category",
        std::string("/var/packages/BackupCenter/etc/notification_filter.settings"),
        std::string("/var/packages/BackupCenter/target/ui/texts/enu/notification_category")}) {
    EXPECT_EQ(pn_test::Stat(generated).owner, "root") << generated;
  }
}

TEST(SettingsApi, SetChecksItsParametersInOrderAndWritesNothingWhenOneIsMissing) {
  struct Case {
    const char* name;
    const char* params;
    const char* lost;
  } cases[] = {
      {"no email_enable", R"({"mobile_enable": true, "package": "qor"})", "email_enable"},
      {"no mobile_enable", R"({"email_enable": true, "package": "qor"})", "mobile_enable"},
      {"none", R"({})", "email_enable"},
      {"no package", R"({"email_enable": true, "mobile_enable": true})", "package"},
      {"package null", R"({"email_enable": true, "mobile_enable": true, "package": null})",
       "package"},
      {"package array", R"({"email_enable": true, "mobile_enable": true, "package": ["qor"]})",
       "package"},
      {"package object", R"({"email_enable": true, "mobile_enable": true, "package": {"qor": 1}})",
       "package"},
  };
  pn_test::Syslog syslog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pn_test::Reply reply = Call("alice", "set", c.params);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.code, 114);
    EXPECT_TRUE(reply.data.isNull());
    const std::vector<pn_test::LogLine> lines = syslog.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Settings.cpp");
    EXPECT_EQ(lines[0].message.find(std::string("Lost parameter [") + c.lost + "], err="),
              lines[0].message.find(' ') + 1)
        << lines[0].message;
  }
  EXPECT_FALSE(Exists(SettingsFile("alice")));
  EXPECT_FALSE(Exists(kSystemFilter));

  const pn_test::Reply get = Call("alice", "get", R"({"package": ["qor"]})");
  EXPECT_EQ(get.code, 114);
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains(testing::StartsWith("Lost parameter [package]")));
}

TEST(SettingsApi, SetForAPackageThatCannotBeResolvedAnswers117AndWritesNothing) {
  pn_test::Syslog syslog;
  RecordToolRuns();
  for (const std::string package : {"NoSuch", "NoUi", "..", "../packages/BackupCenter"}) {
    SCOPED_TRACE(package);
    Json::Value params = J(R"({"email_enable": true, "mobile_enable": true})");
    params["package"] = package;
    const pn_test::Reply reply = pn_test::Module::Get().Call("alice", "Settings", "set", params);
    EXPECT_EQ(reply.code, 117);
    EXPECT_TRUE(reply.data.isNull());
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                Contains(testing::HasSubstr("Cannot read value of qoruidir in " + package)));
  }
  EXPECT_FALSE(Exists(SettingsFile("alice")));
  EXPECT_THAT(ToolRuns(), IsEmpty());
}

TEST(SettingsApi, ASettingsFileThatIsNoJsonObjectAnswers117AndStaysByteForByte) {
  pn_test::Syslog syslog;
  for (const std::string content : {"{\"qor\": {\"email_enable\": tr", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(content);
    WriteFile(SettingsFile("alice"), content, "alice", 0640);
    const pn_test::Reply reply =
        Call("alice", "set", R"({"email_enable": true, "mobile_enable": true, "package": "qor"})");
    EXPECT_EQ(reply.code, 117);
    EXPECT_EQ(ReadFile(SettingsFile("alice")), content);
    EXPECT_EQ(pn_test::Stat(SettingsFile("alice")).mode, 0640u);
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                Contains("Cannot read exist json file:" + SettingsFile("alice")));
  }
}

TEST(SettingsApi, AValueTheStoreCouldNotReadBackIsRefusedAndTheFileKept) {
  ASSERT_TRUE(
      Call("alice", "set", R"({"email_enable": true, "mobile_enable": false, "package": "qor"})")
          .success);
  const std::string before = ReadFile(SettingsFile("alice"));
  // Nested within what a request may carry, but deeper than the file's reader takes once the
  // file's own levels are added.
  std::string deep;
  for (int i = 0; i < 999; ++i) deep += "[";
  for (int i = 0; i < 999; ++i) deep += "]";
  Json::Value params = J(R"({"email_enable": true, "package": "BackupCenter"})");
  params["mobile_enable"] = J(deep);
  pn_test::Syslog syslog;
  const pn_test::Reply reply = pn_test::Module::Get().Call("alice", "Settings", "set", params);
  EXPECT_EQ(reply.code, 117);
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains("Cannot save json to file:" + SettingsFile("alice")));
  EXPECT_EQ(ReadFile(SettingsFile("alice")), before);
  EXPECT_EQ(Call("alice", "get", R"({"package": "qor"})").data["email_enable"], true);
}

// The settings file as its owner may have left it: another group, its own mode, leftovers of a
// killed writer, or a link.
TEST(SettingsApi, SetKeepsOwnerAndModeWritesForTheOwnerAndCleansUpAfterKilledWriters) {
  const std::string file = SettingsFile("alice");
  const std::string dir = "/usr/wexo/etc/preference/alice/";
  const char* const stale[] = {".notification_event.settings.wexo-tmp.x0Y1z2"};
  // A user's own copies beside it, named as people name them.
  const char* const kept[] = {"notification_event.settings.backup",
                              ".notification_event.settings.2024q1",
                              "notification_event.settings.bak", "other.Ab3dE9"};
  for (const char* name : stale) WriteFile(dir + name, "{", "alice", 0600);
  for (const char* name : kept) WriteFile(dir + name, "{", "alice", 0600);
  // alice owns the file, but its group ("root") is not one of hers.
  WriteFile(file, R"({"qor": {"email_enable": true}})", "alice", 0640);
  ASSERT_EQ(::chown(file.c_str(), pn_test::Uid("alice"), 0), 0);
  const pn_test::Reply reply = Call(
      "alice", "set", R"({"email_enable": false, "mobile_enable": true, "package": "BackupCenter"})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(J(ReadFile(file)), J(R"({"qor": {"email_enable": true}, "BackupCenter":
      {"email_enable": false, "mobile_enable": true, "package": "BackupCenter"}})"));
  EXPECT_EQ(pn_test::Stat(file).owner, "alice");
  EXPECT_EQ(pn_test::Stat(file).mode, 0640u);
  for (const char* name : stale) EXPECT_FALSE(Exists(dir + name)) << name;
  for (const char* name : kept) EXPECT_TRUE(Exists(dir + name)) << name;
}

TEST(SettingsApi, ASymlinkedSettingsFileIsRefusedAndLeftAsItIs) {
  const std::string file = SettingsFile("alice");
  const std::string target = "/usr/wexo/etc/preference/alice/elsewhere.json";
  WriteFile(target, R"({"qor": {"email_enable": true}})", "alice", 0600);
  ASSERT_EQ(::symlink("elsewhere.json", file.c_str()), 0);
  const pn_test::Reply reply =
      Call("alice", "set", R"({"email_enable": false, "mobile_enable": true, "package": "qor"})");
  EXPECT_EQ(reply.code, 117);
  struct stat info;
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadFile(target), R"({"qor": {"email_enable": true}})");
}

// A FIFO at the settings path, which a blocking open would wait on for ever, reads as no
// settings: get answers the defaults, set answers 117 and leaves it there.
TEST(SettingsApi, GetAndSetAnswerWhenTheSettingsPathIsNoRegularFile) {
  const std::string file = SettingsFile("alice");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), pn_test::Uid("alice"), pn_test::Gid("alice")), 0);
  const int status = InChild([] {
    ::alarm(60);  // a call that waits ends the child: the test fails instead of hanging
    const pn_test::Reply get = Call("alice", "get", R"({"package": "qor"})");
    if (!get.success || Text(get.data) != R"({"email_enable":false,"mobile_enable":false})") {
      return 1;
    }
    const pn_test::Reply set =
        Call("alice", "set", R"({"email_enable": true, "mobile_enable": true, "package": "qor"})");
    if (set.success || set.code != 117) return 2;
    return ::testing::Test::HasFailure() ? 3 : 0;
  });
  EXPECT_EQ(status, 0);
  struct stat info;
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Two processes setting one user's settings of two packages at once: both entries stay.
TEST(SettingsApi, TwoProcessesSettingDifferentPackagesLoseNoChange) {
  const char* const packages[] = {"qor", "BackupCenter"};
  for (const char* package : packages) {  // files generated before the race
    Json::Value params = J(R"({"email_enable": true, "mobile_enable": true})");
    params["package"] = package;
    ASSERT_TRUE(pn_test::Module::Get().Call("alice", "Settings", "set", params).success);
  }
  pn_test::RaceTwo(
      40,
      [&](int who, int round) {
        Json::Value params = J(R"({"mobile_enable": true})");
        params["package"] = packages[who];
        params["email_enable"] = round;
        return pn_test::Module::Get().Call("alice", "Settings", "set", params).success;
      },
      [&](int round) {
        const Json::Value stored = J(ReadFile(SettingsFile("alice")));
        for (const char* package : packages) EXPECT_EQ(stored[package]["email_enable"], round);
      });
}

TEST(SettingsApi, SetForAUserWithoutPreferenceDirAnswers117) {
  pn_test::Syslog syslog;
  const pn_test::Reply reply =
      Call("", "set", R"({"email_enable": true, "mobile_enable": true, "package": "qor"})");
  EXPECT_EQ(reply.code, 117);
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ElementsAre("Cannot found personal preference dir"));
  EXPECT_FALSE(Exists(kSystemFilter));
}

TEST(SettingsApi, SetForTheSystemGeneratesItsFilesFirstAndMakesTheNotificationDir) {
  RecordToolRuns();
  // The recorder notes whether the user's file is there when the tool runs.
  std::string script = ReadFile(kTool);
  script.insert(script.find("exec"),
                "test -e " + SettingsFile("alice") + " && echo user-file >> " + kToolLog + "\n");
  WriteFile(kTool, script, "root", 0755);

  ASSERT_TRUE(
      Call("alice", "set", R"({"email_enable": true, "mobile_enable": false, "package": "qor"})")
          .success);
  EXPECT_THAT(ToolRuns(), ElementsAre(testing::StartsWith("--gen_category_file"),
                                      testing::StartsWith("--sync_setting")));
  EXPECT_TRUE(Exists(std::string(kSystemTexts) + "enu/notification_category"));
  EXPECT_TRUE(Exists(kSystemFilter));
  EXPECT_EQ(pn_test::Stat(SettingsFile("alice")).owner, "alice");

  // Without the directory and a tool that makes nothing, Set makes the directory itself.
  pn_test::RemoveTree("/usr/wexo/etc/notification");
  RecordToolRuns(false);
  ASSERT_TRUE(
      Call("bob", "set", R"({"email_enable": false, "mobile_enable": false, "package": "qor"})")
          .success);
  const pn_test::FileInfo dir = pn_test::Stat("/usr/wexo/etc/notification/");
  EXPECT_TRUE(dir.exists);
  EXPECT_EQ(dir.owner, "root");
  EXPECT_EQ(pn_test::Stat(SettingsFile("bob")).owner, "bob");
}

}  // namespace
