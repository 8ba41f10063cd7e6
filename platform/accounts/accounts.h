// The appliance's account facilities: credentials by account name, per-user preference
// directories, the user settings facility and group membership. Accounts are the system's
// Unix accounts, found through NSS.
#ifndef WEXO_PLATFORM_ACCOUNTS_ACCOUNTS_H_
#define WEXO_PLATFORM_ACCOUNTS_ACCOUNTS_H_

#include <json/value.h>

#include <sys/types.h>

#include <string>
#include <vector>

// Sets the effective group id, then the effective user id, of the whole process to the named
// account's (becoming effective root first when it is not); real and saved ids stay. The
// supplementary groups follow when `withGroups` is true. An unknown name changes nothing, is
// logged and returns false.
bool ResetCredentialsByName(const std::string& accountName, bool withGroups);

// For the life of the object, the named account's effective ids and supplementary groups (as
// ResetCredentialsByName gives them), then exactly the effective ids and groups found at the
// start, on every way out; real and saved ids stay. ok() is false when the switch failed, and
// nothing changed then. A restore that fails is logged and ends the process: it must never go
// on with another account's rights.
class ScopedAccount {
 public:
  explicit ScopedAccount(const std::string& accountName);
  ScopedAccount(const ScopedAccount&) = delete;
  ScopedAccount& operator=(const ScopedAccount&) = delete;
  ~ScopedAccount();

  bool ok() const { return switched_; }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  bool switched_ = false;

  void Restore();
};

// "/usr/wexo/etc/preference/" + user for a name that is an existing account; the directory is
// not created. Returns the path's length, or negative for any other name (empty, holding "/",
// "." or "..", unknown) or when buf cannot hold the path.
int WEXOUserPreferenceDirGet(const char* user, char* buf, int size);

// True when the name is an existing account. Lookups are kept until /etc/passwd or /etc/group
// changes, as for the functions above.
bool WEXOAccountExists(const std::string& user);

// True when the account exists and is a member of the group "administrators" (primary or
// supplementary).
bool WEXOUserIsAdministrator(const std::string& user);

// The user settings facility: "<preference dir>/usersettings", a JSON object such as
// {"Personal": {"lang": "ger"}}.
class WexoSettings {
 public:
  explicit WexoSettings(std::string userName);
  // Fills out with the user's settings object. Non-zero on success, 0 when the file is
  // missing, unreadable or not a JSON object (out is then left untouched).
  int loadUserJsonSettings(Json::Value& out);

 private:
  std::string userName_;
};

// The reader of the settings file's bytes: as loadUserJsonSettings, without the file.
int ParseUserJsonSettings(const std::string& bytes, Json::Value& out);

#endif  // WEXO_PLATFORM_ACCOUNTS_ACCOUNTS_H_
