// The module's frame as a host sees it: the table, its exports, the handlers that only answer
// 101, the delivery targets, and the shared JSON and parameter helpers.
#include <sys/stat.h>

#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "frame/Credentials.h"
#include "frame/Handler.h"
#include "frame/JsonText.h"
#include "settings/SettingsHandler.h"
#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using pn_test::Module;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One expected row; api is the part after the common prefix, which the comparison adds.
struct Row {
  std::string api;
  std::string method;
};

// The order matters: the rows are compared by index, and the test of the pull rows picks 7, 11, 16
// and 21 by number.
const std::vector<Row> kExpectedRows = {
    {"Event", "fire"},     {"Settings", "get"},  {"Settings", "set"},  {"Filter", "list"},
    {"Filter", "set"},     {"Device", "list"},   {"Device", "unpair"}, {"iOS", "pair"},
    {"iOS", "unpair"},     {"iOS", "stat"},      {"iOS", "update"},    {"iOS", "pull"},
    {"android", "pair"},   {"android", "unpair"}, {"android", "stat"}, {"android", "update"},
    {"android", "pull"},   {"windows", "pair"},  {"windows", "unpair"}, {"windows", "stat"},
    {"windows", "update"}, {"windows", "pull"},
};

TEST(ApiTable, TwentyTwoRowsInOrderThenTheEndRow) {
  const APITableRow* table = Module::Get().Table();
  ASSERT_NE(table, nullptr);
  for (size_t i = 0; i < kExpectedRows.size(); ++i) {
    SCOPED_TRACE(i);
    // Fatal on purpose: a null api here means that the table ended early, and going on would read
    // past its last row.
    ASSERT_NE(table[i].api, nullptr);
    EXPECT_STREQ(table[i].api,
                 ("WEXO.Core.PersonalNotification." + kExpectedRows[i].api).c_str());
    EXPECT_EQ(table[i].version, 1);
    EXPECT_STREQ(table[i].method, kExpectedRows[i].method.c_str());
    EXPECT_NE(table[i].handler, nullptr);
  }
  // With 22 expected rows, 0 to 21, this is index 22, the last element of the table.
  const APITableRow& end = table[kExpectedRows.size()];
  EXPECT_EQ(end.api, nullptr);
  EXPECT_EQ(end.version, 0);
  EXPECT_EQ(end.method, nullptr);
  EXPECT_EQ(end.handler, nullptr);
}

TEST(ApiTable, PullRowsShareOneHandlerAndGetApiTableIsStable) {
  const APITableRow* table = Module::Get().Table();
  EXPECT_EQ(table[11].handler, table[16].handler);  // iOS pull, android pull
  EXPECT_EQ(table[16].handler, table[21].handler);  // android pull, windows pull
  EXPECT_NE(table[11].handler, table[7].handler);   // not the 101 handler of iOS pair

  // RTLD_NOLOAD yields a handle only if the module is already loaded, so the addresses below come
  // from the same instance as table. It still takes a reference, which dlclose gives back.
  void* handle = dlopen(Module::Get().Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto getTable = reinterpret_cast<GetAPITableFunc>(dlsym(handle, "GetAPITable"));
  ASSERT_NE(getTable, nullptr);
  EXPECT_EQ(getTable(), getTable());
  EXPECT_EQ(getTable(), table);
  // dlsym gives the address of the array itself, which is that of its first row, so no dereference
  // is needed.
  EXPECT_EQ(dlsym(handle, "gTable"), static_cast<const void*>(table));
  dlclose(handle);
}

TEST(ApiTable, ModuleExportsOnlyItsTwoSymbols) {
  // -D with --defined-only lists the dynamic symbols that the module itself provides, without
  // those it imports.
  const pn_test::RunResult nm =
      pn_test::Run({"/usr/bin/nm", "-D", "--defined-only", Module::Get().Path()});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::set<std::string> symbols;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // The symbol name is the last field: a line ending in " T GetAPITable" gives "GetAPITable".
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) symbols.insert(line.substr(space + 1));
  }
  // Compares the whole set, so a helper that becomes visible fails the test just as a lost export
  // does.
  EXPECT_EQ(symbols, (std::set<std::string>{"GetAPITable", "gTable"}));
}

// Every file below the appliance's roots with its size and modification time.
std::map<std::string, std::string> Snapshot() {
  // Walks with a list of pending paths instead of recursion. Directories get an entry too, so a
  // file created or removed also shows in the modification time of its directory.
  std::map<std::string, std::string> files;
  std::vector<std::string> pending = {"/usr/wexo", "/var/packages", "/etc/wexoinfo.conf"};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    struct stat info;
    // lstat records a symbolic link as itself, so the walk neither follows links nor runs in
    // circles. A path that does not exist is left out, and its later appearance would make the
    // snapshots differ.
    if (lstat(path.c_str(), &info) != 0) continue;
    files[path] = std::to_string(info.st_size) + "@" + std::to_string(info.st_mtim.tv_sec) +
                  "." + std::to_string(info.st_mtim.tv_nsec);
    if (!S_ISDIR(info.st_mode)) continue;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") pending.push_back(path + "/" + name);
      }
      closedir(dir);
    }
  }
  return files;
}

TEST(UnsupportedPlatforms, PairUnpairStatUpdateAnswer101AndTouchNothing) {
  pn_test::Syslog syslog;
  // A full set of parameters, so that the 101 cannot be put down to a missing one.
  const Json::Value params = J(R"({"package": "qor", "uuid": "u-1", "registration_id": "r",
      "gcm": "g", "app_version": 1, "android_version": 2, "name": "phone"})");
  const auto before = Snapshot();
  for (const char* api : {"iOS", "windows"}) {
    for (const char* method : {"pair", "unpair", "stat", "update"}) {
      SCOPED_TRACE(std::string(api) + " " + method);
      // The empty user must also get 101 and not 114, which shows that these handlers answer
      // before any login check. Two platforms, four methods and two users make 16 calls.
      for (const char* user : {"alice", ""}) {
        const pn_test::Reply reply = Module::Get().Call(user, api, method, params);
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.code, 101);
        EXPECT_EQ(reply.errorCalls, 1);
        EXPECT_TRUE(reply.data.isNull());
      }
    }
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(syslog.Take(), IsEmpty());
}

TEST(NotificationTargets, WalkYieldsMailMobileDesktop) {
  std::vector<std::string> walked;
  // The array carries no length: the walk stops at its first empty string, so a target added
  // behind that element would not be seen.
  for (const std::string* target = SettingsHandler::NotificationTargets; !target->empty();
       ++target) {
    walked.push_back(*target);
  }
  EXPECT_THAT(walked, ElementsAre("mail", "mobile", "desktop"));
}

TEST(JsonText, ToStringIsCompactAndDeterministic) {
  // The two values get their members in different orders, here "uuid" first and below "a" first
  // with "y" before "z". Equal texts show that insertion order does not matter, and the literal é
  // that the writer does not escape it.
  Json::Value a = J(R"({"uuid": "x", "b": [1, true, null], "a": {"z": 1, "y": "é"}})");
  Json::Value b(Json::objectValue);
  b["a"]["y"] = "é";
  b["a"]["z"] = 1;
  b["uuid"] = "x";
  b["b"].append(1);
  b["b"].append(true);
  b["b"].append(Json::Value());
  EXPECT_EQ(pn::toString(a), R"({"a":{"y":"é","z":1},"b":[1,true,null],"uuid":"x"})");
  EXPECT_EQ(pn::toString(a), pn::toString(b));
}

TEST(JsonText, FromStringRefusesWhatIsNotOneJsonValue) {
  // Covers empty text, an unclosed object, a complete value followed by more text, a malformed
  // array and a cut-off word.
  for (const char* bad : {"", "{", "{\"a\":1} trailing", "[1,]x", "nul"}) {
    SCOPED_TRACE(bad);
    // Starts as a string, so that even a partial result written to out would be noticed.
    Json::Value out = "untouched";
    EXPECT_FALSE(pn::fromString(out, bad));
    EXPECT_EQ(out, Json::Value("untouched"));
  }
  Json::Value out;
  // White space around the single value is allowed; other text after it is not.
  EXPECT_TRUE(pn::fromString(out, " {\"a\": [1, 2]} \n"));
  EXPECT_EQ(out["a"][1].asInt(), 2);
}

TEST(JsonText, ToFileReplacesAtomicallyKeepingOwnerAndMode) {
  const std::string dir = "/usr/wexo/etc/preference/alice";
  const std::string path = dir + "/doc.json";
  // An owner and mode set explicitly, so that the checks below can tell whether the replacement
  // took them over from the old file.
  pn_test::WriteFile(path, "{\"old\": true}", "alice", 0640);

  ASSERT_TRUE(pn::toFile(J(R"({"new": 1})"), path, 1024));
  Json::Value back;
  ASSERT_TRUE(pn::fromFile(back, path));
  EXPECT_EQ(back, J(R"({"new": 1})"));
  const pn_test::FileInfo info = pn_test::Stat(path);
  EXPECT_EQ(info.owner, "alice");
  EXPECT_EQ(info.mode, 0640u);

  // No temporary file is left beside the target.
  std::vector<std::string> names;
  // The exact listing also shows that toFile creates no lock file: locking is left to its caller.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) names.push_back(entry->d_name);
    closedir(d);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(".", "..", "doc.json"));
}

TEST(JsonText, ToFileFailureLeavesTargetAsItWas) {
  const std::string path = "/usr/wexo/etc/preference/alice/doc.json";
  pn_test::WriteFile(path, "{\"old\": true}", "alice", 0600);
  // Without write permission on the directory no new file can be created in it or renamed over the
  // target. Root would pass over these mode bits, so the write has to run as alice.
  chmod("/usr/wexo/etc/preference/alice", 0500);
  ASSERT_TRUE(ResetCredentialsByName("alice", true));
  const bool written = pn::toFile(J(R"({"new": 1})"), path, 1024);
  // Root comes back before the result is checked, so that the rest of the test does not run with
  // alice's rights.
  ASSERT_TRUE(ResetCredentialsByName("root", true));
  EXPECT_FALSE(written);
  EXPECT_EQ(pn_test::ReadFile(path), "{\"old\": true}");
  chmod("/usr/wexo/etc/preference/alice", 0700);

  // Longer than its readers take: refused, though it could be written.
  EXPECT_FALSE(pn::toFile(J(R"({"new": 1})"), path, 8));
  EXPECT_EQ(pn_test::ReadFile(path), "{\"old\": true}");
  // Only the limit differs from the refused call: even without indentation {"new":1} takes 9
  // bytes, one more than the 8 allowed there.
  EXPECT_TRUE(pn::toFile(J(R"({"new": 1})"), path, 1024));
  Json::Value missing;
  EXPECT_FALSE(pn::fromFile(missing, "/usr/wexo/etc/preference/alice/none.json"));
}

std::vector<gid_t> Groups() {
  // With size 0 getgroups only returns the count, which sizes the buffer for the second call.
  // Sorting makes two lists comparable whatever order they are returned in.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Scopes inside scopes, as a handler's scope holds the store's: each one left gives the
// process back the account of the scope around it, and the outermost "system" with system's
// ids and groups, also when an exception leaves them all.
TEST(SystemWhenDone, NestedScopesEndInTheOuterAccountAndTheOutermostInSystem) {
  // Starts as system to record the groups that the process must have again at the end.
  ASSERT_TRUE(ResetCredentialsByName("system", true));
  const std::vector<gid_t> systemGroups = Groups();
  std::vector<std::string> seen;
  try {
    pn::SystemWhenDone outer("root");
    {
      // The outer scope already holds root, so this one switches nothing and has nothing to give
      // back when it ends.
      pn::SystemWhenDone same("root");
      seen.push_back(pn_test::EffectiveAccount());
    }
    seen.push_back(pn_test::EffectiveAccount());
    {
      pn::SystemWhenDone other("alice");
      seen.push_back(pn_test::EffectiveAccount());
      // This scope has switched to alice, so its own record counts and not the outer one: root is
      // switched to again although the outer scope is also root. The scope nested next then finds
      // root held and leaves it alone.
      other.SwitchTo("root");
      { pn::SystemWhenDone same("root"); }
      seen.push_back(pn_test::EffectiveAccount());
      other.SwitchTo("bob");
      seen.push_back(pn_test::EffectiveAccount());
    }
    // The scope just left had gone through alice, root and bob; its end returns to the outer
    // account, root, and not to an earlier one of its own.
    seen.push_back(pn_test::EffectiveAccount());
    {
      // The failed switch is expected to leave the process as root. The scope still counts as
      // having switched, so its end sets root again.
      pn::SystemWhenDone unknown("nosuchuser");
      seen.push_back(pn_test::EffectiveAccount());
    }
    seen.push_back(pn_test::EffectiveAccount());
    // Both scopes stay open until the throw. Unwinding then goes from root back to alice, from
    // alice to root, and with the outermost scope to system.
    pn::SystemWhenDone inner("alice");
    pn::SystemWhenDone innermost("root");
    throw std::runtime_error("leaves every scope");
  } catch (const std::runtime_error&) {
  }
  // Ids and groups are read before the switch to root below, while they still show what the
  // outermost scope left behind.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const std::vector<gid_t> groups = Groups();
  ResetCredentialsByName("root", true);
  // In order: inside same, after it, alice, other switched to root, bob, after other, inside
  // unknown, and after unknown.
  EXPECT_THAT(seen, ElementsAre("root", "root", "alice", "root", "bob", "root", "root", "root"));
  EXPECT_EQ(uid, pn_test::Uid("system"));
  EXPECT_EQ(gid, pn_test::Gid("system"));
  EXPECT_EQ(groups, systemGroups);
}

TEST(ParamText, OneRuleForTextParameters) {
  struct Case {
    const char* json;
    bool accepted;
    const char* text;
  };
  // An empty string is accepted, since it is a present text and not a missing one. An array is
  // refused even when its only element is a string.
  const Case cases[] = {
      {R"("qor")", true, "qor"},  {R"("")", true, ""},     {"12", true, "12"},
      {"true", true, "true"},     {"null", false, ""},     {"[\"qor\"]", false, ""},
      {R"({"a":1})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string text = "unchanged";
    EXPECT_EQ(pn::ParamText(J(c.json), text), c.accepted);
    // For refused values only the return value is checked; the text in those rows is a filler.
    if (c.accepted) {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
