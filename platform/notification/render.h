// Rendering of a logged event for its recipient, as the pull method renders it: the template of
// the event's tag in the recipient's language (with its "enu" fallback) from the package's text
// directory, the standard pairs and the event's values filled in. Delivery (mail, push) and the
// page's history and live stream show notifications through it.
#ifndef WEXO_PLATFORM_NOTIFICATION_RENDER_H_
#define WEXO_PLATFORM_NOTIFICATION_RENDER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <json/value.h>

namespace wexo::notification {

// An event as the log keeps it.
struct LoggedEvent {
  int64_t id = 0;
  int64_t sentTime = 0;
  std::string user;
  std::string package;
  std::string tag;
  std::optional<std::string> extraData;  // JSON text of an object
  std::string message;                   // the text stored when it was sent
};

// An event as its recipient reads it.
struct Notification {
  int64_t id = 0;
  std::string package;
  std::string tag;
  std::string level;  // the template's "level", "" when it has none
  std::string title;
  std::string message;
  int64_t sentTime = 0;
};

// {"id","package","tag","level","title","message","sent_time"}.
Json::Value ToJson(const Notification& notification);

// The language that a user settings object chooses: its "Personal"/"lang" when that is text
// naming a language directory other than "def"; "" for no choice.
std::string LanguageChoiceOf(const Json::Value& personal);

// The user's language: personal "lang" of the user settings facility, else "maillang" of
// "/etc/wexoinfo.conf", else "enu" ("def" and values that name no directory make no choice).
// The personal settings are read with effective root for the moment of the read, when the
// process can become it (else "maillang" decides).
std::string UserLanguage(const std::string& user);

// The package's text directory: the system's for "qor", else from the "qoruidir" of its INFO
// file; "" when it has none.
std::string PackageTextDir(const std::string& package);

// "maillang" of "/etc/wexoinfo.conf", else "enu": the language of a user without a choice.
std::string SystemLanguage();

// Renders events of one recipient; the language and the packages' directories are resolved
// once per renderer. Not for use by several threads at once.
class Renderer {
 public:
  // In the user's language as UserLanguage() finds it now.
  explicit Renderer(const std::string& user);
  // In a language already known (a user's own choice, recorded earlier); "" or a value that
  // makes no choice falls back to SystemLanguage(). Needs no credentials of any user.
  static Renderer InLanguage(const std::string& lang);

  // The event rendered for the renderer's user. An event whose package has no text
  // directory, or whose tag no template names, keeps its stored message, with no title and no
  // level, as a pull shows it.
  Notification Render(const LoggedEvent& event);

  const std::string& Language() const { return lang_; }

 private:
  const std::string& TextDir(const std::string& package);
  const std::string& DisplayName(const std::string& package);
  Renderer() = default;

  std::string lang_;
  std::map<std::string, std::string> textDirs_;
  std::map<std::string, std::string> displayNames_;
};

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_RENDER_H_
