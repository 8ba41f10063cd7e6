// The appliance's account facilities: credentials by account name, per-user preference
// directories, the user settings facility and group membership. Accounts are the system's
// Unix accounts, found through NSS.
#ifndef WEXO_PLATFORM_ACCOUNTS_ACCOUNTS_H_
#define WEXO_PLATFORM_ACCOUNTS_ACCOUNTS_H_

#include <json/value.h>

#include <string>

// Sets the effective group id, then the effective user id, of the whole process to the named
// account's (becoming effective root first when it is not); real and saved ids stay. The
// supplementary groups follow when `withGroups` is true. An unknown name changes nothing, is
// logged and returns false.
bool ResetCredentialsByName(const std::string& accountName, bool withGroups);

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
