// Rendering of a logged event for its recipient: the same template read and replacement pass
// as the pull method's, so that mail, push and the page show what a pull shows.
#include "notification/render.h"

#include <cstdlib>
#include <cstring>

#include "accounts/accounts.h"
#include "notification/appliance.h"
#include "notification/notification.h"
#include "notification/templates.h"
#include "wlibc/owners.h"
#include "wlibc/wlibc.h"

namespace wexo::notification {
namespace {

using wexo::appliance::kTestMail;
using wexo::appliance::kSystemPackage;
using wexo::appliance::kSystemDisplayName;
using wexo::appliance::kSystemTextDir;
using wexo::appliance::kPackagesRoot;
using wexo::appliance::kSystemConf;
using wexo::appliance::kFallbackLang;
using wexo::appliance::kNoChoice;
using wexo::appliance::kHostNameKey;
// The pull's display buffer: a rendered message holds at most 511 bytes.
constexpr int kMessageSize = 512;
constexpr int kTableSize = 1024;

// The language becomes a directory name in a template path, so a value that does not name a plain
// directory counts as no choice, just like kNoChoice.
bool IsLanguageChoice(const std::string& lang) {
  return lang != kNoChoice && NamesPlainDirectory(lang);
}

// The package name is checked before it goes into the path. A result of zero or less from the
// read, like a refused name, gives "", so callers need to test only for an empty string.
std::string PackageInfo(const std::string& package, const char* key) {
  if (!NamesPlainDirectory(package)) return std::string();
  const std::string info = kPackagesRoot + package + "/INFO";
  char buffer[512] = {};
  if (WLIBCFileGetKeyValue(info.c_str(), key, buffer, sizeof(buffer), 0) <= 0) return std::string();
  return buffer;
}

// The pull's pass over what the read left: every key of the table, in its order, within the
// display buffer.
void ReplaceLeft(PWLIBC_SZHASH table, char* message) {
  // Without a percent sign there is no pattern left to fill, and the walk over the table is
  // skipped.
  if (std::strchr(message, '%') == nullptr) return;
  wlibc::SzListOwner keys;
  const int count = WLIBCSzHashEnumKey(table, &keys.list);
  // Each replacement works on the message as the one before left it, so a pattern that one value
  // brought in can still be filled by a key later in the table's order.
  for (int i = 0; i < count; ++i) {
    const char* key = WLIBCSzListGet(keys.list, i);
    const char* value = key != nullptr ? WLIBCSzHashGetValue(table, key) : nullptr;
    if (value != nullptr) WLIBCStrReplace(message, key, value, kMessageSize);
  }
}

}  // namespace

Json::Value ToJson(const Notification& notification) {
  Json::Value out(Json::objectValue);
  out["id"] = static_cast<Json::Int64>(notification.id);
  out["package"] = notification.package;
  out["tag"] = notification.tag;
  out["level"] = notification.level;
  out["title"] = notification.title;
  out["message"] = notification.message;
  out["sent_time"] = static_cast<Json::Int64>(notification.sentTime);
  return out;
}

std::string LanguageChoiceOf(const Json::Value& personal) {
  // Both levels are checked first because jsoncpp does not accept a lookup by name on a value such
  // as an array or a number. A missing member reads as null, fails the check and makes no choice.
  if (!personal.isObject() || !personal["Personal"].isObject()) return std::string();
  const Json::Value& lang = personal["Personal"]["lang"];
  return lang.isString() && IsLanguageChoice(lang.asString()) ? lang.asString() : std::string();
}

std::string UserLanguage(const std::string& user) {
  std::string lang;
  {
    // The inner braces give root up again as soon as the personal settings are read, before
    // SystemLanguage() runs. If root cannot be taken or the settings do not load, lang stays empty
    // and the system's language decides.
    ScopedAccount root("root");
    Json::Value personal;
    if (root.ok() && WexoSettings(user).loadUserJsonSettings(personal)) {
      lang = LanguageChoiceOf(personal);
    }
  }
  return lang.empty() ? SystemLanguage() : lang;
}

std::string SystemLanguage() {
  // Room for a code of seven characters and its terminator.
  char buffer[8] = {};
  const int found = WLIBCFileGetKeyValue(kSystemConf, "maillang", buffer, sizeof(buffer), 0);
  const std::string lang = buffer;
  return found > 0 && IsLanguageChoice(lang) ? lang : kFallbackLang;
}

// With "webui" as its "qoruidir", MediaShelf gets the packages root followed by
// "MediaShelf/target/webui/texts/". The trailing slash is part of the result.
std::string PackageTextDir(const std::string& package) {
  if (package == kSystemPackage) return kSystemTextDir;
  const std::string uiDir = PackageInfo(package, "qoruidir");
  if (uiDir.empty()) return std::string();
  return kPackagesRoot + package + "/target/" + uiDir + "/texts/";
}

Renderer::Renderer(const std::string& user) : lang_(UserLanguage(user)) {}

// Starts from the private default constructor, so UserLanguage() and its change to root do not
// run.
Renderer Renderer::InLanguage(const std::string& lang) {
  Renderer renderer;
  renderer.lang_ = IsLanguageChoice(lang) ? lang : SystemLanguage();
  return renderer;
}

// An empty result is kept as well, so a package without texts is looked up once per renderer. The
// returned reference stays valid while other packages are added, because std::map does not move
// its elements.
const std::string& Renderer::TextDir(const std::string& package) {
  auto found = textDirs_.find(package);
  if (found == textDirs_.end()) found = textDirs_.emplace(package, PackageTextDir(package)).first;
  return found->second;
}

const std::string& Renderer::DisplayName(const std::string& package) {
  auto found = displayNames_.find(package);
  if (found == displayNames_.end()) {
    std::string name =
        package == kSystemPackage ? kSystemDisplayName : PackageInfo(package, "displayname");
    found = displayNames_.emplace(package, std::move(name)).first;
  }
  return found->second;
}

// The result starts as the stored event, and the early returns hand it back like that. The
// message, title and level are replaced only after the template read has succeeded.
Notification Renderer::Render(const LoggedEvent& event) {
  Notification out;
  out.id = event.id;
  out.package = event.package;
  out.tag = event.tag;
  out.message = event.message;
  out.sentTime = event.sentTime;

  // A package whose directories cannot be resolved is not rendered, test messages included.
  const std::string& textDir = TextDir(event.package);
  wlibc::SzHashOwner table(WLIBCSzHashAlloc(kTableSize));
  if (textDir.empty() || table.table == nullptr) return out;
  // The standard pairs go into the table before the event's own values, and the same table then
  // serves the message, the title and the level.
  WEXOMailGetReplacePattens(&table.table);
  if (event.extraData) WEXOJsonStringToHash(event.extraData->c_str(), &table.table);
  std::string templateDir = textDir;
  // A test message uses the system's template even when a package sends it. The host name entry is
  // overwritten with the package's display name, so the text names the package, as in
  // "Testnachricht von Backup Center".
  if (event.tag == kTestMail) {
    WLIBCSzHashSetValue(&table.table, kHostNameKey, DisplayName(event.package).c_str());
    templateDir = kSystemTextDir;
  }
  char message[kMessageSize] = {};
  // Receives the title as allocated text; the owner releases it on the early return too.
  wlibc::MallocText second;
  if (WEXOMailReadByTag(lang_.c_str(), event.tag.c_str(), message, kMessageSize, &second.text,
                        &table.table, templateDir.c_str()) < 0) {
    return out;
  }
  ReplaceLeft(table.table, message);
  out.message = message;
  // Filled by the read; a title taken from the sender's values is held to the message's bound.
  out.title = CutToFit(second.text != nullptr ? second.text : "", kMessageSize - 1);
  Template found;
  // The read above yields no level, so the template is looked up again for it. If none is found,
  // the level stays empty while the message and title stand.
  if (FindTemplate(templateDir, lang_, event.tag, &found)) {
    FillTemplate(found, TablePairs(table.table, true));  // a level may come from the values
    out.level = found.level;
  }
  return out;
}

}  // namespace wexo::notification
