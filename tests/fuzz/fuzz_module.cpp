/*
 * Loads the notification module into a root process and gives fuzz entries its handlers, plus
 * helpers for the files and database rows those handlers read. The first Module::Get() checks the
 * sandbox, loads the library and keeps its table; a call by name searches that table and passes
 * the row on to the other overload. Handler calls and SQL statements share one cycle: take on
 * "system"'s credentials, do the work, return to root. The root groups that cycle restores are
 * cached once, so they must first be read before any switch.
 */
#include "fuzz_module.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "webapi/host.h"

namespace pn_fuzz {
namespace {

constexpr char kApiPrefix[] = "WEXO.Core.PersonalNotification.";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

struct Ids {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Sorted, so that two sets compare equal whatever order the kernel lists them in. A failed count
// gives an empty list.
std::vector<gid_t> Groups() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 0)));
  if (count > 0) groups.resize(static_cast<size_t>(::getgroups(count, groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

Ids Current() { return {::geteuid(), ::getegid(), Groups()}; }

// The user id comes first, because setting the group id and the groups needs an effective uid of
// 0. Each -1 leaves the real and saved ids as they are.
void BecomeRoot(const std::vector<gid_t>& groups) {
  if (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, 0, -1) != 0 ||
      ::setgroups(groups.size(), groups.data()) != 0) {
    Fail("cannot return to root");
  }
}

// Root's ids as the entry started, and "system"'s as the host rests.
const std::vector<gid_t>& StartGroups() {
  static const std::vector<gid_t> groups = Groups();
  return groups;
}

// Measured once by switching for real and reading the result, then back to root; later calls
// return the stored ids without touching credentials.
const Ids& SystemIds() {
  static const Ids ids = [] {
    if (!ResetCredentialsByName("system", true)) Fail("cannot rest as system");
    const Ids system = Current();
    BecomeRoot(StartGroups());
    return system;
  }();
  return ids;
}

std::string Describe(const Ids& ids) {
  std::string text =
      "euid " + std::to_string(ids.uid) + " egid " + std::to_string(ids.gid) + " groups";
  for (gid_t group : ids.groups) text += " " + std::to_string(group);
  return text;
}

}  // namespace

void Check(bool ok, const char* what) {
  if (!ok) Fail(std::string("check failed: ") + what);
}

Module& Module::Get() {
  static Module module;
  return module;
}

Module::Module() {
  const char* sandbox = std::getenv("WEXO_SANDBOX");
  if (sandbox == nullptr || std::strcmp(sandbox, "1") != 0 || ::getuid() != 0) {
    Fail("run as root inside sandbox/wexo-sandbox");
  }
  // Must run before SystemIds(), which switches to "system" before it asks for these groups and
  // would otherwise cache the wrong ones.
  StartGroups();
  SystemIds();
  const std::string path = wexo::webapi::DefaultModulePath();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail("cannot load " + path + ": " + ::dlerror());
  auto getTable = reinterpret_cast<GetAPITableFunc>(::dlsym(handle, "GetAPITable"));
  table_ = getTable != nullptr ? getTable() : nullptr;
  if (table_ == nullptr) Fail(path + " has no table");
  // The packages' category and filter files, as a first Filter list has them generated.
  Json::Value params(Json::objectValue);
  params["packages"] = "qor,BackupCenter,MediaShelf";
  // Called on this object, not through Get(), whose static is still being constructed; table_ has
  // to be set by now.
  Call("Filter", "list", "admin", params);
}

Answer Module::Call(const APITableRow& row, const std::string& user, const Json::Value& params) {
  if (!ResetCredentialsByName("system", true)) Fail("cannot rest as system");
  Answer answer;
  answer.called = true;
  WEXO::APIRequest request(user, params.isObject() ? params : Json::Value(Json::objectValue));
  WEXO::APIResponse response;
  try {
    row.handler(&request, &response);
  } catch (...) {
    Fail(std::string(row.api) + " " + row.method + " threw");
  }
  // Read before BecomeRoot, which would overwrite what the handler left behind.
  const Ids left = Current();
  BecomeRoot(StartGroups());
  const Ids& system = SystemIds();
  if (left.uid != system.uid || left.gid != system.gid || left.groups != system.groups) {
    Fail(std::string(row.api) + " " + row.method + " left " + Describe(left) + ", not " +
         Describe(system));
  }
  if (!response.IsSet()) Fail(std::string(row.api) + " " + row.method + " answered nothing");
  answer.success = response.IsSuccess();
  answer.code = response.IsSuccess() ? 0 : response.ErrorCode();
  answer.data = response.Data();
  return answer;
}

Answer Module::Call(const std::string& api, const std::string& method, const std::string& user,
                    const Json::Value& params) {
  const std::string full = kApiPrefix + api;
  // The table ends at a row whose api is null. With api "Filter" the name compared is
  // "WEXO.Core.PersonalNotification.Filter".
  for (const APITableRow* row = table_; row->api != nullptr; ++row) {
    if (full == row->api && method == row->method && row->version == 1) {
      return Call(*row, user, params);
    }
  }
  Fail("no row " + full + " " + method);
}

void WriteFile(const std::string& path, const std::string& bytes, const std::string& owner,
               mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the stream is tested, so that a failed flush counts as a failed write. The mode
  // is set last because chown can clear set-id bits.
  out.close();
  const passwd* account = ::getpwnam(owner.c_str());
  if (!out || account == nullptr || ::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    Fail("cannot write " + path);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Module::Get() has to come first: its constructor caches the root groups restored at the end.
void Sql(const std::string& statement, const std::vector<std::string>& texts) {
  // As the service's own account, so that any file SQLite makes beside the database is its.
  if (!ResetCredentialsByName("system", true)) Fail("cannot become system");
  sqlite3* db = nullptr;
  sqlite3_stmt* prepared = nullptr;
  // Stops at the first failing step. Without the create flag, a missing database is an error and
  // not a new empty file.
  bool ok =
      sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && i < texts.size(); ++i) {
    // SQLite numbers parameters from 1, so texts[0] fills ?1.
    ok = sqlite3_bind_text(prepared, static_cast<int>(i + 1), texts[i].data(),
                           static_cast<int>(texts[i].size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  if (ok) {
    int step;
    // Rows are discarded; stepping on to the end makes the statement run completely.
    while ((step = sqlite3_step(prepared)) == SQLITE_ROW) {
    }
    ok = step == SQLITE_DONE;
  }
  // Copied now, since the message belongs to the connection closed below. The statement is
  // finalized first, or sqlite3_close would refuse with SQLITE_BUSY.
  const std::string error = db != nullptr ? sqlite3_errmsg(db) : "no database";
  sqlite3_finalize(prepared);
  sqlite3_close(db);
  BecomeRoot(StartGroups());
  if (!ok) Fail("SQL " + statement + ": " + error);
}

}  // namespace pn_fuzz
