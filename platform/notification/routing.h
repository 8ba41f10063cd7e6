// Where a notification goes, decided when it is sent: the tag's targets in the package's filter
// file (or the category's defaults), and the recipient's own switches for the package.
// Internal to the notification service; the readers of outside bytes are pure for tests and
// fuzzers.
#ifndef WEXO_PLATFORM_NOTIFICATION_ROUTING_H_
#define WEXO_PLATFORM_NOTIFICATION_ROUTING_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "notification/quiet.h"
#include "notification/zone.h"

namespace wexo::notification {

enum Target : unsigned { kMail = 1u, kMobile = 2u, kDesktop = 4u };
constexpr unsigned kAllTargets = kMail | kMobile | kDesktop;

// The targets of a filter file's stored list, as the filter store reads it: a name counts when
// it stands between two commas of "," + list + "," (no trimming).
unsigned TargetsOfList(const std::string& list);
// "mail,mobile,desktop" order, comma-separated; "" for none.
std::string TargetsText(unsigned targets);

// The default targets of a tag, as notification_utils writes them into a filter file: the
// template's "targets" in the bytes of a "notification_templates" file, else all three.
unsigned DefaultTargetsOf(const std::string& templatesBytes, const std::string& tag);

struct RecipientSettings {
  bool email = false;
  bool mobile = false;
  std::string recipient;  // email_recipient when it is text
  std::string provider;   // email_provider when it is text
};

// The package's member of a "notification_event.settings" file, read as the Settings get
// method reads it: an object member, and without "email_enable" both switches off. A switch is
// on for true, a non-zero number, or the text "true" or "1" (the file keeps what a client sent).
RecipientSettings ParseRecipientSettings(const std::string& bytes, const std::string& package);

// The language a "usersettings" file chooses ("Personal"/"lang"), "" when none ("def", no
// member, or a name that is no plain directory name).
std::string PersonalLangOf(const std::string& bytes);

struct Routing {
  unsigned targets = 0;          // what was decided: mail and mobile have deliveries, desktop
                                 // has when there are browsers
  RecipientSettings settings;
  std::string lang;              // the user's language choice, for the deliveries
  std::vector<int64_t> devices;  // ids of the devices that the mobile deliveries go to
  std::vector<int64_t> browsers; // ids of the browser subscriptions that desktop reaches
  std::string level;             // the category's level, as the stored text has it
  QuietSettings quiet;           // the user's quiet hours and mail digest
  Zone zone;                     // the user's time zone (the system's when they chose none)
};

// When a delivery on `channel` (kQuietMail, kQuietPhone, kQuietBrowser) of an event sent at
// `now` goes, and why it waits: "" (at once), "quiet" (held by quiet hours) or "digest"
// (gathered for the mail digest). "Important" mail passes the digest as it passes quiet hours,
// unless the user holds those too.
std::pair<int64_t, std::string> DeliveryTime(const Routing& routing, unsigned channel,
                                             int64_t now);

// The user's own delivery times file in their preference directory.
constexpr char kQuietSettingsFileName[] = "notification_quiet.settings";

// Reads the filter file of the package (the system's for "qor"), the templates of textDir for
// a tag that no filter names, and the recipient's files (their language also when the desktop
// target has deliveries: `browsers`, the user has browser subscriptions): the package files
// with the caller's credentials, or as root when those cannot read them, the user's own files
// as the user (their preference directory is theirs alone), restoring the caller's effective
// ids and groups on every path. A file that cannot be read counts as absent (logged when it
// exists). Devices are not read here.
Routing DecideRouting(const std::string& tag, const std::string& recipient,
                      const std::string& package, const std::string& textDir,
                      bool browsers = false);

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_ROUTING_H_
