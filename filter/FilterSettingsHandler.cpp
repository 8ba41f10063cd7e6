// The category and filter store of SettingsHandler: filters are system-wide, so the user and
// the user's language play no part here.
#include "settings/SettingsHandler.h"

#include <fstream>
#include <sstream>

#include "filter/FilterText.h"
#include "frame/Credentials.h"
#include "frame/JsonText.h"
#include "frame/Log.h"
#include "notification_utils/utils.h"
#include "wlibc/owners.h"
#include "wlibc/wlibc.h"

namespace pn {

Json::Value ParseFilterText(const std::string& bytes) {
  Json::Value result;
  for (const notification_utils::FilterLine& line : notification_utils::FilterLines(bytes)) {
    const std::string list = "," + line.list + ",";
    Json::Value targets(Json::objectValue);
    for (const std::string* target = SettingsHandler::NotificationTargets; !target->empty();
         ++target) {
      targets[*target] = list.find("," + *target + ",") != std::string::npos;
    }
    targets["warnPercent"] = -1;
    result[line.tag] = targets;
  }
  return result;
}

}  // namespace pn

namespace {

constexpr char kFilterLang[] = "enu";

// Stops at the first read error, keeping what was read before it.
bool ReadBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  bytes = content.str();
  return true;
}

}  // namespace

Json::Value SettingsHandler::GetCategory(const std::string& package, const std::string& lang) {
  Json::Value result;
  pn::SystemWhenDone credentials("root");
  std::string textDir;
  std::string categoryFile;
  std::string filterFile;
  if (!GetDirs(package, lang, textDir, categoryFile, filterFile)) return result;
  if (!pn::fromFile(result, categoryFile)) {
    PN_LOG("Cannot read exist json file:%s", categoryFile.c_str());
    return Json::Value();
  }
  return result;
}

Json::Value SettingsHandler::GetFilter(const std::string& package) {
  pn::SystemWhenDone credentials("root");
  std::string textDir;
  std::string categoryFile;
  std::string filterFile;
  std::string bytes;
  if (!GetDirs(package, kFilterLang, textDir, categoryFile, filterFile) ||
      !ReadBytes(filterFile, bytes)) {
    return Json::Value();
  }
  return pn::ParseFilterText(bytes);
}

bool SettingsHandler::GetCategoryAndFilter(const std::string& package, const std::string& lang,
                                           Json::Value& category, Json::Value& filter) {
  category = Json::Value();
  filter = Json::Value();
  pn::SystemWhenDone credentials("root");
  std::string textDir;
  std::string categoryFile;
  std::string filterFile;
  const bool resolved = GetDirs(package, lang, textDir, categoryFile, filterFile);
  if (resolved && !pn::fromFile(category, categoryFile)) {
    PN_LOG("Cannot read exist json file:%s", categoryFile.c_str());
    category = Json::Value();
  }
  // GetFilter's own resolution: it logs its causes again and runs the tool again for what is
  // still missing, and only where it would do neither does the first one stand for it.
  if ((!resolved || !ResolvedFilesExist(textDir, filterFile)) &&
      !GetDirs(package, kFilterLang, textDir, categoryFile, filterFile)) {
    return false;
  }
  std::string bytes;
  if (ReadBytes(filterFile, bytes)) filter = pn::ParseFilterText(bytes);
  return !category.isNull();
}

bool SettingsHandler::SetFilter(const std::string& package, Json::Value filter) {
  pn::SystemWhenDone credentials("root");
  std::string textDir;
  std::string categoryFile;
  std::string filterFile;
  if (!GetDirs(package, kFilterLang, textDir, categoryFile, filterFile)) return false;

  wlibc::SzHashOwner keys;
  wlibc::SzHashOwner removed;
  keys.table = WLIBCSzHashAlloc(1024);
  if (keys.table == nullptr) {
    WLIBCErrSetEx(WLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return false;
  }
  removed.table = WLIBCSzHashAlloc(1024);
  if (removed.table == nullptr) {
    WLIBCErrSetEx(WLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return false;
  }
  // The file's keys are read to find an unreadable file before anything changes. Only the
  // caller's tags go to the rewrite: the file's other lines stay byte for byte (one that could
  // not be written as a line again must not block the change), and the rewrite reads the file
  // again under its lock, so a concurrent set of another tag is kept.
  wlibc::SzHashOwner file;
  if (WLIBCFileGetKeys(filterFile.c_str(), 0, &file.table, "=") < 0) {
    PN_LOG("WLIBCFileGetKeys failed: %s", filterFile.c_str());
    return false;
  }

  if (filter.isObject()) {
    for (const std::string& tag : filter.getMemberNames()) {
      // Stored, such a tag would change another line or a key of another name (the C calls
      // end it at a NUL): the package's file is left as it is.
      if (!notification_utils::IsFilterKey(tag)) {
        PN_LOG("Cannot store a tag in %s: empty, or holding a NUL, \"=\", '\"' or a newline",
               filterFile.c_str());
        return false;
      }
      // A tag without an object has no targets to read.
      const Json::Value& targets = filter[tag];
      if (!targets.isObject()) continue;
      std::string list;
      for (const std::string* target = NotificationTargets; !target->empty(); ++target) {
        const Json::Value& on = targets[*target];
        if (!on.isBool() || !on.asBool()) continue;
        if (!list.empty()) list += ',';
        list += *target;
      }
      // A table left half set must not reach the file.
      if (WLIBCSzHashSetValue(&keys.table, tag.c_str(), list.c_str()) < 0) {
        WLIBCErrSetEx(WLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
        return false;
      }
    }
  }
  return WLIBCFileSetKeys(filterFile.c_str(), keys.table, removed.table, "%s=\"%s\"\n") != -1;
}
