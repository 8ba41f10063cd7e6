/*
 * Checks a browser's push subscription, stores it as a device of its user, lists such devices and
 * hands out the appliance's public key. JSON text passes through ParsePushSubscription to
 * PushSubscriptionFrom, which holds the checks on the fields; WorkPushSubscribe calls the latter
 * itself, before it builds any record. The Work functions share no state: each reads the file or
 * the store anew and answers with a result, a flag such as "refused", or an error. Records and
 * listings of the store belong to small owner objects, so early returns release them.
 */
#include "webapi/http/push.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>

#include "notification/notification.h"
#include "webapi/http/channel.h"
#include "webapi/utf8.h"
#include "wlibc/base64.h"
#include "wlibc/log.h"
#include "wlibc/wlibc.h"

namespace wexo::http {
namespace {

// Joined by literal concatenation: the macro has to be a string literal, and no separator is added
// here.
constexpr char kVapidPublicKeyFile[] = WEXO_NOTIFICATION_DIR "vapid_public.txt";
// The format byte and two 32-byte coordinates: 1 + 32 + 32.
constexpr size_t kPointBytes = 65;
constexpr size_t kAuthBytes = 16;

// A 16-byte secret sent as 24 characters ending in "==" is kept as 22, so padded and unpadded
// senders give the same stored text.
std::string WithoutPadding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return std::string(text);
}

// A P-256 public key as browsers and the delivery process give it: 65 bytes, uncompressed.
bool IsUncompressedPoint(const std::optional<std::string>& bytes) {
  // The tests run in this order because a failed decode has no bytes, and an empty result has no
  // first one.
  return bytes && bytes->size() == kPointBytes && static_cast<unsigned char>((*bytes)[0]) == 0x04;
}

// The characters a URL may hold as it stands (RFC 3986's unreserved, reserved and "%"). The
// endpoint goes into the identity text, which the module's writer must give back byte for
// byte: none of these needs escaping in JSON.
bool IsUrlCharacter(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The limit counts bytes, and the scheme is compared exactly, so one in capitals is refused. An
// endpoint shorter than the scheme fails the comparison too.
bool UsableEndpoint(const std::string& endpoint) {
  constexpr std::string_view kScheme = "https://";
  if (endpoint.size() > kMaxEndpointBytes || endpoint.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  for (char c : endpoint) {
    if (!IsUrlCharacter(c)) return false;
  }
  const std::string_view rest = std::string_view(endpoint).substr(kScheme.size());
  // Without any of these characters the host is all the rest. "host:443/x?y" gives "host:443";
  // "/x" gives an empty host and ":443/x" one that starts with a colon, both refused.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // A host, not only a port or credentials.
  return !host.empty() && host.front() != ':' && host.find('@') == std::string_view::npos;
}

bool UsableName(const std::string& name) {
  // Validity comes first: the byte tests below rely on well-formed sequences.
  if (name.empty() || !webapi::utf8::IsValid(name)) return false;
  size_t characters = 0;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    // Continuation bytes have the form 10xxxxxx and are not counted: 0xC3 0xA9 is one character.
    // The limit is thus on code points, and a name may take up to four times as many bytes.
    if ((c & 0xc0) != 0x80) ++characters;
  }
  // C1 controls (U+0080..U+009F) are two bytes, 0xC2 0x80..0x9F.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // In valid UTF-8 0xC2 is a lead byte, followed by 0x80..0xBF, so the upper bound is enough.
    // 0xC2 0xA0, the no-break space, passes.
    if (static_cast<unsigned char>(name[i]) == 0xc2 &&
        static_cast<unsigned char>(name[i + 1]) < 0xa0) {
      return false;
    }
  }
  return characters <= kMaxDeviceNameChars;
}

Json::Value Flag(const char* name) {
  Json::Value answer(Json::objectValue);
  answer[name] = true;
  return answer;
}

// One service record from allocation to release, on every path.
class DeviceRecord {
 public:
  DeviceRecord() {
    // Whatever a failed allocation left in the pointer, callers see null from get().
    if (WEXONDeviceAlloc(&device_) < 0) device_ = nullptr;
  }
  // A copy would release the same record twice.
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;
  ~DeviceRecord() { WEXONDeviceFree(device_); }
  NDevice* get() const { return device_; }

 private:
  NDevice* device_ = nullptr;
};

// A listing of the store, freed on every path.
class DeviceListing {
 public:
  DeviceListing() = default;
  DeviceListing(const DeviceListing&) = delete;
  DeviceListing& operator=(const DeviceListing&) = delete;
  ~DeviceListing() { WEXONDeviceListFree(&head_); }
  // The listing call writes the head through this. The nodes stay owned here, so pointers taken
  // from head() are valid only while this object lives.
  NDevice** address() { return &head_; }
  const NDevice* head() const { return head_; }

 private:
  NDevice* head_ = nullptr;
};

}  // namespace

std::optional<PushSubscription> PushSubscriptionFrom(const Json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  // A missing member of a const value reads as null, which fails the type tests below: absent and
  // wrongly typed members are refused alike.
  const Json::Value& keys = value["keys"];
  if (!value["endpoint"].isString() || !keys.isObject() || !keys["p256dh"].isString() ||
      !keys["auth"].isString() || !value["name"].isString()) {
    return std::nullopt;
  }
  PushSubscription subscription;
  subscription.endpoint = value["endpoint"].asString();
  subscription.name = value["name"].asString();
  const std::string p256dh = keys["p256dh"].asString();
  const std::string auth = keys["auth"].asString();
  const std::optional<std::string> authBytes = wlibc::Base64UrlDecode(auth);
  if (!UsableEndpoint(subscription.endpoint) || !UsableName(subscription.name) ||
      !IsUncompressedPoint(wlibc::Base64UrlDecode(p256dh)) || !authBytes ||
      authBytes->size() != kAuthBytes) {
    return std::nullopt;
  }
  // The decoded bytes served only the checks; what is kept is the received text.
  subscription.p256dh = WithoutPadding(p256dh);
  subscription.auth = WithoutPadding(auth);
  return subscription;
}

std::optional<PushSubscription> ParsePushSubscription(std::string_view body) {
  Json::Value value;
  if (!ParseJsonText(body, &value)) return std::nullopt;
  return PushSubscriptionFrom(value);
}

std::optional<std::string> VapidPublicKeyFromText(std::string_view text) {
  // The newline goes first, since it hides the return of a "\r\n" ending.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // This text is handed out as it stands, so padding is refused here, not cut off as in a
  // subscription's keys.
  if (text.empty() || text.find('=') != std::string_view::npos) return std::nullopt;
  if (!IsUncompressedPoint(wlibc::Base64UrlDecode(text))) return std::nullopt;
  return std::string(text);
}

Json::Value WorkPushKey(webapi::ModuleHost&, const std::string&, const Json::Value&) {
  size_t size = 0;
  char* read = WLIBCFileReadSmall(kVapidPublicKeyFile, &size);
  // errno is read before another call can change it. An absent file is answered without a log
  // line; another failed read goes on as empty text, which yields no key and is logged.
  if (read == nullptr && errno == ENOENT) return Flag("missing");
  const std::string text = read != nullptr ? std::string(read, size) : std::string();
  std::free(read);
  const std::optional<std::string> key = VapidPublicKeyFromText(text);
  if (!key) {
    WEXO_LOG(LOG_ERR, "%s holds no public key", kVapidPublicKeyFile);
    return Flag("missing");
  }
  Json::Value answer(Json::objectValue);
  answer["public_key"] = *key;
  return answer;
}

Json::Value WorkPushDevices(webapi::ModuleHost&, const std::string& user, const Json::Value&) {
  DeviceListing devices;
  if (user.empty() || WEXONdeviceList(user.c_str(), kBrowserPackage, devices.address()) < 0) {
    WEXO_LOG(LOG_ERR, "the browser devices could not be listed");
    return InternalErrorAnswer();
  }
  Json::Value list(Json::arrayValue);
  for (const NDevice* device = devices.head(); device != nullptr; device = device->next) {
    // The listing was asked for by package; devices of another type, or of none, are left out.
    if (device->type == nullptr || std::string_view(device->type) != kBrowserDeviceType) continue;
    Json::Value info;
    if (device->info == nullptr || !ParseJsonText(device->info, &info) || !info.isObject()) {
      // A device whose info cannot be read is still listed, with a null name, so it can still be
      // unpaired by its id.
      info = Json::Value(Json::objectValue);
    }
    Json::Value listed(Json::objectValue);
    listed["id"] = device->id;
    listed["package"] = device->package != nullptr ? device->package : "";
    listed["identity"] = device->identity != nullptr ? device->identity : "";
    listed["device_name"] = info["name"].isString() ? info["name"] : Json::Value();
    list.append(listed);
  }
  Json::Value answer(Json::objectValue);
  answer["list"] = list;
  return answer;
}

Json::Value WorkPushSubscribe(webapi::ModuleHost&, const std::string& user,
                              const Json::Value& request) {
  const std::optional<PushSubscription> subscription =
      PushSubscriptionFrom(request["subscription"]);
  if (!subscription || user.empty()) return Flag("refused");
  // Only the endpoint goes in: new keys or a new name for the same endpoint leave the identity
  // text unchanged and alter just the info.
  Json::Value identity(Json::objectValue);
  identity["endpoint"] = subscription->endpoint;
  Json::Value info(Json::objectValue);
  info["name"] = subscription->name;
  info["registration_id"] = subscription->endpoint;
  info["gcm"]["p256dh"] = subscription->p256dh;
  info["gcm"]["auth"] = subscription->auth;

  DeviceRecord device;
  if (device.get() == nullptr) {
    WEXO_LOG(LOG_ERR, "no device record");
    return InternalErrorAnswer();
  }
  WEXONdeviceSetCString(&device.get()->user, user.c_str());
  WEXONdeviceSetCString(&device.get()->package, kBrowserPackage);
  WEXONdeviceSetCString(&device.get()->type, kBrowserDeviceType);
  WEXONdeviceSetCString(&device.get()->identity, CompactJson(identity).c_str());
  WEXONdeviceSetCString(&device.get()->info, CompactJson(info).c_str());
  const int id = WEXOPersonalNotifictionDevicePair(device.get());
  // Zero and above are answered as the device's id.
  if (id < 0) {
    WEXO_LOG(LOG_ERR, "the browser device could not be paired");
    return InternalErrorAnswer();
  }
  Json::Value answer(Json::objectValue);
  answer["id"] = id;
  return answer;
}

}  // namespace wexo::http
