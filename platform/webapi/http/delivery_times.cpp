/*
 * Checks, reads and changes one user's delivery times. ParseDeliveryTimesRequest() looks only at
 * the shape of a body, that is, which members it names; the values are judged in
 * WorkSetDeliveryTimes(), which finds them under "settings" in its request. Both workers start
 * from the stored settings and answer in the same form.
 */
#include "webapi/http/delivery_times.h"

#include <syslog.h>

#include "notification/quiet.h"
#include "notification/zone.h"
#include "webapi/http/channel.h"
#include "wlibc/log.h"

namespace wexo::http {
namespace {

// Absent names are fine, so an empty object passes. Callers make sure first that the value is an
// object, as getMemberNames() requires.
bool HasOnly(const Json::Value& object, std::initializer_list<const char*> names) {
  for (const std::string& member : object.getMemberNames()) {
    bool known = false;
    for (const char* name : names) known = known || member == name;
    if (!known) return false;
  }
  return true;
}

Json::Value Answer(const notification::QuietSettings& settings) {
  Json::Value answer(Json::objectValue);
  answer["settings"] = notification::QuietSettingsJson(settings);
  answer["system_time_zone"] = notification::SystemZoneName();
  return answer;
}

}  // namespace

// An empty object is accepted and {"quiet_hours": {"begin": 1}} is refused, while {"time_zone": 5}
// passes here and is left to the worker.
std::optional<Json::Value> ParseDeliveryTimesRequest(std::string_view body) {
  Json::Value value;
  if (!ParseJsonText(body, &value) || !value.isObject() ||
      !HasOnly(value, {"quiet_hours", "time_zone", "mail_digest"})) {
    return std::nullopt;
  }
  // Looked up as const: a lookup of the mutable value would add the member.
  const Json::Value* quiet = value.find("quiet_hours", "quiet_hours" + 11);
  // A null pointer means that the member is absent, which is allowed. A member present with a JSON
  // null is found, is no object, and is refused.
  if (quiet != nullptr && (!quiet->isObject() ||
                           !HasOnly(*quiet, {"enable", "start", "end", "channels", "important"}))) {
    return std::nullopt;
  }
  return value;
}

Json::Value WorkDeliveryTimes(webapi::ModuleHost&, const std::string& user, const Json::Value&) {
  notification::QuietSettings settings;
  if (!notification::ReadUserQuietSettings(user, &settings)) {
    WEXO_LOG(LOG_ERR, "the delivery times of %s could not be read", user.c_str());
    return InternalErrorAnswer();
  }
  return Answer(settings);
}

Json::Value WorkSetDeliveryTimes(webapi::ModuleHost&, const std::string& user,
                                 const Json::Value& request) {
  notification::QuietSettings settings;
  // The stored settings are the base for the request, so members it leaves out keep their values.
  if (!notification::ReadUserQuietSettings(user, &settings)) {
    WEXO_LOG(LOG_ERR, "the delivery times of %s could not be read", user.c_str());
    return InternalErrorAnswer();
  }
  std::string member;
  // Works on the local copy, so a refusal halfway through leaves the stored settings as they were.
  if (!notification::ApplyQuietRequest(request["settings"], &settings, &member)) {
    Json::Value refused(Json::objectValue);
    refused["refused"] = true;
    return refused;
  }
  // A zone that names no file of this system's zoneinfo would be read as the system's.
  notification::Zone zone;
  if (!settings.timeZone.empty() && !notification::LoadZone(settings.timeZone, &zone)) {
    Json::Value refused(Json::objectValue);
    refused["refused"] = true;
    return refused;
  }
  // The only step that stores anything; both refusals have returned by now.
  if (!notification::WriteUserQuietSettings(user, settings)) {
    WEXO_LOG(LOG_ERR, "the delivery times of %s could not be written", user.c_str());
    return InternalErrorAnswer();
  }
  return Answer(settings);
}

}  // namespace wexo::http
