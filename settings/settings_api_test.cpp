// The Settings methods get and set through the module's table: the answers, the refused
// parameters, the settings file as its owner left it, and two processes at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pn_test.h"
#include "settings_fixture.h"

namespace {

using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::Text;
using pn_test::WriteFile;
using settings_test::InChild;
using settings_test::kSystemFilter;
using settings_test::kSystemTexts;
using settings_test::kTool;
using settings_test::kToolLog;
using settings_test::RecordToolRuns;
using settings_test::ToolRuns;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests plant content at this path and read back what set left there; several expected log
// messages also end in the same string.
std::string SettingsFile(const std::string& user) {
  return "/usr/wexo/etc/preference/" + user + "/notification_event.settings";
}

// ---- Settings get and set, through the module's table ----

pn_test::Reply Call(const std::string& user, const std::string& method, const std::string& params) {
  // Takes the parameters as JSON text. Tests that fill in a parameter at run time build a
  // Json::Value and call the module themselves.
  return pn_test::Module::Get().Call(user, "Settings", method, J(params));
}

TEST(SettingsApi, GetOfAPackageNeverSetAnswersBothOff) {
  const pn_test::Reply reply = Call("alice", "get", R"({"package": "qor"})");
  ASSERT_TRUE(reply.success);
  // Comparing the serialised text rather than single members also shows that the answer carries
  // nothing else, such as a "package" member.
  EXPECT_EQ(Text(reply.data), R"({"email_enable":false,"mobile_enable":false})");
  EXPECT_FALSE(Exists(SettingsFile("alice")));

  // A user without a preference directory gets the same answer.
  pn_test::Syslog syslog;
  // The empty user name stands in for a user without a preference directory. For get that is still
  // a success, with one log line as the trace; set answers 117 for the same user.
  const pn_test::Reply nobody = Call("", "get", R"({"package": "qor"})");
  ASSERT_TRUE(nobody.success);
  EXPECT_EQ(Text(nobody.data), R"({"email_enable":false,"mobile_enable":false})");
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ElementsAre("Cannot found personal preference dir"));
}

// A missing "email_enable" is what triggers the defaults, and they then overwrite both members:
// the stored "mobile_enable": true of qor comes back false. BackupCenter has "email_enable", so
// its entry is returned as stored, without a "mobile_enable" being added. The number 7 of
// MediaShelf is no object and is answered like an entry that was not there.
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

// Both packages share one file, so each set has to merge its entry into what is stored. Members
// that set does not require, such as "email_provider", come back unchanged.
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
  // The flags are checked for presence, not for type, so "yes" and 1 are stored and returned as
  // given. Full equality also shows that the mail members of the first set are gone.
  EXPECT_EQ(qor.data, J(R"({"email_enable": "yes", "mobile_enable": 1, "package": "qor"})"));
  backup = Call("alice", "get", R"({"package": "BackupCenter"})");
  EXPECT_EQ(backup.data["mobile_enable"], true);

  // Another user's settings are another file.
  EXPECT_EQ(Text(Call("bob", "get", R"({"package": "qor"})").data),
            R"({"email_enable":false,"mobile_enable":false})");

  const pn_test::FileInfo file = pn_test::Stat(SettingsFile("alice"));
  // One set writes under two identities: the settings file belongs to the user, while the category
  // and filter files generated on the way belong to root.
  EXPECT_EQ(file.owner, "alice");
  for (const std::string& generated :
       {std::string(kSystemFilter), std::string(kSystemTexts) + "enu/notification_category",
        std::string("/var/packages/BackupCenter/etc/notification_filter.settings"),
        std::string("/var/packages/BackupCenter/target/ui/texts/enu/notification_category")}) {
    EXPECT_EQ(pn_test::Stat(generated).owner, "root") << generated;
  }
}

// With no parameters at all, "email_enable" is the one reported, which fixes it as the first
// check. A "package" that is null, an array or an object counts as missing, because it cannot be
// taken as a name.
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
    // Exactly one line: the check stops at the first missing parameter instead of listing them
    // all.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Settings.cpp");
    // The raw message starts with a prefix that holds no space, so the text must begin right after
    // the first space. With a prefix of 15 characters the space is at index 15 and the text has to
    // be found at 16.
    EXPECT_EQ(lines[0].message.find(std::string("Lost parameter [") + c.lost + "], err="),
              lines[0].message.find(' ') + 1)
        << lines[0].message;
  }
  // Neither the user's file nor the system's filter file may appear, so parameters have to be
  // checked before any directory is resolved, as resolving generates missing files.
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
  // The first id has no package, the second has a package without "qoruidir", and the last two are
  // paths. "../packages/BackupCenter" would lead to a real package if the id were simply joined to
  // the packages directory.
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
  // The recorder's log was cleared once before the loop, so this covers the four ids together:
  // resolution fails before the tool is started.
  EXPECT_THAT(ToolRuns(), IsEmpty());
}

// The first content is cut off, the other two are valid JSON but not objects. Set has no entries
// to merge into there, and writing anyway would destroy what the owner has, so it refuses. Get is
// more lenient and answers the defaults for a file it cannot parse.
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
  // Builds 999 nested arrays. In the file they would sit inside the package's entry, which sits
  // inside the top-level object, making 1001 levels.
  for (int i = 0; i < 999; ++i) deep += "[";
  for (int i = 0; i < 999; ++i) deep += "]";
  Json::Value params = J(R"({"email_enable": true, "package": "BackupCenter"})");
  params["mobile_enable"] = J(deep);
  pn_test::Syslog syslog;
  const pn_test::Reply reply = pn_test::Module::Get().Call("alice", "Settings", "set", params);
  EXPECT_EQ(reply.code, 117);
  // This is the message of the saving step, not of reading the existing file: the old content was
  // readable and the new content is what gets refused. The file must therefore be replaced only
  // once the new text is known to be good.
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
  // A leftover is known by the whole pattern: a dot, the settings file's name, the "wexo-tmp"
  // marker and a suffix. The names to keep are near misses; ".notification_event.settings.2024q1"
  // has the dot and a six-character suffix too, and lacks just the marker. A looser match would
  // delete a user's own copies.
  const char* const stale[] = {".notification_event.settings.wexo-tmp.x0Y1z2"};
  // A user's own copies beside it, named as people name them.
  const char* const kept[] = {"notification_event.settings.backup",
                              ".notification_event.settings.2024q1",
                              "notification_event.settings.bak", "other.Ab3dE9"};
  for (const char* name : stale) WriteFile(dir + name, "{", "alice", 0600);
  for (const char* name : kept) WriteFile(dir + name, "{", "alice", 0600);
  // alice owns the file, but its group ("root") is not one of hers.
  WriteFile(file, R"({"qor": {"email_enable": true}})", "alice", 0640);
  // An unprivileged process cannot give a file to a group it does not belong to, so a set that
  // insisted on the old group while acting as alice would fail here. The checks below ask for
  // owner and mode and leave the group open.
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
  // The link leads to a regular file of alice's with valid JSON in her own directory, so the link
  // itself is the reason left for refusing. Replacing it or writing through it would both show up
  // below.
  ASSERT_EQ(::symlink("elsewhere.json", file.c_str()), 0);
  const pn_test::Reply reply =
      Call("alice", "set", R"({"email_enable": false, "mobile_enable": true, "package": "qor"})");
  EXPECT_EQ(reply.code, 117);
  struct stat info;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadFile(target), R"({"qor": {"email_enable": true}})");
}

// A FIFO at the settings path, which a blocking open would wait on for ever, reads as no
// settings: get answers the defaults, set answers 117 and leaves it there.
TEST(SettingsApi, GetAndSetAnswerWhenTheSettingsPathIsNoRegularFile) {
  const std::string file = SettingsFile("alice");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // alice owns the FIFO, so missing permission cannot be what makes the calls give up on it.
  ASSERT_EQ(::chown(file.c_str(), pn_test::Uid("alice"), pn_test::Gid("alice")), 0);
  // Expectations that fail in the child are not seen by this process, so the exit status carries
  // the result: 1 for get, 2 for set, 3 for any other failed check. A child killed by the alarm
  // did not exit normally, and InChild returns -1 for it.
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
        // The round number serves as the flag's value, which works because set accepts any type.
        // It tells this round's write from the one before.
        params["email_enable"] = round;
        return pn_test::Module::Get().Call("alice", "Settings", "set", params).success;
      },
      [&](int round) {
        const Json::Value stored = J(ReadFile(SettingsFile("alice")));
        // If both processes read the file before either wrote, the later write would put back the
        // other's old entry: in round 7 one package would still show 6. Reading and writing must
        // therefore be one step as far as other processes can see.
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
  // The user's settings path has to be found before the package is resolved; in the other order
  // this file would have been generated for a request that fails.
  EXPECT_FALSE(Exists(kSystemFilter));
}

TEST(SettingsApi, SetForTheSystemGeneratesItsFilesFirstAndMakesTheNotificationDir) {
  RecordToolRuns();
  // The recorder notes whether the user's file is there when the tool runs.
  std::string script = ReadFile(kTool);
  // The probe goes in front of "exec", since the shell is replaced there and runs nothing after
  // it.
  script.insert(script.find("exec"),
                "test -e " + SettingsFile("alice") + " && echo user-file >> " + kToolLog + "\n");
  WriteFile(kTool, script, "root", 0755);

  ASSERT_TRUE(
      Call("alice", "set", R"({"email_enable": true, "mobile_enable": false, "package": "qor"})")
          .success);
  // The match is exact, so a "user-file" line from the probe would fail it. That is how the test
  // shows that the user's file was not yet written when either tool run started.
  EXPECT_THAT(ToolRuns(), ElementsAre(testing::StartsWith("--gen_category_file"),
                                      testing::StartsWith("--sync_setting")));
  EXPECT_TRUE(Exists(std::string(kSystemTexts) + "enu/notification_category"));
  EXPECT_TRUE(Exists(kSystemFilter));
  EXPECT_EQ(pn_test::Stat(SettingsFile("alice")).owner, "alice");

  // Without the directory and a tool that makes nothing, Set makes the directory itself.
  pn_test::RemoveTree("/usr/wexo/etc/notification");
  // This rewrites the script without the probe. The real tool was moved aside by the first call,
  // so it is not renamed a second time.
  RecordToolRuns(false);
  ASSERT_TRUE(
      Call("bob", "set", R"({"email_enable": false, "mobile_enable": false, "package": "qor"})")
          .success);
  // The trailing slash lets the path resolve only if it is a directory. Set succeeds although the
  // tool failed, so the missing directory must not stop it.
  const pn_test::FileInfo dir = pn_test::Stat("/usr/wexo/etc/notification/");
  EXPECT_TRUE(dir.exists);
  EXPECT_EQ(dir.owner, "root");
  EXPECT_EQ(pn_test::Stat(SettingsFile("bob")).owner, "bob");
}

}  // namespace
