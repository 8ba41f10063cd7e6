// The category and filter store and the Filter methods, with real files inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <sstream>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "filter/FilterText.h"
#include "pn_test.h"
#include "settings/SettingsHandler.h"
#include "wlibc/wlibc.h"

namespace {

using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::Text;
using pn_test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kSystemFilter[] = "/usr/wexo/etc/notification/notification_filter.settings";
// The double slash is harmless to the file system but must stay: tests below build the expected
// log message from this constant, and it is compared as text.
const char kSystemCategory[] = "/usr/wexo/wexoman/webman/texts//enu/notification_category";
const char kBackupFilter[] = "/var/packages/BackupCenter/etc/notification_filter.settings";
const char kBackupCategory[] =
    "/var/packages/BackupCenter/target/ui/texts//enu/notification_category";
const char kMediaFilter[] = "/var/packages/MediaShelf/etc/notification_filter.settings";

// Runs a store operation resting as "system", as a handler does; checks that it ends as
// "system" and returns to root for the test's own file work.
template <typename Operation>
auto AsSystem(Operation operation) {
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_TRUE(ResetCredentialsByName("system", true));
  auto result = operation();
  // Checked before the switch below, which would hide an operation that ended under another
  // account.
  EXPECT_EQ(pn_test::EffectiveAccount(), "system");
  // Without this the WriteFile and RemoveTree calls that follow in a test would run as "system".
  ResetCredentialsByName("root", true);
  return result;
}

// ---- The filter file parser ----

struct ParseCase {
  // Printed with a failure, and also compared in the loop below to select the case that needs its
  // own checks.
  const char* name;
  // A std::string, not a C string, because one case holds a NUL byte in the middle.
  std::string bytes;
  const char* expected;  // JSON; "null" for no tag line
};

// Each case fixes one rule of the format. Between the quotes, items are split at commas and
// compared whole, without trimming: "mail, mobile" turns on mail only, since " mobile" starts with
// a blank. A line lacking the equals sign or one of the quotes gives no tag, and input without any
// tag gives null, not an empty object. An empty key is accepted here, although "set" refuses to
// store one.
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
  // The first read finds no settings file and has to bring it into being; SystemUpdated then shows
  // its default, desktop only.
  const Json::Value generated = AsSystem([&] { return handler.GetFilter("qor"); });
  EXPECT_EQ(generated["SystemUpdated"],
            J(R"({"mail": false, "mobile": false, "desktop": true, "warnPercent": -1})"));

  // The two A lines check that the later one replaces the earlier instead of adding to it: mobile
  // alone remains on. The C line lacks its closing quote and disappears from the result.
  WriteFile(kSystemFilter, "A=\"mail, mobile\"\nB =\"mailx\"\nC=\"desktop\nA=\"mobile\"");
  EXPECT_EQ(AsSystem([&] { return handler.GetFilter("qor"); }), J(R"({
    "A": {"mail": false, "mobile": true, "desktop": false, "warnPercent": -1},
    "B ": {"mail": false, "mobile": false, "desktop": false, "warnPercent": -1}})"));
  // Null tells the caller that the package has no filter at all, as opposed to one whose targets
  // are all off.
  EXPECT_TRUE(AsSystem([&] { return handler.GetFilter("NoUi"); }).isNull());
}

TEST(FilterStore, SetFilterFailsWithoutTouchingTheFile) {
  SettingsHandler handler("admin");
  // The filter file is a directory: it cannot be loaded.
  pn_test::RemoveTree("/usr/wexo/etc/notification");
  ASSERT_EQ(::mkdir("/usr/wexo/etc/notification", 0755), 0);
  // Put in the place of the settings file, a directory cannot be loaded as one, whatever rights
  // the process has.
  ASSERT_EQ(::mkdir(kSystemFilter, 0755), 0);
  pn_test::Syslog syslog;
  // The argument maps each tag to its targets, unlike the request's array. AsSystem also checks
  // that the failure leaves the process as "system".
  EXPECT_FALSE(
      AsSystem([&] { return handler.SetFilter("qor", J(R"({"TestMail": {"mail": true}})")); }));
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains(std::string("WLIBCFileGetKeys failed: ") + kSystemFilter));
}

// ---- Filter list ----

pn_test::Reply List(const std::string& packages, const std::string& user = "alice") {
  Json::Value params(Json::objectValue);
  params["packages"] = packages;
  return pn_test::Module::Get().Call(user, "Filter", "list", params);
}

// Builds the entry a listing should hold for one message: the catalogue's name and title, the
// three targets from the filter line, and the package it came from. The warnPercent is fixed at
// -1, which is what the parser gives for a tag line.
Json::Value Entry(const std::string& name, const std::string& title, bool mail, bool mobile,
                  bool desktop, const std::string& package) {
  Json::Value entry;
  entry["name"] = name;
  entry["title"] = title;
  entry["mail"] = mail;
  entry["mobile"] = mobile;
  entry["desktop"] = desktop;
  entry["warnPercent"] = -1;
  entry["pkg_name"] = package;
  return entry;
}

// Ids that name no usable package are passed over without an error. They are not trimmed, so "
// qor" and "qor " do not find "qor". Both levels are present as empty arrays, never null, which
// the comparison as text makes visible.
TEST(FilterList, NoPackagesAnswersTheTwoLevelsEmpty) {
  for (const std::string packages :
       {"", ",", ",,,", "NoSuch", "NoUi,..", " qor", "qor ", "../qor"}) {
    SCOPED_TRACE("[" + packages + "]");
    const pn_test::Reply reply = List(packages);
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(Text(reply.data), R"({"Important":[],"Information":[]})");
  }
}

TEST(FilterList, ListsTheGeneratedFiltersOfTheSystemAndAPackage) {
  // The empty parts around and between the commas are skipped.
  const pn_test::Reply reply = List(",qor,,BackupCenter,");
  ASSERT_TRUE(reply.success);
  Json::Value expected;
  // Within a level, packages follow the order of the request, so DiskFull of "qor" comes before
  // BackupFailed of BackupCenter. Appending to a missing member creates the array.
  expected["Important"].append(Entry("DiskFull", "Disk almost full", true, true, true, "qor"));
  expected["Important"].append(
      Entry("BackupFailed", "Backup failed", true, false, true, "BackupCenter"));
  // A message of one's own: listed by its defaults, to every target.
  expected["Information"].append(
      Entry("CustomMessage", "Message of your own", true, true, true, "qor"));
  expected["Information"].append(
      Entry("SystemUpdated", "System updated", false, false, true, "qor"));
  // The placeholder in the title comes back unreplaced.
  expected["Information"].append(
      Entry("TestMail", "Test message from %HOSTNAME%", true, true, true, "qor"));
  expected["Information"].append(
      Entry("BackupDone", "Backup finished", true, true, true, "BackupCenter"));
  EXPECT_EQ(reply.data, expected) << Text(reply.data);
  // The files were created on behalf of an ordinary user, yet they must belong to root.
  for (const char* file : {kSystemFilter, kSystemCategory, kBackupFilter, kBackupCategory}) {
    EXPECT_EQ(pn_test::Stat(file).owner, "root") << file;
  }
}

// Ids are not made unique: each mention adds its entries again. Important and Information are
// there even when empty, while another level, such as Warning, appears only once it has an entry.
TEST(FilterList, APackageTwiceIsListedTwiceAndOtherLevelsOnlyWithEntries) {
  const pn_test::Reply reply = List("MediaShelf,MediaShelf");
  ASSERT_TRUE(reply.success);
  const Json::Value index = Entry("IndexDone", "Indexing finished", true, true, true, "MediaShelf");
  const Json::Value warning = Entry("ScanWarning", "Scan warning", true, true, true, "MediaShelf");
  Json::Value expected;
  // Has to be set as an array, since a member that is missing or null would not equal the empty
  // array in the answer.
  expected["Important"] = Json::Value(Json::arrayValue);
  expected["Information"].append(index);
  expected["Information"].append(index);
  expected["Warning"].append(warning);
  expected["Warning"].append(warning);
  EXPECT_EQ(reply.data, expected) << Text(reply.data);

  // A level whose tags have no filter line is left out.
  WriteFile(kMediaFilter, "IndexDone=\"mail\"\n");
  EXPECT_FALSE(List("MediaShelf").data.isMember("Warning"));
}

// An entry is listed only if its name has a line in the filter file. Its other members, such as
// "icon", pass through, while the targets, warnPercent and pkg_name are overwritten: First loses
// its "mail" of "x", its 50 and its "other".
TEST(FilterList, EntriesKeepTheirMembersWithTheFilterOnTop) {
  WriteFile(kSystemCategory, R"({
    "Important": {"z": {"name": "Second", "icon": "z.png"},
                  "a": {"name": "First", "mail": "x", "pkg_name": "other", "warnPercent": 50}},
    "Information": [{"name": "NoLine"}, {"title": "no name"}, {"name": ""}, 5, [1],
                    {"name": {"x": 1}}, {"name": 7}],
    "Odd": "not a container",
    "Numbers": 12
  })");
  // These lines meet the odd entries. The key 7 matches the numeric name 7, and the empty key
  // serves both the entry whose name is empty and the one with no name. NoLine has no line here
  // and is left out.
  WriteFile(kSystemFilter, "First=\"mobile\"\nSecond=\"\"\n7=\"desktop\"\n=\"mail\"\n");
  const pn_test::Reply reply = List("qor");
  ASSERT_TRUE(reply.success);
  // Important is an object in the catalogue but a list in the answer, with "a" before "z". Members
  // that are no container, here "Odd" and "Numbers", do not become levels, and a name that is
  // itself an object drops its entry.
  EXPECT_EQ(reply.data, J(R"({
    "Important": [
      {"name": "First", "mail": false, "mobile": true, "desktop": false, "warnPercent": -1,
       "pkg_name": "qor"},
      {"name": "Second", "icon": "z.png", "mail": false, "mobile": false, "desktop": false,
       "warnPercent": -1, "pkg_name": "qor"}],
    "Information": [
      {"title": "no name", "mail": true, "mobile": false, "desktop": false, "warnPercent": -1,
       "pkg_name": "qor"},
      {"name": "", "mail": true, "mobile": false, "desktop": false, "warnPercent": -1,
       "pkg_name": "qor"},
      {"name": 7, "mail": false, "mobile": false, "desktop": true, "warnPercent": -1,
       "pkg_name": "qor"}]})"))
      << Text(reply.data);
}

// A bad catalogue costs only its own package: BackupCenter, asked for in the same request, still
// gives its one Important entry. The log is taken after the loop, so Contains needs the message
// from just one of the four contents.
TEST(FilterList, CatalogueThatIsNoObjectOrNoJsonIsLeftOut) {
  pn_test::Syslog syslog;
  for (const std::string category : {"[1, 2]", "\"text\"", "{}", "{broken"}) {
    SCOPED_TRACE(category);
    WriteFile(kSystemCategory, category);
    const pn_test::Reply reply = List("qor,BackupCenter");
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(reply.data["Important"].size(), 1u);
    EXPECT_EQ(reply.data["Important"][0]["pkg_name"], "BackupCenter");
  }
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains(std::string("Cannot read exist json file:") + kSystemCategory));
}

// Puts a recorder in front of notification_utils: each run appends its arguments to the log,
// then the real tool runs, or the run fails when `works` is false.
const char kTool[] = "/usr/wexo/bin/notification_utils";
const char kToolLog[] = "/usr/wexo/tool.log";
void RecordToolRuns(bool works) {
  // The real tool is moved aside under this name and the script takes its place.
  const std::string real = std::string(kTool) + ".real";
  // Renames only on the first call. On a later one kTool is already the script, and moving it here
  // would overwrite the real tool.
  if (!Exists(real)) {
    ASSERT_EQ(::rename(kTool, real.c_str()), 0);
  }
  // The script writes only its first argument, one line for each run. With exec the real tool
  // replaces the shell, so the caller sees the tool's own exit status. Mode 0755 is needed for the
  // script to be run.
  WriteFile(kTool,
            "#!/bin/sh\necho \"$1\" >> " + std::string(kToolLog) + "\n" +
                (works ? "exec " + real + " \"$@\"\n" : "exit 1\n"),
            "root", 0755);
  ::unlink(kToolLog);
}
// Gives the runs in the order they happened. RecordToolRuns removes the log, so when the tool has
// not run there is no log, and the case expecting no runs relies on that reading as empty.
std::vector<std::string> ToolRuns() {
  std::vector<std::string> runs;
  std::istringstream lines(ReadFile(kToolLog));
  for (std::string line; std::getline(lines, line);) runs.push_back(line);
  return runs;
}

// Each package is read as GetCategory and then GetFilter read it, each resolving the package:
// the causes of an unresolvable one are logged twice, and the tool runs again for what the
// first resolution left missing.
TEST(FilterList, TheCatalogueAndTheFilterEachResolveThePackage) {
  pn_test::Syslog syslog;
  const std::string noUi[] = {"Cannot read displayname settings in the file:/var/packages/NoUi/INFO",
                              "Cannot read value of qoruidir in NoUi/INFO."};
  const std::string noSuch[] = {"Cannot find INFO file, is \"NoSuch\" a package identified name?",
                                "Cannot read value of qoruidir in NoSuch/INFO."};
  // The order of the messages shows the sequence: NoUi is resolved twice, once for each read,
  // before NoSuch is looked at. The request still succeeds.
  ASSERT_TRUE(List("NoUi,NoSuch").success);
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ElementsAre(noUi[0], noUi[1], noUi[0], noUi[1], noSuch[0], noSuch[1], noSuch[0],
                          noSuch[1]));

  const std::string gen = "--gen_category_file";
  const std::string sync = "--sync_setting";
  const std::string unreadable = std::string("Cannot read exist json file:") + kSystemCategory;
  struct Case {
    const char* name;
    // Decides which script RecordToolRuns installs: one that hands over to the real tool, or one
    // that fails after logging.
    bool toolWorks;
    bool categoryThere;
    bool filterThere;
    // The exact sequence of first arguments, so an extra or missing run fails the case. With a
    // failing tool and no files, each of the two resolutions gives gen, gen, sync, six runs in
    // all; with a working tool the second finds both files and runs nothing.
    std::vector<std::string> runs;
    // The exact messages of the request. Six failed runs leave just one, for the category file
    // that cannot be read; a missing filter file alone logs nothing.
    std::vector<std::string> logged;
  } cases[] = {
      {"nothing there, the tool fails", false, false, false, {gen, gen, sync, gen, gen, sync},
       {unreadable}},
      {"the filter file cannot be made", false, true, false, {sync, sync}, {}},
      {"both made by the first resolution", true, false, false, {gen, sync}, {}},
      {"both there", true, true, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, because the previous case may have written or generated them,
    // and only those the case asks for are put back.
    pn_test::RemoveTree(kSystemFilter);
    pn_test::RemoveTree(kSystemCategory);
    if (c.categoryThere) WriteFile(kSystemCategory, R"({"Important": [{"name": "DiskFull"}]})");
    if (c.filterThere) WriteFile(kSystemFilter, "DiskFull=\"mail\"\n");
    RecordToolRuns(c.toolWorks);
    // Drops what was logged before the request, so that the comparison below sees only the
    // request's own messages.
    syslog.Take();
    const pn_test::Reply reply = List("qor");
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(ToolRuns(), c.runs);
    EXPECT_EQ(pn_test::Messages(syslog.Take()), c.logged);
    // The entry needs both a catalogue and a filter line. In the second case the catalogue is
    // there but the filter is not, so Important stays an empty array.
    EXPECT_EQ(reply.data["Important"].size(), c.filterThere || c.toolWorks ? 1u : 0u);
  }
}

// An absent, null, array or object value is refused, unlike an empty text, which succeeds with two
// empty levels.
TEST(FilterList, MissingOrNonTextPackagesAnswer114) {
  pn_test::Syslog syslog;
  for (const char* params :
       {"{}", R"({"packages": null})", R"({"packages": ["qor"]})", R"({"packages": {"qor": 1}})"}) {
    SCOPED_TRACE(params);
    const pn_test::Reply reply = pn_test::Module::Get().Call("alice", "Filter", "list", J(params));
    EXPECT_EQ(reply.code, 114);
    EXPECT_TRUE(reply.data.isNull());
    // The whole lines are taken here, not just their messages, because the prefix naming the
    // source file is checked too.
    const std::vector<pn_test::LogLine> lines = syslog.Take();
    // Stops the test here if the count is wrong, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Filter.cpp");
    EXPECT_THAT(lines[0].message, testing::HasSubstr("Lost parameter [packages], err="));
  }
  // The refusal comes before any package is looked at, so nothing has been generated.
  EXPECT_FALSE(Exists(kSystemFilter));
}

// ---- Filter set ----

pn_test::Reply Set(const std::string& settings, const std::string& user = "admin") {
  Json::Value params(Json::objectValue);
  params["settings"] = J(settings);
  return pn_test::Module::Get().Call(user, "Filter", "set", params);
}

// Covers the merging of a request into existing files. The stored order is mail, mobile, desktop,
// so ["desktop", "mail"] becomes "mail,desktop". DiskFull's empty "conf" changes nothing, whereas
// SystemUpdated's "fax" matches no target and stores an empty list.
TEST(FilterSet, StoresEachTagsTargetsInTheFixedOrder) {
  ASSERT_TRUE(List("qor,BackupCenter").success);  // generates the files
  // Written over the generated file with mode 0640, so that the later check can tell a kept mode
  // from a default one.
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
  // The comment line and the order of existing tags survive. New tags follow, sorted by name and
  // not by their place in the request.
  EXPECT_EQ(ReadFile(kSystemFilter),
            "# system filters\nTestMail=\"mail,desktop\"\nDiskFull=\"mail\"\n"
            "NewTag=\"mail,mobile\"\nSystemUpdated=\"\"\n");
  EXPECT_EQ(ReadFile(kBackupFilter), "BackupFailed=\"mail,desktop\"\nBackupDone=\"desktop\"\n");
  EXPECT_EQ(pn_test::Stat(kSystemFilter).owner, "root");
  EXPECT_EQ(pn_test::Stat(kSystemFilter).mode, 0640u);
  // An exact directory listing, dot files included: the settings file and its lock are all that
  // may remain after the rewrite.
  EXPECT_EQ(pn_test::Run({"/bin/ls", "-A", "/usr/wexo/etc/notification"}).out,
            "notification_filter.settings\nnotification_filter.settings.lock\n");

  // What one user stores every user lists.
  const Json::Value listed = List("qor", "bob").data;
  // CustomMessage lost its line when the file was replaced, so TestMail moves up from index 2 to
  // 1, behind SystemUpdated.
  EXPECT_EQ(listed["Information"][1]["name"], "TestMail");
  EXPECT_EQ(listed["Information"][1]["desktop"], true);
  EXPECT_EQ(listed["Information"][1]["mobile"], false);
}

TEST(FilterSet, LinesTheRequestDoesNotNameAreKeptByteForByte) {
  ASSERT_TRUE(List("qor").success);
  // Hand-edited lines: a key holding a double quote, blanks, a comment, a duplicate key.
  const std::string odd = "we\"ird=\"mail\"\n Spaced = \"mobile\"  # by hand\nDup=\"a\"\nDup=\"b\"\n";
  // The line to be changed comes first and the odd ones follow, so the expected file is simply the
  // new line plus the same string.
  WriteFile(kSystemFilter, "TestMail=\"mobile\"\n" + odd, "root", 0644);
  // Leftovers of killed writers go; an administrator's own copies stay.
  const std::string dir = "/usr/wexo/etc/notification/";
  const std::string stale = dir + ".notification_filter.settings.wexo-tmp.Q1w2E3";
  // Names close to that of a leftover: two without the leading dot, and one with the dot and the
  // file name but no "wexo-tmp" part. The cleanup must match the full pattern to spare them.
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
  EXPECT_THAT(pn_test::Messages(syslog.Take()), IsEmpty());
  EXPECT_FALSE(Exists(stale));
  for (const char* name : kept) EXPECT_TRUE(Exists(dir + name)) << name;
}

// Two processes setting two tags of one package at once: both lines take their change.
TEST(FilterSet, TwoProcessesSettingDifferentTagsLoseNoChange) {
  ASSERT_TRUE(List("qor").success);
  // Known, equal starting lines. The file is already there, so both processes rewrite it from the
  // first round on.
  WriteFile(kSystemFilter, "TestMail=\"\"\nDiskFull=\"\"\n");
  const char* const tags[] = {"TestMail", "DiskFull"};
  const char* const conf[] = {"mail", "mobile"};
  pn_test::RaceTwo(
      40,
      [&](int who, int round) {
        Json::Value entry = J(R"({"package": "qor"})");
        entry["name"] = tags[who];
        // Switches between mail and mobile from round to round, so a change that got lost leaves a
        // visible difference.
        entry["conf"].append(conf[round % 2]);
        Json::Value settings(Json::arrayValue);
        settings.append(entry);
        return Set(pn_test::Text(settings)).success;
      },
      [&](int round) {
        // Both lines must show this round's target. In round 1, for instance, a line still at
        // "mail" would mean that one process had overwritten the other's "mobile".
        const std::string list = conf[round % 2];
        EXPECT_EQ(ReadFile(kSystemFilter),
                  "TestMail=\"" + list + "\"\nDiskFull=\"" + list + "\"\n");
      });
}

// Starts without a settings file and never calls List, so the check also shows that a request with
// nothing to store does not generate one.
TEST(FilterSet, AnEmptyRequestWritesNothing) {
  for (const char* settings : {"[]", R"([{"package": "qor", "name": "TestMail", "conf": []}])",
                               R"([{"package": "qor", "name": "TestMail"}])"}) {
    SCOPED_TRACE(settings);
    const pn_test::Reply reply = Set(settings);
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(Exists(kSystemFilter));
  }
}

// Ids are taken in sorted order, so the outcome does not depend on the order of the request. A
// failure stops the work there, and packages stored earlier keep their changes.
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
  // The failure is reported once, with the same code as when nothing at all was written.
  EXPECT_EQ(reply.errorCalls, 1);
  EXPECT_NE(ReadFile(kBackupFilter), backup);
  EXPECT_NE(ReadFile(kBackupFilter).find("BackupDone=\"mobile\""), std::string::npos);
  // The line break right after the closing quote is part of the search, so the line must hold mail
  // alone and end there.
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
  // Besides an ordinary user, this tries the account that handlers rest as, no user name, and a
  // name without an account.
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
  // BackupCenter was never listed here, so its settings file would appear only if the refused
  // request had got as far as that package.
  EXPECT_FALSE(Exists(kBackupFilter));
  // The at(0) throws when nothing was logged, so the test also fails if a refusal leaves no
  // message.
  EXPECT_EQ(pn_test::PrefixFile(syslog.Take().at(0)), "Filter.cpp");
}

TEST(FilterSet, InputOfOtherTypesIsRefusedOrLeftOut) {
  ASSERT_TRUE(List("qor").success);
  const std::string before = ReadFile(kSystemFilter);
  pn_test::Syslog syslog;
  // Anything but an array answers 114. The log is emptied in each pass, which lets ElementsAre
  // demand exactly one message for each.
  for (const char* params :
       {"{}", R"({"settings": null})", R"({"settings": {"a": 1}})", R"({"settings": "qor"})"}) {
    SCOPED_TRACE(params);
    const pn_test::Reply reply = pn_test::Module::Get().Call("admin", "Filter", "set", J(params));
    EXPECT_EQ(reply.code, 114);
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                ElementsAre(testing::StartsWith("Lost parameter [settings], err=")));
  }
  EXPECT_EQ(ReadFile(kSystemFilter), before);

  // Unusable elements do not spoil the request. A "package" or "name" of the wrong type drops the
  // element, while leaving the member out would count as an empty id or tag and fail with 101.
  const pn_test::Reply reply = Set(R"([
    5, "text", null, [],
    {"package": ["qor"], "name": "TestMail", "conf": ["desktop"]},
    {"package": "qor", "name": {"n": 1}, "conf": ["desktop"]},
    {"package": "qor", "name": "TestMail", "conf": "desktop"},
    {"package": "qor", "name": "DiskFull", "conf": [1, null, {"mail": true}, "mobile"]}
  ])");
  ASSERT_TRUE(reply.success);
  // Of DiskFull's "conf" only the text "mobile" counts. The other three lines keep their generated
  // values, TestMail included, because its "conf" is no array.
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
  // Each tag would break the file's line format: a NUL, a newline that starts a second line, an
  // equals sign that ends the key early, a double quote, and the empty key. The length of 10 is
  // given because a C string would end at the NUL.
  const std::string tags[] = {std::string("DiskFull\0x", 10), "TestMail\nInjected=\"mail\"",
                              "Bad=Tag", "we\"ird", ""};
  for (const std::string& tag : tags) {
    // Printed as JSON, so that the NUL and the newline appear escaped in a failure message.
    SCOPED_TRACE(Text(Json::Value(tag)));
    // SystemUpdated would be a valid change on its own; it is there to show that nothing of the
    // package is stored once one of its tags is refused.
    Json::Value settings = J(R"([{"package": "qor", "name": "SystemUpdated", "conf": ["mail"]},
                                 {"package": "qor", "conf": ["mail"]}])");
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
  // Listing the package must create this file, so it has to be absent at the start for the later
  // check to mean anything.
  EXPECT_FALSE(Exists(kBackupCategory));
  const Json::Value listed = List("BackupCenter").data;
  EXPECT_EQ(listed["Important"][0]["name"], "BackupFailed");
  EXPECT_TRUE(Exists(kBackupCategory));

  // A category file that cannot be generated: logged, and the package is left out.
  pn_test::Syslog syslog;
  // Takes away the directory the file would be generated in. The read then fails, and GetCategory
  // answers null after logging the path.
  pn_test::RemoveTree("/var/packages/MediaShelf/target/webui/texts/enu");
  SettingsHandler handler("alice");
  EXPECT_TRUE(AsSystem([&] { return handler.GetCategory("MediaShelf", "enu"); }).isNull());
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains("Cannot read exist json file:/var/packages/MediaShelf/target/webui/"
                       "texts//enu/notification_category"));
}

}  // namespace
