// The delivery process's counters, which the HTTP host serves on its metrics route: the
// process writes them, in the text exposition format, to a file of its state folder that it
// replaces whole, so that a reader never sees half of it and the file's age tells whether the
// process is alive.
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_METRICS_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_METRICS_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "notification/notifyd/channel.h"

namespace wexo::notifyd {

// The folder and file the host reads; a folder of its own, so that replacing the file every
// few seconds does not look like a change of the store to the host's watch of its folder.
constexpr char kMetricsDir[] = WEXO_NOTIFICATION_DIR "metrics";
constexpr char kMetricsFile[] = WEXO_NOTIFICATION_DIR "metrics/notifyd.prom";
// How often the file is written; the host takes an older file as a process that is gone.
constexpr int kMetricsEverySeconds = 5;

// "mail", "push" (a phone, through its URL or the relay) or "browser" (a Web Push
// subscription of the page).
std::string KindOf(const Delivery& delivery);

// What the outbox holds at one moment.
struct OutboxDepth {
  int64_t waiting = 0;           // pending or in flight
  int64_t oldestDueSeconds = 0;  // how long the delivery due longest has waited; 0 for none
};

class DeliveryMetrics {
 public:
  // An outcome of one try that was recorded: "sent", "retried", "failed", "gone" or
  // "dropped". A sent one also counts its latency, from the event's sending to `nowMs`.
  void Count(const Delivery& delivery, const std::string& outcome, int64_t nowMs);
  // Everything so far, in the text exposition format.
  std::string Text(const OutboxDepth& depth) const;

 private:
  static constexpr std::array<double, 12> kBuckets = {0.5, 1,    2,    5,     10,    30,
                                                      60,  300,  1800, 3600,  21600, 86400};
  struct Latency {
    std::array<uint64_t, kBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, uint64_t> outcomes_;  // (kind, outcome)
  std::map<std::string, Latency> latency_;                             // by kind
};

// The process's one set of counters.
DeliveryMetrics& Metrics();

// The outbox's depth now, read on a connection of its own (read-only); false when the store
// cannot be read.
bool ReadOutboxDepth(int64_t now, OutboxDepth* depth);

// Replaces `path` with `text` (a temporary file beside it, renamed over it), mode 0600 in a
// folder made 0700 if missing, as the store's own files. False with the cause in *error.
bool WriteMetricsFile(const std::string& dir, const std::string& path, const std::string& text,
                      std::string* error);

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_METRICS_H_
