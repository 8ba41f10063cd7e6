#include "webapi/http/runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unordered_map>

#include "accounts/accounts.h"
#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/operations.h"
#include "webapi/http/pam_login.h"
#include "webapi/http/push.h"
#include "webapi/http/search.h"
#include "webapi/http/delivery_times.h"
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

namespace {

constexpr char kPackagesRoot[] = "/var/packages";
constexpr size_t kMaxQueued = 4096;
constexpr size_t kMaxAddressBytes = 64;
// The key under which logins count against the per-user limit of workers: no account has it.
constexpr char kLoginsKey[] = "\n";
constexpr char kFireApi[] = "WEXO.Core.PersonalNotification.Event";
// Where the tokens are kept: the runner's own folder, root's alone, which upgrades keep.
constexpr char kTokensPath[] = "/usr/wexo/var/webapi/tokens.json";
// Failed token attempts count in the login throttle's table of addresses; under this account
// key (no account has it) beside the address, so that they slow that address alone.
constexpr char kBearerAccount[] = "\nbearer ";
// The mark of a token among the credentials of a "sessions" request.
constexpr std::string_view kBearerMark = "Bearer ";

using Type = OpSpec::Type;

Json::Value NoSessionAnswer() {
  Json::Value answer(Json::objectValue);
  answer["error"] = webapi::kErrorNoSession;
  return answer;
}

// A token's request beyond its scope: the answer of a call without rights.
Json::Value OutOfScopeAnswer(bool call) {
  Json::Value answer(Json::objectValue);
  if (call) {
    answer["result"]["success"] = false;
    answer["result"]["error"]["code"] = kErrorNoRights;
  } else {
    answer["error"] = kErrorNoRights;
  }
  return answer;
}

Json::Value TooManyFiresAnswer(Clock::duration later) {
  Json::Value answer(Json::objectValue);
  answer["result"]["success"] = false;
  answer["result"]["error"]["code"] = kErrorTooManyFires;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(later).count();
  answer["result"]["error"]["retry_after"] =
      static_cast<Json::Int64>(std::max<decltype(seconds)>(1, seconds));
  return answer;
}

bool IsPackageId(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '+';
  });
}

// --- what the workers do ----------------------------------------------------------------

Json::Value WorkCall(webapi::ModuleHost& host, const std::string& user,
                     const Json::Value& request) {
  const Json::Value params = request.isMember("params") ? request["params"]
                                                        : Json::Value(Json::objectValue);
  const webapi::CallResult result =
      host.Call(user, request["api"].asString(), request["version"].asInt(),
                request["method"].asString(), params);
  Json::Value answer(Json::objectValue);
  answer["result"] = result.ToJson();
  return answer;
}

Json::Value WorkPackages(webapi::ModuleHost&, const std::string&, const Json::Value&) {
  Json::Value answer(Json::objectValue);
  answer["packages"] = ListPackages(kPackagesRoot);
  return answer;
}

Json::Value WorkLogin(webapi::ModuleHost&, const std::string&, const Json::Value& request) {
  Json::Value answer(Json::objectValue);
  answer["ok"] = PamAuthenticate(request["account"].asString(), request["passwd"].asString());
  return answer;
}

Json::Value WorkNotifications(webapi::ModuleHost&, const std::string& user,
                              const Json::Value& request) {
  return AnswerHistory(user, request);
}

Json::Value WorkLive(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerLive(user, request);
}

Json::Value WorkMarkRead(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerInbox(InboxAction::kMarkRead, user, request);
}

Json::Value WorkMarkUnread(webapi::ModuleHost&, const std::string& user,
                           const Json::Value& request) {
  return AnswerInbox(InboxAction::kMarkUnread, user, request);
}

Json::Value WorkMarkAllRead(webapi::ModuleHost&, const std::string& user,
                            const Json::Value& request) {
  return AnswerInbox(InboxAction::kMarkAllRead, user, request);
}

Json::Value WorkDelete(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerInbox(InboxAction::kDelete, user, request);
}

Json::Value WorkUnread(webapi::ModuleHost&, const std::string& user, const Json::Value&) {
  return AnswerUnreadCounts(user);
}

Json::Value WorkSearch(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerSearch(user, request);
}

Json::Value WorkDeliveryOverview(webapi::ModuleHost&, const std::string& user, const Json::Value&) {
  return AnswerDeliveryOverview(user);
}

Json::Value WorkDeliveryRetry(webapi::ModuleHost&, const std::string& user,
                              const Json::Value& request) {
  return AnswerDeliveryRetry(user, request);
}

Json::Value WorkTestMail(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerTestMail(user, request);
}

const OpSpec kOps[] = {
    {"login", false, WorkLogin,
     {{"account", Type::kString, true},
      {"passwd", Type::kString, true},
      {"address", Type::kString, true}}},
    {"session", true, nullptr, {}},
    {"sessions", false, nullptr, {{"sids", Type::kArray, true}}},
    {"logout", true, nullptr, {}},
    {"call", true, WorkCall,
     {{"api", Type::kString, true},
      {"version", Type::kInt, true},
      {"method", Type::kString, true},
      {"params", Type::kObject, false}}},
    {"packages", true, WorkPackages, {}},
    {"notifications", true, WorkNotifications,
     {{"package", Type::kString, false}, {"before", Type::kInt, false}, {"limit", Type::kInt, false}}},
    {"live", true, WorkLive, {{"after", Type::kInt, true}, {"limit", Type::kInt, false}}},
    {"push_key", true, WorkPushKey, {}},
    {"push_devices", true, WorkPushDevices, {}},
    {"push_subscribe", true, WorkPushSubscribe, {{"subscription", Type::kObject, true}}},
    {"mark_read", true, WorkMarkRead, {{"id", Type::kInt, true}}},
    {"mark_unread", true, WorkMarkUnread, {{"id", Type::kInt, true}}},
    {"mark_all_read", true, WorkMarkAllRead,
     {{"up_to", Type::kInt, true}, {"package", Type::kString, false}}},
    {"delete", true, WorkDelete,
     {{"ids", Type::kArray, false}, {"package", Type::kString, false}, {"up_to", Type::kInt, false}}},
    {"unread", true, WorkUnread, {}},
    {"search", true, WorkSearch,
     {{"q", Type::kString, true},
      {"package", Type::kString, false},
      {"before", Type::kInt, false},
      {"limit", Type::kInt, false},
      {"level", Type::kString, false},
      {"read", Type::kString, false}}},
    {"metrics", false, nullptr, {}},
    {"health", false, nullptr, {}},
    {"delivery_overview", true, WorkDeliveryOverview, {}},
    {"delivery_retry", true, WorkDeliveryRetry, {{"id", Type::kInt, true}}},
    {"test_mail", true, WorkTestMail,
     {{"relay", Type::kString, true}, {"to", Type::kString, true}}},
    {"tokens", true, nullptr, {}},
    {"token_create", true, nullptr, {{"name", Type::kString, true}, {"scope", Type::kString, true}}},
    {"token_revoke", true, nullptr, {{"id", Type::kInt, true}}},
    {"delivery_times", true, WorkDeliveryTimes, {}},
    {"delivery_times_set", true, WorkSetDeliveryTimes, {{"settings", Type::kObject, true}}},
};

bool HasType(const Json::Value& value, Type type) {
  switch (type) {
    case Type::kString: return value.isString();
    case Type::kInt: return value.isInt();
    case Type::kObject: return value.isObject();
    case Type::kArray: return value.isArray();
  }
  return false;
}

// `in` carries the requests, `out` the ready message and the answers, `direct` the answers
// that go straight to the HTTP process.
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
      syslog(LOG_ERR, "runner.cpp:%d a request failed with an exception", __LINE__);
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

// --- the supervisor -------------------------------------------------------------------------

class Supervisor {
 public:
  Supervisor(int httpFd, const RunnerOptions& options)
      : httpFd_(httpFd),
        options_(options),
        workers_(std::max<size_t>(options.workers, 1)),
        perUser_(PerUserWorkers(workers_.size())),
        sessions_(options.sessionIdle, options.maxSessions, options.sessionsPerUser),
        fires_(options.fireBurst, options.firesPerMinute),
        tokens_(kTokensPath) {
    tokens_.Load();
  }
  ~Supervisor() {
    for (Worker& worker : workers_) Stop(worker);
    for (const OutFd& pending : outFds_) ::close(pending.fd);
  }

  // Starts every worker and waits for each to load the modules; *ready says how it went.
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

  void Send(uint32_t id, std::string_view body) { out_ += EncodeFrame(id, body); }
  // Queues {"push": "worker"} with `fd` (the HTTP end of a worker's direct answers) attached.
  void SendWorkerSocket(int fd);
  void Answer(uint32_t id, const Json::Value& answer) { Send(id, CompactJson(answer)); }
  bool ReadHttp();
  bool FlushHttp();
  void OnRequest(const Frame& frame, Clock::time_point now);
  // Who a request acts for, once its session or token is checked.
  struct Caller {
    std::string user;
    std::optional<Session> session;
    std::optional<TokenScope> scope;  // set for a token
  };
  void Serve(const Frame& frame, const RunnerRequest& request, const Caller& caller,
             Clock::time_point now);
  void Bearer(const Frame& frame, const RunnerRequest& request, Clock::time_point now);
  void CheckBearer(const Frame& frame, const RunnerRequest& request, const std::string& key,
                   Clock::time_point now);
  void RunDueBearers(Clock::time_point now);
  void ServeTokens(const Frame& frame, const RunnerRequest& request, const std::string& user);
  void Login(uint32_t id, const RunnerRequest& request, std::string body, Clock::time_point now);
  void Queue(Job job, const LoginThrottle::Turn& turn, Clock::time_point now);
  void LoginEnded(const std::string& address, Clock::time_point now);
  void Finish(Worker& worker, const Frame& answer);
  void FailJob(Worker& worker);
  void Dispatch(Clock::time_point now);
  void ReadWorker(Worker& worker, Clock::time_point now);
  void CheckTimes(Clock::time_point now);
  void Fork(Worker& worker, Clock::time_point now);
  void Stop(Worker& worker);
  void Lost(Worker& worker, Clock::time_point now);
  int PollTimeout(Clock::time_point now) const;
  RunnerCounters Counters(Clock::time_point now);
  Json::Value Health(Clock::time_point now) const;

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

RunnerCounters Supervisor::Counters(Clock::time_point now) {
  RunnerCounters counters;
  counters.sessions = sessions_.Live(now);
  counters.workers = workers_.size();
  counters.busyWorkers = static_cast<size_t>(std::count_if(
      workers_.begin(), workers_.end(),
      [](const Worker& worker) { return worker.state == Worker::State::kBusy; }));
  counters.logins = logins_;
  counters.calls = calls_;
  return counters;
}

// Each part and whether it is alive; the runner is, as it answers.
Json::Value Supervisor::Health(Clock::time_point) const {
  Json::Value parts(Json::objectValue);
  parts["runner"] = std::any_of(workers_.begin(), workers_.end(), [](const Worker& worker) {
    return worker.state == Worker::State::kIdle || worker.state == Worker::State::kBusy;
  });
  parts["store"] = StoreReadable();
  bool fresh = false;
  DeliveryMetricsText(&fresh);
  parts["delivery"] = fresh;
  return parts;
}

// A write to the WAL is seen before its commit can be read: the commit becomes visible only
// once the writer has synced the WAL and updated its index in shared memory, which no file
// event announces. So a change is looked at again shortly after, at growing intervals.
constexpr Clock::duration kFirstSettle = std::chrono::milliseconds(1);
constexpr Clock::duration kLastSettle = std::chrono::milliseconds(256);

void Supervisor::WatchEvents() {
  events_.emplace();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;  // the look once a second still finds them
  if (::inotify_add_watch(fd, "/usr/wexo/var/notification", IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(fd);
    return;
  }
  Watch(fd, [this, fd] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    nextLook_ = Clock::now();
    settle_ = kFirstSettle;
  });
}

void Supervisor::Fork(Worker& worker, Clock::time_point now) {
  Stop(worker);
  // A socket for each direction: with one for both, each answer the supervisor reads would
  // also wake the worker that already waits for its next request.
  // A third one carries its answers straight to the HTTP process, which gets its end.
  int answers[2], jobs[2], direct[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0) {
    worker.restartAt = now + std::chrono::seconds(1);
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, jobs) != 0) {
    for (int fd : answers) ::close(fd);
    worker.restartAt = now + std::chrono::seconds(1);
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, direct) != 0) {
    for (int fd : answers) ::close(fd);
    for (int fd : jobs) ::close(fd);
    worker.restartAt = now + std::chrono::seconds(1);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : answers) ::close(fd);
    for (int fd : jobs) ::close(fd);
    for (int fd : direct) ::close(fd);
    worker.restartAt = now + std::chrono::seconds(1);
    return;
  }
  if (pid == 0) {
    ::close(answers[0]);
    ::close(jobs[0]);
    ::close(direct[0]);
    ::close(httpFd_);
    for (const Worker& other : workers_) {
      if (other.fd >= 0) ::close(other.fd);
      if (other.jobFd >= 0) ::close(other.jobFd);
    }
    // Another worker's direct socket, not yet handed over, is no business of this one.
    for (const OutFd& pending : outFds_) ::close(pending.fd);
    for (const auto& [fd, unused] : watches_) ::close(fd);
    RunWorker(jobs[1], answers[1], direct[1], options_.modules);
  }
  ::close(answers[1]);
  ::close(jobs[1]);
  ::close(direct[1]);
  SendWorkerSocket(direct[0]);
  worker.pid = pid;
  worker.fd = answers[0];
  worker.jobFd = jobs[0];
  worker.decoder = FrameDecoder();
  worker.state = Worker::State::kStarting;
  worker.deadline = now + options_.callTimeout;
}

void Supervisor::SendWorkerSocket(int fd) {
  outFds_.push_back({out_.size(), fd});
  Json::Value message(Json::objectValue);
  message["push"] = "worker";
  Push(message);
}

void Supervisor::Stop(Worker& worker) {
  if (worker.fd >= 0) ::close(worker.fd);
  if (worker.jobFd >= 0) ::close(worker.jobFd);
  worker.fd = -1;
  worker.jobFd = -1;
  if (worker.pid > 0) {
    ::kill(worker.pid, SIGKILL);
    while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  worker.pid = -1;
  worker.state = Worker::State::kDown;
}

bool Supervisor::Start(Json::Value* ready) {
  const Clock::time_point now = Clock::now();
  for (Worker& worker : workers_) Fork(worker, now);
  for (Worker& worker : workers_) {
    Json::Value message;
    pollfd waiting{worker.fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&waiting, 1, static_cast<int>(options_.callTimeout.count()));
    } while (n < 0 && errno == EINTR);
    if (worker.fd < 0 || n <= 0 || !ReadMessage(worker.fd, &message) ||
        !message["ready"].asBool()) {
      *ready = message.isObject() && message.isMember("problem")
                   ? message
                   : Json::Value(Json::objectValue);
      (*ready)["ready"] = false;
      if (!ready->isMember("problem")) (*ready)["problem"] = "cannot start the runner";
      return false;
    }
    worker.state = Worker::State::kIdle;
  }
  *ready = Json::Value(Json::objectValue);
  (*ready)["ready"] = true;
  return true;
}

void Supervisor::OnRequest(const Frame& frame, Clock::time_point now) {
  std::optional<RunnerRequest> request = ParseRunnerRequest(frame.body);
  if (frame.id == 0 || !request) {
    if (frame.id != 0) Answer(frame.id, InternalErrorAnswer());
    return;
  }
  if (request->Name() == "login") return Login(frame.id, *request, frame.body, now);
  // Who may read these the HTTP process has decided.
  if (request->Name() == "metrics") {
    Json::Value answer(Json::objectValue);
    answer["text"] = RunnerMetricsText(Counters(now));
    return Answer(frame.id, answer);
  }
  if (request->Name() == "health") {
    Json::Value answer(Json::objectValue);
    answer["parts"] = Health(now);
    return Answer(frame.id, answer);
  }
  if (request->Name() == "sessions") {
    // Which of these sessions are no more, for the HTTP process to end their streams. An
    // open stream uses its session, as its own question would.
    Json::Value answer(Json::objectValue);
    answer["ended"] = Json::Value(Json::arrayValue);
    for (const Json::Value& sid : request->message["sids"]) {
      if (!sid.isString()) {
        answer["ended"].append(sid);
        continue;
      }
      const std::string text = sid.asString();
      const bool live = text.rfind(kBearerMark, 0) == 0
                            ? tokens_.Find(std::string_view(text).substr(kBearerMark.size())).has_value()
                            : sessions_.Find(text, now).has_value();
      if (!live) answer["ended"].append(sid);
    }
    return Answer(frame.id, answer);
  }
  if (request->message.isMember("bearer")) return Bearer(frame, *request, now);

  Caller caller;
  if (request->NeedsSession()) {
    caller.session = sessions_.Find(request->message["sid"].asString(), now);
    if (caller.session && request->message.isMember("csrf") &&
        !SameToken(request->message["csrf"].asString(), caller.session->csrf)) {
      caller.session.reset();
    }
    if (!caller.session) return Answer(frame.id, NoSessionAnswer());
    caller.user = caller.session->user;
  }
  Serve(frame, *request, caller, now);
}

// A request named by a token: checked now, or at its turn when its address has failed
// before, as a login would be.
void Supervisor::Bearer(const Frame& frame, const RunnerRequest& request, Clock::time_point now) {
  const std::string address = request.message["address"].asString();
  // Without an address the question is the HTTP process's own, about a stream it holds.
  if (address.empty()) return CheckBearer(frame, request, "", now);
  if (address.size() > kMaxAddressBytes) return Answer(frame.id, NoSessionAnswer());
  const std::string key = ThrottleKey(address);
  const LoginThrottle::Turn turn = throttle_.Reserve(kBearerAccount + key, key, now);
  using Kind = LoginThrottle::Turn::Kind;
  if (turn.kind == Kind::kHold) throttle_.Unhold(key);
  if (turn.kind != Kind::kTry || deferredBearers_.size() >= kMaxQueued) {
    if (turn.kind == Kind::kTry) throttle_.Abandoned(key);
    syslog(LOG_ERR, "runner.cpp:%d a token refused untried: too many attempts from %s",
           __LINE__, key.c_str());
    return Answer(frame.id, NoSessionAnswer());
  }
  if (turn.wait <= Clock::duration::zero()) return CheckBearer(frame, request, key, now);
  deferredBearers_.push_back({frame, key, now + turn.wait});
}

void Supervisor::CheckBearer(const Frame& frame, const RunnerRequest& request,
                             const std::string& key, Clock::time_point now) {
  const std::optional<TokenEntry> token =
      tokens_.Use(request.message["bearer"].asString(), std::time(nullptr));
  if (!token) {
    if (!key.empty()) {
      throttle_.Failed(kBearerAccount + key, key, now);
      syslog(LOG_ERR, "runner.cpp:%d a token was refused from %s", __LINE__, key.c_str());
    }
    return Answer(frame.id, NoSessionAnswer());
  }
  if (!key.empty()) throttle_.Succeeded(kBearerAccount + key, key);
  Caller caller;
  caller.user = token->user;
  caller.scope = token->scope;
  Serve(frame, request, caller, now);
}

void Supervisor::RunDueBearers(Clock::time_point now) {
  for (auto it = deferredBearers_.begin(); it != deferredBearers_.end();) {
    if (it->notBefore > now) {
      ++it;
      continue;
    }
    DeferredBearer due = std::move(*it);
    it = deferredBearers_.erase(it);
    const std::optional<RunnerRequest> request = ParseRunnerRequest(due.frame.body);
    if (request) {
      CheckBearer(due.frame, *request, due.key, now);
    } else {
      throttle_.Abandoned(due.key);
      Answer(due.frame.id, InternalErrorAnswer());
    }
    std::fill(due.frame.body.begin(), due.frame.body.end(), '\0');
  }
}

void Supervisor::Serve(const Frame& frame, const RunnerRequest& request, const Caller& caller,
                       Clock::time_point now) {
  const std::string name = request.Name();
  if (caller.scope && !TokenNamesCaller(name)) return Answer(frame.id, NoSessionAnswer());
  if (caller.scope && !TokenAllows(*caller.scope, caller.user, name, request.message)) {
    return Answer(frame.id, OutOfScopeAnswer(name == "call"));
  }
  const std::optional<Session>& session = caller.session;
  if (name == "session") {
    Json::Value answer(Json::objectValue);
    answer["user"] = caller.user;
    // A token's caller gets no CSRF token: it has no session to guard.
    if (!session) return Answer(frame.id, answer);
    answer["admin"] = WEXOUserIsAdministrator(session->user);
    answer["csrf"] = session->csrf;
    return Answer(frame.id, answer);
  }
  if (name == "tokens" || name == "token_create" || name == "token_revoke") {
    if (!session) return Answer(frame.id, NoSessionAnswer());
    return ServeTokens(frame, request, caller.user);
  }
  if (name == "logout") {
    if (!session) return Answer(frame.id, NoSessionAnswer());
    sessions_.Remove(session->sid);
    Json::Value answer(Json::objectValue);
    answer["ok"] = true;
    return Answer(frame.id, answer);
  }
  if (request.op->work == nullptr || queue_.size() >= kMaxQueued) {
    return Answer(frame.id, InternalErrorAnswer());
  }
  if (name == "call" && IsFireCall(request.message)) {
    if (const std::optional<Clock::duration> later = fires_.Take(caller.user, now)) {
      ++calls_[{CallMethod(request.message), std::to_string(kErrorTooManyFires)}];
      return Answer(frame.id, TooManyFiresAnswer(*later));
    }
  }
  Job job;
  job.id = frame.id;
  job.op = request.op;
  if (name == "call") job.method = CallMethod(request.message);
  const std::string& user = caller.user;
  job.limitKey = user;
  // The HTTP process's key for the answer: the worker answers it directly, with the key.
  const Json::Value& key = request.message["answer_key"];
  const std::string answerKey =
      key.isString() && IsAnswerKey(key.asString()) ? key.asString() : std::string();
  if (caller.scope) {
    // The worker needs the request, not the token.
    Json::Value message = request.message;
    message.removeMember("bearer");
    message.removeMember("address");
    message["sid"] = "";
    job.payload = answerKey + '\n' + user + '\n' + CompactJson(message);
  } else {
    job.payload = answerKey + '\n' + user + '\n' + frame.body;
  }
  job.notBefore = now;
  queue_.push_back(std::move(job));
}

void Supervisor::Login(uint32_t id, const RunnerRequest& request, std::string body,
                       Clock::time_point now) {
  Json::Value refused(Json::objectValue);
  refused["ok"] = false;
  const std::string account = request.message["account"].asString();
  const std::string address = request.message["address"].asString();
  if (!AccountNameUsable(account) || address.size() > kMaxAddressBytes ||
      queue_.size() + heldLogins_.size() >= kMaxQueued) {
    ++logins_["refused"];
    return Answer(id, refused);
  }
  const std::string key = ThrottleKey(address);
  Job job;
  job.id = id;
  job.op = request.op;
  job.limitKey = kLoginsKey;
  job.payload = "\n\n" + body;
  std::fill(body.begin(), body.end(), '\0');
  job.account = account;
  job.address = key;
  Queue(std::move(job), throttle_.Reserve(account, key, now), now);
}

// Puts a login where its turn says: the queue, the held ones, or nowhere (refused).
void Supervisor::Queue(Job job, const LoginThrottle::Turn& turn, Clock::time_point now) {
  using Kind = LoginThrottle::Turn::Kind;
  if (turn.kind == Kind::kRefuse) {
    // The HTTP process logs it, with the client's address as it knows it.
    ++logins_["throttled"];
    std::fill(job.payload.begin(), job.payload.end(), '\0');
    Json::Value refused(Json::objectValue);
    refused["ok"] = false;
    refused["throttled"] = true;
    return Answer(job.id, refused);
  }
  if (turn.kind == Kind::kHold) return heldLogins_.push_back(std::move(job));
  job.notBefore = now + turn.wait;
  queue_.push_back(std::move(job));
}

// An attempt of `address` has ended: the held ones of that address may take its place.
void Supervisor::LoginEnded(const std::string& address, Clock::time_point now) {
  for (auto it = heldLogins_.begin(); it != heldLogins_.end();) {
    if (it->address != address) {
      ++it;
      continue;
    }
    const LoginThrottle::Turn turn = throttle_.Resume(it->account, address, now);
    if (turn.kind == LoginThrottle::Turn::Kind::kHold) return;
    Job job = std::move(*it);
    it = heldLogins_.erase(it);
    Queue(std::move(job), turn, now);
  }
}

void Supervisor::Dispatch(Clock::time_point now) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    auto idle = std::find_if(workers_.begin(), workers_.end(), [](const Worker& worker) {
      return worker.state == Worker::State::kIdle;
    });
    if (idle == workers_.end()) return;
    if (it->notBefore > now || busy_[it->limitKey] >= perUser_) {
      ++it;
      continue;
    }
    Worker& worker = *idle;
    worker.job = std::move(*it);
    it = queue_.erase(it);
    ++busy_[worker.job.limitKey];
    worker.state = Worker::State::kBusy;
    worker.deadline = now + options_.callTimeout;
    const bool sent = WriteFrame(worker.jobFd, worker.job.id, worker.job.payload);
    std::fill(worker.job.payload.begin(), worker.job.payload.end(), '\0');
    if (!sent) Lost(worker, now);
  }
}

// The session user's tokens: listed, made (the only answer that holds a token's text) and
// revoked.
void Supervisor::ServeTokens(const Frame& frame, const RunnerRequest& request,
                             const std::string& user) {
  const std::string name = request.Name();
  Json::Value answer(Json::objectValue);
  const auto shown = [](const TokenEntry& entry) {
    Json::Value out(Json::objectValue);
    out["id"] = static_cast<Json::Int64>(entry.id);
    out["name"] = entry.name;
    out["scope"] = TokenScopeName(entry.scope);
    out["created"] = static_cast<Json::Int64>(entry.created);
    out["last_used"] = static_cast<Json::Int64>(entry.lastUsed);
    return out;
  };
  if (name == "tokens") {
    answer["list"] = Json::Value(Json::arrayValue);
    for (const TokenEntry& entry : tokens_.List(user)) answer["list"].append(shown(entry));
    return Answer(frame.id, answer);
  }
  if (name == "token_create") {
    const std::string tokenName = request.message["name"].asString();
    const std::optional<TokenScope> scope = ParseTokenScope(request.message["scope"].asString());
    if (!TokenNameUsable(tokenName) || !scope) {
      answer["refused"] = true;
      return Answer(frame.id, answer);
    }
    std::string token;
    TokenEntry entry;
    switch (tokens_.Create(user, tokenName, *scope, std::time(nullptr), &token, &entry)) {
      case TokenStore::Made::kFull:
        answer["full"] = static_cast<Json::UInt64>(TokenStore::kPerUser);
        return Answer(frame.id, answer);
      case TokenStore::Made::kFailed:
        syslog(LOG_ERR, "runner.cpp:%d a token could not be stored", __LINE__);
        return Answer(frame.id, InternalErrorAnswer());
      case TokenStore::Made::kMade:
        break;
    }
    answer["token"] = shown(entry);
    answer["token"]["token"] = token;
    Send(frame.id, CompactJson(answer));
    std::fill(token.begin(), token.end(), '\0');
    return;
  }
  const int64_t id = request.message["id"].asInt64();
  switch (tokens_.Revoke(user, id)) {
    case TokenStore::Revoked::kMissing:
      answer["missing"] = true;
      return Answer(frame.id, answer);
    case TokenStore::Revoked::kFailed:
      syslog(LOG_ERR, "runner.cpp:%d a revoked token could not be removed from its file",
             __LINE__);
      return Answer(frame.id, InternalErrorAnswer());
    case TokenStore::Revoked::kRevoked:
      break;
  }
  answer["id"] = static_cast<Json::Int64>(id);
  answer["user"] = user;
  Answer(frame.id, answer);
}

// The worker's answer goes to the HTTP process as it came (one that is no JSON: it went there
// directly, and names a call's result at most); only a login's is read here.
void Supervisor::Finish(Worker& worker, const Frame& answer) {
  Job& job = worker.job;
  if (--busy_[job.limitKey] == 0) busy_.erase(job.limitKey);
  worker.state = Worker::State::kIdle;
  if (job.op->name != std::string_view("login")) {
    // A call's commit can be read once it has answered: its events go out without waiting
    // for the store's files to say so.
    if (events_ && job.op->name == std::string_view("call")) nextLook_ = Clock::now();
    // What went straight to the HTTP process comes as its call's result label alone.
    const bool direct = answer.body.empty() || answer.body.front() != '{';
    if (job.op->name == std::string_view("call")) {
      const std::string result = direct ? answer.body : CallResultLabel(answer.body);
      if (!result.empty()) ++calls_[{CallMethodLabel(job.method, result), result}];
    }
    if (!direct) Send(job.id, answer.body);
    return;
  }
  Json::Value result;
  Json::Value reply(Json::objectValue);
  reply["ok"] = false;
  const Clock::time_point now = Clock::now();
  if (!ParseJsonText(answer.body, &result) || !result.isObject() || !result["ok"].isBool()) {
    throttle_.Abandoned(job.address);
    LoginEnded(job.address, now);
    return Answer(job.id, InternalErrorAnswer());
  }
  ++logins_[result["ok"].asBool() ? "ok" : "refused"];
  if (result["ok"].asBool()) {
    throttle_.Succeeded(job.account, job.address);
    const Session session = sessions_.Create(job.account, now);
    reply["ok"] = true;
    reply["sid"] = session.sid;
    reply["csrf"] = session.csrf;
  } else {
    throttle_.Failed(job.account, job.address, now);
  }
  Answer(job.id, reply);
  LoginEnded(job.address, now);
}

void Supervisor::FailJob(Worker& worker) {
  if (worker.state != Worker::State::kBusy) return;
  if (--busy_[worker.job.limitKey] == 0) busy_.erase(worker.job.limitKey);
  Answer(worker.job.id, InternalErrorAnswer());
  if (worker.job.op->name == std::string_view("login")) {
    throttle_.Abandoned(worker.job.address);
    LoginEnded(worker.job.address, Clock::now());
  }
  worker.state = Worker::State::kDown;
}

void Supervisor::Lost(Worker& worker, Clock::time_point now) {
  const bool starting = worker.state == Worker::State::kStarting;
  FailJob(worker);
  Stop(worker);
  if (starting) {
    worker.restartAt = now + std::chrono::seconds(1);  // it cannot start: not in a tight loop
  } else {
    Fork(worker, now);
  }
}

void Supervisor::ReadWorker(Worker& worker, Clock::time_point now) {
  char buffer[65536];
  const ssize_t n = ::recv(worker.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    syslog(LOG_ERR, "runner.cpp:%d a worker died; starting another", __LINE__);
    return Lost(worker, now);
  }
  worker.decoder.Append(buffer, static_cast<size_t>(n));
  Frame frame;
  FrameDecoder::Result result;
  while ((result = worker.decoder.Next(&frame)) == FrameDecoder::Result::kFrame) {
    if (worker.state == Worker::State::kStarting) {
      Json::Value ready;
      if (!ParseJsonText(frame.body, &ready) || !ready["ready"].asBool()) {
        syslog(LOG_ERR, "runner.cpp:%d a worker could not start", __LINE__);
        return Lost(worker, now);
      }
      worker.state = Worker::State::kIdle;
    } else if (worker.state == Worker::State::kBusy && frame.id == worker.job.id) {
      Finish(worker, frame);
    } else {
      syslog(LOG_ERR, "runner.cpp:%d a worker answered what it was not asked", __LINE__);
      return Lost(worker, now);
    }
  }
  if (result == FrameDecoder::Result::kBad) Lost(worker, now);
}

void Supervisor::CheckTimes(Clock::time_point now) {
  for (Worker& worker : workers_) {
    const bool waiting =
        worker.state == Worker::State::kBusy || worker.state == Worker::State::kStarting;
    if (waiting && now >= worker.deadline) {
      syslog(LOG_ERR, "runner.cpp:%d a worker took longer than %lld ms; it is replaced",
             __LINE__, static_cast<long long>(options_.callTimeout.count()));
      Lost(worker, now);
    } else if (worker.state == Worker::State::kDown && now >= worker.restartAt) {
      Fork(worker, now);
    }
  }
}

int Supervisor::PollTimeout(Clock::time_point now) const {
  Clock::time_point next = now + std::chrono::seconds(1);
  for (const Worker& worker : workers_) {
    if (worker.state == Worker::State::kBusy || worker.state == Worker::State::kStarting) {
      next = std::min(next, worker.deadline);
    } else if (worker.state == Worker::State::kDown) {
      next = std::min(next, worker.restartAt);
    }
  }
  for (const Job& job : queue_) {
    if (job.notBefore > now) next = std::min(next, job.notBefore);
  }
  for (const DeferredBearer& bearer : deferredBearers_) next = std::min(next, bearer.notBefore);
  if (events_) next = std::min(next, nextLook_);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(wait, 0));
}

bool Supervisor::ReadHttp() {
  char buffer[65536];
  const ssize_t n = ::recv(httpFd_, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;  // the HTTP process is gone: so is the runner
  in_.Append(buffer, static_cast<size_t>(n));
  Frame frame;
  FrameDecoder::Result result;
  const Clock::time_point now = Clock::now();
  while ((result = in_.Next(&frame)) == FrameDecoder::Result::kFrame) {
    OnRequest(frame, now);
    std::fill(frame.body.begin(), frame.body.end(), '\0');
  }
  if (result == FrameDecoder::Result::kBad) {
    syslog(LOG_ERR, "runner.cpp:%d the HTTP process sent a frame that cannot be read; stopping",
           __LINE__);
    return false;
  }
  return true;
}

bool Supervisor::FlushHttp() {
  while (!out_.empty()) {
    // Up to the next descriptor's byte; a descriptor goes with the first byte of its send.
    size_t size = out_.size();
    int fd = -1;
    if (!outFds_.empty() && outFds_.front().at == 0) {
      fd = outFds_.front().fd;
      if (outFds_.size() > 1) size = outFds_[1].at;
    } else if (!outFds_.empty()) {
      size = outFds_.front().at;
    }
    iovec data{out_.data(), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    const ssize_t n = ::sendmsg(httpFd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    if (fd >= 0) {
      ::close(fd);  // the HTTP process has its own now
      outFds_.pop_front();
    }
    out_.erase(0, static_cast<size_t>(n));
    for (OutFd& pending : outFds_) pending.at -= static_cast<size_t>(n);
  }
  return true;
}

int Supervisor::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    CheckTimes(now);
    RunDueBearers(now);
    Dispatch(now);
    if (events_ && now >= nextLook_) {
      for (const Json::Value& push : events_->Look()) Push(push);
      if (settle_ != Clock::duration::zero() && settle_ <= kLastSettle) {
        nextLook_ = now + settle_;
        settle_ *= 2;
      } else {
        settle_ = Clock::duration::zero();
        nextLook_ = now + options_.eventLook;
      }
    }
    if (!FlushHttp()) return 0;
    fds.clear();
    fds.push_back({httpFd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    for (const Worker& worker : workers_) fds.push_back({worker.fd, POLLIN, 0});
    for (const auto& [fd, unused] : watches_) fds.push_back({fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), PollTimeout(now));
    if (ready < 0 && errno != EINTR) return 1;
    if (ready <= 0) continue;
    now = Clock::now();
    for (size_t i = 0; i < workers_.size(); ++i) {
      if (fds[i + 1].fd >= 0 && fds[i + 1].fd == workers_[i].fd &&
          (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadWorker(workers_[i], now);
      }
    }
    for (size_t i = 0; i < watches_.size(); ++i) {
      if (fds[1 + workers_.size() + i].revents != 0) watches_[i].second();
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadHttp()) return 0;
  }
}

}  // namespace

std::string RunnerRequest::Name() const { return op->name; }
bool RunnerRequest::NeedsSession() const { return op->session; }

std::optional<RunnerRequest> ParseRunnerRequest(std::string_view body) {
  RunnerRequest request;
  if (!ParseJsonText(body, &request.message) || !request.message.isObject() ||
      !request.message["op"].isString()) {
    return std::nullopt;
  }
  const std::string op = request.message["op"].asString();
  for (const OpSpec& spec : kOps) {
    if (op == spec.name) request.op = &spec;
  }
  if (request.op == nullptr) return std::nullopt;
  std::vector<OpSpec::Field> fields = request.op->fields;
  if (request.op->session) {
    // A session names its caller, or a token does (with the client's address, which the
    // throttle counts), never both.
    if (request.message.isMember("sid") == request.message.isMember("bearer")) {
      return std::nullopt;
    }
    fields.push_back({"sid", Type::kString, false});
    fields.push_back({"csrf", Type::kString, false});
    fields.push_back({"bearer", Type::kString, false});
    fields.push_back({"address", Type::kString, false});
  }
  for (const OpSpec::Field& field : fields) {
    const bool present = request.message.isMember(field.name);
    if (present ? !HasType(request.message[field.name], field.type) : field.required) {
      return std::nullopt;
    }
  }
  return request;
}

bool IsAnswerKey(const std::string& key) {
  return key.size() == kAnswerKeyBytes && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsFireCall(const Json::Value& request) {
  return request["api"].isString() && request["api"].asString() == kFireApi &&
         request["version"].isInt() && request["version"].asInt() == 1 &&
         request["method"].isString() && request["method"].asString() == "fire";
}

size_t PerUserWorkers(size_t workers) { return std::max<size_t>(1, (workers + 1) / 2); }

bool AccountNameUsable(std::string_view account) {
  if (account.empty() || account.size() > 64) return false;
  return std::all_of(account.begin(), account.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x21 && c != 0x7f && c != '/' && c != ':';
  });
}

std::string ThrottleKey(const std::string& address) {
  in6_addr v6;
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return address;
  }
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof(text))) return text;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof(text))) return address;
  return std::string(text) + "/64";
}

std::string KeyValueFromText(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.compare(0, equals, key) != 0 || equals != key.size())
      continue;
    const size_t first = line.find('"', equals);
    const size_t last = line.rfind('"');
    if (first == std::string::npos || last == first) return "";
    return line.substr(first + 1, last - first - 1);
  }
  return "";
}

Json::Value ListPackages(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> found;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string id = entry->d_name;
      if (!IsPackageId(id)) continue;
      struct stat info;
      const std::string path = root + "/" + id;
      if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      std::ifstream file(path + "/INFO");
      if (!file) continue;
      std::ostringstream text;
      text << file.rdbuf();
      std::string name = KeyValueFromText(text.str(), "displayname");
      found.emplace_back(id, name.empty() ? id : name);
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  Json::Value packages(Json::arrayValue);
  Json::Value system(Json::objectValue);
  system["id"] = "qor";
  system["name"] = "Qorbox";
  packages.append(system);
  for (const auto& [id, name] : found) {
    if (id == "qor") continue;
    Json::Value package(Json::objectValue);
    package["id"] = id;
    package["name"] = name;
    packages.append(package);
  }
  return packages;
}

int RunRunner(int fd, const RunnerOptions& options) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);  // Ctrl-C stops the HTTP process; its end of the channel closing
                              // stops the runner.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  Supervisor supervisor(fd, options);
  Json::Value ready;
  const bool started = supervisor.Start(&ready);
  if (started) supervisor.WatchEvents();
  if (!WriteMessage(fd, ready) || !started) return 3;
  return supervisor.Run();
}

}  // namespace wexo::http
