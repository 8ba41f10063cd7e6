// The runner: the privileged half of `wexo-webapi serve`. It keeps real uid 0 and holds what
// decides who a caller is: the sessions and the login throttle. A supervisor reads the HTTP
// process's requests (channel.h), checks each against its session, and hands the work to a
// pool of worker processes that load the modules and rest as "system", each running one
// request at a time. The HTTP process holds no root, and a request it sends can act only for
// a session that the runner opened.
//
// Requests ({"op": ..., ...}; sid/csrf: the session, see below) and their answers:
//   login     {"account","passwd","address"}      -> {"ok": true, "sid", "csrf"} | {"ok": false}
//   session   {"sid"[, "csrf"]}                   -> {"user", "admin", "csrf"}
//   logout    {"sid"[, "csrf"]}                   -> {"ok": true, "user"}
//   call      {"sid"[, "csrf"], "api", "version", "method"[, "params"]}
//                                                 -> {"result": {"success", ...}}
//             (a fire call over its user's limit: {"result": {"success": false,
//             "error": {"code": 107, "retry_after": SECONDS}}}, untried)
//   packages  {"sid"[, "csrf"]}                   -> {"packages": [{"id","name"},...]}
//   notifications {"sid"[, "csrf"][, "package", "before", "limit"]}
//                                                 -> {"list": [notification...], "more"}
//   live      {"sid"[, "csrf"], "after"[, "limit"]} -> {"user", "list": [notification...]}
//   sessions  {"sids": [SID...]}                  -> {"ended": [SID...]}: those not live
//   push_key  {"sid"[, "csrf"]}                   -> {"public_key"} | {"missing": true}
//   push_devices {"sid"[, "csrf"]}               -> {"list": [{"id", "package", "identity",
//             "device_name"}]} (the user's browser devices)
//   push_subscribe {"sid"[, "csrf"], "subscription"} -> {"id"} | {"refused": true}
//             (the subscription as push.h reads it, paired as the user's browser device)
//   mark_read, mark_unread {"sid"[, "csrf"], "id"}; mark_all_read {..., "up_to"[, "package"]};
//   delete {..., "ids" | "package"[, "up_to"]}
//                                                 -> {"user", "change": {"kind", "data"}} |
//             {"missing": true} (no such event of the user) | {"refused": true} (inbox.h)
//   unread    {"sid"[, "csrf"]}                   -> {"total", "packages": {ID: N}}
//   tokens    {"sid"[, "csrf"]}                   -> {"list": [{"id", "name", "scope", "created",
//             "last_used"}]} (the session user's tokens)
//   token_create {"sid"[, "csrf"], "name", "scope"} -> {"token": {"id", ..., "token": TEXT}} |
//             {"refused": true} (name or scope unusable) | {"full": N} (the user has N)
//   token_revoke {"sid"[, "csrf"], "id"}          -> {"id", "user"} | {"missing": true}
// A request may name its caller by a token instead of a session: {"bearer": TOKEN,
// "address"} in place of "sid" (tokens.h). It is checked as a login's password is (the
// throttle by address), acts as the token's user, and gets {"error": 105} ({"result":
// {"success": false, "error": {"code": 105}}} for a call) beyond the token's scope; the
// logout and token ops are never a token's (106), and "session" answers it {"user"} alone.
// "sessions" takes "Bearer TOKEN" among its SIDs for a stream opened with a token.
// Pushed to the HTTP process: {"push": "event", "user", "id"} for each new event of a page;
// {"push": "worker"}, with a socket passed along (SCM_RIGHTS), for each worker started: the
// worker writes its answers there itself, each frame's body the request's "answer_key" and then
// the answer. A request that gives an "answer_key" (kAnswerKeyBytes lower-case hex digits, a
// secret of the HTTP process) is answered that way, a login always through the runner. Only
// the runner and the worker given the request see its key, so the HTTP process takes an
// answer from a worker only for a request that was that worker's.
// A request that names a session gets {"error": 106} unless "sid" is a live session and, when
// "csrf" is present, "csrf" is its token. Any request the runner cannot answer gets
// {"error": 100}.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_H_

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo::http {

struct RunnerOptions {
  std::vector<std::string> modules;
  size_t workers = 1;
  // A call (or a login) that takes longer is answered 100 and its worker replaced.
  std::chrono::milliseconds callTimeout{60000};
  std::chrono::seconds sessionIdle{1800};
  size_t maxSessions = 10000;
  size_t sessionsPerUser = 32;
  // Fire calls of one login user: a burst, then a steady rate (see IsFireCall).
  size_t fireBurst = 30;
  size_t firesPerMinute = 10;
  // How often the event store is looked at when nothing said it changed.
  std::chrono::milliseconds eventLook{1000};
};

// The host's answer to a fire call over the limit of its user: its error also carries
// "retry_after", the whole seconds until the user's next fire call is taken.
constexpr int kErrorTooManyFires = 107;
// What the module answers a call its login user has no rights to: also the host's answer to a
// token's request beyond its scope and to a route only administrators may use.
constexpr int kErrorNoRights = 105;

// Runs in the process forked for the runner, as root, until the HTTP end closes `fd`. The
// first message sent on `fd` is {"ready": true} once every worker has loaded the modules, or
// {"ready": false, "problem": TEXT}. Returns the exit status for the runner process.
int RunRunner(int fd, const RunnerOptions& options);

// How many workers one user (or all logins together) may hold at once: about half of them,
// at least one.
size_t PerUserWorkers(size_t workers);

struct OpSpec;

// A request that passed the checks of its op: the op and the message.
struct RunnerRequest {
  const OpSpec* op = nullptr;
  Json::Value message;
  // The op's name, and whether a session (or a token) must name its caller.
  std::string Name() const;
  bool NeedsSession() const;
};

constexpr size_t kAnswerKeyBytes = 32;
// Whether `key` has the form of an answer key.
bool IsAnswerKey(const std::string& key);

// Whether a call request is the fire method, the one call that makes the service send: each
// fire of a login user may queue deliveries to every device and mailbox of its recipient, so
// the HTTP host limits them per user. The appliance's own senders (the command-line host, the
// service library) are not limited.
bool IsFireCall(const Json::Value& request);

// Reads one request from the bytes of a frame: a JSON object whose "op" is known and whose
// members have the types that op wants. None for anything else. A pure function of its
// bytes.
std::optional<RunnerRequest> ParseRunnerRequest(std::string_view body);

// Whether an account name may be tried at all: 1 to 64 bytes, no control characters, space,
// "/" or ":".
bool AccountNameUsable(std::string_view account);

// The part of an address that the login throttle counts by: an IPv4 address as it is, the
// /64 network of an IPv6 address (one host usually has a whole /64).
std::string ThrottleKey(const std::string& address);

// The id and display name of each package under `root` (a directory per package, with its
// INFO file), sorted by id, after {"id": "qor", "name": "Qorbox"}. Entries that are no
// directory, or whose names are no package id, are left out.
Json::Value ListPackages(const std::string& root);

// The value of `key` in key/value text (key="value" lines), or "" when absent.
std::string KeyValueFromText(const std::string& text, const std::string& key);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_H_
