#include <signal.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "webapi/http/operations.h"
#include "webapi/http/supervisor.h"
#include "wlibc/log.h"

namespace wexo::http {

[[noreturn]] void RunWorker(int in, int out, int direct, const std::vector<std::string>& modules) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  webapi::ModuleHost host;
  Json::Value ready(Json::objectValue);
  ready["ready"] = true;
  for (const std::string& path : modules) {
    std::string problem;
    if (!host.Load(path, &problem)) {
      ready["ready"] = false;
      ready["problem"] = "cannot load " + path + ": " + problem;
      break;
    }
  }
  if (ready["ready"].asBool() && !host.RestAsSystem()) {
    ready["ready"] = false;
    ready["problem"] = "cannot switch to the account \"system\"";
  }
  if (!WriteMessage(out, ready) || !ready["ready"].asBool()) ::_exit(3);

  // Each frame: the answer key (empty: answer through the supervisor), a newline, the user the
  // supervisor vouches for, a newline, the request as it came.
  Frame frame;
  while (ReadFrame(in, &frame)) {
    Json::Value answer;
    std::string key;
    bool call = false;
    try {
      const size_t first = frame.body.find('\n');
      const size_t second =
          first == std::string::npos ? std::string::npos : frame.body.find('\n', first + 1);
      const std::optional<RunnerRequest> request =
          second == std::string::npos
              ? std::nullopt
              : ParseRunnerRequest(std::string_view(frame.body).substr(second + 1));
      if (second != std::string::npos) key = frame.body.substr(0, first);
      call = request && request->op->name == std::string_view("call");
      answer = request && request->op->work != nullptr
                   ? request->op->work(host, frame.body.substr(first + 1, second - first - 1),
                                       request->message)
                   : InternalErrorAnswer();
    } catch (...) {
      WEXO_LOG(LOG_ERR, "a request failed with an exception");
      answer = InternalErrorAnswer();
    }
    std::fill(frame.body.begin(), frame.body.end(), '\0');
    // Straight to the HTTP process, then an answer that is no JSON tells the supervisor the
    // worker is free: empty, or a call's result label, which it counts. Should the HTTP end be
    // closed, the answer goes the long way.
    const std::string text = CompactJson(answer);
    if (!key.empty() && direct >= 0) {
      if (WriteFrame(direct, frame.id, key + text)) {
        if (!WriteFrame(out, frame.id, call ? CallResultLabel(text) : std::string())) break;
        continue;
      }
      ::close(direct);
      direct = -1;
    }
    if (!WriteFrame(out, frame.id, text)) break;
  }
  ::_exit(0);
}

}  // namespace wexo::http
