/*
 * Decides which targets a notification reaches for one recipient, in which language, and when each
 * delivery may leave. DecideRouting() takes the targets the administrators allow from the
 * package's filter or the template defaults, then narrows mail and mobile by the recipient's own
 * settings. Language, quiet hours and time zone are read only when there is a mail, mobile or
 * browser delivery to make. DeliveryTime() turns the finished Routing into a time and a reason for
 * one channel; it also needs routing.level, which DecideRouting() leaves for the caller to fill
 * in.
 */
#include "notification/routing.h"

#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include "accounts/accounts.h"
#include "notification/appliance.h"
#include "notification/render.h"
#include "notification/templates.h"
#include "notification_utils/utils.h"
#include "wlibc/log.h"
#include "wlibc/wlibc.h"

namespace wexo::notification {
namespace {

using wexo::appliance::kSystemPackage;
using wexo::appliance::kSystemFilterFile;
using wexo::appliance::kPackagesRoot;
constexpr char kSettingsFileName[] = "/notification_event.settings";
constexpr char kUserSettingsFileName[] = "/usersettings";
// The two arrays run in parallel: a name and its bit share an index, so they must be changed
// together. Their order is also the order of the names in TargetsText().
constexpr const char* kTargetNames[] = {"mail", "mobile", "desktop"};
constexpr unsigned kTargetBits[] = {kMail, kMobile, kDesktop};

bool ParseObject(const std::string& bytes, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    // Arrays and bare values are valid JSON too, but callers look members up by name, so only an
    // object is accepted. With failIfExtra, text after the object makes the parse fail.
    return reader->parse(bytes.data(), bytes.data() + bytes.size(), out, nullptr) &&
           out->isObject();
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit
    return false;
  }
}

// Switches may be stored as booleans, numbers or text. Of the texts, exactly "true" and "1" are
// on, so "yes" or "True" reads as off.
bool IsOn(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isIntegral()) return value.asLargestInt() != 0;
  if (value.isDouble()) return value.asDouble() != 0;
  if (value.isString()) return value.asString() == "true" || value.asString() == "1";
  return false;
}

// The file's bytes, as WLIBCFileReadSmall takes them (the Settings methods read the user's
// settings file so too); false when it is missing or cannot be read (logged unless missing,
// or refused while `quietWhenRefused`: the caller tries again with other credentials).
bool ReadSmallFile(const std::string& path, std::string* bytes, bool quietWhenRefused = false) {
  size_t size = 0;
  const std::unique_ptr<char, decltype(&std::free)> read(WLIBCFileReadSmall(path.c_str(), &size),
                                                         &std::free);
  if (read == nullptr) {
    // ENOTDIR counts as missing too: some part of the path is a plain file, so the wanted file
    // cannot exist.
    if (errno != ENOENT && errno != ENOTDIR && !(quietWhenRefused && errno == EACCES)) {
      WEXO_LOG(LOG_ERR, "cannot read %s: %m", path.c_str());
    }
    return false;
  }
  bytes->assign(read.get(), size);
  return true;
}

// An empty result means that the package can have no filter file, and FilterTargets() goes
// straight to the template defaults.
std::string FilterFileOf(const std::string& package) {
  if (package == kSystemPackage) return kSystemFilterFile;
  if (!NamesPlainDirectory(package)) return std::string();
  return kPackagesRoot + package + "/etc/notification_filter.settings";
}

// stat() needs no read permission on the file itself, which lets FilterTargets() tell a file it
// was refused from one that is not there.
bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The tag's targets as the administrators route it; defaults for a tag that no filter names.
// False when a file that exists cannot be read with the current credentials.
bool FilterTargets(const std::string& tag, const std::string& package, const std::string& textDir,
                   unsigned* targets) {
  const std::string filterFile = FilterFileOf(package);
  if (!filterFile.empty()) {
    char list[4096] = {0};
    const int found = WLIBCFileGetKeyValue(filterFile.c_str(), tag.c_str(), list, sizeof(list), 0);
    // A list found here is final. One that names none of the known targets gives 0, and the
    // defaults are not consulted.
    if (found > 0) {
      *targets = TargetsOfList(list);
      return true;
    }
    // A failed read of a file that exists is reported rather than treated as no entry; otherwise
    // the defaults would override a filter that was merely unreadable, and the caller would not
    // retry as root.
    if (found < 0 && Exists(filterFile)) return false;
  }
  std::string templates;
  // The defaults come from the English templates whatever the recipient's language is.
  const std::string templatesFile = textDir + "/enu/notification_templates";
  if (!textDir.empty() && !ReadSmallFile(templatesFile, &templates, true) &&
      Exists(templatesFile)) {
    return false;
  }
  *targets = DefaultTargetsOf(templates, tag);
  return true;
}

}  // namespace

unsigned TargetsOfList(const std::string& list) {
  // The added commas let whole names match at both ends of the list: "mobile,mail" becomes
  // ",mobile,mail," and contains ",mail,", while "email" does not match. A space after a comma
  // prevents a match as well.
  const std::string enclosed = "," + list + ",";
  unsigned targets = 0;
  for (size_t i = 0; i < sizeof(kTargetBits) / sizeof(kTargetBits[0]); ++i) {
    if (enclosed.find("," + std::string(kTargetNames[i]) + ",") != std::string::npos) {
      targets |= kTargetBits[i];
    }
  }
  return targets;
}

// The names come out in the table's order, so "desktop,mail" read by TargetsOfList() returns as
// "mail,desktop".
std::string TargetsText(unsigned targets) {
  std::string text;
  for (size_t i = 0; i < sizeof(kTargetBits) / sizeof(kTargetBits[0]); ++i) {
    if ((targets & kTargetBits[i]) == 0) continue;
    if (!text.empty()) text += ',';
    text += kTargetNames[i];
  }
  return text;
}

unsigned DefaultTargetsOf(const std::string& templatesBytes, const std::string& tag) {
  Json::Value templates;
  // A failed parse can leave part of a value behind, so it is reset to null before the defaults
  // are asked for.
  if (!ParseObject(templatesBytes, &templates)) templates = Json::Value();
  return TargetsOfList(notification_utils::DefaultTargets(templates, tag));
}

RecipientSettings ParseRecipientSettings(const std::string& bytes, const std::string& package) {
  RecipientSettings settings;
  Json::Value stored;
  if (!ParseObject(bytes, &stored) || !stored[package].isObject()) return settings;
  const Json::Value& entry = stored[package];
  // Without "email_enable" the entry counts as not set up, and a "mobile_enable" beside it is
  // ignored too.
  if (!entry.isMember("email_enable")) return settings;
  settings.email = IsOn(entry["email_enable"]);
  settings.mobile = IsOn(entry["mobile_enable"]);
  if (entry["email_recipient"].isString()) settings.recipient = entry["email_recipient"].asString();
  if (entry["email_provider"].isString()) settings.provider = entry["email_provider"].asString();
  return settings;
}

std::string PersonalLangOf(const std::string& bytes) {
  Json::Value stored;
  return ParseObject(bytes, &stored) ? LanguageChoiceOf(stored) : std::string();
}

Routing DecideRouting(const std::string& tag, const std::string& recipient,
                      const std::string& package, const std::string& textDir, bool browsers) {
  Routing routing;
  // The package files are world-readable as a rule; root is taken only for one that is not.
  unsigned filter = 0;
  if (!FilterTargets(tag, package, textDir, &filter)) {
    // Root lasts until the end of this block, so it is given up before the recipient's account is
    // taken below. If the second try fails as well, the routing goes back with nothing filled in.
    ScopedAccount root("root");
    if (!root.ok() || !FilterTargets(tag, package, textDir, &filter)) return routing;
  }
  // The desktop target follows the filter alone and is set first, so the later early returns keep
  // it even when the recipient's settings cannot be reached.
  routing.targets = filter & kDesktop;
  const bool browserPushes = (filter & kDesktop) != 0 && browsers;
  // Nothing further depends on the recipient's files, so the change of account is spared.
  if ((filter & (kMail | kMobile)) == 0 && !browserPushes) return routing;

  char dir[1024] = {0};
  if (WEXOUserPreferenceDirGet(recipient.c_str(), dir, sizeof(dir)) < 0) return routing;
  // Held until the function returns, so the settings files below are read with the recipient's own
  // rights.
  ScopedAccount user(recipient);
  if (!user.ok()) return routing;
  std::string bytes;
  if ((filter & (kMail | kMobile)) != 0) {
    // The result may be ignored: after a failed read bytes is still empty, does not parse, and
    // yields the default settings.
    ReadSmallFile(std::string(dir) + kSettingsFileName, &bytes);
    routing.settings = ParseRecipientSettings(bytes, package);
  }
  // Mail needs an address besides the switch; without one the target is dropped.
  if ((filter & kMail) != 0 && routing.settings.email && !routing.settings.recipient.empty()) {
    routing.targets |= kMail;
  }
  if ((filter & kMobile) != 0 && routing.settings.mobile) routing.targets |= kMobile;
  // The language only matters to a delivery.
  if (((routing.targets & (kMail | kMobile)) != 0 || browserPushes) &&
      ReadSmallFile(std::string(dir) + kUserSettingsFileName, &bytes)) {
    routing.lang = PersonalLangOf(bytes);
  }
  if ((routing.targets & (kMail | kMobile)) != 0 || browserPushes) {
    bytes.clear();
    if (ReadSmallFile(std::string(dir) + "/" + kQuietSettingsFileName, &bytes)) {
      routing.quiet = ParseQuietSettings(bytes);
    }
    // A zone that no longer reads (tzdata changed) is the system's, then UTC.
    if (routing.quiet.timeZone.empty() || !LoadZone(routing.quiet.timeZone, &routing.zone)) {
      LoadZone(SystemZoneName(), &routing.zone);
    }
  }
  return routing;
}

// With a daily digest and a window from 07:00 to 09:00, an Information mail at 22:00 is first put
// off to 08:00. That lies inside the window, so it leaves at 09:00 with the reason "digest".
std::pair<int64_t, std::string> DeliveryTime(const Routing& routing, unsigned channel,
                                             int64_t now) {
  int64_t at = now;
  std::string why;
  const bool passes = routing.level == "Important" && !routing.quiet.holdImportant;
  if (channel == kQuietMail && routing.quiet.mailDigest != "off" && !passes) {
    at = DigestAt(routing.quiet.mailDigest, routing.zone, now);
    why = "digest";
  }
  // Asked for the digest's time, not for now, since that is when the mail would go. A time outside
  // the window comes back unchanged, so only a later one means a wait.
  const int64_t quiet = QuietUntil(routing.quiet, routing.zone, channel, routing.level, at);
  if (quiet > at) {
    at = quiet;
    // The digest stays the reason when both apply.
    if (why.empty()) why = "quiet";
  }
  return {at, why};
}

}  // namespace wexo::notification
