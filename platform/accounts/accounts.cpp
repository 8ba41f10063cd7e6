/*
 * Resolves account names to Unix ids and groups, switches the process's effective credentials to
 * them and back, and answers for an account its preference path, administrator status and JSON
 * settings. Lookups share one mutex-guarded cache, which is emptied when the stamp of /etc/passwd
 * or /etc/group differs. ScopedAccount records the current ids and groups, then switches through
 * ResetCredentialsByName. Both directions keep one order: effective root, groups, group id, and
 * the user id last, because giving up root also gives up the right to change the others.
 */
#include "accounts/accounts.h"

#include <grp.h>
#include <json/reader.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "wlibc/file_check_scope.h"
#include "wlibc/file_stamp.h"
#include "wlibc/log.h"

namespace {

constexpr char kPreferenceRoot[] = "/usr/wexo/etc/preference/";
constexpr char kAdministratorsGroup[] = "administrators";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
};

std::optional<Account> LookUpAccount(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // getpwnam_r returns 0 with a null result for a name it does not find, so both are tested. An
  // NSS error and a missing account look the same to callers.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  Account account;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  // With 40 groups the first call fails and sets count to 40, the vector grows to max(40, 64) =
  // 64, and the second call succeeds and sets count back to 40.
  int count = 32;
  account.groups.resize(static_cast<size_t>(count));
  while (::getgrouplist(name.c_str(), account.gid, account.groups.data(), &count) < 0) {
    // count is the size needed; grow anyway so that a short answer cannot loop forever.
    account.groups.resize(std::max(static_cast<size_t>(count), account.groups.size() * 2));
    count = static_cast<int>(account.groups.size());
  }
  // Cut to the number really filled in: the spare elements are zero, and group 0 is root's.
  account.groups.resize(static_cast<size_t>(count));
  return account;
}

std::optional<gid_t> LookUpGroup(const char* name) {
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

using wlibc::FileStamp;

// A request switches credentials several times, and every NSS lookup reads and parses the
// account files again: known accounts are kept while /etc/passwd and /etc/group stay as they
// were. Unknown names are not kept (they come from clients), and the cache stays small.
class AccountCache {
 public:
  static AccountCache& Get() {
    static AccountCache* cache = new AccountCache;  // never destroyed: used until exit
    return *cache;
  }

  std::optional<Account> Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    auto known = accounts_.find(name);
    if (known != accounts_.end()) return known->second;
    std::optional<Account> account = LookUpAccount(name);
    if (account) {
      // The 257th name empties the whole map and becomes its first entry; the others are looked up
      // again when next asked for.
      if (accounts_.size() >= kMaxAccounts) accounts_.clear();
      accounts_.emplace(name, *account);
    }
    return account;
  }

  std::optional<gid_t> AdministratorsGroup() {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    // The flag is separate from the value so that a missing group is remembered too, as nullopt,
    // until the files change.
    if (!administratorsKnown_) {
      administrators_ = LookUpGroup(kAdministratorsGroup);
      administratorsKnown_ = true;
    }
    return administrators_;
  }

 private:
  static constexpr size_t kMaxAccounts = 256;

  // Inside a file check scope the account files are looked at once (a request looks accounts
  // up several times: the caller, the switches to root and back).
  void Refresh() {
    const uint64_t scope = wlibc::CurrentFileCheckScope();
    // Scope 0 stands for no open scope, and then the stamps are taken on every call.
    if (scope != 0 && scope == checkedIn_) return;
    checkedIn_ = scope;
    const FileStamp passwd = FileStamp::Of("/etc/passwd");
    const FileStamp group = FileStamp::Of("/etc/group");
    if (passwd == passwd_ && group == group_) return;
    // The stamps are stored before the lookups that follow under the same lock. If a file changes
    // in between, its next stamp differs and the entries go; stamps taken after reading could hide
    // such a change.
    passwd_ = passwd;
    group_ = group;
    accounts_.clear();
    administratorsKnown_ = false;
  }

  std::mutex mutex_;
  uint64_t checkedIn_ = 0;
  FileStamp passwd_;
  FileStamp group_;
  std::unordered_map<std::string, Account> accounts_;
  bool administratorsKnown_ = false;
  std::optional<gid_t> administrators_;
};

// The name becomes the last component of a path under kPreferenceRoot, so a slash or a dot name
// would lead to another directory.
bool ValidAccountName(const char* user) {
  if (user == nullptr || *user == '\0') return false;
  const std::string name(user);
  return name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool ResetCredentialsByName(const std::string& accountName, bool withGroups) {
  const std::optional<Account> account = AccountCache::Get().Find(accountName);
  if (!account) {
    WEXO_LOG(LOG_ERR, "no such account: %s", accountName.c_str());
    return false;
  }
  // Effective root can be regained only while the real or saved user id is still 0 (or with
  // CAP_SETUID), which is why the calls here pass -1 for those two.
  if (::geteuid() != 0 && ::setresuid(-1, 0, -1) != 0) {
    WEXO_LOG(LOG_ERR, "cannot become root: %m");
    return false;
  }
  if (withGroups) {
    if (::setgroups(account->groups.size(), account->groups.data()) != 0) {
      WEXO_LOG(LOG_ERR, "setgroups for %s: %m", accountName.c_str());
      return false;
    }
  }
  // Group before user: once the effective user id is not 0, the group id can no longer be set
  // freely. The || keeps that order.
  if (::setresgid(-1, account->gid, -1) != 0 || ::setresuid(-1, account->uid, -1) != 0) {
    WEXO_LOG(LOG_ERR, "cannot switch to %s: %m", accountName.c_str());
    return false;
  }
  return true;
}

namespace {

std::vector<gid_t> SupplementaryGroups() {
  std::vector<gid_t> groups;
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    groups.resize(static_cast<size_t>(count));
    // A failed second call returns -1, which would become an enormous size; max turns it into an
    // empty list.
    groups.resize(static_cast<size_t>(std::max(0, ::getgroups(count, groups.data()))));
  }
  return groups;
}

}  // namespace

// The members are initialized before the body runs, so they hold the credentials from before the
// switch. Nested scopes must end in reverse order, because each puts back for the whole process
// what it found.
ScopedAccount::ScopedAccount(const std::string& accountName)
    : uid_(::geteuid()), gid_(::getegid()), groups_(SupplementaryGroups()) {
  switched_ = ResetCredentialsByName(accountName, true);
  // A switch that failed on the way may have changed some of them.
  if (!switched_ && (::geteuid() != uid_ || ::getegid() != gid_ ||
                     SupplementaryGroups() != groups_)) {
    Restore();
  }
}

ScopedAccount::~ScopedAccount() {
  if (switched_) Restore();
}

void ScopedAccount::Restore() {
  // Root first: only root may set the groups and the group id back.
  bool ok = ::geteuid() == 0 || ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0;
  // Each step runs only if the ones before succeeded, so the errno that %m prints below belongs to
  // the first failure.
  ok = ok && ::setgroups(groups_.size(), groups_.data()) == 0;
  ok = ok && ::setresgid(static_cast<gid_t>(-1), gid_, static_cast<gid_t>(-1)) == 0;
  ok = ok && ::setresuid(static_cast<uid_t>(-1), uid_, static_cast<uid_t>(-1)) == 0;
  if (!ok) {
    WEXO_LOG(LOG_AUTH | LOG_CRIT, "cannot restore the effective ids %d/%d: %m",
             static_cast<int>(uid_), static_cast<int>(gid_));
    std::abort();
  }
}

int WEXOUserPreferenceDirGet(const char* user, char* buf, int size) {
  if (!ValidAccountName(user) || !AccountCache::Get().Find(user) || buf == nullptr || size <= 0) {
    return -1;
  }
  const int length = std::snprintf(buf, static_cast<size_t>(size), "%s%s", kPreferenceRoot, user);
  // snprintf returns the length without the terminator, so length == size is already too long. The
  // path for alice has 30 characters and needs a size of 31.
  if (length < 0 || length >= size) {
    buf[0] = '\0';
    return -1;
  }
  return length;
}

bool WEXOAccountExists(const std::string& user) {
  return ValidAccountName(user.c_str()) && AccountCache::Get().Find(user).has_value();
}

bool WEXOUserIsAdministrator(const std::string& user) {
  const std::optional<Account> account = AccountCache::Get().Find(user);
  const std::optional<gid_t> administrators = AccountCache::Get().AdministratorsGroup();
  if (!account || !administrators) return false;
  return std::find(account->groups.begin(), account->groups.end(), *administrators) !=
         account->groups.end();
}

WexoSettings::WexoSettings(std::string userName) : userName_(std::move(userName)) {}

int WexoSettings::loadUserJsonSettings(Json::Value& out) {
  char dir[1024] = {0};
  if (WEXOUserPreferenceDirGet(userName_.c_str(), dir, sizeof(dir)) < 0) return 0;
  std::ifstream in(std::string(dir) + "/usersettings", std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseUserJsonSettings(text.str(), out);
}

int ParseUserJsonSettings(const std::string& bytes, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Refuses text after the object, as in {} x, which would otherwise be ignored.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &parsed, nullptr) ||
        !parsed.isObject()) {
      return 0;
    }
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit throws
    return 0;
  }
  out = std::move(parsed);
  return 1;
}
