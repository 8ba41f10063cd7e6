/*
 * Runs the runner's one event loop between the HTTP process and the worker processes. Frames read
 * from the HTTP socket are parsed and either answered on the spot from the session, token and
 * counter state, or turned into jobs on a queue that the loop hands to workers. Answers, pushes
 * and descriptors for the HTTP process share one out buffer, which is flushed before the loop
 * sleeps in poll(). The state has no locks, since one thread does everything, so a handler that
 * blocks would hold up all callers. RunRunner() starts the workers and reports readiness before it
 * enters the loop.
 */
#include "webapi/http/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "accounts/accounts.h"
#include "webapi/host.h"
#include "wlibc/log.h"

namespace wexo::http {

namespace {

// Where the tokens are kept: the runner's own folder, root's alone, which upgrades keep.
constexpr char kTokensPath[] = "/usr/wexo/var/webapi/tokens.json";
// The mark of a token among the credentials of a "sessions" request.
constexpr std::string_view kBearerMark = "Bearer ";

// A token's request beyond its scope: the answer of a call without rights.
Json::Value OutOfScopeAnswer(bool call) {
  // A call's error lies under "result", beside "success"; the other requests carry it at the top
  // level, where a stream's "live" question looks for it.
  Json::Value answer(Json::objectValue);
  if (call) {
    answer["result"]["success"] = false;
    answer["result"]["error"]["code"] = kErrorNoRights;
  } else {
    answer["error"] = kErrorNoRights;
  }
  return answer;
}

// Rounds the wait up to whole seconds, at least 1, so a caller that obeys "retry_after" does not
// come back too early: 200 ms gives 1, 1200 ms gives 2.
Json::Value TooManyFiresAnswer(Clock::duration later) {
  Json::Value answer(Json::objectValue);
  answer["result"]["success"] = false;
  answer["result"]["error"]["code"] = kErrorTooManyFires;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(later).count();
  answer["result"]["error"]["retry_after"] =
      static_cast<Json::Int64>(std::max<decltype(seconds)>(1, seconds));
  return answer;
}

}  // namespace

// Streams end on this code when their question gets it, so it must stand for a caller that is not
// valid, not for a passing failure.
Json::Value NoSessionAnswer() {
  Json::Value answer(Json::objectValue);
  answer["error"] = webapi::kErrorNoSession;
  return answer;
}

// There is at least one worker slot even when the options say 0. perUser_ is computed from
// workers_.size(), so workers_ must stay declared before it in the class: members are initialised
// in the order of declaration.
Supervisor::Supervisor(int httpFd, const RunnerOptions& options)
    : httpFd_(httpFd),
      options_(options),
      workers_(std::max<size_t>(options.workers, 1)),
      perUser_(PerUserWorkers(workers_.size())),
      sessions_(options.sessionIdle, options.maxSessions, options.sessionsPerUser),
      fires_(options.fireBurst, options.firesPerMinute),
      tokens_(kTokensPath) {
  tokens_.Load();
}

// Closes the descriptors still waiting to be sent; those already sent were closed and taken off
// the list by FlushHttp(), so none is closed twice.
Supervisor::~Supervisor() {
  for (Worker& worker : workers_) Stop(worker);
  for (const OutFd& pending : outFds_) ::close(pending.fd);
}

RunnerCounters Supervisor::Counters(Clock::time_point now) {
  RunnerCounters counters;
  // Live() removes expired sessions before it counts, so asking for the counters changes the
  // table.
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
  // "runner" is true while at least one worker is idle or busy; with all of them starting or down
  // it is false.
  Json::Value parts(Json::objectValue);
  parts["runner"] = std::any_of(workers_.begin(), workers_.end(), [](const Worker& worker) {
    return worker.state == Worker::State::kIdle || worker.state == Worker::State::kBusy;
  });
  parts["store"] = StoreReadable();
  // The metrics text itself is dropped here; the call is made for the flag alone.
  bool fresh = false;
  DeliveryMetricsText(&fresh);
  parts["delivery"] = fresh;
  return parts;
}

// A write to the WAL is seen before its commit can be read: the commit becomes visible only
// once the writer has synced the WAL and updated its index in shared memory, which no file
// event announces. So a change is looked at again shortly after, at growing intervals.
constexpr Clock::duration kFirstSettle = std::chrono::milliseconds(1);
// With both bounds, one event leads to a look at once and nine more, after waits of 1, 2, 4 and so
// on up to 256 ms, the last about 511 ms after the first. Run() then goes back to its ordinary
// interval.
constexpr Clock::duration kLastSettle = std::chrono::milliseconds(256);

// events_ is set before inotify is tried, because Run() looks for events whenever events_ exists:
// if the watch cannot be set up, the regular look still works, just later.
void Supervisor::WatchEvents() {
  events_.emplace();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;  // the look once a second still finds them
  if (::inotify_add_watch(fd, "/usr/wexo/var/notification", IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(fd);
    return;
  }
  Watch(fd, [this, fd] {
    // What changed does not matter, so the records are read and dropped. They must be drained, or
    // poll() would report the descriptor again at once. A new event restarts the settling from its
    // shortest wait.
    char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    nextLook_ = Clock::now();
    settle_ = kFirstSettle;
  });
}

// Takes ownership of the descriptor. Its place is noted before Push() adds the message, so that it
// travels with that message's first byte; the other way round it would be tied to whatever
// follows.
void Supervisor::SendWorkerSocket(int fd) {
  outFds_.push_back({out_.size(), fd});
  Json::Value message(Json::objectValue);
  message["push"] = "worker";
  Push(message);
}

// Sorts a request by what it must prove: login, metrics, health and "sessions" are handled before
// any caller is looked up, then tokens, then sessions. A frame with id 0 gets no answer, as there
// is nothing to address it to.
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
      // An entry that is not text cannot name a live session, so it is returned as ended.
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
  // Stands before the session lookup, so a message with both a token and a SID goes the token's
  // way.
  if (request->message.isMember("bearer")) return Bearer(frame, *request, now);

  // A request that needs no session reaches Serve() with this caller empty: no session, no scope
  // and an empty user.
  Caller caller;
  if (request->NeedsSession()) {
    caller.session = sessions_.Find(request->message["sid"].asString(), now);
    // The CSRF token is compared when the message has one. LiveQuestion() leaves it out for a SID
    // that came in its own header, but sends even an empty one for a cookie, which then fails
    // here. A mismatch is answered just like an unknown session.
    if (caller.session && request->message.isMember("csrf") &&
        !SameToken(request->message["csrf"].asString(), caller.session->csrf)) {
      caller.session.reset();
    }
    if (!caller.session) return Answer(frame.id, NoSessionAnswer());
    caller.user = caller.session->user;
  }
  Serve(frame, *request, caller, now);
}

// Checks a token's scope first, then answers what needs no worker, and queues the rest. A caller
// with a scope came by token and one with a session by SID; the branches below rely on that
// difference.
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
  // Tokens are managed from a session alone, so a token cannot be used to make or revoke others.
  if (name == "tokens" || name == "token_create" || name == "token_revoke") {
    if (!session) return Answer(frame.id, NoSessionAnswer());
    return ServeTokens(frame, request, caller.user);
  }
  if (name == "logout") {
    if (!session) return Answer(frame.id, NoSessionAnswer());
    // `session` is the copy that Find() returned, not the table's entry, so its user can still be
    // read after the removal.
    sessions_.Remove(session->sid);
    Json::Value answer(Json::objectValue);
    answer["ok"] = true;
    answer["user"] = session->user;  // whose streams on it end
    return Answer(frame.id, answer);
  }
  // Comes before the rate limit, so a request turned away by a full queue does not use up one of
  // the user's fires.
  if (request.op->work == nullptr || queue_.size() >= kMaxQueued) {
    return Answer(frame.id, InternalErrorAnswer());
  }
  // Take() counts the fire when it lets it through. The key is the user, so sessions and tokens of
  // one user share the allowance. A refusal is still tallied in calls_, under its error code.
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
  // A key that is missing or malformed becomes an empty first line, so the payload keeps its three
  // parts: key, user, request.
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

// How long poll() may sleep: until the nearest deadline, restart, delayed job, deferred token
// request or event look, and at most a second. The wait is rounded up, since 0.4 ms cut to 0 would
// make the loop spin until the time came; a time already past gives 0.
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
    // A job already due is waiting for a worker, not for the clock; counting it would make the
    // timeout 0 and keep the loop busy.
    if (job.notBefore > now) next = std::min(next, job.notBefore);
  }
  for (const DeferredBearer& bearer : deferredBearers_) next = std::min(next, bearer.notBefore);
  if (events_) next = std::min(next, nextLook_);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(wait, 0));
}

// False tells Run() to stop: the channel is closed or broken, or a frame is unreadable. One read
// may hold several frames, and a part of one stays in the decoder for the next call.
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
    // Bodies carry SIDs and tokens, so they are overwritten once handled. Whatever OnRequest()
    // keeps must therefore be a copy, as a job's payload is.
    std::fill(frame.body.begin(), frame.body.end(), '\0');
  }
  if (result == FrameDecoder::Result::kBad) {
    WEXO_LOG(LOG_ERR, "the HTTP process sent a frame that cannot be read; stopping");
    return false;
  }
  return true;
}

// Sends the buffer in pieces cut at the descriptors' places. With 100 bytes and descriptors at 40
// and 70, it sends 40 bytes alone, then 30 with the first descriptor, then 30 with the second. If
// just 10 of the first 40 go out, the places become 30 and 60 and the loop goes on from there.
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
    // The socket is full: the rest stays in out_, and Run() asks poll() for POLLOUT.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    // A descriptor goes with the first byte, so it is done even after a partial send; keeping it
    // would send it twice.
    if (fd >= 0) {
      ::close(fd);  // the HTTP process has its own now
      outFds_.pop_front();
    }
    out_.erase(0, static_cast<size_t>(n));
    // A send never reaches past the next descriptor's place, so this cannot go below zero.
    for (OutFd& pending : outFds_) pending.at -= static_cast<size_t>(n);
  }
  return true;
}

// Timers, token requests, jobs and events are handled before the flush, so what they produce
// leaves before the loop sleeps. Returns 0 when the channel to the HTTP process ends and 1 when
// poll() fails.
int Supervisor::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    CheckTimes(now);
    RunDueBearers(now);
    Dispatch(now);
    if (events_ && now >= nextLook_) {
      for (const Json::Value& push : events_->Look()) Push(push);
      // A settle_ of zero means no recent event, and the next look comes after the configured
      // interval.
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
    // POLLOUT is asked for just while bytes are left over; a socket with room would otherwise wake
    // poll() at once.
    fds.push_back({httpFd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    // Every worker gets an entry, so that fds[i + 1] belongs to workers_[i]; poll() skips negative
    // descriptors.
    for (const Worker& worker : workers_) fds.push_back({worker.fd, POLLIN, 0});
    for (const auto& [fd, unused] : watches_) fds.push_back({fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), PollTimeout(now));
    if (ready < 0 && errno != EINTR) return 1;
    if (ready <= 0) continue;
    now = Clock::now();
    for (size_t i = 0; i < workers_.size(); ++i) {
      // Handling one worker may change another's descriptor; the comparison keeps results for the
      // old one from being applied to the new.
      if (fds[i + 1].fd >= 0 && fds[i + 1].fd == workers_[i].fd &&
          (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadWorker(workers_[i], now);
      }
    }
    for (size_t i = 0; i < watches_.size(); ++i) {
      // Results are matched to watches by position, so watches_ must keep its order and size from
      // the filling of fds to here.
      if (fds[1 + workers_.size() + i].revents != 0) watches_[i].second();
    }
    // Jobs queued by this read are dispatched at the top of the next round.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadHttp()) return 0;
  }
}

// Body of the runner process. Returns 3 when startup or the ready message fails, otherwise what
// Run() returns.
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
  // The ready message is written even when Start() failed, so the HTTP process hears the outcome
  // instead of just seeing the channel close.
  if (!WriteMessage(fd, ready) || !started) return 3;
  return supervisor.Run();
}

}  // namespace wexo::http
