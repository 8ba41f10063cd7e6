/*
 * Keeps running totals of delivery outcomes and latencies in memory and turns them, with a fresh
 * look at the outbox, into a metrics file. Count adds to two maps as tries end, and Text reads
 * them back under the same mutex. The writing loop first calls ReadOutboxDepth, hands the result
 * to Text, and passes that text to WriteMetricsFile. Totals start from zero with each process,
 * while the depth comes from the database every time.
 */
#include "notification/notifyd/metrics.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "notification/notification.h"

namespace wexo::notifyd {
namespace {

const char* const kKinds[] = {"mail", "push", "browser"};
// Text prints only the kinds and outcomes in these two lists: an outcome that Count receives but
// that is missing here is counted and never shown.
const char* const kOutcomes[] = {"sent", "retried", "failed", "gone", "dropped"};

// 17 significant digits are enough to read the same double back; trailing zeros are dropped, so
// 0.5 stays "0.5" and 86400 stays "86400".
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

}  // namespace

// The "mobile" channel serves both phones and browsers, so the device type matters only once mail
// is ruled out.
std::string KindOf(const Delivery& delivery) {
  if (delivery.channel == "mail") return "mail";
  return delivery.deviceType == "browser" ? "browser" : "push";
}

void DeliveryMetrics::Count(const Delivery& delivery, const std::string& outcome, int64_t nowMs) {
  const std::string kind = KindOf(delivery);
  std::lock_guard<std::mutex> lock(mutex_);
  ++outcomes_[{kind, outcome}];
  if (outcome != "sent") return;
  // sentTime is in seconds and nowMs in milliseconds: 100 and 102500 give 2.5 s. A clock set back
  // would give a negative latency, which counts as 0.
  const double seconds = std::max<double>(0, static_cast<double>(nowMs - delivery.sentTime * 1000) / 1000);
  Latency& latency = latency_[kind];
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    // Buckets are cumulative, as the format wants: 7 s raises the 10 s bucket and the seven above
    // it. More than 86400 s raises none and shows only in count, which Text prints as "+Inf".
    if (seconds <= kBuckets[i]) ++latency.buckets[i];
  }
  ++latency.count;
  latency.sum += seconds;
}

std::string DeliveryMetrics::Text(const OutboxDepth& depth) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  out += "# HELP wexo_deliveries_total Tries of deliveries that ended, by channel and outcome"
         " (retried: a passing fault, tried again later).\n"
         "# TYPE wexo_deliveries_total counter\n";
  // Every series from the start, so that a rate over a new outcome is never a gap.
  for (const char* kind : kKinds) {
    for (const char* outcome : kOutcomes) {
      const auto found = outcomes_.find({kind, outcome});
      out += std::string("wexo_deliveries_total{channel=\"") + kind + "\",outcome=\"" + outcome +
             "\"} " + std::to_string(found == outcomes_.end() ? 0 : found->second) + "\n";
    }
  }
  out += "# HELP wexo_delivery_latency_seconds From an event's sending to its delivery's success.\n"
         "# TYPE wexo_delivery_latency_seconds histogram\n";
  for (const char* kind : kKinds) {
    const auto found = latency_.find(kind);
    // Stands in for a kind with nothing sent yet; it has to be a named object because the
    // reference below may point at it.
    const Latency none;
    const Latency& latency = found == latency_.end() ? none : found->second;
    const std::string label = std::string("channel=\"") + kind + "\"";
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      out += "wexo_delivery_latency_seconds_bucket{" + label + ",le=\"" + Number(kBuckets[i]) +
             "\"} " + std::to_string(latency.buckets[i]) + "\n";
    }
    out += "wexo_delivery_latency_seconds_bucket{" + label + ",le=\"+Inf\"} " +
           std::to_string(latency.count) + "\n";
    out += "wexo_delivery_latency_seconds_sum{" + label + "} " + Number(latency.sum) + "\n";
    out += "wexo_delivery_latency_seconds_count{" + label + "} " + std::to_string(latency.count) +
           "\n";
  }
  out += "# HELP wexo_outbox_deliveries Deliveries waiting in the outbox or in flight.\n"
         "# TYPE wexo_outbox_deliveries gauge\n"
         "wexo_outbox_deliveries " + std::to_string(depth.waiting) + "\n";
  out += "# HELP wexo_outbox_oldest_due_seconds How long the delivery due longest has waited.\n"
         "# TYPE wexo_outbox_oldest_due_seconds gauge\n"
         "wexo_outbox_oldest_due_seconds " + std::to_string(depth.oldestDueSeconds) + "\n";
  return out;
}

DeliveryMetrics& Metrics() {
  static DeliveryMetrics metrics;
  return metrics;
}

bool ReadOutboxDepth(int64_t now, OutboxDepth* depth) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 1000);
  // Both on the partial index of the due rows.
  sqlite3_stmt* statement = nullptr;
  // Rows in flight count as waiting but never as oldest due: the CASE gives them NULL, which min
  // skips. Without a GROUP BY there is one row even for an empty outbox, so anything but
  // SQLITE_ROW is an error.
  bool ok = sqlite3_prepare_v2(db,
                               "SELECT count(*), min(CASE WHEN state = 'pending' AND next_at <= ?1"
                               " THEN next_at END) FROM deliveries"
                               " WHERE state IN ('pending', 'sending')",
                               -1, &statement, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int64(statement, 1, now);
    ok = sqlite3_step(statement) == SQLITE_ROW;
  }
  if (ok) {
    // Written only on success, so a failed read leaves the caller's values alone. With now 1000
    // and an earliest due next_at of 940, the age is 60.
    depth->waiting = sqlite3_column_int64(statement, 0);
    depth->oldestDueSeconds = sqlite3_column_type(statement, 1) == SQLITE_NULL
                                  ? 0
                                  : std::max<int64_t>(0, now - sqlite3_column_int64(statement, 1));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok;
}

bool WriteMetricsFile(const std::string& dir, const std::string& path, const std::string& text,
                      std::string* error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::string temporary = path + ".XXXXXX";
  // Creates the file with mode 0600 under a unique name in the target's folder, so the rename
  // stays within one file system and swaps the file in one step.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The close runs only after a complete write, and its failure counts too; the branch below
  // closes the descriptor only when this one did not.
  const bool ok = written == text.size() && ::close(fd) == 0;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    if (written != text.size()) ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace wexo::notifyd
