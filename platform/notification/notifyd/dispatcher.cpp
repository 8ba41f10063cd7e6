#include "notification/notifyd/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "notification/notifyd/digest.h"
#include "notification/notifyd/outbox.h"
#include "notification/render.h"
#include "notification/store.h"
#include "notification/templates.h"

namespace wexo::notifyd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kForgetEverySeconds = 3600;
// The waits before a failed write of the outbox is tried again: doubled from the first to the
// last.
constexpr auto kFirstWriteBackoff = std::chrono::milliseconds(50);
constexpr auto kLastWriteBackoff = std::chrono::seconds(5);
// Writes tried after SIGTERM for what came back, before the process gives up and leaves those
// rows to the next start.
constexpr int kWritesWhileStopping = 4;
// While the host writes too, the loop holds the write lock for at most this share of the time
// (1 in kLockShare + 1): after a turn that held it for T, the next write waits kLockShare * T.
// The host's sends wait for every write of the loop that they meet, so a loop that wrote as
// fast as its workers came back took their rate with it; its turns now gather more results
// each instead. The host counts as writing for a while after a write of the loop waited for it.
constexpr int kLockShare = 9;
constexpr auto kHostWritesFor = std::chrono::seconds(1);

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return std::string();
  return host;
}

// Jobs in, results out; the workers never touch the outbox.
class Pool {
 public:
  Pool(int workers, const std::map<std::string, Channel*>& channels) : channels_(channels) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    jobsReady_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Add(Delivery delivery) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(delivery));
    }
    jobsReady_.notify_one();
  }

  // The results that are in, waiting up to `wait` for the first.
  std::vector<std::pair<Delivery, Result>> Take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    resultsReady_.wait_for(lock, wait, [this] { return !results_.empty(); });
    std::vector<std::pair<Delivery, Result>> taken(std::make_move_iterator(results_.begin()),
                                                   std::make_move_iterator(results_.end()));
    results_.clear();
    return taken;
  }

 private:
  void Work() {
    for (;;) {
      Delivery delivery;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        jobsReady_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        delivery = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Result result;
      try {
        result = channels_.at(delivery.channel)->Send(delivery);
      } catch (const std::exception& e) {
        result = {Outcome::kRetry, std::string("channel error: ") + e.what()};
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.emplace_back(std::move(delivery), std::move(result));
      }
      resultsReady_.notify_one();
    }
  }

  const std::map<std::string, Channel*>& channels_;
  std::mutex mutex_;
  std::condition_variable jobsReady_;
  std::condition_variable resultsReady_;
  std::deque<Delivery> jobs_;
  std::deque<std::pair<Delivery, Result>> results_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void RenderForRecipient(Delivery* delivery) {
  notification::LoggedEvent event;
  event.id = delivery->eventId;
  event.sentTime = delivery->sentTime;
  event.user = delivery->user;
  event.package = delivery->package;
  event.tag = delivery->tag;
  if (!delivery->extraData.empty()) event.extraData = delivery->extraData;
  event.message = delivery->message;
  const notification::Notification shown =
      notification::Renderer::InLanguage(delivery->lang).Render(event);
  delivery->title = shown.title;
  delivery->text = shown.message;
  delivery->level = shown.level;
  for (Delivery::Item& item : delivery->digest) {
    notification::LoggedEvent one;
    one.id = item.eventId;
    one.sentTime = item.sentTime;
    one.user = delivery->user;
    one.package = item.package;
    one.tag = item.tag;
    if (!item.extraData.empty()) one.extraData = item.extraData;
    one.message = item.message;
    const notification::Notification rendered =
        notification::Renderer::InLanguage(delivery->lang).Render(one);
    item.title = rendered.title;
    item.text = rendered.message;
    item.level = rendered.level;
  }
}

void RunDispatcher(const DeliverySettings& settings,
                   const std::map<std::string, Channel*>& channels, const Render& render,
                   const std::atomic<bool>& stop, const Now& clock) {
  const Now now = clock ? clock : Now([] { return static_cast<int64_t>(std::time(nullptr)); });
  std::string pageUrl = settings.pageUrl;
  notification::FillPatterns(pageUrl, notification::StandardPairs());
  // Deliveries can wait; the host's sends are someone's request.
  notification::GiveWayOnWrites();
  Outbox outbox(HostName());
  std::set<std::string> names;
  for (const auto& entry : channels) names.insert(entry.first);
  // Until the rows of an earlier run are due again, this run claims nothing: the reset would
  // otherwise take back deliveries that this run has in flight, and send them twice.
  bool reset = outbox.ResetInFlight();
  Pool pool(settings.workers, channels);
  size_t inFlight = 0;
  std::set<std::string> busy;  // receivers with a delivery in flight
  // Deliveries in flight per user and per receiver host: a user whose receivers hang, or a
  // host that does, holds a few workers, never all of them.
  std::map<std::string, int> perUser;
  std::map<std::string, int> perHost;
  const auto release = [](std::map<std::string, int>* load, const std::string& key) {
    const auto found = load->find(key);
    if (found != load->end() && --found->second <= 0) load->erase(found);
  };
  int64_t forgotten = 0;
  const auto poll = std::chrono::milliseconds(settings.pollMs);
  // What came back and is not recorded yet: written with the next claim, in its transaction.
  // A write that fails (the lock held past the busy timeout, a full disk) keeps them, and
  // their rows stay "sending" (claimed by no one) until a later write records them; the
  // writes are tried again after a wait that doubles up to a bound.
  Outbox::Tries results;
  int failedWrites = 0;
  int writesWhileStopping = 0;
  Clock::time_point writeAgainAt = Clock::now();
  Clock::time_point hostWritesUntil;
  const auto wrote = [&](bool ok) {
    if (stop.load()) ++writesWhileStopping;
    if (ok) {
      failedWrites = 0;
      return;
    }
    failedWrites = std::min(failedWrites + 1, 8);
    writeAgainAt = Clock::now() + std::min<Clock::duration>(
                                      kFirstWriteBackoff * (1 << (failedWrites - 1)),
                                      kLastWriteBackoff);
  };
  for (;;) {
    const bool stopping = stop.load();
    if (stopping && inFlight == 0 &&
        (results.empty() || writesWhileStopping >= kWritesWhileStopping)) {
      // What is still not recorded goes out again at the next start: sent twice rather than
      // lost.
      return;
    }
    const size_t free = static_cast<size_t>(settings.workers) - inFlight;
    if (Clock::now() >= writeAgainAt) {
      const Clock::duration heldBefore = notification::WriteLockHeld();
      const int64_t waitsBefore = notification::WriteLockWaits();
      if (!reset) {
        reset = outbox.ResetInFlight();
        wrote(reset);
      }
      if (reset && !stopping && free > 0) {
        // The claim's own count on top of what is in flight; kept only for what it claims.
        std::map<std::string, int> users = perUser;
        std::map<std::string, int> hosts = perHost;
        std::set<std::string> full;
        for (const auto& [user, load] : perUser) {
          if (load >= settings.workersPerUser) full.insert(user);
        }
        const Outbox::Admit admit = [&](Delivery* delivery) {
          if (users[delivery->user] >= settings.workersPerUser) return false;
          delivery->host = channels.at(delivery->channel)->HostOf(*delivery);
          if (!delivery->host.empty() && hosts[delivery->host] >= settings.workersPerHost) {
            return false;
          }
          ++users[delivery->user];
          if (!delivery->host.empty()) ++hosts[delivery->host];
          return true;
        };
        const bool recording = !results.empty();
        std::vector<Delivery> claimed =
            outbox.Claim(now(), free, names, busy, admit, &results,
                         settings.retrySeconds, full);
        if (recording) wrote(results.empty());
        for (Delivery& delivery : claimed) {
          busy.insert(ReceiverOf(delivery));
          ++perUser[delivery.user];
          if (!delivery.host.empty()) ++perHost[delivery.host];
          render(&delivery);
          if (!delivery.digest.empty()) {
            delivery.pageUrl = pageUrl;
            ComposeDigest(&delivery);
          }
          pool.Add(std::move(delivery));
          ++inFlight;
        }
      } else if (!results.empty()) {
        const bool recorded = outbox.Finish(results, now(), settings.retrySeconds);
        if (recorded) results.clear();
        wrote(recorded);
      }
      const Clock::time_point wroteAt = Clock::now();
      if (notification::WriteLockWaits() != waitsBefore) hostWritesUntil = wroteAt + kHostWritesFor;
      if (failedWrites == 0) {
        writeAgainAt = wroteAt < hostWritesUntil
                           ? wroteAt + kLockShare * (notification::WriteLockHeld() - heldBefore)
                           : wroteAt;
      }
    }
    // Every slot filled or nothing more due: a result (or the next poll, or the time to write
    // again) brings the next turn.
    // A write put off (by a failure or the lock's share) is made when its time comes, whatever
    // comes back meanwhile.
    const auto untilWrite = std::chrono::duration_cast<std::chrono::milliseconds>(
        writeAgainAt - Clock::now() + std::chrono::microseconds(999));
    std::chrono::milliseconds wait = poll;
    if (failedWrites > 0) {
      wait = std::max(untilWrite, std::chrono::milliseconds(1));
    } else if (untilWrite.count() > 0 && !results.empty()) {
      wait = std::min(untilWrite, poll);
    }
    Outbox::Tries came = pool.Take(wait);
    for (auto& [delivery, result] : came) {
      busy.erase(ReceiverOf(delivery));
      release(&perUser, delivery.user);
      if (!delivery.host.empty()) release(&perHost, delivery.host);
      --inFlight;
      results.emplace_back(std::move(delivery), std::move(result));
    }
    const int64_t at = now();
    if (at - forgotten >= kForgetEverySeconds) {
      outbox.Forget(at, settings.keepDays);
      forgotten = at;
    }
  }
}

}  // namespace wexo::notifyd
