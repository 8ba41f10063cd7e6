// The Filter list method: the catalogue of each package with its filter on top, the levels,
// what is left out, and the resolutions of a package that make the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "filter_fixture.h"
#include "pn_test.h"

namespace {

using filter_test::kBackupCategory;
using filter_test::kBackupFilter;
using filter_test::kMediaFilter;
using filter_test::kSystemCategory;
using filter_test::kSystemFilter;
using filter_test::List;
using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::Text;
using pn_test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;

// The expected form of one listed entry. The catalogue supplies name and title; ParseFilterText
// supplies the three targets and a warnPercent of -1 for each line; ListEntry adds pkg_name last.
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

TEST(FilterList, NoPackagesAnswersTheTwoLevelsEmpty) {
  // An empty string splits into one empty piece and ",,," into four, and ListPackages skips them.
  // Spaces are not trimmed, so " qor" is looked up with its space and does not reach the system's
  // entries.
  for (const std::string packages :
       {"", ",", ",,,", "NoSuch", "NoUi,..", " qor", "qor ", "../qor"}) {
    SCOPED_TRACE("[" + packages + "]");
    const pn_test::Reply reply = List(packages);
    ASSERT_TRUE(reply.success);
    // Neither level comes from a package here: the handler adds each as an empty array when
    // ListPackages left it out.
    EXPECT_EQ(Text(reply.data), R"({"Important":[],"Information":[]})");
  }
}

TEST(FilterList, ListsTheGeneratedFiltersOfTheSystemAndAPackage) {
  // Five pieces, of which the first, third and last are empty and skipped; the order of the other
  // two decides the order within each level.
  const pn_test::Reply reply = List(",qor,,BackupCenter,");
  ASSERT_TRUE(reply.success);
  Json::Value expected;
  expected["Important"].append(Entry("DiskFull", "Disk almost full", true, true, true, "qor"));
  expected["Important"].append(
      Entry("BackupFailed", "Backup failed", true, false, true, "BackupCenter"));
  // A message of one's own: listed by its defaults, to every target.
  expected["Information"].append(
      Entry("CustomMessage", "Message of your own", true, true, true, "qor"));
  expected["Information"].append(
      Entry("SystemUpdated", "System updated", false, false, true, "qor"));
  expected["Information"].append(
      Entry("TestMail", "Test message from %HOSTNAME%", true, true, true, "qor"));
  expected["Information"].append(
      Entry("BackupDone", "Backup finished", true, true, true, "BackupCenter"));
  EXPECT_EQ(reply.data, expected) << Text(reply.data);
  // Resolving a package can make its files, and that happens inside the root scope of
  // ListPackages, so root owns them although an ordinary user asked.
  for (const char* file : {kSystemFilter, kSystemCategory, kBackupFilter, kBackupCategory}) {
    EXPECT_EQ(pn_test::Stat(file).owner, "root") << file;
  }
}

TEST(FilterList, APackageTwiceIsListedTwiceAndOtherLevelsOnlyWithEntries) {
  // Pieces are not checked for duplicates: each one is read and appended on its own, so every
  // entry comes twice.
  const pn_test::Reply reply = List("MediaShelf,MediaShelf");
  ASSERT_TRUE(reply.success);
  const Json::Value index = Entry("IndexDone", "Indexing finished", true, true, true, "MediaShelf");
  const Json::Value warning = Entry("ScanWarning", "Scan warning", true, true, true, "MediaShelf");
  Json::Value expected;
  // Set by hand because the handler answers this level even without entries, while "Warning"
  // exists only through its entries.
  expected["Important"] = Json::Value(Json::arrayValue);
  expected["Information"].append(index);
  expected["Information"].append(index);
  expected["Warning"].append(warning);
  expected["Warning"].append(warning);
  EXPECT_EQ(reply.data, expected) << Text(reply.data);

  // A level whose tags have no filter line is left out.
  WriteFile(kMediaFilter, "IndexDone=\"mail\"\n");
  // ScanWarning no longer has a line, so nothing is listed for its level, and ListPackage moves on
  // before answer[levelName] would create the member.
  EXPECT_FALSE(List("MediaShelf").data.isMember("Warning"));
}

TEST(FilterList, EntriesKeepTheirMembersWithTheFilterOnTop) {
  // "Important" is an object, walked in the sorted order of its keys: "a" comes before "z", so
  // First is listed ahead of Second. The keys themselves are dropped, as the tag is taken from
  // "name".
  WriteFile(kSystemCategory, R"({
    "Important": {"z": {"name": "Second", "icon": "z.png"},
                  "a": {"name": "First", "mail": "x", "pkg_name": "other", "warnPercent": 50}},
    "Information": [{"name": "NoLine"}, {"title": "no name"}, {"name": ""}, 5, [1],
                    {"name": {"x": 1}}, {"name": 7}],
    "Odd": "not a container",
    "Numbers": 12
  })");
  // A line with an empty list still counts and turns all targets off. The line "7" meets the
  // numeric name 7 through its text form, and the line without a tag meets both the entry with no
  // name and the one with an empty name.
  WriteFile(kSystemFilter, "First=\"mobile\"\nSecond=\"\"\n7=\"desktop\"\n=\"mail\"\n");
  const pn_test::Reply reply = List("qor");
  ASSERT_TRUE(reply.success);
  // The filter's mail and warnPercent and the package's own name replace what First carried, while
  // the icon of Second stays. NoLine has no filter line, 5 and [1] are not objects, an object as
  // name has no text form, and "Odd" and "Numbers" hold no entries. The name 7 stays a number,
  // since only the lookup uses text.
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

TEST(FilterList, CatalogueThatIsNoObjectOrNoJsonIsLeftOut) {
  pn_test::Syslog syslog;
  for (const std::string category : {"[1, 2]", "\"text\"", "{}", "{broken"}) {
    SCOPED_TRACE(category);
    WriteFile(kSystemCategory, category);
    // BackupCenter comes second to show that an unusable catalogue skips its own package and does
    // not end the list.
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
  const std::string real = std::string(kTool) + ".real";
  if (!Exists(real)) {
    // Done on the first call only. Later the recorder itself sits at this path, and moving it
    // would overwrite the real tool with a script that runs itself.
    ASSERT_EQ(::rename(kTool, real.c_str()), 0);
  }
  // Each run logs one line, its first argument. With exec the real tool takes the shell's place,
  // so its exit status becomes that of the run.
  WriteFile(kTool,
            "#!/bin/sh\necho \"$1\" >> " + std::string(kToolLog) + "\n" +
                (works ? "exec " + real + " \"$@\"\n" : "exit 1\n"),
            "root", 0755);
  ::unlink(kToolLog);
}
// One element per run, in order. The log is removed whenever a recorder is installed, so a case
// without runs finds no file and gives an empty list.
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
  ASSERT_TRUE(List("NoUi,NoSuch").success);
  // The order matters: both resolutions of NoUi finish before NoSuch is begun.
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ElementsAre(noUi[0], noUi[1], noUi[0], noUi[1], noSuch[0], noSuch[1], noSuch[0],
                          noSuch[1]));

  const std::string gen = "--gen_category_file";
  const std::string sync = "--sync_setting";
  const std::string unreadable = std::string("Cannot read exist json file:") + kSystemCategory;
  struct Case {
    const char* name;
    bool toolWorks;
    bool categoryThere;
    bool filterThere;
    // With nothing there and a failing tool, one resolution runs gen, gen, sync, and the second
    // repeats it, giving six runs. With only the filter missing, each resolution runs sync once.
    // Once the first resolution leaves both files in place, GetCategoryAndFilter does not resolve
    // again.
    std::vector<std::string> runs;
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
    // A working tool leaves files behind, so each case starts by clearing both.
    pn_test::RemoveTree(kSystemFilter);
    pn_test::RemoveTree(kSystemCategory);
    if (c.categoryThere) WriteFile(kSystemCategory, R"({"Important": [{"name": "DiskFull"}]})");
    if (c.filterThere) WriteFile(kSystemFilter, "DiskFull=\"mail\"\n");
    RecordToolRuns(c.toolWorks);
    // Drops what was logged before the call, so that the comparison below sees this case's
    // messages alone.
    syslog.Take();
    const pn_test::Reply reply = List("qor");
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(ToolRuns(), c.runs);
    EXPECT_EQ(pn_test::Messages(syslog.Take()), c.logged);
    // An entry needs a catalogue and a filter line. In the second case the catalogue is there but
    // the filter stays null, so the package is skipped and the count is 0.
    EXPECT_EQ(reply.data["Important"].size(), c.filterThere || c.toolWorks ? 1u : 0u);
  }
}

TEST(FilterList, MissingOrNonTextPackagesAnswer114) {
  pn_test::Syslog syslog;
  for (const char* params :
       {"{}", R"({"packages": null})", R"({"packages": ["qor"]})", R"({"packages": {"qor": 1}})"}) {
    SCOPED_TRACE(params);
    const pn_test::Reply reply = pn_test::Module::Get().Call("alice", "Filter", "list", J(params));
    EXPECT_EQ(reply.code, 114);
    EXPECT_TRUE(reply.data.isNull());
    const std::vector<pn_test::LogLine> lines = syslog.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Filter.cpp");
    // Matched in part because the text after "err=" comes from %m and depends on errno.
    EXPECT_THAT(lines[0].message, testing::HasSubstr("Lost parameter [packages], err="));
  }
  // The parameter is checked before any package is resolved, so a refused call must not make the
  // file.
  EXPECT_FALSE(Exists(kSystemFilter));
}

}  // namespace
