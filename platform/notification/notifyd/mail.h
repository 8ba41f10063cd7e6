// The mail channel of the delivery process: a notification's rendered text sent by SMTP
// through a relay of the administrator's settings, rate-limited per user. Everything a user or
// an event chose (recipient, provider, subject, values) is outside input: no value can add a
// header or a recipient.
//
// Its section of the settings file ("mail"), every member optional:
//   {"relays": {"NAME": {"host": "smtp.example.net", "port": 587,
//                        "security": "none" | "starttls" | "tls",
//                        "sender": "notify@example.net",
//                        "login": "appliance", "password_file": "/usr/wexo/etc/notification/relay.pass",
//                        "ca_file": "/path/to/ca.pem"}, ...},
//    "default_relay": "NAME",      // the relay of users without a provider
//    "burst": 16, "refill_seconds": 3600}
// Without relays, one relay "default": localhost:25, no TLS, sender "notification@localhost".
// A password file must be a regular file that only root and "system" can read (owner root or
// system, no access for others, group access only for root's or system's group).
//
// Three files hold it: mail_settings.cpp the section and its password files, mail_message.cpp
// the message's bytes, mail.cpp the SMTP sessions (kept between mails), the limit and probes.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_MAIL_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_MAIL_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "notification/notifyd/channel.h"

namespace wexo::notifyd {

enum class Security { kNone, kStartTls, kTls };

struct Relay {
  std::string host;
  int port = 25;
  Security security = Security::kNone;
  std::string sender;
  std::string login;         // "" for none
  std::string passwordFile;  // read once, at start
  std::string password;
  std::string caFile;        // "" for the system's CAs
};

struct MailSettings {
  std::map<std::string, Relay> relays;
  std::string defaultRelay;
  int burst = 16;
  int refillSeconds = 3600;
  int connectTimeoutSeconds = 10;
  int timeoutSeconds = 30;
};

// The settings of the section (and the shared timeouts of the whole file), without reading
// any password file. False with the cause in *error when a member is not usable.
bool ParseMailSettings(const Json::Value& section, const Json::Value& all, MailSettings* out,
                       std::string* error);

// Reads the password file of every relay with a login into its `password`; false with the
// cause ("relay "NAME": ...") in *error, the other relays' passwords then read or not.
bool ReadRelayPasswords(MailSettings* settings, std::string* error);

// True for one plain address "local@domain" of printable ASCII without spaces, quotes, angle
// brackets, commas, semicolons, parentheses or backslashes, with exactly one "@".
bool IsPlainAddress(const std::string& address);

// The text with every CR, LF and other control character made a space.
std::string OneLine(const std::string& text);

// A Subject header's value: printable ASCII as it is when it fits a line, else encoded words
// (UTF-8, base64) that never split a character, folded to lines of at most 78 characters.
std::string EncodeHeader(const std::string& text);

// The whole message (headers, empty line, base64 body; CRLF line ends), dated `date` (Unix
// seconds), its "Importance" and "X-Priority" those of the category's `level`. recipient and
// sender must be plain addresses.
std::string BuildMessage(const std::string& sender, const std::string& recipient,
                         const std::string& subject, const std::string& body,
                         const std::string& messageId, int64_t date,
                         const std::string& level = std::string());

// Per-user token buckets: `burst` mails at once, then one every `refillSeconds`.
class MailRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  MailRateLimit(int burst, int refillSeconds) : burst_(burst), refillSeconds_(refillSeconds) {}
  // Takes a token of the user's bucket; false when it is empty, with the seconds until the
  // next token in *waitSeconds (when given).
  bool Take(const std::string& user, Clock::time_point now = Clock::now(),
            int64_t* waitSeconds = nullptr);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  const int burst_;
  const int refillSeconds_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

// What a relay answered a probe: whether it went well, its last reply line ("" when it said
// nothing) and else why not.
struct RelayAnswer {
  bool ok = false;
  std::string reply;
  std::string problem;
};

// A session with the relay as a mail would have it (TLS and the login as set; relay.password
// read already) that says NOOP; with `to`, a short test mail to that address instead.
RelayAnswer ProbeRelay(const MailSettings& settings, const Relay& relay, const std::string& to);

// The findings of the mail section, one line each: a default relay that names none, settings
// that do not parse, a password file that cannot be read or that others may read, a relay
// that `probe` (ProbeRelay in the process) cannot reach or that refuses the login.
using MailProbe = std::function<RelayAnswer(const MailSettings&, const Relay&, const std::string&)>;
std::vector<std::string> CheckMailSettings(const Json::Value& section, const Json::Value& all,
                                           const MailProbe& probe = ProbeRelay);

// The relay `name` of the section with its password read; false with the cause in *error.
bool LoadRelay(const Json::Value& section, const Json::Value& all, const std::string& name,
               MailSettings* settings, Relay* relay, std::string* error);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_MAIL_H_
