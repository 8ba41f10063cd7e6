// The delivery process's channels: each sends one delivery of the outbox to its receiver and
// says what became of it. The dispatcher owns the outbox (claims, retries, leases, logging);
// a channel only talks to its receiver.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_CHANNEL_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_CHANNEL_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "notification/notification.h"

namespace wexo::notifyd {

// One delivery as the dispatcher hands it to a channel: the outbox row, its event and, for
// "mobile", the device it goes to. Every text is the stored text, never checked here: a
// channel must treat each one as outside input (the user chose the recipient and the device).
struct Delivery {
  int64_t id = 0;        // the outbox row: stable across retries and restarts
  std::string key;       // the delivery's stable id for receivers (see DeliveryKey)
  std::string channel;   // "mail" or "mobile" (a push to a paired device or a browser)
  int attempt = 1;       // 1 for the first try

  // The event.
  int64_t eventId = 0;
  int64_t sentTime = 0;  // Unix seconds
  std::string user;
  std::string package;
  std::string tag;
  std::string extraData;  // the event's values as JSON object text; "" when it has none
  std::string message;    // the text the log stored when the event was sent

  // The routing decided when the event was sent.
  std::string recipient;  // "mail": the user's email_recipient
  std::string provider;   // "mail": the user's email_provider ("" means the default relay)
  std::string lang;       // the user's own language choice then ("" when none: system's, "enu")

  // "mobile": the paired device, as stored now.
  int64_t deviceId = 0;
  std::string deviceInfo;      // JSON object text (holds "registration_id", "gcm", ...)
  std::string deviceIdentity;  // JSON object text
  std::string deviceType;      // "android", "browser", ...

  // Filled by the dispatcher before Send: the receiver's host (Channel::HostOf), and the
  // rendered texts in the user's language.
  std::string host;
  std::string title;  // the template's title ("" when none): the mail's subject
  std::string text;   // the rendered message: the mail's body, the push's payload
  std::string level;  // the template's level ("" when none): a Web Push's urgency

  // A digest: the deliveries of one receiver that go out together as this one (the fields
  // above are those of the row the claim took first; `key` is the digest's), newest first,
  // each with its event and, once rendered, its texts. Empty for a delivery of its own.
  struct Item {
    int64_t id = 0;  // the outbox row
    int64_t eventId = 0;
    int64_t sentTime = 0;
    std::string package;
    std::string tag;
    std::string extraData;
    std::string message;
    std::string title;
    std::string text;
    std::string level;
  };
  std::vector<Item> digest;
  std::string pageUrl;  // a digest's link to the user's page ("" for none)
};

// What became of one try.
enum class Outcome {
  kOk,      // the receiver took it
  kRetry,   // a passing fault (timeout, refused connection, 5xx, 4xx of SMTP): try again later
  kGone,    // the receiver says the target no longer exists (HTTP 404/410, mailbox unknown):
            // the dispatcher stops that target (a device is unpaired) and logs it once
  kFailed,  // never deliverable (refused by policy or settings, bad address):
            // marked failed and logged once, never retried
  kDropped, // no longer to be sent (its event or device is gone): marked dropped, logged once
  kGather,  // held back by the user's mail rate limit: gathered into the digest that goes
            // when the limit allows (retryAfterSeconds from now)
};

struct Result {
  Outcome outcome = Outcome::kRetry;
  std::string detail;  // for the log line: why; never a secret, never the message text
  // kRetry: the receiver's own wait (its Retry-After) in seconds, used instead of the next
  // wait of the schedule; 0 for the schedule.
  int64_t retryAfterSeconds = 0;
};

// A channel is called from several worker threads at once (a bounded pool): Send must be
// thread-safe and must bound its own time (connect and transfer timeouts from the settings),
// so that a slow or dead receiver holds up no other delivery. It never runs a shell and never
// switches credentials (the process rests as "system" for its whole life).
class Channel {
 public:
  virtual ~Channel() = default;
  // Tries the delivery once and says what became of it. An exception (out of memory) is taken
  // by the dispatcher as a passing fault.
  virtual Result Send(const Delivery& delivery) = 0;
  // The host (lower case) that Send would connect to for this delivery: the device URL's, the
  // push relay's, the mail relay's; "" when there is none. Deliveries in flight are bounded per
  // host by it, and it names the receiver in the log. Called on the dispatcher's thread.
  virtual std::string HostOf(const Delivery& delivery) const = 0;
};

// The stable id a receiver may use to drop a duplicate: the same for every try of one
// delivery, different for every delivery. "<id>.<eventId>.pn@<host>"; host is the machine's
// host name. A digest's is "<oldest id>-<newest id>.<oldest's eventId>.pn@<host>" of its rows.
// Mail sends it as the Message-ID (between angle brackets), push as the header
// "X-Wexo-Delivery".
std::string DeliveryKey(int64_t id, int64_t eventId, const std::string& host);

// A mail that an earlier run of the delivery process tried: its user, when (Unix seconds), and
// where it was to go (a mail refused for its recipient or provider took nothing of the limit).
struct EarlierMail {
  std::string user;
  int64_t triedAt = 0;
  std::string recipient;
  std::string provider;
};

// The channels, each made once at start from its section of the settings file (the member of
// the same name, null when absent) and the whole file (for shared members such as
// "timeout_seconds"). nullptr with the cause in *error when the section is not usable; the
// process then refuses to start. The mail rate limit starts from the `earlier` mails (oldest
// first), so that a restart gives no user a new burst.
std::unique_ptr<Channel> MakeMailChannel(const Json::Value& section, const Json::Value& all,
                                         std::string* error,
                                         const std::vector<EarlierMail>& earlier = {});
// The push channel also makes (once) or reads the VAPID key pair in `keyDir` (see webpush.h),
// the service database's folder.
std::unique_ptr<Channel> MakePushChannel(const Json::Value& section, const Json::Value& all,
                                         std::string* error,
                                         const std::string& keyDir = WEXO_NOTIFICATION_DIR);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_CHANNEL_H_
