// The appliance's own names that the module, the notification service and the delivery
// process all rely on: the system package, the files and folders of its layout, and the texts
// that mean "no choice". One place, so that no reader of them can drift from another.
#ifndef WEXO_PLATFORM_NOTIFICATION_APPLIANCE_H_
#define WEXO_PLATFORM_NOTIFICATION_APPLIANCE_H_

namespace wexo::appliance {

// The system itself, which sends as a package of its own.
constexpr char kSystemPackage[] = "qor";
constexpr char kSystemDisplayName[] = "Qorbox";
constexpr char kSystemTextDir[] = "/usr/wexo/wexoman/webman/texts/";
constexpr char kSystemFilterFile[] = "/usr/wexo/etc/notification/notification_filter.settings";
// "maillang": the language of users who chose none.
constexpr char kSystemConf[] = "/etc/wexoinfo.conf";

// Each package's folder, with its INFO file and etc/.
constexpr char kPackagesRoot[] = "/var/packages/";

// The language of last resort, and the "lang" that makes no choice.
constexpr char kFallbackLang[] = "enu";
constexpr char kNoChoice[] = "def";

// The system's test message, and the pattern that the machine's host name fills (in a test
// message, the display name of the package that sent it).
constexpr char kTestMail[] = "TestMail";
constexpr char kHostNameKey[] = "%HOSTNAME%";

}  // namespace wexo::appliance

#endif  // WEXO_PLATFORM_NOTIFICATION_APPLIANCE_H_
