// The module's writers killed at random points: Settings set, Filter set, notification_utils'
// sync and the device pairing. Each kind runs hundreds of times in a child that is killed
// after a random delay inside (or just past) the time one write takes; every time the file is
// the old or the new content with its owner and mode, the database passes its integrity check,
// and once a later write has run nothing else is left in the directory. A full disk and a
// read-only directory answer errors and keep the old file. A person's copies beside a file
// (NAME.backup, NAME.2024q1) stay through it all.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "pn_test.h"

namespace {

using namespace pn_test;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 400;
constexpr char kSettingsDir[] = "/usr/wexo/etc/preference/alice";
constexpr char kSettingsFile[] = "/usr/wexo/etc/preference/alice/notification_event.settings";
constexpr char kFilterDir[] = "/var/packages/BackupCenter/etc";
constexpr char kFilterFile[] = "/var/packages/BackupCenter/etc/notification_filter.settings";
constexpr char kCategoryFile[] =
    "/var/packages/BackupCenter/target/ui/texts/enu/notification_category";
constexpr char kTool[] = "/usr/wexo/bin/notification_utils";
constexpr char kDatabaseDir[] = "/usr/wexo/var/notification";
constexpr char kDatabase[] = "/usr/wexo/var/notification/notification.db";

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(listing);
  }
  return names;
}

// Runs work in a child; once the child says it starts, kills it after `delay` (or lets it end
// when delay is negative). Returns the time from the start to the end or the kill, and sets
// *killed when the signal ended it.
Clock::duration RunChild(const std::function<void()>& work, Clock::duration delay,
                         bool* killed = nullptr) {
  int ready[2];
  if (::pipe(ready) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const char start = 's';
    if (::write(ready[1], &start, 1) != 1) ::_exit(3);
    work();
    ::_exit(0);
  }
  ::close(ready[1]);
  char start = 0;
  EXPECT_EQ(1, ::read(ready[0], &start, 1));
  ::close(ready[0]);
  const Clock::time_point begun = Clock::now();
  if (delay >= Clock::duration::zero()) {
    while (Clock::now() - begun < delay) {
    }
    ::kill(child, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(child, ::waitpid(child, &status, 0));
  const Clock::duration took = Clock::now() - begun;
  if (killed != nullptr) *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) {
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  return took;
}

struct Counts {
  int killed = 0;
  int finished = 0;
};

// Kills `write(i)` kKills times at random points within 1.1 times the median duration of a
// whole write, calling check() after every one.
Counts KillRepeatedly(const std::function<void(int)>& write, const std::function<void()>& check) {
  std::vector<Clock::duration> took;
  for (int i = 0; i < 9; ++i) took.push_back(RunChild([&] { write(i); }, Clock::duration(-1)));
  std::sort(took.begin(), took.end());
  const Clock::duration span = took[took.size() / 2];
  std::mt19937 random(20261223);
  std::uniform_int_distribution<long> point(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(span).count() * 11 / 10);
  Counts counts;
  for (int i = 0; i < kKills; ++i) {
    bool killed = false;
    RunChild([&] { write(i); }, std::chrono::nanoseconds(point(random)), &killed);
    ++(killed ? counts.killed : counts.finished);
    check();
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d kills, %d writes finished first\n", counts.killed, counts.finished);
  return counts;
}

// The directory may keep the target and its lock file beside the names it had before.
void ExpectNothingLeft(const std::string& dir, std::set<std::string> allowed) {
  for (const std::string& name : Listing(dir)) {
    EXPECT_EQ(1u, allowed.count(name)) << dir << "/" << name << " left behind";
  }
}

// Copies that a person keeps beside a file, named as people name them: the cleanup after
// killed writers must take only their temporaries.
const char* const kCopySuffixes[] = {".backup", ".2024q1"};
void KeepCopiesBeside(const std::string& file, const std::string& owner) {
  for (const char* suffix : kCopySuffixes) WriteFile(file + suffix, "mine", owner, 0600);
}
void ExpectCopiesKept(const std::string& file) {
  for (const char* suffix : kCopySuffixes) {
    EXPECT_EQ("mine", ReadFile(file + suffix)) << file << suffix;
  }
}

Json::Value SettingsEntry(bool mail) {
  Json::Value params(Json::objectValue);
  params["package"] = "BackupCenter";
  params["email_enable"] = mail;
  params["mobile_enable"] = !mail;
  return params;
}

Json::Value FilterChange(bool mobile) {
  Json::Value targets(Json::arrayValue);
  targets.append("mail");
  if (mobile) targets.append("mobile");
  Json::Value element(Json::objectValue);
  element["package"] = "BackupCenter";
  element["name"] = "BackupFailed";
  element["conf"] = targets;
  Json::Value params(Json::objectValue);
  params["settings"].append(element);
  return params;
}

void ExpectFile(const std::string& path, const std::set<std::string>& contents,
                const std::string& owner, mode_t mode) {
  const std::string now = ReadFile(path);
  EXPECT_EQ(1u, contents.count(now)) << path << " is neither old nor new:\n" << now;
  const FileInfo info = Stat(path);
  EXPECT_EQ(owner, info.owner) << path;
  EXPECT_EQ(mode, info.mode) << path;
}

// Both contents a writer alternates between, as complete writes leave them.
std::set<std::string> BothContents(const std::function<void(int)>& write, const std::string& path) {
  std::set<std::string> contents;
  for (int i = 0; i < 2; ++i) {
    write(i);
    contents.insert(ReadFile(path));
  }
  EXPECT_EQ(2u, contents.size());
  return contents;
}

TEST(Kill, SettingsSetLeavesTheOldOrTheNewFile) {
  auto write = [](int i) { Module::Get().Call("alice", "Settings", "set", SettingsEntry(i % 2)); };
  KeepCopiesBeside(kSettingsFile, "alice");
  const std::set<std::string> before = Listing(kSettingsDir);
  const std::set<std::string> contents = BothContents(write, kSettingsFile);
  ASSERT_EQ(0, ::chmod(kSettingsFile, 0640));
  KillRepeatedly(write, [&] { ExpectFile(kSettingsFile, contents, "alice", 0640); });
  write(0);
  std::set<std::string> allowed = before;
  allowed.insert({"notification_event.settings", "notification_event.settings.lock"});
  ExpectNothingLeft(kSettingsDir, allowed);
  ExpectCopiesKept(kSettingsFile);
}

TEST(Kill, FilterSetLeavesTheOldOrTheNewFile) {
  auto write = [](int i) { Module::Get().Call("admin", "Filter", "set", FilterChange(i % 2)); };
  const std::set<std::string> contents = BothContents(write, kFilterFile);
  KeepCopiesBeside(kFilterFile, "root");
  const std::set<std::string> before = Listing(kFilterDir);
  ASSERT_EQ(0, ::chmod(kFilterFile, 0604));
  KillRepeatedly(write, [&] { ExpectFile(kFilterFile, contents, "root", 0604); });
  write(0);
  std::set<std::string> allowed = before;
  allowed.insert("notification_filter.settings.lock");
  ExpectNothingLeft(kFilterDir, allowed);
  ExpectCopiesKept(kFilterFile);
}

TEST(Kill, NotificationUtilsSyncLeavesTheOldOrTheNewFile) {
  // The first list has the category and filter files generated; the sync then adds the line
  // that the old file lacks.
  Module::Get().Call("admin", "Filter", "list", J(R"({"packages": "BackupCenter"})"));
  const std::string synced = ReadFile(kFilterFile);
  const std::string old = synced.substr(0, synced.find('\n') + 1);
  ASSERT_NE(old, synced);
  const std::set<std::string> before = Listing(kFilterDir);
  auto write = [&](int) {
    ::execl(kTool, kTool, "--sync_setting", kCategoryFile, kFilterFile,
            static_cast<char*>(nullptr));
    ::_exit(4);
  };
  auto reset = [&] { WriteFile(kFilterFile, old, "bob", 0640); };
  reset();
  KillRepeatedly(write, [&] {
    ExpectFile(kFilterFile, {old, synced}, "bob", 0640);
    reset();
  });
  RunChild([&] { write(0); }, Clock::duration(-1));
  std::set<std::string> allowed = before;
  allowed.insert("notification_filter.settings.lock");
  ExpectNothingLeft(kFilterDir, allowed);
}

// PRAGMA integrity_check of the service's database, as the service's account.
std::string Integrity() {
  EXPECT_TRUE(ResetCredentialsByName("system", true));
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(kDatabase, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  EXPECT_TRUE(ResetCredentialsByName("root", true));
  return result;
}

TEST(Kill, DevicePairAndUnpairKeepTheDatabaseWhole) {
  const Json::Value pair = J(R"({"package": "BackupCenter", "registration_id": "r", "uuid": "u1",
      "gcm": "g", "app_version": "1", "android_version": "14", "name": "phone"})");
  const Json::Value unpair = J(R"({"package": "BackupCenter", "uuid": "u1"})");
  auto write = [&](int i) {
    Module::Get().Call("alice", "android", i % 2 ? "unpair" : "pair", i % 2 ? unpair : pair);
  };
  write(0);
  const std::set<std::string> before = Listing(kDatabaseDir);
  KillRepeatedly(write, [&] {
    EXPECT_EQ("ok", Integrity());
    const Reply listed = Module::Get().Call("alice", "Device", "list");
    EXPECT_TRUE(listed.success);
    EXPECT_LE(listed.data["count"].asUInt(), 1u);
  });
  write(1);
  std::set<std::string> allowed = before;
  allowed.insert({"notification.db", "notification.db-wal", "notification.db-shm"});
  ExpectNothingLeft(kDatabaseDir, allowed);
}

// A small file system mounted over dir, filled up once the old file is in place.
class FullDisk {
 public:
  FullDisk(const std::string& dir, const std::string& file, const std::string& content,
           const std::string& owner) {
    const FileInfo info = Stat(dir);
    EXPECT_EQ(0, ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
    EXPECT_EQ(0, ::chown(dir.c_str(), Uid(info.owner), Gid(info.owner)));
    EXPECT_EQ(0, ::chmod(dir.c_str(), info.mode));
    WriteFile(file, content, owner, 0644);
    std::ofstream filler(dir + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
};

void ReadOnly(const std::string& dir) {
  ASSERT_EQ(0, ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr))
      << std::strerror(errno);
  ASSERT_EQ(0, ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
      << std::strerror(errno);
}

TEST(Kill, AFullDiskOrAReadOnlyDirectoryFailsTheWriteAndKeepsTheOldFile) {
  const std::string oldSettings = "{\"BackupCenter\": {\"email_enable\": false}}\n";
  Module::Get().Call("admin", "Filter", "list", J(R"({"packages": "BackupCenter"})"));
  const std::string oldFilter = ReadFile(kFilterFile);
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"full disk",
       [&] {
         FullDisk settings(kSettingsDir, kSettingsFile, oldSettings, "alice");
         FullDisk filter(kFilterDir, kFilterFile, oldFilter, "root");
       }},
      {"read-only directory",
       [&] {
         WriteFile(kSettingsFile, oldSettings, "alice", 0644);
         ReadOnly(kSettingsDir);
         ReadOnly(kFilterDir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    if (child == 0) {
      // Mounts of a case stay in a mount namespace of its own.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(5);
      c.prepare();
      const Reply settings = Module::Get().Call("alice", "Settings", "set", SettingsEntry(true));
      const Reply filter = Module::Get().Call("admin", "Filter", "set", FilterChange(false));
      const bool ok = !settings.success && settings.code == 117 && !filter.success &&
                      filter.code == 101 && ReadFile(kSettingsFile) == oldSettings &&
                      ReadFile(kFilterFile) == oldFilter && !::testing::Test::HasFailure();
      std::set<std::string> settingsAllowed = {"notification_event.settings", "filler",
                                               "notification_event.settings.lock"};
      std::set<std::string> filterAllowed = {"notification_filter.settings", "filler",
                                             "notification_filter.settings.lock"};
      bool clean = true;
      for (const std::string& name : Listing(kSettingsDir))
        clean &= settingsAllowed.count(name) > 0 || name == "usersettings";
      for (const std::string& name : Listing(kFilterDir)) clean &= filterAllowed.count(name) > 0;
      if (!ok)
        std::fprintf(stderr, "settings %d/%d, filter %d/%d\n", settings.success, settings.code,
                     filter.success, filter.code);
      if (!clean) std::fprintf(stderr, "temporary files left\n");
      ::_exit(ok && clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
