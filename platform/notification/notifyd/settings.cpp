#include "notification/notifyd/settings.h"

#include <exception>
#include <memory>

#include <json/reader.h>

namespace wexo::notifyd {
namespace {

constexpr int64_t kMaxRetryWait = 7 * 24 * 3600;
constexpr size_t kMaxRetries = 64;

// An integer member within [low, high], or absent (value untouched).
bool ReadInt(const Json::Value& root, const char* name, int64_t low, int64_t high, int64_t* value,
             std::string* error) {
  if (!root.isMember(name)) return true;
  const Json::Value& member = root[name];
  if (!member.isIntegral() || member.asLargestInt() < low || member.asLargestInt() > high) {
    *error = std::string("\"") + name + "\" must be an integer from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  *value = member.asLargestInt();
  return true;
}

}  // namespace

bool ParseDeliverySettings(const std::string& bytes, DeliverySettings* out, std::string* error) {
  DeliverySettings settings;
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    settings.all = Json::Value(Json::objectValue);
    *out = settings;
    return true;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parseError;
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &parseError)) {
      *error = "not JSON: " + parseError;
      return false;
    }
  } catch (const std::exception&) {
    *error = "not JSON: nested too deep";
    return false;
  }
  if (!root.isObject()) {
    *error = "not a JSON object";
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
  settings.all = root;
  *out = settings;
  return true;
}

}  // namespace wexo::notifyd
