/*
 * Runs the supervisor's pool of worker processes and passes queued jobs through it. Fork gives a
 * worker its sockets and process, Dispatch moves a job from queue_ to an idle worker, and
 * ReadWorker decodes what comes back and hands a matching answer to Finish. A closed socket, an
 * unexpected or broken frame, a failed write or a missed deadline goes to Lost, which fails the
 * job, kills the process and forks another at once or a second later. Dispatch raises the count in
 * busy_ for a job's limitKey, and Finish or FailJob must lower it exactly once, or that key loses
 * a place for good.
 */
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "webapi/http/supervisor.h"
#include "wlibc/log.h"

namespace wexo::http {

// Returns without waiting for the child: the worker is kStarting until its ready message is read.
// Where a socket pair or the fork fails, the descriptors made so far are closed and the worker
// stays kDown, as Stop left it, until CheckTimes tries again after restartAt.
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
    // No exec follows the fork, so SOCK_CLOEXEC closes nothing here. The child has to drop the
    // supervisor's ends of the other workers' sockets itself, or it would hold those connections
    // open.
    for (const Worker& other : workers_) {
      if (other.fd >= 0) ::close(other.fd);
      if (other.jobFd >= 0) ::close(other.jobFd);
    }
    // Another worker's direct socket, not yet handed over, is no business of this one.
    for (const OutFd& pending : outFds_) ::close(pending.fd);
    for (const auto& [fd, unused] : watches_) ::close(fd);
    // RunWorker never returns, so the child cannot fall through into the parent's code below.
    RunWorker(jobs[1], answers[1], direct[1], options_.modules);
  }
  ::close(answers[1]);
  ::close(jobs[1]);
  ::close(direct[1]);
  SendWorkerSocket(direct[0]);
  worker.pid = pid;
  worker.fd = answers[0];
  worker.jobFd = jobs[0];
  // A fresh decoder, so that half a frame left by the previous process is not joined to the new
  // one's first bytes.
  worker.decoder = FrameDecoder();
  worker.state = Worker::State::kStarting;
  worker.deadline = now + options_.callTimeout;
}

// Can be called on a worker that is already down, since closed descriptors and a reaped pid are
// set to -1. It leaves the job and busy_ alone, so FailJob has to come first for a busy worker:
// after this the state is kDown and FailJob would do nothing.
void Supervisor::Stop(Worker& worker) {
  if (worker.fd >= 0) ::close(worker.fd);
  if (worker.jobFd >= 0) ::close(worker.jobFd);
  worker.fd = -1;
  worker.jobFd = -1;
  if (worker.pid > 0) {
    ::kill(worker.pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait is for the exit alone; it reaps the child, which
    // would otherwise stay a zombie.
    while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  worker.pid = -1;
  worker.state = Worker::State::kDown;
}

bool Supervisor::Start(Json::Value* ready) {
  const Clock::time_point now = Clock::now();
  // All are forked before the first is waited for, so they load their modules side by side.
  for (Worker& worker : workers_) Fork(worker, now);
  for (Worker& worker : workers_) {
    Json::Value message;
    pollfd waiting{worker.fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&waiting, 1, static_cast<int>(options_.callTimeout.count()));
    } while (n < 0 && errno == EINTR);
    // A worker whose Fork failed has fd -1, which poll ignores; the test for it comes before
    // ReadMessage. The first worker that is not ready ends the start, and its own "problem" is
    // passed on if it sent one.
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

// Goes through the queue in order but steps over jobs that must still wait, so one user at the
// limit does not hold up the others. It stops as soon as no worker is idle.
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
    // The request's text is wiped whether or not it was sent. The job's other fields stay, as
    // Finish and FailJob need them.
    std::fill(worker.job.payload.begin(), worker.job.payload.end(), '\0');
    // The job is answered with an internal error, not queued again. The replacement is kStarting,
    // so this loop does not pick it.
    if (!sent) Lost(worker, now);
  }
}

// The worker's answer goes to the HTTP process as it came (one that is no JSON: it went there
// directly, and names a call's result at most); only a login's is read here.
void Supervisor::Finish(Worker& worker, const Frame& answer) {
  Job& job = worker.job;
  // A key is erased at zero, so the map holds no entry for users without a running job.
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
  // An unreadable answer says nothing about the password, so the attempt is given up as abandoned
  // and counts neither as a success nor as a failure.
  if (!ParseJsonText(answer.body, &result) || !result.isObject() || !result["ok"].isBool()) {
    throttle_.Abandoned(job.address);
    LoginEnded(job.address, now);
    return Answer(job.id, InternalErrorAnswer());
  }
  ++logins_[result["ok"].asBool() ? "ok" : "refused"];
  if (result["ok"].asBool()) {
    throttle_.Succeeded(job.account, job.address);
    // The session is made here and not in the worker; the client's reply is built anew from its
    // sid and csrf, and nothing of the worker's answer is copied into it.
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

// Does nothing unless a job is running, so Lost can call it in any state. The client gets an error
// answer, and a login's hold on the throttle is released.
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
  // Read first, because Stop below overwrites the state.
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
  // No data yet is no failure. A result of 0, by contrast, means that the worker's end is closed.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    WEXO_LOG(LOG_ERR, "a worker died; starting another");
    return Lost(worker, now);
  }
  worker.decoder.Append(buffer, static_cast<size_t>(n));
  Frame frame;
  FrameDecoder::Result result;
  // One read may bring part of a frame or several; the decoder keeps the rest for the next call.
  // After Lost the loop must be left, since the worker's process and decoder may be new.
  while ((result = worker.decoder.Next(&frame)) == FrameDecoder::Result::kFrame) {
    // Only workers forked after Start get here, as Start reads the ready message itself. That
    // message has to be the first frame.
    if (worker.state == Worker::State::kStarting) {
      Json::Value ready;
      if (!ParseJsonText(frame.body, &ready) || !ready["ready"].asBool()) {
        WEXO_LOG(LOG_ERR, "a worker could not start");
        return Lost(worker, now);
      }
      worker.state = Worker::State::kIdle;
    } else if (worker.state == Worker::State::kBusy && frame.id == worker.job.id) {
      // This makes the worker idle, so a second frame for the same job would end in the branch
      // below.
      Finish(worker, frame);
    } else {
      WEXO_LOG(LOG_ERR, "a worker answered what it was not asked");
      return Lost(worker, now);
    }
  }
  if (result == FrameDecoder::Result::kBad) Lost(worker, now);
}

// Idle workers have no deadline. A start is timed as a call is, so a module that hangs while
// loading is also replaced.
void Supervisor::CheckTimes(Clock::time_point now) {
  for (Worker& worker : workers_) {
    const bool waiting =
        worker.state == Worker::State::kBusy || worker.state == Worker::State::kStarting;
    if (waiting && now >= worker.deadline) {
      WEXO_LOG(LOG_ERR, "a worker took longer than %lld ms; it is replaced",
               static_cast<long long>(options_.callTimeout.count()));
      Lost(worker, now);
    } else if (worker.state == Worker::State::kDown && now >= worker.restartAt) {
      Fork(worker, now);
    }
  }
}

// Half the workers, rounded up: 5 gives (5 + 1) / 2 = 3, and 1 gives 1. Only 0 workers needs the
// lower bound of 1.
size_t PerUserWorkers(size_t workers) { return std::max<size_t>(1, (workers + 1) / 2); }

}  // namespace wexo::http
