// The mail channel: libcurl's SMTP client. A handle that ended a transfer well is kept with its
// session to the relay, so that the next mail through that relay sends MAIL FROM on the open
// session instead of connecting, greeting, starting TLS and logging in again.
#include "notification/notifyd/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "notification/notifyd/kept_handles.h"

namespace wexo::notifyd {
namespace {

// Idle kept sessions at most; beyond it the longest idle is closed.
constexpr size_t kMaxIdleSessions = 64;

struct Upload {
  const std::string* bytes;
  size_t at = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  const size_t n = std::min(size * count, upload->bytes->size() - upload->at);
  std::memcpy(buffer, upload->bytes->data() + upload->at, n);
  upload->at += n;
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string RelayUrl(const Relay& relay) {
  const std::string host =
      relay.host.find(':') != std::string::npos && relay.host.front() != '['
          ? "[" + relay.host + "]"
          : relay.host;
  return std::string(relay.security == Security::kTls ? "smtps://" : "smtp://") + host + ":" +
         std::to_string(relay.port);
}

// The session's part of a transfer: where, how long, TLS and the login. `url` must outlive
// the transfer.
void SetSessionOptions(CURL* c, const Relay& relay, const MailSettings& settings,
                       const std::string& url) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connectTimeoutSeconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings.timeoutSeconds));
  if (relay.security == Security::kStartTls) curl_easy_setopt(c, CURLOPT_USE_SSL, CURLUSESSL_ALL);
  if (!relay.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, relay.caFile.c_str());
  if (!relay.login.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, relay.login.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, relay.password.c_str());
  }
}

// Keeps the relay's last reply line (the lines libcurl received, one at a time).
int KeepLastReply(CURL*, curl_infotype type, char* data, size_t size, void* last) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) *static_cast<std::string*>(last) = OneLine(line);
  return 0;
}

size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

class MailChannel : public Channel {
 public:
  explicit MailChannel(MailSettings settings)
      : settings_(std::move(settings)), limit_(settings_.burst, settings_.refillSeconds) {}

  // Takes the tokens of the earlier mails at the times they were taken, on this run's clock:
  // only those that Send let through to the limit.
  void Replay(const std::vector<EarlierMail>& earlier, int64_t now) {
    const MailRateLimit::Clock::time_point steadyNow = MailRateLimit::Clock::now();
    Result refused;
    for (const EarlierMail& mail : earlier) {
      if (RelayFor(mail.recipient, mail.provider, &refused) == nullptr) continue;
      const int64_t ago = std::max<int64_t>(0, now - mail.triedAt);
      limit_.Take(mail.user, steadyNow - std::chrono::seconds(ago));
    }
  }

  std::string HostOf(const Delivery& delivery) const override {
    Result refused;
    const auto* relay = RelayFor(delivery.recipient, delivery.provider, &refused);
    if (relay == nullptr) return std::string();
    std::string host = relay->second.host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
  }

  Result Send(const Delivery& delivery) override {
    Result refused;
    const auto* relay = RelayFor(delivery.recipient, delivery.provider, &refused);
    if (relay == nullptr) return refused;
    // Each delivery (a digest is one) takes one token, on its first try only. Beyond the limit
    // the mail waits, with the others held back, for the digest that the next token sends.
    int64_t wait = 0;
    if (delivery.attempt <= 1 && !limit_.Take(delivery.user, MailRateLimit::Clock::now(), &wait)) {
      Result gathered{Outcome::kGather, "held back for a digest: the user's mail rate limit is reached"};
      gathered.retryAfterSeconds = wait;
      return gathered;
    }
    std::string messageId = delivery.key;
    if (!IsPlainAddress(messageId)) {
      messageId = std::to_string(delivery.id) + "." + std::to_string(delivery.eventId) + ".pn@localhost";
    }
    const std::string subject = delivery.title.empty() ? delivery.text : delivery.title;
    const std::string message = BuildMessage(relay->second.sender, delivery.recipient, subject,
                                             delivery.text, messageId, std::time(nullptr),
                                             delivery.level);
    return Transfer(relay->first, relay->second, delivery.recipient, message);
  }

 private:
  // The relay a mail goes through; nullptr (and why, a failure for good) when its recipient or
  // provider makes it undeliverable. Such a mail takes nothing of the user's limit.
  const std::pair<const std::string, Relay>* RelayFor(const std::string& recipient,
                                                      const std::string& provider,
                                                      Result* refused) const {
    if (!IsPlainAddress(recipient)) {
      *refused = {Outcome::kFailed, "the recipient is not one plain address"};
      return nullptr;
    }
    const auto relay = settings_.relays.find(provider.empty() ? settings_.defaultRelay : provider);
    if (relay == settings_.relays.end()) {
      *refused = {Outcome::kFailed, "no relay is named by the user's provider"};
      return nullptr;
    }
    return &*relay;
  }

  Result Transfer(const std::string& name, const Relay& relay, const std::string& recipient,
                  const std::string& message) const {
    bool kept = false;
    EasyHandle curl = handles_.Take(name, &kept);
    long reply = 0;
    CURLcode code = Perform(curl.get(), relay, recipient, message, &reply);
    // A relay may end a kept session at any time, or refuse more mails on it (a limit per
    // session): a passing fault on a kept session is tried once more on a new one.
    if (code != CURLE_OK && kept && !(reply >= 500 && reply < 600)) {
      curl.reset(curl_easy_init());
      code = Perform(curl.get(), relay, recipient, message, &reply);
    }
    // A session that refused a command may still hold a half-open transaction: only one that
    // ended its mail well is kept.
    if (code == CURLE_OK) {
      handles_.Keep(name, std::move(curl));
      return {Outcome::kOk, ""};
    }
    std::string detail = "relay \"" + name + "\": " + curl_easy_strerror(code);
    if (reply != 0) detail += " (reply " + std::to_string(reply) + ")";
    // A refusal for good (unknown mailbox, policy) is not tried again; anything else is.
    return {reply >= 500 && reply < 600 ? Outcome::kFailed : Outcome::kRetry, detail};
  }

  // One mail on the handle; *reply is the relay's last reply code (0 for none).
  CURLcode Perform(CURL* c, const Relay& relay, const std::string& recipient,
                   const std::string& message, long* reply) const {
    *reply = 0;
    if (c == nullptr) return CURLE_OUT_OF_MEMORY;
    std::unique_ptr<curl_slist, SlistDeleter> to(
        curl_slist_append(nullptr, ("<" + recipient + ">").c_str()));
    if (!to) return CURLE_OUT_OF_MEMORY;
    const std::string url = RelayUrl(relay);
    const std::string from = "<" + relay.sender + ">";
    Upload upload{&message};
    SetSessionOptions(c, relay, settings_, url);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, to.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const CURLcode code = curl_easy_perform(c);
    // Nothing of this call stays reachable from a kept handle.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, reply);
    return code;
  }

  const MailSettings settings_;
  MailRateLimit limit_;
  mutable KeptHandles handles_{kMaxIdleSessions};
};

}  // namespace

bool MailRateLimit::Take(const std::string& user, Clock::time_point now, int64_t* waitSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = buckets_.find(user);
  if (found == buckets_.end()) {
    found = buckets_.emplace(user, Bucket{static_cast<double>(burst_), now}).first;
  }
  Bucket& bucket = found->second;
  if (now > bucket.at) {
    const double refilled = std::chrono::duration<double>(now - bucket.at).count() / refillSeconds_;
    bucket.tokens = std::min(static_cast<double>(burst_), bucket.tokens + refilled);
    bucket.at = now;
  }
  if (bucket.tokens < 1.0) {
    if (waitSeconds != nullptr) {
      *waitSeconds = std::max<int64_t>(
          1, static_cast<int64_t>(std::ceil((1.0 - bucket.tokens) * refillSeconds_)));
    }
    return false;
  }
  bucket.tokens -= 1.0;
  return true;
}

std::unique_ptr<Channel> MakeMailChannel(const Json::Value& section, const Json::Value& all,
                                         std::string* error,
                                         const std::vector<EarlierMail>& earlier) {
  MailSettings settings;
  if (!ParseMailSettings(section, all, &settings, error)) return nullptr;
  if (!ReadRelayPasswords(&settings, error)) return nullptr;
  // Once, before any worker thread uses libcurl.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    *error = "libcurl cannot start";
    return nullptr;
  }
  auto channel = std::make_unique<MailChannel>(std::move(settings));
  channel->Replay(earlier, std::time(nullptr));
  return channel;
}

RelayAnswer ProbeRelay(const MailSettings& settings, const Relay& relay, const std::string& to) {
  RelayAnswer answer;
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) {
    answer.problem = "libcurl cannot start";
    return answer;
  }
  const std::string url = RelayUrl(relay);
  SetSessionOptions(c.get(), relay, settings, url);
  curl_easy_setopt(c.get(), CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c.get(), CURLOPT_DEBUGFUNCTION, KeepLastReply);
  curl_easy_setopt(c.get(), CURLOPT_DEBUGDATA, &answer.reply);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, DropBody);
  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  std::string message;
  Upload upload{&message};
  const std::string from = "<" + relay.sender + ">";
  if (to.empty()) {
    // No recipient and nothing to upload: after the greeting, TLS and the login, one command.
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
  } else {
    if (!IsPlainAddress(to)) {
      answer.problem = "the recipient is not one plain address";
      return answer;
    }
    rcpt.reset(curl_slist_append(nullptr, ("<" + to + ">").c_str()));
    if (!rcpt) {
      answer.problem = "out of memory";
      return answer;
    }
    const int64_t now = std::time(nullptr);
    message = BuildMessage(relay.sender, to, "Test mail of the appliance",
                           "This mail tests the relay " + relay.host + ".",
                           "test." + std::to_string(now) + ".pn@localhost", now);
    curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(c.get(), CURLOPT_READDATA, &upload);
    curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  }
  const CURLcode code = curl_easy_perform(c.get());
  answer.ok = code == CURLE_OK;
  if (!answer.ok) answer.problem = curl_easy_strerror(code);
  return answer;
}

}  // namespace wexo::notifyd
