/*
 * Keeps one user's notification settings as a single JSON object with one member per package, and
 * works out which language, category file and filter file a package uses. GetLang and GetPkgInfo
 * supply the pieces from which GetDirs builds its paths, and GetDirs has missing files generated
 * on the way. Get reads the stored entry and fills in defaults. Set prepares the package's files
 * as root, then changes to the user to lock, read, merge and write the settings file.
 */
#include "settings/SettingsHandler.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "accounts/accounts.h"
#include "frame/Credentials.h"
#include "frame/JsonText.h"
#include "frame/Log.h"
#include "notification/appliance.h"
#include "settings/RunAs.h"
#include "wlibc/wlibc.h"

const std::string SettingsHandler::NotificationTargets[4] = {"mail", "mobile", "desktop", ""};

namespace {

using wexo::appliance::kSystemPackage;
using wexo::appliance::kSystemDisplayName;
using wexo::appliance::kFallbackLang;
using wexo::appliance::kNoChoice;
using wexo::appliance::kSystemConf;
using wexo::appliance::kPackagesRoot;
using wexo::appliance::kSystemTextDir;
constexpr char kSystemNotificationDir[] = "/usr/wexo/etc/notification/";
using wexo::appliance::kSystemFilterFile;
constexpr char kNotificationUtils[] = "/usr/wexo/bin/notification_utils";
constexpr char kCategoryFileName[] = "notification_category";
constexpr char kSettingsFileName[] = "notification_event.settings";

// A value that would step out of its directory when joined into a path names nothing.
bool NamesOneDirectory(const std::string& name) {
  // Only the exact names "." and ".." are refused: "a/b" fails for its slash, while "..a" passes
  // because it is still a single entry.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// False sends GetLang on to its next source, so a stored value that cannot be a directory name
// counts the same as no choice.
bool IsLanguageChoice(const std::string& lang) {
  return lang != kNoChoice && NamesOneDirectory(lang);
}

// The settings file as every reader of it takes it, the routing of each notification as well
// as this store (WLIBCFileReadSmall): a regular file within the size they read, opened without
// waiting on anything else. False when it cannot be read so, or holds no JSON.
bool ReadSettingsFile(const std::string& path, Json::Value& out) {
  size_t size = 0;
  // The buffer is released with free on every return. A null result ends as default values in Get
  // and as a refusal to write in Set.
  const std::unique_ptr<char, decltype(&std::free)> bytes(WLIBCFileReadSmall(path.c_str(), &size),
                                                          &std::free);
  return bytes != nullptr && pn::fromString(out, std::string(bytes.get(), size));
}

// The tool's exit status is dropped, so whether it produced the file shows only in a later
// existence test.
void RunNotificationUtils(const char* option, const std::string& first, const std::string& second) {
  WLIBCExec(kNotificationUtils, option, first.c_str(), second.c_str(),
            static_cast<const char*>(nullptr));
}

}  // namespace

// The user's own choice comes first, then maillang from the system configuration, then the
// fallback. If the switch to root fails, the block is skipped and the lookup simply goes on to the
// system value.
std::string SettingsHandler::GetLang() {
  std::string lang;
  WexoSettings settings(userName_);
  IF_RUN_AS(0, 0) {
    Json::Value personal;
    if (settings.loadUserJsonSettings(personal) && personal.isObject()) {
      const Json::Value& section = personal["Personal"];
      if (section.isObject() && section["lang"].isString()) {
        const std::string stored = section["lang"].asString();
        if (IsLanguageChoice(stored)) lang = stored;
      }
    }
  }
  if (lang.empty()) {
    // Room for seven characters and the terminator.
    char buffer[8];
    std::memset(buffer, 0, sizeof(buffer));
    const int found = WLIBCFileGetKeyValue(kSystemConf, "maillang", buffer, sizeof(buffer), 0);
    lang = buffer;
    // The language becomes a directory name and a tool argument: it is never empty.
    if (found <= 0 || !IsLanguageChoice(lang)) lang = kFallbackLang;
  }
  return lang;
}

// The system package has no INFO lookup: it gets the display name whatever key is asked for. For
// other packages an empty string means failure.
std::string SettingsHandler::GetPkgInfo(const std::string& package, const std::string& key) {
  if (package == kSystemPackage) return kSystemDisplayName;
  const std::string infoFile = kPackagesRoot + package + "/INFO";
  if (!NamesOneDirectory(package) || !WLIBCFileExist(infoFile.c_str())) {
    PN_LOG("Cannot find INFO file, is \"%s\" a package identified name?", package.c_str());
    return std::string();
  }
  char buffer[512];
  std::memset(buffer, 0, sizeof(buffer));
  if (WLIBCFileGetKeyValue(infoFile.c_str(), key.c_str(), buffer, sizeof(buffer), 0) > 0) {
    return buffer;
  }
  PN_LOG("Cannot read displayname settings in the file:%s", infoFile.c_str());
  return std::string();
}

// An empty lang means the one GetLang finds. On failure the three output strings are left
// untouched; true means the paths were worked out, not that the files exist, which
// ResolvedFilesExist can test.
bool SettingsHandler::GetDirs(const std::string& package, const std::string& lang,
                              std::string& textDir, std::string& categoryFile,
                              std::string& filterFile) {
  const std::string effectiveLang = lang.empty() ? GetLang() : lang;
  std::string text;
  std::string filter;
  if (package == kSystemPackage) {
    text = kSystemTextDir;
    filter = kSystemFilterFile;
  } else {
    const std::string uiDir = GetPkgInfo(package, "qoruidir");
    if (uiDir.empty()) {
      PN_LOG("Cannot read value of qoruidir in %s/INFO.", package.c_str());
      return false;
    }
    text = kPackagesRoot + package + "/target/" + uiDir + "/texts/";
    filter = kPackagesRoot + package + "/etc/notification_filter.settings";
  }
  textDir = text;
  categoryFile = text + "/" + effectiveLang + "/" + kCategoryFileName;
  filterFile = filter;
  const std::string enuCategoryFile = text + "/enu/" + kCategoryFileName;

  if (!WLIBCFileExist(categoryFile.c_str())) {
    RunNotificationUtils("--gen_category_file", text, effectiveLang);
  }
  if (!WLIBCFileExist(enuCategoryFile.c_str())) {
    RunNotificationUtils("--gen_category_file", text, kFallbackLang);
  }
  // Comes after the enu category file has been seen to, because that file is the input of this
  // step.
  if (!WLIBCFileExist(filter.c_str())) {
    RunNotificationUtils("--sync_setting", enuCategoryFile, filter);
  }
  return true;
}

// Checks the fallback language only, so a missing category file in another language does not make
// this false.
bool SettingsHandler::ResolvedFilesExist(const std::string& textDir,
                                         const std::string& filterFile) {
  const std::string enuCategoryFile = textDir + "/" + kFallbackLang + "/" + kCategoryFileName;
  return WLIBCFileExist(enuCategoryFile.c_str()) && WLIBCFileExist(filterFile.c_str());
}

std::string SettingsHandler::GetNotificationSettingFile() {
  char buffer[1024];
  std::memset(buffer, 0, sizeof(buffer));
  if (WEXOUserPreferenceDirGet(userName_.c_str(), buffer, sizeof(buffer)) < 0) {
    PN_LOG("Cannot found personal preference dir");
    return std::string();
  }
  return std::string(buffer) + "/" + kSettingsFileName;
}

bool SettingsHandler::Get(const std::string& package, Json::Value& out) {
  const std::string path = GetNotificationSettingFile();
  if (path.empty()) {
    ResetCredentialsByName("system", true);
  } else {
    pn::SystemWhenDone credentials(userName_.c_str());
    Json::Value stored;
    // A hand-edited member that is not an object is no entry.
    if (ReadSettingsFile(path, stored) && stored.isObject() && stored[package].isObject()) {
      out = stored[package];
    }
  }
  // Without email_enable both switches are reset: a stored {"mobile_enable": true} reads as false
  // for both, while its other members stay.
  if (!out.isObject() || !out.isMember("email_enable")) {
    if (!out.isObject()) out = Json::Value(Json::objectValue);
    out["email_enable"] = false;
    out["mobile_enable"] = false;
  }
  return true;
}

bool SettingsHandler::Set(const std::string& package, Json::Value entry) {
  const std::string path = GetNotificationSettingFile();
  if (path.empty()) {
    ResetCredentialsByName("system", true);
    return false;
  }
  // Root is needed for the generated files and the system directory below. Declared before the
  // lock, this object is destroyed after it, so the lock is released first.
  pn::SystemWhenDone credentials("root");
  std::string textDir;
  std::string categoryFile;
  std::string filterFile;
  // Called for its effects: it rejects a package without a usable INFO file and generates missing
  // files. The returned paths are not used further.
  if (!GetDirs(package, kFallbackLang, textDir, categoryFile, filterFile)) return false;
  struct stat info;
  if (::stat(kSystemNotificationDir, &info) != 0) {
    WLIBCExec("/bin/mkdir", "-p", kSystemNotificationDir, static_cast<const char*>(nullptr));
  }

  credentials.SwitchTo(userName_);
  // Another process's set of another package between our read and our rename would be lost.
  pn::FileLock lock(path);
  if (!lock.ok()) {
    PN_LOG("Cannot save json to file:%s", path.c_str());
    return false;
  }
  Json::Value settings;
  if (WLIBCFileExist(path.c_str())) {
    // Only an object can take the package's member; anything else is left as it is.
    if (!ReadSettingsFile(path, settings) || !(settings.isObject() || settings.isNull())) {
      PN_LOG("Cannot read exist json file:%s", path.c_str());
      return false;
    }
  }
  // Replaces the package's entry as a whole and keeps the other packages. With no file yet,
  // settings is null and this assignment turns it into an object.
  settings[package] = std::move(entry);
  // A file that its readers would skip must not replace one they read.
  if (!pn::toFile(settings, path, WLIBC_SMALL_FILE_MAX)) {
    PN_LOG("Cannot save json to file:%s", path.c_str());
    return false;
  }
  return true;
}
