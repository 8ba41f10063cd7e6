#include "notification/notifyd/push.h"

#include <curl/curl.h>
#include <netdb.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/reader.h>

#include "notification/notifyd/address.h"
#include "notification/notifyd/kept_handles.h"
#include "notification/notifyd/priority.h"
#include "notification/notifyd/settings.h"
#include "notification/notifyd/webpush.h"
#include "notification/templates.h"

namespace wexo::notifyd {
namespace {

// How long a push service keeps an undelivered message: a day, by default. A notification
// older than that is stale news, and the page's history holds it all the same.
constexpr int64_t kDefaultTtlSeconds = 86400;
constexpr int64_t kMaxTtlSeconds = 28 * 86400;
// The receiver's Retry-After is followed up to a day; beyond, the schedule's wait is taken.
constexpr int64_t kMaxRetryAfterSeconds = 86400;
// Idle kept connections at most, each a handle of its own; beyond it the longest idle goes.
constexpr size_t kMaxIdleHandles = 64;
// Devices' info read and kept at most; beyond it they are all read again.
constexpr size_t kMaxDeviceInfos = 1024;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsHttpUrl(const std::string& text) {
  const std::string lower = Lower(text.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

Json::Value ParseInfo(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value info;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &info, nullptr) ||
        !info.isObject()) {
      return Json::Value(Json::objectValue);
    }
  } catch (const std::exception&) {
    return Json::Value(Json::objectValue);
  }
  return info;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::string();
  std::string copy = text;
  curl_free(text);
  return copy;
}

// The URL's host in lower case, IPv6 without brackets; "" when it is not a usable URL.
std::string UrlHost(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (text.empty() || !url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::string();
  }
  std::string host = Lower(UrlPart(url.get(), CURLUPART_HOST, 0));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Where one POST may connect: the addresses checked before the transfer.
struct Target {
  std::string scheme;
  std::string host;  // as in the URL, IPv6 without brackets
  std::string port;
  bool literal = false;
  std::vector<Address> addresses;
};

// A kept handle's target between its transfers: it lets no socket open.
const Target kNoTarget;

// A handle's connections are to one host and port at checked addresses: it is kept for the
// same checked set only, so that a name that now resolves elsewhere gets a new connection.
std::string TargetKey(const Target& target) {
  std::vector<std::string> addresses;
  for (const Address& address : target.addresses) addresses.push_back(AddressText(address, true));
  std::sort(addresses.begin(), addresses.end());
  std::string key = target.scheme + "://" + target.host + " " + target.port;
  for (const std::string& address : addresses) key += " " + address;
  return key;
}

curl_socket_t OpenCheckedSocket(void* data, curlsocktype, curl_sockaddr* address) {
  const auto* target = static_cast<const Target*>(data);
  const Address wanted = AddressOf(&address->addr);
  if (std::find(target->addresses.begin(), target->addresses.end(), wanted) ==
      target->addresses.end()) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// An allowed host and port as Check compares them.
std::string HostAndPort(const std::string& host, const std::string& port) {
  return host + " " + port;
}

// "host:port", "[v6]:port" or a bare host (then its https port, 443) as HostAndPort.
bool AllowedEntry(const std::string& text, std::string* entry) {
  std::string host = text;
  std::string port = "443";
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {  // more than one: a bare IPv6
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535) return false;
  *entry = HostAndPort(host, std::to_string(number));
  return true;
}

// A request on a kept connection that ended before any byte of an answer came back: the
// receiver had closed that connection (an idle keep-alive ending) as the request went out.
bool DiedUnused(CURL* handle, CURLcode code) {
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) {
    return false;
  }
  long made = 1;
  long headerBytes = 1;
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &made);
  curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headerBytes);
  return made == 0 && headerBytes == 0;
}

size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string HeaderValue(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr) {
    return std::string();
  }
  return header->value;
}

// What a push needs of a device's info object.
struct DeviceInfo {
  std::string registration;  // "" when none
  std::string host;          // the receiver's, as HostOf answers
  webpush::SubscriptionKind kind = webpush::SubscriptionKind::kPlain;
  webpush::Subscription subscription;
  Json::Value gcm;
};

class PushChannel : public Channel {
 public:
  PushChannel(std::string relay, std::set<std::string> allowed, long connectTimeout, long timeout,
              int64_t ttl, std::unique_ptr<webpush::Vapid> vapid)
      : relay_(std::move(relay)),
        allowed_(std::move(allowed)),
        connectTimeout_(connectTimeout),
        timeout_(timeout),
        ttl_(ttl),
        vapid_(std::move(vapid)) {}

  std::string HostOf(const Delivery& delivery) const override {
    return InfoOf(delivery.deviceInfo)->host;
  }

  Result Send(const Delivery& delivery) override {
    const std::shared_ptr<const DeviceInfo> info = InfoOf(delivery.deviceInfo);
    const std::string& registration = info->registration;
    if (registration.empty()) return {Outcome::kFailed, "the device has no registration_id"};
    switch (info->kind) {
      case webpush::SubscriptionKind::kWebPush:
        return SendWebPush(delivery, info->subscription);
      case webpush::SubscriptionKind::kBadKeys:
        return {Outcome::kFailed, "the subscription's keys are not usable"};
      case webpush::SubscriptionKind::kPlain:
        break;
    }
    // A browser is reached by Web Push alone: its endpoint takes no plain text.
    if (delivery.deviceType == "browser") {
      return {Outcome::kFailed, "the browser subscription has no usable keys"};
    }
    const Priority priority = PriorityOf(delivery.level, ttl_);
    if (IsHttpUrl(registration)) {
      return Post(registration, delivery.text,
                  {"Content-Type: text/plain; charset=utf-8",
                   std::string(kDeliveryHeader) + ": " + delivery.key,
                   std::string("Urgency: ") + priority.urgency,
                   "TTL: " + std::to_string(priority.ttlSeconds)},
                  true, false);
    }
    if (relay_.empty()) return {Outcome::kFailed, "no push relay is set"};
    Json::Value body(Json::objectValue);
    body["registration_id"] = registration;
    body["gcm"] = info->gcm;
    body["id"] = delivery.key;
    body["package"] = delivery.package;
    body["tag"] = delivery.tag;
    body["title"] = delivery.title;
    body["message"] = delivery.text;
    body["priority"] = priority.android;
    body["ttl"] = static_cast<Json::Int64>(priority.ttlSeconds);
    return Post(relay_, notification::CompactJson(body),
                {"Content-Type: application/json", std::string(kDeliveryHeader) + ": " + delivery.key,
                 "TTL: " + std::to_string(priority.ttlSeconds)},
                false, false);
  }

 private:
  // A device's info read once, not for its host and again for each push: by its text, so that
  // a device paired anew is read anew.
  std::shared_ptr<const DeviceInfo> InfoOf(const std::string& text) const {
    {
      std::lock_guard<std::mutex> lock(infoMutex_);
      const auto found = infos_.find(text);
      if (found != infos_.end()) return found->second;
    }
    auto read = std::make_shared<DeviceInfo>();
    const Json::Value info = ParseInfo(text);
    if (info["registration_id"].isString()) read->registration = info["registration_id"].asString();
    read->host = UrlHost(IsHttpUrl(read->registration) ? read->registration : relay_);
    read->kind = webpush::SubscriptionOf(info, &read->subscription);
    read->gcm = info["gcm"];
    std::lock_guard<std::mutex> lock(infoMutex_);
    if (infos_.size() >= kMaxDeviceInfos) infos_.clear();
    infos_.emplace(text, read);
    return read;
  }

  // The message as RFC 8291 encrypts it, signed for the endpoint's origin (RFC 8292).
  Result SendWebPush(const Delivery& delivery, const webpush::Subscription& to) const {
    const std::string origin = webpush::OriginOf(to.endpoint);
    if (origin.empty()) return {Outcome::kFailed, "not a usable URL"};
    const std::string authorization = vapid_->Authorization(origin, std::time(nullptr));
    if (authorization.empty()) return {Outcome::kRetry, "cannot sign the VAPID token"};
    std::string body;
    std::string error;
    if (!webpush::Encrypt(webpush::Payload(delivery.eventId, delivery.package, delivery.tag,
                                           delivery.title, delivery.text, delivery.sentTime,
                                           delivery.level),
                          to, &body, &error)) {
      return {Outcome::kFailed, error};
    }
    const Priority priority = PriorityOf(delivery.level, ttl_);
    return Post(to.endpoint, body,
                {"Content-Type: application/octet-stream", "Content-Encoding: aes128gcm",
                 std::string("Urgency: ") + priority.urgency,
                 "TTL: " + std::to_string(priority.ttlSeconds), "Authorization: " + authorization},
                true, true);
  }

  // A device's URL is the user's: it must be https and reach the public internet only, unless
  // the administrator allows its host. The relay is the administrator's own choice.
  Result Check(const std::string& text, bool userUrl, Target* target) const {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      return {Outcome::kFailed, "not a usable URL"};
    }
    const std::string scheme = Lower(UrlPart(url.get(), CURLUPART_SCHEME, 0));
    target->scheme = scheme;
    std::string host = Lower(UrlPart(url.get(), CURLUPART_HOST, 0));
    target->port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || target->port.empty()) return {Outcome::kFailed, "not a usable URL"};
    target->host = host;
    const bool allowed = !userUrl || allowed_.count(HostAndPort(host, target->port)) != 0;
    if (scheme != "https" && !(scheme == "http" && allowed)) {
      return {Outcome::kFailed, "a device URL must be https"};
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), target->port.c_str(), &hints, &found);
    if (error != 0) return {Outcome::kRetry, "cannot resolve " + host + ": " + gai_strerror(error)};
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      const Address address = AddressOf(entry->ai_addr);
      if (!address.empty() && std::find(target->addresses.begin(), target->addresses.end(),
                                        address) == target->addresses.end()) {
        target->addresses.push_back(address);
      }
    }
    ::freeaddrinfo(found);
    if (target->addresses.empty()) return {Outcome::kRetry, "no address for " + host};
    addrinfo numeric{};
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo* literal = nullptr;
    target->literal = ::getaddrinfo(host.c_str(), nullptr, &numeric, &literal) == 0;
    if (literal != nullptr) ::freeaddrinfo(literal);
    if (allowed) return {Outcome::kOk, ""};
    // Each refusal says its own reason (logged, and kept as the delivery's detail).
    const std::vector<Address> own = LocalAddresses();
    for (const Address& address : target->addresses) {
      if (!IsPublicAddress(address)) {
        return {Outcome::kFailed, "a device URL may not reach " + AddressText(address, false) +
                                      ": not a public address"};
      }
      if (std::find(own.begin(), own.end(), address) != own.end()) {
        return {Outcome::kFailed, "a device URL may not reach " + AddressText(address, false) +
                                      ": an address of this appliance"};
      }
    }
    return {Outcome::kOk, ""};
  }

  Result Post(const std::string& url, const std::string& body,
              const std::vector<std::string>& own, bool userUrl, bool webPush) const {
    Target target;
    Result checked = Check(url, userUrl, &target);
    if (checked.outcome != Outcome::kOk) return checked;

    const std::string kept = TargetKey(target);
    EasyHandle easy = handles_.Take(kept);
    if (!easy) return {Outcome::kRetry, "out of memory"};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::unique_ptr<curl_slist, ListDeleter> resolve;
    std::vector<std::string> all = own;
    all.push_back("Expect:");
    for (const std::string& header : all) {
      curl_slist* next = curl_slist_append(headers.get(), header.c_str());
      if (next == nullptr) return {Outcome::kRetry, "out of memory"};
      headers.release();
      headers.reset(next);
    }
    if (!target.literal) {
      // The checked addresses, so that no second lookup can lead elsewhere.
      std::string entry = target.host + ":" + target.port + ":";
      for (size_t i = 0; i < target.addresses.size(); ++i) {
        entry += (i > 0 ? "," : "") + AddressText(target.addresses[i], true);
      }
      resolve.reset(curl_slist_append(nullptr, entry.c_str()));
      if (!resolve) return {Outcome::kRetry, "out of memory"};
    }
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (resolve) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &target);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, DropBody);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "wexo-notifyd");
    // HTTP/2 where the receiver offers it in the TLS handshake, else HTTP/1.1 kept alive.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);

    CURLcode code = curl_easy_perform(handle);
    if (DiedUnused(handle, code)) {
      // The receiver closed the kept connection as the request left (a keep-alive ending), as
      // HTTP clients see it at times: once more on a new connection. A receiver that did take
      // it and died before answering may see it twice; the delivery's id tells it so.
      curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
      code = curl_easy_perform(handle);
      curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
    }
    // Nothing of this call stays reachable from the handle.
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &kNoTarget);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    if (code != CURLE_OK) {
      const bool never = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
      return {never ? Outcome::kFailed : Outcome::kRetry, curl_easy_strerror(code)};
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // After a fault the connection is in doubt: only a complete exchange is kept.
    const std::string retryAfter = status == 429 || status == 503 ? HeaderValue(handle, "Retry-After")
                                                                   : std::string();
    handles_.Keep(kept, std::move(easy));
    std::string detail = "the receiver answered " + std::to_string(status);
    if (status >= 200 && status < 300) return {Outcome::kOk, ""};
    if (status == 404 || status == 410) return {Outcome::kGone, detail};
    if (status == 408 || status == 425 || status == 429 || status >= 500) {
      Result again{Outcome::kRetry, detail};
      const int64_t wait = webpush::RetryAfterSeconds(retryAfter, std::time(nullptr));
      if (wait > 0 && wait <= kMaxRetryAfterSeconds) {
        again.retryAfterSeconds = wait;
        again.detail += ", retry after " + std::to_string(wait) + " s";
      }
      return again;
    }
    if (webPush && (status == 401 || status == 403)) {
      detail += ": the push service refused the VAPID token or key";
    } else if (webPush && status == 413) {
      detail += ": the message is too large";
    }
    return {Outcome::kFailed, detail};
  }


  const std::string relay_;
  const std::set<std::string> allowed_;
  const long connectTimeout_;
  const long timeout_;
  const int64_t ttl_;
  const std::unique_ptr<webpush::Vapid> vapid_;
  mutable KeptHandles handles_{kMaxIdleHandles};
  mutable std::mutex infoMutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const DeviceInfo>> infos_;
};

}  // namespace

std::unique_ptr<Channel> MakePushChannel(const Json::Value& section, const Json::Value& all,
                                         std::string* error, const std::string& keyDir) {
  std::string relay;
  std::set<std::string> allowed;
  int64_t ttl = kDefaultTtlSeconds;
  char hostName[256] = {};
  std::string subject =
      std::string("mailto:root@") +
      (::gethostname(hostName, sizeof(hostName) - 1) == 0 && hostName[0] != '\0' ? hostName
                                                                                  : "localhost");
  if (!section.isNull()) {
    const Json::Value& url = section["relay_url"];
    if (!url.isNull()) {
      if (!url.isString() || !IsHttpUrl(url.asString())) {
        *error = "\"push\".\"relay_url\" must be an http(s) URL";
        return nullptr;
      }
      relay = url.asString();
    }
    const Json::Value& hosts = section["allow_hosts"];
    if (!hosts.isNull() && !hosts.isArray()) {
      *error = "\"push\".\"allow_hosts\" must be an array of host names";
      return nullptr;
    }
    for (const Json::Value& host : hosts) {
      std::string entry;
      if (!host.isString() || !AllowedEntry(Lower(host.asString()), &entry)) {
        *error = "\"push\".\"allow_hosts\" must be an array of \"host\" or \"host:port\"";
        return nullptr;
      }
      allowed.insert(entry);
    }
    const Json::Value& ttlSeconds = section["ttl_seconds"];
    if (!ttlSeconds.isNull()) {
      if (!ttlSeconds.isIntegral() || ttlSeconds.asLargestInt() < 0 ||
          ttlSeconds.asLargestInt() > kMaxTtlSeconds) {
        *error = "\"push\".\"ttl_seconds\" must be an integer from 0 to " +
                 std::to_string(kMaxTtlSeconds);
        return nullptr;
      }
      ttl = ttlSeconds.asLargestInt();
    }
    const Json::Value& contact = section["vapid_subject"];
    if (!contact.isNull()) {
      const std::string text = contact.isString() ? contact.asString() : std::string();
      if ((text.rfind("mailto:", 0) != 0 && text.rfind("https://", 0) != 0) || text.size() < 9 ||
          text.find_first_of("\"\\\r\n") != std::string::npos) {
        *error = "\"push\".\"vapid_subject\" must be a mailto: or https: URL";
        return nullptr;
      }
      subject = text;
    }
  }
  webpush::Key key = webpush::EnsureVapidKeys(keyDir, error);
  if (!key) return nullptr;
  // `all` has been checked by ParseDeliverySettings: a member present is in range.
  const long connectTimeout = all["connect_timeout_seconds"].isIntegral()
                                  ? static_cast<long>(all["connect_timeout_seconds"].asInt())
                                  : kDefaultConnectTimeoutSeconds;
  const long timeout = all["timeout_seconds"].isIntegral()
                           ? static_cast<long>(all["timeout_seconds"].asInt())
                           : kDefaultTimeoutSeconds;
  return std::make_unique<PushChannel>(
      std::move(relay), std::move(allowed), connectTimeout, timeout, ttl,
      std::make_unique<webpush::Vapid>(std::move(key), std::move(subject)));
}

}  // namespace wexo::notifyd
