// The user's own delivery times over HTTP: their quiet hours, time zone and mail digest (see
// notification/quiet.h). GET answers them; POST changes the members its body names. The body
// reader is a pure function of its bytes; the answers are built by the runner's workers.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_DELIVERY_TIMES_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_DELIVERY_TIMES_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "webapi/host.h"

namespace wexo::http {

// A POST body: a JSON object with no members but "quiet_hours", "time_zone" and
// "mail_digest" (and of "quiet_hours" none but "enable", "start", "end", "channels",
// "important"); nullopt for anything else. Each value is checked by the worker.
std::optional<Json::Value> ParseDeliveryTimesRequest(std::string_view body);

// ---- The runner's side ----
// {"settings": {...}, "system_time_zone": NAME}, or an internal error's answer.
Json::Value WorkDeliveryTimes(webapi::ModuleHost& host, const std::string& user,
                              const Json::Value& request);
// The request's "settings" applied to the stored ones and written: the new settings as above;
// {"refused": true} when a value is not usable (nothing written).
Json::Value WorkSetDeliveryTimes(webapi::ModuleHost& host, const std::string& user,
                                 const Json::Value& request);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_DELIVERY_TIMES_H_
