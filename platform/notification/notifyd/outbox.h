// The outbox as the delivery process works it: claims due deliveries, records what became of
// each try. One thread of one process uses it (the process holds a lock, see main.cpp).
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFYD_OUTBOX_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFYD_OUTBOX_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "notification/notifyd/channel.h"

namespace wexo::notifyd {

// A delivery's states: "pending" (due at next_at), "sending" (handed to a channel), then one of
// "sent", "failed" (retries used up or never deliverable), "gone" (the receiver said so) and
// "dropped" (its event or device no longer exists). A pending row with a "digest" reason
// ("quiet", "digest", "limit") goes out, once due, with the other due rows of its receiver that
// have one, as one digest.
// The receiver a delivery goes to: "device:<id>" or "mail:<recipient>".
std::string ReceiverOf(const Delivery& delivery);

class Outbox {
 public:
  explicit Outbox(std::string host) : host_(std::move(host)) {}

  // Deliveries left "sending" by an earlier run (killed on the way) are due again at once.
  bool ResetInFlight();
  // Whether a delivery may go now (the caller's bounds per user and per host); it may fill in
  // the delivery (its host). Called once for each delivery that Claim would take.
  using Admit = std::function<bool(Delivery* delivery)>;
  // Tries that ended, with what became of each.
  using Tries = std::vector<std::pair<Delivery, Result>>;
  // Up to `limit` due deliveries of the given channels (one or two), marked "sending" with one
  // more attempt, at most one per receiver (device, mail recipient), none for a receiver in
  // `busy` and only those that `admit` lets go: a receiver that is slow or dead holds up one
  // worker at most; the rows of the users in `fullUsers` (whom `admit` would refuse whatever
  // the row) are not looked at. Users take turns, from the one after the user served last; each user's
  // oldest first. A delivery whose event or device is gone is dropped here (logged).
  // `finished` (may be null) is recorded as Finish would, in the transaction of the marks: a
  // turn of the delivery loop takes the write lock once. It is emptied once that transaction
  // has committed and left as it was when it did not (nothing is claimed then either), so that
  // the caller can record it again.
  std::vector<Delivery> Claim(int64_t now, size_t limit, const std::set<std::string>& channels,
                              const std::set<std::string>& busy, const Admit& admit,
                              Tries* finished = nullptr,
                              const std::vector<int64_t>& retrySeconds = {},
                              const std::set<std::string>& fullUsers = {});
  // Records a try: sent; again after the next wait of `retrySeconds` (failed when they are used
  // up); gone (a device is unpaired); failed. Every end is logged once ("sent" at LOG_INFO).
  void Finish(const Delivery& delivery, const Result& result, int64_t now,
              const std::vector<int64_t>& retrySeconds);
  // The same for several tries, recorded in one transaction; false when it did not commit
  // (nothing of it was recorded).
  bool Finish(const Tries& tries, int64_t now, const std::vector<int64_t>& retrySeconds);
  // The mails first tried at or after `since` (Unix seconds) that went through the rate limit,
  // oldest first.
  static std::vector<EarlierMail> MailsTriedSince(int64_t since);
  // Forgets finished deliveries older than keepDays, a small batch per transaction.
  void Forget(int64_t now, int keepDays);

 private:
  // The users with deliveries pending or in flight, in order.
  static std::vector<std::string> UsersWithWork();
  bool SetState(int64_t id, const char* state, int64_t now, const std::string& detail);
  // Writes the tries inside the caller's transaction; `logs` get the lines to log once it has
  // committed.
  bool Record(const Tries& tries, int64_t now, const std::vector<int64_t>& retrySeconds,
              std::vector<std::function<void()>>* logs);
  bool RecordOne(const Delivery& delivery, const Result& result, int64_t now,
                 const std::vector<int64_t>& retrySeconds, std::vector<std::function<void()>>* logs);
  std::string host_;
  std::string lastUser_;  // the user that the last claim served last
};

}  // namespace wexo::notifyd

#endif  // WEXO_PLATFORM_NOTIFICATION_NOTIFYD_OUTBOX_H_
