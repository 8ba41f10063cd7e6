// The module's store: one instance bound to one user name answers every question about
// languages, packages, settings files, categories and filters for that user. It holds
// nothing else and reads its files afresh on every call.
#ifndef PN_SETTINGS_SETTINGSHANDLER_H_
#define PN_SETTINGS_SETTINGSHANDLER_H_

#include <json/value.h>

#include <string>

class SettingsHandler {
 public:
  explicit SettingsHandler(const std::string& userName) : userName_(userName) {}
  void SetUsername(const std::string& userName) { userName_ = userName; }

  // The delivery targets "mail", "mobile", "desktop", then "" which ends the list.
  static const std::string NotificationTargets[4];

  // ---- Resolution (settings/SettingsHandler.cpp) ----
  // The user's language code: personal "lang", else "maillang" of "/etc/wexoinfo.conf",
  // else "enu". Never empty.
  std::string GetLang();
  // One value of a package's INFO file ("" when it cannot be read); "Qorbox" for "qor".
  std::string GetPkgInfo(const std::string& package, const std::string& key);
  // The package's text directory, category file (for lang, or GetLang() when lang is empty)
  // and filter file, generating missing files with notification_utils. False, outputs
  // untouched, when the package's directories cannot be resolved.
  bool GetDirs(const std::string& package, const std::string& lang, std::string& textDir,
               std::string& categoryFile, std::string& filterFile);

  // ---- Per-user settings (settings/SettingsHandler.cpp) ----
  // "<preference dir>/notification_event.settings", or "" when there is no such directory.
  std::string GetNotificationSettingFile();
  // The package's stored settings, with "email_enable"/"mobile_enable" false when
  // "email_enable" is missing. Always true.
  bool Get(const std::string& package, Json::Value& out);
  // Stores entry as the package's complete settings. False when nothing was written.
  bool Set(const std::string& package, Json::Value entry);

  // ---- Categories and filters (filter/FilterSettingsHandler.cpp) ----
  // The package's category file in that language, or null.
  Json::Value GetCategory(const std::string& package, const std::string& lang);
  // The package's filters, {tag: {"mail","mobile","desktop": bool, "warnPercent": -1}}, or
  // null when the file cannot be resolved or opened or holds no tag line.
  Json::Value GetFilter(const std::string& package);
  // Both of one package, exactly as GetCategory(package, lang) and then GetFilter(package)
  // give them, with the same log lines and tool runs: the filter's own resolution is left out
  // only where it would find every file it checks and so do nothing. False when the category
  // is not there.
  bool GetCategoryAndFilter(const std::string& package, const std::string& lang,
                            Json::Value& category, Json::Value& filter);
  // Sets each named tag's list of targets; other tags keep theirs. True when rewritten; false,
  // with the file untouched, when a tag cannot be a key of the file (logged): empty, or with
  // a NUL, "=", double quote or newline (notification_utils::IsFilterKey).
  bool SetFilter(const std::string& package, Json::Value filter);

 private:
  // Whether GetDirs(package, "enu") would find every file that it checks, for a package that
  // it resolved to textDir and filterFile, and so run nothing.
  static bool ResolvedFilesExist(const std::string& textDir, const std::string& filterFile);

  std::string userName_;
};

#endif  // PN_SETTINGS_SETTINGSHANDLER_H_
