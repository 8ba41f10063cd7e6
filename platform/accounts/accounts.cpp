#include "accounts/accounts.h"

#include <grp.h>
#include <json/reader.h>
#include <pwd.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

constexpr char kPreferenceRoot[] = "/usr/wexo/etc/preference/";
constexpr char kAdministratorsGroup[] = "administrators";

struct Account {
  uid_t uid;
  gid_t gid;
};

bool FindAccount(const std::string& name, Account* account) {
  if (name.empty()) return false;
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  account->uid = found->pw_uid;
  account->gid = found->pw_gid;
  return true;
}

std::vector<gid_t> GroupsOf(const std::string& name, gid_t primary) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    // count is the size needed; grow anyway so that a short answer cannot loop forever.
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

bool ValidAccountName(const char* user) {
  if (user == nullptr || *user == '\0') return false;
  const std::string name(user);
  return name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool ResetCredentialsByName(const std::string& accountName, bool withGroups) {
  Account account;
  if (!FindAccount(accountName, &account)) {
    syslog(LOG_ERR, "accounts.cpp:%d no such account: %s", __LINE__, accountName.c_str());
    return false;
  }
  if (::geteuid() != 0 && ::setresuid(-1, 0, -1) != 0) {
    syslog(LOG_ERR, "accounts.cpp:%d cannot become root: %m", __LINE__);
    return false;
  }
  if (withGroups) {
    const std::vector<gid_t> groups = GroupsOf(accountName, account.gid);
    if (::setgroups(groups.size(), groups.data()) != 0) {
      syslog(LOG_ERR, "accounts.cpp:%d setgroups for %s: %m", __LINE__, accountName.c_str());
      return false;
    }
  }
  if (::setresgid(-1, account.gid, -1) != 0 || ::setresuid(-1, account.uid, -1) != 0) {
    syslog(LOG_ERR, "accounts.cpp:%d cannot switch to %s: %m", __LINE__, accountName.c_str());
    return false;
  }
  return true;
}

int WEXOUserPreferenceDirGet(const char* user, char* buf, int size) {
  Account account;
  if (!ValidAccountName(user) || !FindAccount(user, &account) || buf == nullptr || size <= 0) {
    return -1;
  }
  const int length = std::snprintf(buf, static_cast<size_t>(size), "%s%s", kPreferenceRoot, user);
  if (length < 0 || length >= size) {
    buf[0] = '\0';
    return -1;
  }
  return length;
}

bool WEXOUserIsAdministrator(const std::string& user) {
  Account account;
  if (!FindAccount(user, &account)) return false;
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (::getgrnam_r(kAdministratorsGroup, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  for (gid_t gid : GroupsOf(user, account.gid)) {
    if (gid == found->gr_gid) return true;
  }
  return false;
}

WexoSettings::WexoSettings(std::string userName) : userName_(std::move(userName)) {}

int WexoSettings::loadUserJsonSettings(Json::Value& out) {
  char dir[1024] = {0};
  if (WEXOUserPreferenceDirGet(userName_.c_str(), dir, sizeof(dir)) < 0) return 0;
  std::ifstream in(std::string(dir) + "/usersettings", std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  if (!reader->parse(content.data(), content.data() + content.size(), &parsed, nullptr) ||
      !parsed.isObject()) {
    return 0;
  }
  out = std::move(parsed);
  return 1;
}
