#include "notification/service_settings.h"

#include <json/reader.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "wlibc/file_stamp.h"
#include "wlibc/log.h"
#include "wlibc/owners.h"
#include "wlibc/wlibc.h"

namespace wexo::notification {
namespace {

constexpr int64_t kMaxRetryWait = 7 * 24 * 3600;
constexpr size_t kMaxRetries = 64;
constexpr int64_t kSecondsPerDay = 86400;
// Both retention values end up in SQLite integers and in a time of int32 seconds.
constexpr int64_t kMaxKeepCount = INT32_MAX;
constexpr int64_t kMaxKeepDays = INT32_MAX / kSecondsPerDay;

constexpr char kKeepCountKey[] = "event_keep_count";
constexpr char kKeepDaysKey[] = "event_keep_days";

std::string RangeError(const char* name, int64_t low, int64_t high) {
  return std::string("\"") + name + "\" must be an integer from " + std::to_string(low) +
         " to " + std::to_string(high);
}

// An integer member within [low, high], or absent (value untouched).
bool ReadInt(const Json::Value& root, const char* name, int64_t low, int64_t high, int64_t* value,
             std::string* error) {
  if (!root.isMember(name)) return true;
  const Json::Value& member = root[name];
  if (!member.isIntegral() || member.asLargestInt() < low || member.asLargestInt() > high) {
    *error = RangeError(name, low, high);
    return false;
  }
  *value = member.asLargestInt();
  return true;
}

// The old file's value of key when it is a whole number in [1, max]; else *value untouched and
// a note when the key is there at all.
void ReadOldValue(const OldRetentionKeys& old, const char* key, int64_t max, int64_t* value,
                  std::vector<std::string>* notes) {
  const auto found = old.find(key);
  if (found == old.end() || found->second.empty()) return;
  const std::string& text = found->second;
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || number <= 0 || number > max) {
    notes->push_back(std::string(kOldRetentionFile) + ": " + key + " \"" + text +
                     "\" is not a whole number from 1 to " + std::to_string(max) +
                     ": not taken");
    return;
  }
  *value = number;
}

// The retention of the root object over the old file's: a member of the root wins. A member
// that is not usable is an *error (the member then keeps the old or default value); a value of
// the old file that is not usable is a note.
bool ReadRetention(const Json::Value& root, const OldRetentionKeys& old, Retention* retention,
                   std::vector<std::string>* errors, std::vector<std::string>* notes) {
  ReadOldValue(old, kKeepCountKey, kMaxKeepCount, &retention->keepCount, notes);
  ReadOldValue(old, kKeepDaysKey, kMaxKeepDays, &retention->keepDays, notes);
  bool usable = true;
  std::string error;
  if (!ReadInt(root, kKeepCountKey, 1, kMaxKeepCount, &retention->keepCount, &error)) {
    errors->push_back(error);
    usable = false;
  }
  if (!ReadInt(root, kKeepDaysKey, 1, kMaxKeepDays, &retention->keepDays, &error)) {
    errors->push_back(error);
    usable = false;
  }
  return usable;
}

bool ReadFileBytes(const std::string& path, std::string* bytes, std::string* error) {
  size_t size = 0;
  char* data = WLIBCFileReadSmall(path.c_str(), &size);
  if (data == nullptr) {
    if (errno == ENOENT) {
      bytes->clear();
      return true;
    }
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bytes->assign(data, size);
  std::free(data);
  return true;
}

// The old key/value file's keys; none when it is absent or does not read.
OldRetentionKeys ReadOldKeys(const std::string& path) {
  OldRetentionKeys keys;
  wlibc::SzHashOwner owner;
  if (WLIBCFileGetKeys(path.c_str(), 0, &owner.table, nullptr) < 0) return keys;
  for (const char* key : {kKeepCountKey, kKeepDaysKey}) {
    const char* value = WLIBCSzHashGetValue(owner.table, key);
    if (value != nullptr) keys[key] = value;
  }
  return keys;
}

}  // namespace

bool ParseServiceSettingsObject(const std::string& bytes, Json::Value* root, std::string* error) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    *root = Json::Value(Json::objectValue);
    return true;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string parseError;
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &parsed, &parseError)) {
      *error = "not JSON: " + parseError;
      return false;
    }
  } catch (const std::exception&) {
    *error = "not JSON: nested too deep";
    return false;
  }
  if (!parsed.isObject()) {
    *error = "not a JSON object";
    return false;
  }
  *root = std::move(parsed);
  return true;
}

bool ParseServiceSettings(const std::string& bytes, const OldRetentionKeys& old,
                          ServiceSettings* out, std::string* error) {
  ServiceSettings settings;
  Json::Value root;
  if (!ParseServiceSettingsObject(bytes, &root, error)) return false;
  std::vector<std::string> errors;
  if (!ReadRetention(root, old, &settings.retention, &errors, &settings.notes)) {
    *error = errors.front();
    return false;
  }
  int64_t workers = settings.workers;
  int64_t perUser = settings.workersPerUser;
  int64_t perHost = settings.workersPerHost;
  int64_t pollMs = settings.pollMs;
  int64_t connectTimeout = settings.connectTimeoutSeconds;
  int64_t timeout = settings.timeoutSeconds;
  int64_t keepDays = settings.keepDays;
  if (!ReadInt(root, "workers", 1, 256, &workers, error) ||
      !ReadInt(root, "workers_per_user", 1, 256, &perUser, error) ||
      !ReadInt(root, "workers_per_host", 1, 256, &perHost, error) ||
      !ReadInt(root, "poll_ms", 10, 60000, &pollMs, error) ||
      !ReadInt(root, "connect_timeout_seconds", 1, 600, &connectTimeout, error) ||
      !ReadInt(root, "timeout_seconds", 1, 3600, &timeout, error) ||
      !ReadInt(root, "keep_days", 1, 3650, &keepDays, error)) {
    return false;
  }
  if (root.isMember("retry_seconds")) {
    const Json::Value& retry = root["retry_seconds"];
    if (!retry.isArray() || retry.size() > kMaxRetries) {
      *error = "\"retry_seconds\" must be an array of at most 64 waits";
      return false;
    }
    settings.retrySeconds.clear();
    for (const Json::Value& wait : retry) {
      if (!wait.isIntegral() || wait.asLargestInt() < 1 || wait.asLargestInt() > kMaxRetryWait) {
        *error = "\"retry_seconds\" must hold waits of 1 to 604800 seconds";
        return false;
      }
      settings.retrySeconds.push_back(wait.asLargestInt());
    }
  }
  if (root.isMember("page_url")) {
    const Json::Value& url = root["page_url"];
    const std::string text = url.isString() ? url.asString() : std::string();
    const bool oneLine = text.find_first_of("\r\n") == std::string::npos;
    if (!oneLine || (text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0)) {
      *error = "\"page_url\" must be one line, an http(s) URL";
      return false;
    }
    settings.pageUrl = text;
  }
  for (const char* section : {"push", "mail"}) {
    if (root.isMember(section) && !root[section].isObject()) {
      *error = std::string("\"") + section + "\" must be an object";
      return false;
    }
  }
  settings.workers = static_cast<int>(workers);
  settings.workersPerUser = static_cast<int>(perUser);
  settings.workersPerHost = static_cast<int>(perHost);
  settings.pollMs = static_cast<int>(pollMs);
  settings.connectTimeoutSeconds = static_cast<long>(connectTimeout);
  settings.timeoutSeconds = static_cast<long>(timeout);
  settings.keepDays = static_cast<int>(keepDays);
  settings.all = std::move(root);
  *out = std::move(settings);
  return true;
}

Retention ParseRetention(const std::string& bytes, const OldRetentionKeys& old,
                         std::vector<std::string>* problems) {
  Retention retention;
  Json::Value root;
  std::string error;
  if (!ParseServiceSettingsObject(bytes, &root, &error)) {
    problems->push_back(std::string(kServiceSettingsFile) + ": " + error);
    root = Json::Value(Json::objectValue);
  }
  std::vector<std::string> errors;
  ReadRetention(root, old, &retention, &errors, problems);
  for (const std::string& member : errors) {
    problems->push_back(std::string(kServiceSettingsFile) + ": " + member);
  }
  return retention;
}

bool ReadServiceSettings(const std::string& path, ServiceSettings* out, std::string* error) {
  std::string bytes;
  if (!ReadFileBytes(path, &bytes, error)) return false;
  if (!ParseServiceSettings(bytes, ReadOldKeys(kOldRetentionFile), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

namespace {

using FileVersion = wlibc::FileStamp;

// Longer than any tick of the clock of file times.
constexpr long kSettledNanoseconds = 100 * 1000 * 1000;

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct RetentionCache {
  std::mutex mutex;
  bool filled = false;
  bool trusted = false;  // the versions below were read long enough after their last change
  FileVersion settings;
  FileVersion old;
  Retention retention;
};

}  // namespace

Retention CurrentRetention() {
  static RetentionCache* const cache = new RetentionCache;  // never destroyed: used at exit
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const FileVersion settings = FileVersion::Of(kServiceSettingsFile);
  const FileVersion old = FileVersion::Of(kOldRetentionFile);
  std::lock_guard<std::mutex> lock(cache->mutex);
  if (cache->trusted && settings == cache->settings && old == cache->old) return cache->retention;
  std::string bytes;
  std::vector<std::string> problems;
  std::string error;
  // A file that cannot be read counts as absent: the old file and the defaults still apply.
  if (!ReadFileBytes(kServiceSettingsFile, &bytes, &error)) problems.push_back(error);
  const Retention retention = ParseRetention(bytes, ReadOldKeys(kOldRetentionFile), &problems);
  // Said once per version of the files, not at every send.
  if (!cache->filled || !(settings == cache->settings && old == cache->old)) {
    for (const std::string& problem : problems) {
      WEXO_LOG(LOG_ERR, "retention settings: %s", problem.c_str());
    }
  }
  // A file's times come from the kernel's coarse clock (a tick of up to 10 ms): a write of the
  // same size in the same tick as an earlier one leaves the same version. So a version that
  // changed shortly before this read is read again at the next call, until it is older.
  timespec recent = now;
  recent.tv_nsec -= kSettledNanoseconds;
  if (recent.tv_nsec < 0) {
    recent.tv_nsec += 1000000000;
    recent.tv_sec -= 1;
  }
  cache->trusted = Before(settings.modified, recent) && Before(settings.changed, recent) &&
                   Before(old.modified, recent) && Before(old.changed, recent);
  cache->filled = true;
  cache->settings = settings;
  cache->old = old;
  cache->retention = retention;
  return retention;
}

}  // namespace wexo::notification
