// The mail section of the settings: its relays parsed, their password files read under the
// rules of mail.h, and the findings of a check of the section.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "notification/notifyd/mail.h"

namespace wexo::notifyd {
namespace {

// The relay name and sender that stand in where the settings give none. ParseMailSettings stores
// its built-in relay under this name and also falls back to the name when several relays come
// without a "default_relay". The sender must pass IsPlainAddress, because ParseRelay checks it
// like a configured one.
constexpr char kDefaultRelay[] = "default";
constexpr char kDefaultSender[] = "notification@localhost";
// The read loop in ReadPasswordFile stops once it holds more than this.
constexpr size_t kMaxPasswordBytes = 4096;

// Letters, digits, dots and hyphens pass; a colon passes only inside brackets. "[::1]" is accepted
// with its characters 1 to 3 checked, while "relay:25" and "h/x?y" are refused. "[]" is too short
// to count as bracketed, so its '[' fails the loop.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  for (size_t i = bracketed ? 1 : 0; i < host.size() - (bracketed ? 1 : 0); ++i) {
    // isalnum is undefined for a negative char, so a byte from 0x80 up has to become unsigned
    // first.
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!(std::isalnum(c) || c == '.' || c == '-' || (bracketed && c == ':'))) return false;
  }
  return true;
}

// UTF-8 text passes, since the cast keeps its bytes above 0x20; a tab is refused just like a line
// end. An empty text passes, so callers that need a value must check for it themselves.
bool IsOneLineText(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// An absent or null key is a success that leaves *out alone, so the caller's default must already
// be in it. The object must be a JSON object or null, since JsonCpp does not look up a key in
// anything else.
bool ReadInt(const Json::Value& object, const char* name, int low, int high, int* out,
             std::string* error) {
  const Json::Value& value = object[name];
  if (value.isNull()) return true;
  // isInt comes first because asInt throws for a value that does not fit or is no number.
  if (!value.isInt() || value.asInt() < low || value.asInt() > high) {
    *error = std::string("\"") + name + "\" must be a whole number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  *out = value.asInt();
  return true;
}

// Works like ReadInt: a missing key keeps the default in *out, and *out changes only on success.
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

// Fills the relay from one entry and leaves relay->password alone; the file is read later by
// ReadPasswordFile. On failure the relay may be half filled, so the caller must drop it.
bool ParseRelay(const std::string& name, const Json::Value& entry, Relay* relay,
                std::string* error) {
  if (!entry.isObject()) {
    *error = "relay \"" + name + "\" is not an object";
    return false;
  }
  // Both defaults are set before the reads, because ReadText leaves them standing when the key is
  // absent.
  std::string security = "none";
  relay->sender = kDefaultSender;
  // The chain stops at the first bad key, so the error names that one, and the relay's name is
  // then put in front.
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
  // The sender is written into the From header between angle brackets, so a bracket, a space or a
  // line end in it would break the header.
  if (!IsPlainAddress(relay->sender)) {
    *error = "relay \"" + name + "\": \"sender\" must be one plain address";
    return false;
  }
  // The reverse is allowed: a password file without a login passes here and is never opened.
  if (!relay->login.empty() && relay->passwordFile.empty()) {
    *error = "relay \"" + name + "\": a \"login\" needs its \"password_file\"";
    return false;
  }
  return true;
}

// The password of a file that only root and "system" can read.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  // Without a "system" account both ids stay 0, and only root's ownership and group are accepted.
  uid_t systemUid = 0;
  gid_t systemGid = 0;
  // The strings of the passwd entry live in this buffer; only the two numeric ids are taken from
  // it.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwnam_r("system", &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    systemUid = found->pw_uid;
    systemGid = found->pw_gid;
  }
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot open the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string bytes;
  // The checks use the open descriptor and not the path, so the file examined is the one read,
  // even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096;
  // Group bits are allowed only for the group of root or "system". Mode 0640 passes with group
  // "system" and fails with another group; 0604 fails for any owner, as 0604 & S_IRWXO is 4.
  if (!ok) {
    *error = "the password file " + path + " is not a small regular file";
  } else if ((st.st_uid != 0 && st.st_uid != systemUid) || (st.st_mode & S_IRWXO) != 0 ||
             ((st.st_mode & S_IRWXG) != 0 && st.st_gid != 0 && st.st_gid != systemGid)) {
    *error = "the password file " + path + " must be readable by root and \"system\" only";
    ok = false;
  } else {
    char chunk[512];
    ssize_t n;
    // n keeps the result of the last read, so a read error can be told from the end of the file
    // below.
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0 && bytes.size() <= kMaxPasswordBytes) {
      bytes.append(chunk, static_cast<size_t>(n));
    }
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
    // Line ends at the end of the file are gone by now, so "secret\n" counts as "secret". One left
    // in the middle means a second line and is refused; spaces at the end stay part of the
    // password.
    if (n < 0 || bytes.empty() || !IsOneLineText(bytes)) {
      *error = "the password file " + path + " holds no password of one line";
      ok = false;
    }
  }
  ::close(fd);
  // The caller's password is replaced only when every check has passed.
  if (ok) password->swap(bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  return ok;
}

}  // namespace

// Works on a local copy and moves it to *out at the end, so a failure leaves *out untouched. On
// success there is at least one relay and defaultRelay names one of them. No password file is
// opened here; that is left to ReadRelayPasswords and LoadRelay.
bool ParseMailSettings(const Json::Value& section, const Json::Value& all, MailSettings* out,
                       std::string* error) {
  MailSettings settings;
  if (!all.isNull() && !all.isObject()) {
    *error = "the settings are not a JSON object";
    return false;
  }
  // Null settings are read as an empty object, which leaves both timeouts at their defaults.
  const Json::Value shared = all.isObject() ? all : Json::Value(Json::objectValue);
  if (!ReadInt(shared, "connect_timeout_seconds", 1, 3600, &settings.connectTimeoutSeconds, error) ||
      !ReadInt(shared, "timeout_seconds", 1, 3600, &settings.timeoutSeconds, error)) {
    return false;
  }
  // No mail section at all is valid: mail then goes to the local host.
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
  // The longest refill period is a week, 604800 seconds.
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
  // A section such as {"burst": 5} names no relay and gets the same local one as a missing
  // section.
  if (settings.relays.empty()) {
    Relay relay;
    relay.host = "localhost";
    relay.sender = kDefaultSender;
    settings.relays[kDefaultRelay] = relay;
  }
  // A single relay becomes the default whatever its name. With two or more, one must be called
  // "default" or the check below fails.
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

// Stops at the first file that fails; relays handled before it keep their passwords, so the
// settings are not to be used after a failure.
bool ReadRelayPasswords(MailSettings* settings, std::string* error) {
  for (auto& [name, relay] : settings->relays) {
    if (!relay.login.empty() && !ReadPasswordFile(relay.passwordFile, &relay.password, error)) {
      *error = "relay \"" + name + "\": " + *error;
      return false;
    }
  }
  return true;
}

// Gathers findings instead of stopping at the first: a relay whose password cannot be read is
// reported and the next one is still probed. Only settings that do not parse end the check early.
// An empty result means that every relay's probe succeeded.
std::vector<std::string> CheckMailSettings(const Json::Value& section, const Json::Value& all,
                                           const MailProbe& probe) {
  std::vector<std::string> findings;
  // A copy, because the section is const and a key may have to be taken out.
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
      // Without its password the relay cannot log in, so probing it would only add a second
      // finding for the same cause.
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

// Reads only the named relay's password file, so a bad file of another relay does no harm. The
// name is looked up as given, and the default relay does not step in for an unknown one. The
// password goes into *relay alone, not into the copy kept in settings.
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
