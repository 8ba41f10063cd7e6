// Web Push (RFC 8030): the subscription a device holds, the aes128gcm message encryption of
// RFC 8291 (RFC 8188's content coding, one record), the VAPID token of RFC 8292 and the key
// pair behind it. Every step is a call of OpenSSL's EVP interface. webpush.cpp holds the
// subscription, the encryption and the message; webpush_vapid.cpp the key files and tokens.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_WEBPUSH_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_WEBPUSH_H_

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

namespace wexo::notifyd::webpush {

// The curve of every key here, P-256, by OpenSSL's name.
constexpr char kCurveName[] = "prime256v1";

// The key files, in the service database's folder.
constexpr char kPrivateKeyFile[] = "vapid_private.pem";  // PKCS#8 PEM, 0600
constexpr char kPublicKeyFile[] = "vapid_public.txt";    // base64url of the point, one line, 0644

// A push service takes bodies of 4096 bytes at most: one record of that size.
constexpr size_t kRecordSize = 4096;
// The plaintext that fits: the body less salt, record size, key id length, key id, the
// AEAD tag and the last record's delimiter.
constexpr size_t kMaxPlaintext = kRecordSize - 16 - 4 - 1 - 65 - 16 - 1;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// base64url without padding, and its reader under wlibc/base64.h's rule: padding only to a
// multiple of 4, no bits over. False (bytes untouched) for any other text.
std::string Base64UrlEncode(const std::string& bytes);
bool Base64UrlDecode(const std::string& text, std::string* bytes);

// A device's Web Push subscription: its endpoint and the user agent's keys (decoded).
struct Subscription {
  std::string endpoint;
  std::string p256dh;  // 65 bytes, an uncompressed P-256 point
  std::string auth;    // 16 bytes
};

enum class SubscriptionKind {
  kPlain,    // no Web Push keys: the plain POST of a device URL (or the relay)
  kWebPush,  // *out filled
  kBadKeys,  // "gcm" holds "p256dh" and "auth" but they are not usable keys
};

// A device info object whose "registration_id" is an http(s) URL and whose "gcm" is an object
// {"p256dh": ..., "auth": ...} (or the JSON text of one) is a Web Push subscription.
SubscriptionKind SubscriptionOf(const Json::Value& info, Subscription* out);

// The aes128gcm body of one message to the subscription: a fresh sender key pair and salt for
// each. False (*error set) when the plaintext is longer than kMaxPlaintext or a key is unusable.
bool Encrypt(const std::string& plaintext, const Subscription& to, std::string* body,
             std::string* error);
// The same with the sender's key (private and public) and salt given: tests reproduce known
// bodies with it.
bool EncryptWith(const std::string& plaintext, const Subscription& to, EVP_PKEY* sender,
                 const std::string& salt, std::string* body, std::string* error);

// A P-256 key from its raw private scalar (32 bytes) and public point (65 bytes); null when
// they are not one.
Key KeyFromRaw(const std::string& privateScalar, const std::string& publicPoint);
// The uncompressed public point (65 bytes) of a P-256 key; "" on failure.
std::string PublicPoint(EVP_PKEY* key);

// The VAPID key pair of `dir` (ending in "/"): read when both files are there, else made once.
// Under the lock of the private key file, so that two starters agree on one pair; a private key
// that is there is never replaced (every subscription depends on it), and a public key file
// that does not match it is written anew from it. Null (*error set) when the private key there
// is unreadable or not a P-256 key, or the files cannot be written.
Key EnsureVapidKeys(const std::string& dir, std::string* error);

// The origin of an http(s) URL ("scheme://host[:port]", the port when not the default); ""
// when it is not one.
std::string OriginOf(const std::string& url);

// The VAPID tokens of one key, one per push service origin while it is valid.
class Vapid {
 public:
  Vapid(Key key, std::string subject);
  // The "Authorization" header's value for the origin ("vapid t=JWT, k=KEY"): a token valid
  // for 12 hours, kept and renewed when less than one is left; "" when signing fails.
  // Thread-safe.
  std::string Authorization(const std::string& origin, int64_t now);
  const std::string& PublicKeyText() const { return publicText_; }

  static constexpr int64_t kLifetimeSeconds = 12 * 3600;
  static constexpr int64_t kRenewBeforeSeconds = 3600;

 private:
  struct Kept {
    std::string token;
    int64_t exp = 0;
  };
  Key key_;
  const std::string subject_;
  std::string publicText_;
  std::mutex mutex_;
  std::map<std::string, Kept> tokens_;
};

// An ES256 JWT: the claims signed with the key (raw r || s). "" on failure.
std::string SignJwt(EVP_PKEY* key, const Json::Value& claims);

// The seconds a "Retry-After" value asks for (RFC 9110: delay seconds or an HTTP date), at
// least 1; -1 when it is neither.
int64_t RetryAfterSeconds(const std::string& value, int64_t now);

// The push message: {"id", "package", "tag", "title", "message", "sent_time", "level"} as
// compact UTF-8 JSON ("level" the category's, "" for none), the message (then the title) cut on
// a UTF-8 boundary so that it fits kMaxPlaintext.
std::string Payload(int64_t id, const std::string& package, const std::string& tag,
                    const std::string& title, const std::string& message, int64_t sentTime,
                    const std::string& level = std::string());

}  // namespace wexo::notifyd::webpush

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_WEBPUSH_H_
