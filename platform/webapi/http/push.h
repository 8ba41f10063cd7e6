// Web Push for the page: a browser's subscription (POST /webapi/push/subscribe) becomes a
// device of its user, and the appliance's public key (GET /webapi/push/key) is what the page
// subscribes with. The readers are pure functions of their bytes; the work runs in a worker,
// which reaches the notification store.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_PUSH_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_PUSH_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "webapi/host.h"

namespace wexo::http {

// What a browser device is stored as.
constexpr char kBrowserDeviceType[] = "browser";
constexpr char kBrowserPackage[] = "browser";

// The error code (and HTTP status) of GET /webapi/push/key when the appliance has no key.
constexpr int kErrorPushNotSetUp = 503;

constexpr size_t kMaxEndpointBytes = 2048;
constexpr size_t kMaxDeviceNameChars = 100;

struct PushSubscription {
  std::string endpoint;  // an https URL of the browser's push service
  std::string p256dh;    // base64url without padding of the browser's 65-byte P-256 point
  std::string auth;      // base64url without padding of its 16-byte secret
  std::string name;      // what the device list shows
};

// From the JSON of PushSubscription.toJSON() with a "name":
// {"endpoint", "keys": {"p256dh", "auth"}, "name"[, "expirationTime"]}. None unless the
// endpoint is an https URL with a host, of at most kMaxEndpointBytes printable ASCII bytes;
// p256dh is base64url (padding allowed) of 65 bytes starting 0x04; auth of 16 bytes; the name
// is UTF-8 of 1 to kMaxDeviceNameChars characters without control characters. The keys come
// back without padding. Other members are ignored.
std::optional<PushSubscription> ParsePushSubscription(std::string_view body);
// The same checks on a JSON value of that form.
std::optional<PushSubscription> PushSubscriptionFrom(const Json::Value& value);

// The key from the text of the key file: one base64url line (a final newline allowed) of a
// 65-byte point starting 0x04. None for anything else.
std::optional<std::string> VapidPublicKeyFromText(std::string_view text);

// ---- The runner's side (worker ops, resting as "system") ----

// {"public_key": KEY} from "vapid_public.txt" beside the notification store (the appliance's
// public key, one base64url line, made by the delivery process), or {"missing": true} when
// the file is absent or holds no key.
Json::Value WorkPushKey(webapi::ModuleHost& host, const std::string& user,
                        const Json::Value& request);

// The user's browser devices in pairing order, listed as Device list lists a phone, so that
// the page shows them beside the phones and unpairs them with Device unpair:
// {"list": [{"id", "package", "identity" (its JSON text), "device_name"}]}; {"error": 100}
// when the store cannot be read.
Json::Value WorkPushDevices(webapi::ModuleHost& host, const std::string& user,
                            const Json::Value& request);

// Pairs request["subscription"] (checked again, as PushSubscriptionFrom) as the user's
// browser device: identity {"endpoint"}, info {"name", "registration_id", "gcm": {"p256dh",
// "auth"}}; the same endpoint again replaces it. {"id": N}, {"refused": true} for a
// subscription the checks refuse, {"error": 100} when the store fails.
Json::Value WorkPushSubscribe(webapi::ModuleHost& host, const std::string& user,
                              const Json::Value& request);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_PUSH_H_
