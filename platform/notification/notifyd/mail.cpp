// The mail channel: libcurl's SMTP client. A handle that ended a transfer well is kept with its
// session to the relay, so that the next mail through that relay sends MAIL FROM on the open
// session instead of connecting, greeting, starting TLS and logging in again.
#include "notification/notifyd/mail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "notification/notifyd/kept_handles.h"
#include "notification/notifyd/priority.h"

namespace wexo::notifyd {
namespace {

constexpr char kDefaultRelay[] = "default";
constexpr char kDefaultSender[] = "notification@localhost";
// A subject beyond this is cut: it is a title, not a text.
constexpr size_t kMaxSubjectBytes = 256;
constexpr size_t kMaxPasswordBytes = 4096;
// Idle kept sessions at most; beyond it the longest idle is closed.
constexpr size_t kMaxIdleSessions = 64;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[n >> 18 & 63];
    out += kBase64[n >> 12 & 63];
    out += kBase64[n >> 6 & 63];
    out += kBase64[n & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[n >> 18 & 63];
    out += kBase64[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kBase64[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the longest prefix of text from `from` with at most maxBytes bytes that ends
// between characters.
size_t CharsThatFit(const std::string& text, size_t from, size_t maxBytes) {
  size_t end = std::min(text.size(), from + maxBytes);
  if (end == text.size()) return end - from;
  size_t cut = end;
  while (cut > from && IsContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  if (cut == from) cut = end;  // not UTF-8: any cut will do
  return cut - from;
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  for (size_t i = bracketed ? 1 : 0; i < host.size() - (bracketed ? 1 : 0); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!(std::isalnum(c) || c == '.' || c == '-' || (bracketed && c == ':'))) return false;
  }
  return true;
}

bool IsOneLineText(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool ReadInt(const Json::Value& object, const char* name, int low, int high, int* out,
             std::string* error) {
  const Json::Value& value = object[name];
  if (value.isNull()) return true;
  if (!value.isInt() || value.asInt() < low || value.asInt() > high) {
    *error = std::string("\"") + name + "\" must be a whole number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  *out = value.asInt();
  return true;
}

bool ReadText(const Json::Value& object, const char* name, std::string* out, std::string* error) {
  const Json::Value& value = object[name];
  if (value.isNull()) return true;
  if (!value.isString() || !IsOneLineText(value.asString())) {
    *error = std::string("\"") + name + "\" must be a text of one line";
    return false;
  }
  *out = value.asString();
  return true;
}

bool ParseRelay(const std::string& name, const Json::Value& entry, Relay* relay,
                std::string* error) {
  if (!entry.isObject()) {
    *error = "relay \"" + name + "\" is not an object";
    return false;
  }
  std::string security = "none";
  relay->sender = kDefaultSender;
  if (!ReadText(entry, "host", &relay->host, error) ||
      !ReadInt(entry, "port", 1, 65535, &relay->port, error) ||
      !ReadText(entry, "security", &security, error) ||
      !ReadText(entry, "sender", &relay->sender, error) ||
      !ReadText(entry, "login", &relay->login, error) ||
      !ReadText(entry, "password_file", &relay->passwordFile, error) ||
      !ReadText(entry, "ca_file", &relay->caFile, error)) {
    *error = "relay \"" + name + "\": " + *error;
    return false;
  }
  if (!IsHostName(relay->host)) {
    *error = "relay \"" + name + "\": \"host\" must be a host name or address";
    return false;
  }
  if (security == "none") {
    relay->security = Security::kNone;
  } else if (security == "starttls") {
    relay->security = Security::kStartTls;
  } else if (security == "tls") {
    relay->security = Security::kTls;
  } else {
    *error = "relay \"" + name + "\": \"security\" must be \"none\", \"starttls\" or \"tls\"";
    return false;
  }
  if (!IsPlainAddress(relay->sender)) {
    *error = "relay \"" + name + "\": \"sender\" must be one plain address";
    return false;
  }
  if (!relay->login.empty() && relay->passwordFile.empty()) {
    *error = "relay \"" + name + "\": a \"login\" needs its \"password_file\"";
    return false;
  }
  return true;
}

// The password of a file that only root and "system" can read.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  uid_t systemUid = 0;
  gid_t systemGid = 0;
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwnam_r("system", &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    systemUid = found->pw_uid;
    systemGid = found->pw_gid;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot open the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096;
  if (!ok) {
    *error = "the password file " + path + " is not a small regular file";
  } else if ((st.st_uid != 0 && st.st_uid != systemUid) || (st.st_mode & S_IRWXO) != 0 ||
             ((st.st_mode & S_IRWXG) != 0 && st.st_gid != 0 && st.st_gid != systemGid)) {
    *error = "the password file " + path + " must be readable by root and \"system\" only";
    ok = false;
  } else {
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0 && bytes.size() <= kMaxPasswordBytes) {
      bytes.append(chunk, static_cast<size_t>(n));
    }
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
    if (n < 0 || bytes.empty() || !IsOneLineText(bytes)) {
      *error = "the password file " + path + " holds no password of one line";
      ok = false;
    }
  }
  ::close(fd);
  if (ok) password->swap(bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  return ok;
}

std::string CrLfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RfcDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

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

bool IsPlainAddress(const std::string& address) {
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
      address.find('@', at + 1) != std::string::npos || address.size() > 254) {
    return false;
  }
  static const char kSpecials[] = " \"<>,;:()[]\\";
  return std::all_of(address.begin(), address.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::strchr(kSpecials, c) == nullptr;
  });
}

std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

std::string EncodeHeader(const std::string& text) {
  const std::string line = OneLine(text);
  // "Subject: " and the text within 78 characters, all printable ASCII: as it is.
  const bool plain = std::all_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
  if (plain && line.size() <= 78 - 9 && line.find("=?") == std::string::npos) return line;
  // Words of at most 75 characters: 12 of markup and 60 of base64 for 45 bytes.
  std::string out;
  for (size_t at = 0; at < line.size();) {
    const size_t n = CharsThatFit(line, at, 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(line.substr(at, n)) + "?=";
    at += n;
  }
  return out;
}

std::string BuildMessage(const std::string& sender, const std::string& recipient,
                         const std::string& subject, const std::string& body,
                         const std::string& messageId, int64_t date, const std::string& level) {
  const Priority priority = PriorityOf(level, 0);
  std::string cut = subject;
  if (cut.size() > kMaxSubjectBytes) cut.resize(CharsThatFit(cut, 0, kMaxSubjectBytes));
  std::string message;
  message += "Date: " + RfcDate(date) + "\r\n";
  message += "From: <" + sender + ">\r\n";
  message += "To: <" + recipient + ">\r\n";
  message += "Subject: " + EncodeHeader(cut) + "\r\n";
  message += "Message-ID: <" + messageId + ">\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=UTF-8\r\n";
  message += "Content-Transfer-Encoding: base64\r\n";
  message += "Auto-Submitted: auto-generated\r\n";
  message += std::string("Importance: ") + priority.importance + "\r\n";
  message += std::string("X-Priority: ") + priority.xPriority + "\r\n";
  message += "\r\n";
  const std::string encoded = Base64(CrLfLines(body));
  for (size_t at = 0; at < encoded.size(); at += 76) message += encoded.substr(at, 76) + "\r\n";
  return message;
}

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

bool ParseMailSettings(const Json::Value& section, const Json::Value& all, MailSettings* out,
                       std::string* error) {
  MailSettings settings;
  if (!all.isNull() && !all.isObject()) {
    *error = "the settings are not a JSON object";
    return false;
  }
  const Json::Value shared = all.isObject() ? all : Json::Value(Json::objectValue);
  if (!ReadInt(shared, "connect_timeout_seconds", 1, 3600, &settings.connectTimeoutSeconds, error) ||
      !ReadInt(shared, "timeout_seconds", 1, 3600, &settings.timeoutSeconds, error)) {
    return false;
  }
  if (section.isNull()) {
    Relay relay;
    relay.host = "localhost";
    relay.sender = kDefaultSender;
    settings.relays[kDefaultRelay] = relay;
    settings.defaultRelay = kDefaultRelay;
    *out = std::move(settings);
    return true;
  }
  if (!section.isObject()) {
    *error = "\"mail\" is not an object";
    return false;
  }
  if (!ReadInt(section, "burst", 1, 100000, &settings.burst, error) ||
      !ReadInt(section, "refill_seconds", 1, 7 * 86400, &settings.refillSeconds, error) ||
      !ReadText(section, "default_relay", &settings.defaultRelay, error)) {
    *error = "\"mail\": " + *error;
    return false;
  }
  const Json::Value& relays = section["relays"];
  if (!relays.isNull() && !relays.isObject()) {
    *error = "\"mail\": \"relays\" is not an object";
    return false;
  }
  if (relays.isObject()) {
    for (const std::string& name : relays.getMemberNames()) {
      Relay relay;
      if (!ParseRelay(name, relays[name], &relay, error)) return false;
      settings.relays[name] = std::move(relay);
    }
  }
  if (settings.relays.empty()) {
    Relay relay;
    relay.host = "localhost";
    relay.sender = kDefaultSender;
    settings.relays[kDefaultRelay] = relay;
  }
  if (settings.defaultRelay.empty()) {
    settings.defaultRelay =
        settings.relays.size() == 1 ? settings.relays.begin()->first : kDefaultRelay;
  }
  if (settings.relays.count(settings.defaultRelay) == 0) {
    *error = "\"mail\": \"default_relay\" names no relay";
    return false;
  }
  *out = std::move(settings);
  return true;
}

std::unique_ptr<Channel> MakeMailChannel(const Json::Value& section, const Json::Value& all,
                                         std::string* error,
                                         const std::vector<EarlierMail>& earlier) {
  MailSettings settings;
  if (!ParseMailSettings(section, all, &settings, error)) return nullptr;
  for (auto& [name, relay] : settings.relays) {
    if (!relay.login.empty() && !ReadPasswordFile(relay.passwordFile, &relay.password, error)) {
      *error = "relay \"" + name + "\": " + *error;
      return nullptr;
    }
  }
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

std::vector<std::string> CheckMailSettings(const Json::Value& section, const Json::Value& all,
                                           const MailProbe& probe) {
  std::vector<std::string> findings;
  Json::Value checked = section;
  // A default that names no relay: said, and the relays checked all the same.
  if (section.isObject() && section["default_relay"].isString() && section["relays"].isObject() &&
      !section["relays"].isMember(section["default_relay"].asString())) {
    findings.push_back("mail.default_relay \"" + OneLine(section["default_relay"].asString()) +
                       "\" names no relay of mail.relays");
    checked.removeMember("default_relay");
  }
  MailSettings settings;
  std::string error;
  if (!ParseMailSettings(checked, all, &settings, &error)) {
    findings.push_back("settings: " + error);
    return findings;
  }
  for (auto& [name, relay] : settings.relays) {
    const std::string where = "relay \"" + name + "\" (" + relay.host + ":" +
                              std::to_string(relay.port) + ")";
    if (!relay.login.empty() && !ReadPasswordFile(relay.passwordFile, &relay.password, &error)) {
      findings.push_back(where + ": " + error);
      continue;
    }
    const RelayAnswer answer = probe(settings, relay, "");
    std::fill(relay.password.begin(), relay.password.end(), '\0');
    if (answer.ok) continue;
    std::string finding = where + ": " + answer.problem;
    if (!answer.reply.empty()) finding += " (the relay said: " + answer.reply + ")";
    findings.push_back(finding);
  }
  return findings;
}

bool LoadRelay(const Json::Value& section, const Json::Value& all, const std::string& name,
               MailSettings* settings, Relay* relay, std::string* error) {
  if (!ParseMailSettings(section, all, settings, error)) return false;
  const auto found = settings->relays.find(name);
  if (found == settings->relays.end()) {
    *error = "no relay is named \"" + OneLine(name) + "\"";
    return false;
  }
  *relay = found->second;
  return relay->login.empty() || ReadPasswordFile(relay->passwordFile, &relay->password, error);
}

}  // namespace wexo::notifyd
