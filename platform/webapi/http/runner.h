// The runner: the privileged half of `wexo-webapi serve`. It keeps real uid 0, loads the
// modules, rests as "system" and runs one request at a time for the HTTP process, which
// speaks to it over a socketpair (channel.h) and holds no root of its own.
//
// Requests ({"op": ...}) and their answers:
//   call      {"user","api","version","method","params"} -> {"result": {"success",...}}
//   login     {"account","passwd"}                      -> {"ok": bool}
//   whois     {"user"}                                  -> {"admin": bool}
//   packages  {}                                        -> {"packages": [{"id","name"},...]}
// Any request the runner cannot answer gets {"error": 100}.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_H_

#include <json/value.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace wexo::http {

// Runs in the process forked for the runner, as root, until the HTTP end closes `fd`. The
// handlers run in a worker child of that process; a worker that dies or hangs past
// `callTimeout` is replaced and its request answered 100. The first message sent on `fd` is
// {"ready": true} once the modules are loaded, or {"ready": false, "problem": TEXT}.
// Returns the exit status for the runner process.
int RunRunner(int fd, const std::vector<std::string>& modules,
              std::chrono::milliseconds callTimeout);

// The HTTP side of the channel: one request at a time, from any thread.
class RunnerClient {
 public:
  explicit RunnerClient(int fd) : fd_(fd) {}
  // Sends the request and returns the runner's answer; {"error": 100} when the channel is
  // broken (Broken() then stays true).
  Json::Value Ask(const Json::Value& request);
  bool Broken();

 private:
  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

// The id and display name of each package under `root` (a directory per package, with its
// INFO file), sorted by id, after {"id": "qor", "name": "Qorbox"}. Entries that are no
// directory, or whose names are no package id, are left out.
Json::Value ListPackages(const std::string& root);

// The value of `key` in key/value text (key="value" lines), or "" when absent.
std::string KeyValueFromText(const std::string& text, const std::string& key);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_H_
