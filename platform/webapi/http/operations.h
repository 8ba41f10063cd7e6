// What the host tells an administrator about delivery: the counters of the metrics route (its
// own, the runner's and the delivery process's file), the health of each part, and the
// administrators' routes' answers (the outbox's overview, a retry, a test mail).
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_OPERATIONS_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_OPERATIONS_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace wexo::http {

// The delivery process's counters (see notifyd/metrics.h), replaced whole every few seconds.
constexpr char kDeliveryMetricsFile[] = "/usr/wexo/var/notification/metrics/notifyd.prom";
// A file older than this is a delivery process that is gone.
constexpr std::chrono::seconds kDeliveryMetricsStale{20};

// The runner's counts at one moment.
struct RunnerCounters {
  size_t sessions = 0;
  size_t workers = 0;
  size_t busyWorkers = 0;
  std::map<std::string, uint64_t> logins;  // by outcome: "ok", "refused", "throttled"
  std::map<std::pair<std::string, std::string>, uint64_t> calls;  // (method, result)
};

// The label of a call's method, "API/VERSION/METHOD" of the request; calls of what no module
// has (result 102, 103 or 104) count as one "other", so that a client cannot grow the series
// without bound.
std::string CallMethod(const Json::Value& request);
std::string CallMethodLabel(const std::string& method, const std::string& result);
// The result label of a worker's answer to a call: "ok" or the error code.
std::string CallResultLabel(const std::string& answer);

// The runner's series and the delivery process's (its file as written, "" when it has none or
// it is stale), in the text exposition format.
std::string RunnerMetricsText(const RunnerCounters& counters);
// The delivery process's file, "" when it is missing; *fresh whether it is recent.
std::string DeliveryMetricsText(bool* fresh);
// The HTTP process's own series.
std::string HttpMetricsText(size_t streams, size_t connections);

// Whether the service's store opens and reads.
bool StoreReadable();

// The administrators' routes, run in a worker for the session's user. Each answers
// {"refused": true} to a user who is no administrator.
Json::Value AnswerDeliveryOverview(const std::string& user);
Json::Value AnswerDeliveryRetry(const std::string& user, const Json::Value& request);
Json::Value AnswerTestMail(const std::string& user, const Json::Value& request);

// The host of a URL ("" when it is none): its authority without user, port or brackets.
std::string UrlHost(const std::string& url);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_OPERATIONS_H_
