// The runner's inside, shared by its files: the op table's row (runner_ops.cpp), the worker
// process (worker.cpp), and the supervisor that checks each request and hands its work to the
// workers: its requests and poll loop (supervisor.cpp), its workers (worker_pool.cpp), and
// logins, token callers and the tokens ops (runner_logins.cpp). Internal to the runner;
// runner.h is its public face. Single-threaded: the supervisor's loop is its only user.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SUPERVISOR_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SUPERVISOR_H_

#include <json/value.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/live.h"
#include "webapi/http/operations.h"
#include "webapi/http/runner.h"
#include "webapi/http/sessions.h"
#include "webapi/http/tokens.h"

namespace wexo::http {

// One kind of request. A new op is a row of kOps: with `work` it runs in a worker (as the
// session's user when `session` is set), without it the supervisor answers it itself.
struct OpSpec {
  enum class Type { kString, kInt, kObject, kArray };
  struct Field {
    const char* name;
    Type type;
    bool required;
  };
  using Work = Json::Value (*)(webapi::ModuleHost& host, const std::string& user,
                               const Json::Value& request);
  const char* name;
  bool session;
  Work work;
  std::vector<Field> fields;
};

// How many jobs, held logins and deferred token requests may wait at once; beyond it a
// request is refused untried.
constexpr size_t kMaxQueued = 4096;

// {"error": 106}: what a request gets whose session or token is not live.
Json::Value NoSessionAnswer();

// The worker process, forked by the supervisor; never returns. Loads `modules`, rests as
// "system" and writes {"ready": true} on `out`, or {"ready": false, "problem"} and exits 3.
// Then answers each frame read from `in` (the answer key, a newline, the user the supervisor
// vouches for, a newline, the request) with its op's work, 100 for anything it cannot read or
// that throws: on `direct` (straight to the HTTP process) when the frame has a key, followed
// on `out` by an empty frame or a call's result label; on `out` alone otherwise, or once
// `direct` fails. Exits 0 when `in` closes or `out` fails.
[[noreturn]] void RunWorker(int in, int out, int direct, const std::vector<std::string>& modules);

class Supervisor {
 public:
  Supervisor(int httpFd, const RunnerOptions& options);
  // Kills and reaps every worker.
  ~Supervisor();

  // Starts every worker and waits for each to load the modules; *ready says how it went:
  // true with {"ready": true}, false with {"ready": false, "problem"} at the first that fails.
  bool Start(Json::Value* ready);
  // Serves the HTTP process until it closes its end; returns the exit status.
  int Run();

  // Queues a message nobody asked for ({"push": TYPE, ...}) for the HTTP process.
  void Push(const Json::Value& message) { Send(0, CompactJson(message)); }
  // Pushes {"push": "event", "user", "id"} for each event a page shows, as the store gains
  // them: looked for when a call ends, when the store's folder changes, and every
  // options.eventLook in any case.
  void WatchEvents();

  // Has the loop call `onReadable` whenever `fd` can be read (an event source of its own).
  void Watch(int fd, std::function<void()> onReadable) {
    watches_.emplace_back(fd, std::move(onReadable));
  }

 private:
  struct Job {
    uint32_t id = 0;
    const OpSpec* op = nullptr;
    std::string limitKey;  // counted against the per-user limit of workers
    std::string payload;   // the user, a newline, the request's bytes
    Clock::time_point notBefore;
    std::string account, address;  // of a login
    std::string method;            // of a call, as its counter names it
  };
  struct Worker {
    enum class State { kDown, kStarting, kIdle, kBusy };
    State state = State::kDown;
    pid_t pid = -1;
    int fd = -1;      // its answers
    int jobFd = -1;   // its requests
    FrameDecoder decoder;
    Job job;
    Clock::time_point deadline;  // of the start or of the job
    Clock::time_point restartAt;
  };
  // Who a request acts for, once its session or token is checked.
  struct Caller {
    std::string user;
    std::optional<Session> session;
    std::optional<TokenScope> scope;  // set for a token
  };

  // ---- The HTTP process's requests, the poll loop (supervisor.cpp) ----
  // Queues the frame `id` with `body` for the HTTP process; FlushHttp writes it.
  void Send(uint32_t id, std::string_view body) { out_ += EncodeFrame(id, body); }
  // Queues {"push": "worker"} with `fd` (the HTTP end of a worker's direct answers) attached.
  void SendWorkerSocket(int fd);
  void Answer(uint32_t id, const Json::Value& answer) { Send(id, CompactJson(answer)); }
  // Reads what the HTTP process sent and takes each whole frame as a request. False once the
  // HTTP process has closed its end or sent a frame that cannot be read (logged).
  bool ReadHttp();
  // Writes out_ as far as the socket takes it now, each descriptor with the first byte of its
  // frame (then closed here). False when the HTTP end is gone.
  bool FlushHttp();
  // Answers a request, or queues its work: 100 for one that cannot be read, 106 when its
  // session is not live (or its CSRF token not the session's). A frame of id 0 is dropped.
  void OnRequest(const Frame& frame, Clock::time_point now);
  // Serves a request whose caller is known: the session ops here, the rest queued for a
  // worker to run as caller.user. 106 for an op a token may not make, 105 beyond its scope,
  // 107 for a fire call over the user's limit, 100 for an op without work or a full queue.
  void Serve(const Frame& frame, const RunnerRequest& request, const Caller& caller,
             Clock::time_point now);
  // Milliseconds until the next deadline, restart, due job or token attempt, or look at the
  // store; at most a second, never below 0.
  int PollTimeout(Clock::time_point now) const;
  // For the metrics route: the live sessions, the workers (and the busy ones), the counts of
  // logins and calls.
  RunnerCounters Counters(Clock::time_point now);
  // For the health route: each part and whether it is alive.
  Json::Value Health(Clock::time_point now) const;

  // ---- Logins, token callers and the tokens ops (runner_logins.cpp) ----
  // A request named by a token: checked now, or at its turn when its address has failed
  // before, as a login would be. 106 at once for an address too long to be one or one the
  // throttle refuses, and when too many wait.
  void Bearer(const Frame& frame, const RunnerRequest& request, Clock::time_point now);
  // Serves the request as the token's user, or answers 106 when the token is not live. `key`
  // is the throttle's key of the client's address, which the outcome counts against ("" for
  // the HTTP process's own question: nothing counted).
  void CheckBearer(const Frame& frame, const RunnerRequest& request, const std::string& key,
                   Clock::time_point now);
  // Checks the deferred token attempts whose turn has come.
  void RunDueBearers(Clock::time_point now);
  // The session user's tokens: listed, made (the only answer that holds a token's text) and
  // revoked. 100 when the store's file cannot be written (logged).
  void ServeTokens(const Frame& frame, const RunnerRequest& request, const std::string& user);
  // Queues a login for a worker at the turn the throttle gives it. {"ok": false} at once for
  // an account name no account can have, an address too long to be one, or a full queue.
  void Login(uint32_t id, const RunnerRequest& request, std::string body, Clock::time_point now);
  // Puts a login where its turn says: the queue, the held ones, or nowhere (refused:
  // {"ok": false, "throttled": true}).
  void Queue(Job job, const LoginThrottle::Turn& turn, Clock::time_point now);
  // An attempt of `address` has ended: the held ones of that address may take its place.
  void LoginEnded(const std::string& address, Clock::time_point now);

  // ---- The workers (worker_pool.cpp) ----
  // Takes the answer of the busy worker's job and frees the worker: a login's opens its
  // session (100 when it cannot be read), the others go on to the HTTP process unless they
  // went there directly.
  void Finish(Worker& worker, const Frame& answer);
  // Answers 100 for the busy worker's job, frees its place and leaves it kDown; a login's
  // attempt counts as abandoned. Does nothing to a worker that is not busy.
  void FailJob(Worker& worker);
  // Hands the queued jobs, in order, to idle workers: those that are due, and whose user
  // holds fewer than perUser_ workers. A worker that cannot be sent its job is replaced.
  void Dispatch(Clock::time_point now);
  // Reads a worker's frames: its ready message, then its job's answer. A worker that is gone
  // or sends anything else is replaced (logged).
  void ReadWorker(Worker& worker, Clock::time_point now);
  // Replaces a worker past its deadline (logged) and starts one whose restart is due.
  void CheckTimes(Clock::time_point now);
  // Starts a worker process in `worker`'s place (kStarting, its direct socket queued for the
  // HTTP process). When a socket or the fork fails, it is tried again a second later.
  void Fork(Worker& worker, Clock::time_point now);
  // Kills and reaps the worker's process and closes its sockets; leaves it kDown.
  void Stop(Worker& worker);
  // Fails the worker's job and starts another in its place: at once, or a second later when
  // it was still starting.
  void Lost(Worker& worker, Clock::time_point now);

  int httpFd_;
  RunnerOptions options_;
  std::vector<Worker> workers_;
  size_t perUser_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  RateLimit fires_;  // by login user
  TokenStore tokens_;
  // Token attempts of an address that has failed before, until their turn (the login
  // throttle's); each a frame of its own, checked when due.
  struct DeferredBearer {
    Frame frame;
    std::string key;
    Clock::time_point notBefore;
  };
  std::deque<DeferredBearer> deferredBearers_;
  FrameDecoder in_;
  std::string out_;  // frames for the HTTP process not yet written
  // Descriptors that go with the byte of out_ at `at` (the first of their frame).
  struct OutFd {
    size_t at;
    int fd;
  };
  std::deque<OutFd> outFds_;
  std::deque<Job> queue_;
  std::deque<Job> heldLogins_;  // until an attempt of their address ends
  std::unordered_map<std::string, size_t> busy_;  // limit key -> workers it holds
  std::vector<std::pair<int, std::function<void()>>> watches_;
  std::optional<EventWatcher> events_;
  Clock::time_point nextLook_;
  // After a change of the store's files, the looks that follow it closely (0: none).
  Clock::duration settle_{};
  // For the metrics route.
  std::map<std::string, uint64_t> logins_;
  std::map<std::pair<std::string, std::string>, uint64_t> calls_;
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SUPERVISOR_H_
