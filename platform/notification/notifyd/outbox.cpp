#include "notification/notifyd/outbox.h"

#include <json/value.h>
#include <json/writer.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "notification/notifyd/metrics.h"
#include "notification/store.h"
#include "wlibc/log.h"

namespace wexo::notifyd {
namespace {

using notification::Database;
using notification::ReadTransaction;
using notification::Statement;
using notification::WriteTransaction;

// Pages of one user's rows that a claim may pass over (their event or device gone, so they are
// dropped) before it moves on.
constexpr int kDropPagesPerClaim = 32;
// Dropped rows recorded per transaction at most; fewer go with the claim's marks.
constexpr size_t kDropBatch = 64;
// Finished rows forgotten per transaction.
constexpr int kForgetBatch = 256;
// Deliveries one digest lists at most; the rest go in the next one.
constexpr int kMaxDigestItems = 100;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Text(Statement& row, int column) {
  const char* text = row.ColumnText(column);
  return text != nullptr ? text : "";
}

// One line per delivery that ends, so that an administrator sees what went out and what did
// not. The receiver is named by its host alone: a device URL may carry a token.
void LogEnd(const Delivery& delivery, const char* state, const std::string& detail,
            int priority = LOG_ERR) {
  WEXO_LOG(priority, "delivery %lld (%s, event %lld, user %s, host %s) %s%s%s",
           static_cast<long long>(delivery.id), delivery.channel.c_str(),
           static_cast<long long>(delivery.eventId), delivery.user.c_str(),
           delivery.host.empty() ? "-" : delivery.host.c_str(), state, detail.empty() ? "" : ": ",
           detail.c_str());
}

// Its event or device went on purpose (the retention, an unpairing): no fault.
void LogDropped(const std::vector<std::pair<Delivery, std::string>>& dropped) {
  for (const auto& [delivery, why] : dropped) {
    LogEnd(delivery, "dropped", why, LOG_NOTICE);
    Metrics().Count(delivery, "dropped", NowMs());
  }
}

// The outbox rows that a try stands for: a digest's every row, else the delivery's own.
std::vector<int64_t> RowsOf(const Delivery& delivery) {
  if (delivery.digest.empty()) return {delivery.id};
  std::vector<int64_t> rows;
  for (const Delivery::Item& item : delivery.digest) rows.push_back(item.id);
  return rows;
}

// The other rows waiting for a digest to the same receiver that are due: gathered into
// `delivery` (its own among them), newest first, when there is more than its own.
void Gather(sqlite3* db, int64_t now, Delivery* delivery) {
  const bool mail = delivery->channel == "mail";
  Statement rows(db,
                 "SELECT d.id, e.id, e.sent_time, e.package, e.tag, e.extra_data, e.message"
                 " FROM deliveries d JOIN events e ON e.id = d.event_id"
                 " WHERE d.user = ?1 AND d.state IN ('pending', 'sending') AND d.state = 'pending'"
                 " AND d.next_at <= ?2 AND d.digest IS NOT NULL AND d.channel = ?3"
                 " AND (CASE d.channel WHEN 'mobile' THEN d.device_id = ?4"
                 " ELSE coalesce(d.recipient, '') = ?5 AND coalesce(d.provider, '') = ?6 END)"
                 " ORDER BY d.id LIMIT ?7");
  rows.Bind(1, delivery->user).Bind(2, now).Bind(3, delivery->channel);
  rows.Bind(4, mail ? int64_t{-1} : delivery->deviceId).Bind(5, delivery->recipient);
  rows.Bind(6, delivery->provider).Bind(7, int64_t{kMaxDigestItems});
  std::vector<Delivery::Item> items;
  bool own = false;
  while (rows.Step() == SQLITE_ROW) {
    Delivery::Item item;
    item.id = rows.ColumnInt(0);
    item.eventId = rows.ColumnInt(1);
    item.sentTime = rows.ColumnInt(2);
    item.package = Text(rows, 3);
    item.tag = Text(rows, 4);
    item.extraData = Text(rows, 5);
    item.message = Text(rows, 6);
    own = own || item.id == delivery->id;
    items.push_back(std::move(item));
  }
  if (!own || items.size() < 2) return;
  std::stable_sort(items.begin(), items.end(), [](const Delivery::Item& a, const Delivery::Item& b) {
    return a.sentTime != b.sentTime ? a.sentTime > b.sentTime : a.id > b.id;
  });
  delivery->digest = std::move(items);
}

}  // namespace

std::string DeliveryKey(int64_t id, int64_t eventId, const std::string& host) {
  std::string clean;
  for (const char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.') {
      clean += c;
    }
  }
  if (clean.empty()) clean = "localhost";
  return std::to_string(id) + "." + std::to_string(eventId) + ".pn@" + clean;
}

bool Outbox::ResetInFlight() {
  Statement reset(Database(),
                  "UPDATE deliveries SET state = 'pending'"
                  " WHERE state IN ('pending', 'sending') AND state = 'sending'");
  return reset.Step() == SQLITE_DONE;
}

std::vector<EarlierMail> Outbox::MailsTriedSince(int64_t since) {
  std::vector<EarlierMail> mails;
  // A held-back mail took nothing of the limit, nor did the rows of a digest but its own. The user is the delivery's own, so that a mail
  // whose event the retention has trimmed since still counts.
  Statement tried(Database(),
                  "SELECT user, tried_at, recipient, provider FROM deliveries"
                  " WHERE channel = 'mail' AND tried_at >= ?1 AND state != 'dropped'"
                  " ORDER BY tried_at, id");
  tried.Bind(1, since);
  while (tried.Step() == SQLITE_ROW) {
    mails.push_back({Text(tried, 0), tried.ColumnInt(1), Text(tried, 2), Text(tried, 3)});
  }
  return mails;
}

std::string ReceiverOf(const Delivery& delivery) {
  return delivery.channel == "mobile" ? "device:" + std::to_string(delivery.deviceId)
                                      : "mail:" + delivery.recipient;
}

std::vector<std::string> Outbox::UsersWithWork() {
  std::vector<std::string> users;
  // A skip scan of the index: one step per user, however many rows each has.
  Statement least(Database(),
                  "SELECT user FROM deliveries WHERE state IN ('pending', 'sending')"
                  " ORDER BY user LIMIT 1");
  if (least.Step() != SQLITE_ROW) return users;
  users.push_back(Text(least, 0));
  Statement next(Database(),
                 "SELECT user FROM deliveries WHERE state IN ('pending', 'sending') AND user > ?1"
                 " ORDER BY user LIMIT 1");
  for (;;) {
    next.Reset();
    next.Bind(1, users.back());
    if (next.Step() != SQLITE_ROW) return users;
    users.push_back(Text(next, 0));
  }
}

std::vector<Delivery> Outbox::Claim(int64_t now, size_t limit,
                                    const std::set<std::string>& channels,
                                    const std::set<std::string>& busy, const Admit& admit,
                                    Tries* finished,
                                    const std::vector<int64_t>& retrySeconds,
                                    const std::set<std::string>& fullUsers) {
  std::vector<Delivery> claimed;
  sqlite3* db = Database();
  if (db == nullptr || limit == 0 || channels.empty()) return claimed;
  // The rows are looked up without the write lock (WAL readers wait on no one), and only a
  // claim that takes something locks, to mark it: the senders of the host never wait on an
  // idle look. Only this process moves a row out of "pending", so what was read is still due
  // when it is marked; the mark names the state all the same.
  // Users take turns: the walk starts after the user served last, so that one with a long
  // backlog is one of the users, not ahead of them all.
  // One snapshot for the walk, ended only when the rows it dropped fill a batch of their own.
  std::optional<ReadTransaction> reading(std::in_place, db);
  std::vector<std::string> users = UsersWithWork();
  const auto after = std::upper_bound(users.begin(), users.end(), lastUser_);
  std::rotate(users.begin(), after, users.end());

  Json::Value busyList(Json::arrayValue);
  for (const std::string& receiver : busy) busyList.append(receiver);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string busyText = Json::writeString(writer, busyList);
  auto channel = channels.begin();
  const std::string first = *channel;
  const std::string second = channels.size() > 1 ? *std::next(channel) : first;
  std::set<std::string> taken;
  std::string served = lastUser_;
  // Rows whose event or device is gone, recorded with the marks (or in batches of their own
  // when a trimmed burst left many): a write per page of them made many short transactions
  // for the host's sends to wait behind, each with its commit.
  std::vector<std::pair<Delivery, std::string>> dropped;
  const auto recordDropped = [&]() {
    bool recorded = false;
    {
      WriteTransaction transaction(db);
      recorded = transaction.ok();
      for (const auto& [delivery, why] : dropped) {
        recorded = recorded && SetState(delivery.id, "dropped", now, why);
      }
      recorded = recorded && transaction.Commit();
    }
    if (recorded) LogDropped(dropped);
    // Not recorded, they are still pending: the next claim finds them again.
    dropped.clear();
    return recorded;
  };
  for (const std::string& user : users) {
    // Its receivers busy, every due row of the user would be read and passed over, on every
    // turn while its backlog lasts.
    if (fullUsers.count(user) != 0) continue;
    bool tookOne = false;
    // A page that drops rows (a log trimmed by a burst leaves thousands) is followed by the
    // next, up to a bound, so that the dead rows go at once and not a page per poll.
    // The next page starts after the last row read (by next_at, id): the rows passed over are
    // still pending until the claim's write.
    int64_t afterNext = std::numeric_limits<int64_t>::min();
    int64_t afterId = 0;
    for (int page = 0; page < kDropPagesPerClaim && claimed.size() < limit; ++page) {
      size_t gone = 0;
      {
        // "state IN (...)" as the partial indexes say it, so that they serve the query.
        Statement due(db,
                      "SELECT d.id, d.channel, d.attempts, d.recipient, d.provider, d.lang,"
                      " d.device_id, e.id, e.sent_time, e.user, e.package, e.tag, e.extra_data,"
                      " e.message, v.id, v.info, v.identity, v.type, d.digest, d.next_at"
                      " FROM deliveries d LEFT JOIN events e ON e.id = d.event_id"
                      " LEFT JOIN devices v ON v.id = d.device_id"
                      " WHERE d.user = ?1 AND d.state IN ('pending', 'sending')"
                      " AND d.state = 'pending' AND d.next_at <= ?2 AND d.channel IN (?3, ?4)"
                      " AND (CASE d.channel WHEN 'mobile' THEN 'device:' || d.device_id"
                      " ELSE 'mail:' || coalesce(d.recipient, '') END)"
                      " NOT IN (SELECT value FROM json_each(?6))"
                      " AND (d.next_at, d.id) > (?7, ?8)"
                      " ORDER BY d.next_at, d.id LIMIT ?5");
        due.Bind(1, user).Bind(2, now).Bind(3, first).Bind(4, second).Bind(6, busyText);
        due.Bind(7, afterNext).Bind(8, afterId);
        // Rows of one receiver beyond its first, and those that `admit` holds back, are passed
        // over below: the scan looks a little further than the limit so that a burst to one
        // receiver or host does not hide the user's others.
        due.Bind(5, static_cast<int64_t>(std::max<size_t>(limit, 8)) * 4);
        while (claimed.size() < limit && due.Step() == SQLITE_ROW) {
          Delivery delivery;
          delivery.id = due.ColumnInt(0);
          afterNext = due.ColumnInt(19);
          afterId = delivery.id;
          delivery.channel = Text(due, 1);
          if (channels.count(delivery.channel) == 0) continue;
          delivery.attempt = static_cast<int>(due.ColumnInt(2)) + 1;
          delivery.recipient = Text(due, 3);
          delivery.provider = Text(due, 4);
          delivery.lang = Text(due, 5);
          delivery.deviceId = due.ColumnInt(6);
          delivery.eventId = due.ColumnInt(7);
          delivery.sentTime = due.ColumnInt(8);
          delivery.user = Text(due, 9);
          delivery.package = Text(due, 10);
          delivery.tag = Text(due, 11);
          delivery.extraData = Text(due, 12);
          delivery.message = Text(due, 13);
          delivery.deviceInfo = Text(due, 15);
          delivery.deviceIdentity = Text(due, 16);
          delivery.deviceType = Text(due, 17);
          delivery.key = DeliveryKey(delivery.id, delivery.eventId, host_);
          const bool eventGone = delivery.eventId == 0;
          const bool deviceGone = delivery.channel == "mobile" && due.ColumnInt(14) == 0;
          if (eventGone || deviceGone) {
            dropped.emplace_back(delivery, eventGone ? "its event is no longer in the log"
                                                     : "its device is no longer paired");
            ++gone;
            continue;
          }
          if (taken.count(ReceiverOf(delivery)) != 0 || !admit(&delivery)) continue;
          if (due.ColumnText(18) != nullptr) Gather(db, now, &delivery);
          if (!delivery.digest.empty()) {
            // Its oldest and newest rows name the digest: the same rows give the same id on
            // every try and after a restart, and a digest that has gained rows since (the
            // try before was sent but not recorded) is another one, which no receiver drops.
            const auto [oldest, newest] = std::minmax_element(
                delivery.digest.begin(), delivery.digest.end(),
                [](const Delivery::Item& a, const Delivery::Item& b) { return a.id < b.id; });
            delivery.key = DeliveryKey(oldest->id, oldest->eventId, host_);
            delivery.key.insert(std::to_string(oldest->id).size(),
                                "-" + std::to_string(newest->id));
          }
          taken.insert(ReceiverOf(delivery));
          claimed.push_back(std::move(delivery));
          tookOne = true;
        }
      }
      if (gone == 0) break;
      if (dropped.size() >= kDropBatch) {
        reading.reset();
        const bool recorded = recordDropped();
        reading.emplace(db);
        if (!recorded) break;
      }
    }
    if (tookOne) served = user;
    if (claimed.size() >= limit) break;
  }
  reading.reset();
  const Tries none;
  const Tries& results = finished != nullptr ? *finished : none;
  if (claimed.empty() && results.empty()) {
    if (!dropped.empty()) recordDropped();
    return claimed;
  }
  WriteTransaction transaction(db);
  if (!transaction.ok()) return {};
  std::vector<std::function<void()>> logs;
  if (!Record(results, now, retrySeconds, &logs)) return {};
  for (const auto& [delivery, why] : dropped) {
    if (!SetState(delivery.id, "dropped", now, why)) return {};
  }
  Statement mark(db,
                 "UPDATE deliveries SET state = 'sending', attempts = attempts + 1,"
                 " tried_at = coalesce(tried_at, ?2) WHERE id = ?1 AND state = 'pending'");
  // A digest's other rows are tried with it, but only its own is the mail that the rate limit
  // counts (by tried_at).
  Statement markOther(db,
                      "UPDATE deliveries SET state = 'sending', attempts = attempts + 1"
                      " WHERE id = ?1 AND state = 'pending'");
  std::vector<Delivery> marked;
  for (Delivery& delivery : claimed) {
    bool own = false;
    for (const int64_t row : RowsOf(delivery)) {
      Statement& statement = row == delivery.id ? mark : markOther;
      statement.Reset();
      statement.Bind(1, row);
      if (row == delivery.id) statement.Bind(2, now);
      if (statement.Step() != SQLITE_DONE) return {};
      if (row == delivery.id) own = sqlite3_changes(db) == 1;
    }
    if (own) marked.push_back(std::move(delivery));
  }
  if (!transaction.Commit()) return {};
  LogDropped(dropped);
  for (const auto& log : logs) log();
  if (finished != nullptr) finished->clear();
  lastUser_ = served;
  return marked;
}

bool Outbox::SetState(int64_t id, const char* state, int64_t now, const std::string& detail) {
  const bool done = std::string(state) != "pending";
  Statement update(Database(),
                   "UPDATE deliveries SET state = ?1, done_at = ?2, detail = ?3 WHERE id = ?4");
  update.Bind(1, state).Bind(3, detail).Bind(4, id);
  if (done) {
    update.Bind(2, now);
  } else {
    update.BindNull(2);
  }
  if (update.Step() == SQLITE_DONE) return true;
  WEXO_LOG(LOG_ERR, "cannot record delivery %lld: %s", static_cast<long long>(id),
           sqlite3_errmsg(Database()));
  return false;
}

void Outbox::Finish(const Delivery& delivery, const Result& result, int64_t now,
                    const std::vector<int64_t>& retrySeconds) {
  Finish({{delivery, result}}, now, retrySeconds);
}

bool Outbox::Finish(const Tries& tries, int64_t now, const std::vector<int64_t>& retrySeconds) {
  if (tries.empty()) return true;
  WriteTransaction transaction(Database());
  std::vector<std::function<void()>> logs;
  if (!transaction.ok() || !Record(tries, now, retrySeconds, &logs) || !transaction.Commit()) {
    return false;
  }
  for (const auto& log : logs) log();
  return true;
}

bool Outbox::Record(const Tries& tries, int64_t now, const std::vector<int64_t>& retrySeconds,
                    std::vector<std::function<void()>>* logs) {
  for (const auto& [delivery, result] : tries) {
    if (delivery.digest.empty()) {
      if (!RecordOne(delivery, result, now, retrySeconds, logs)) return false;
      continue;
    }
    // Each row of a digest as a delivery of its own, so that each ends and is logged once.
    for (const Delivery::Item& item : delivery.digest) {
      Delivery row = delivery;
      row.digest.clear();
      row.id = item.id;
      row.eventId = item.eventId;
      Result of = result;
      if (!of.detail.empty()) of.detail += ", ";
      of.detail += "in a digest of " + std::to_string(delivery.digest.size());
      if (!RecordOne(row, of, now, retrySeconds, logs)) return false;
    }
  }
  return true;
}

bool Outbox::RecordOne(const Delivery& delivery, const Result& result, int64_t now,
                       const std::vector<int64_t>& retrySeconds,
                       std::vector<std::function<void()>>* logs) {
  sqlite3* db = Database();
  {
    std::string state;
    std::string detail = result.detail;
    switch (result.outcome) {
      case Outcome::kOk:
        state = "sent";
        detail.clear();
        break;
      case Outcome::kRetry: {
        const size_t waited = static_cast<size_t>(delivery.attempt > 0 ? delivery.attempt - 1 : 0);
        if (waited < retrySeconds.size()) {
          Statement again(db,
                          "UPDATE deliveries SET state = 'pending', next_at = ?1, detail = ?2"
                          " WHERE id = ?3");
          // The receiver's own wait, when it named one, uses up a try all the same.
          const int64_t wait =
              result.retryAfterSeconds > 0 ? result.retryAfterSeconds : retrySeconds[waited];
          again.Bind(1, now + wait).Bind(2, result.detail).Bind(3, delivery.id);
          if (again.Step() != SQLITE_DONE) {
            WEXO_LOG(LOG_ERR, "cannot record delivery %lld: %s",
                     static_cast<long long>(delivery.id), sqlite3_errmsg(db));
            return false;
          }
          // A copy: a digest's rows are records of the moment.
          logs->push_back([again = delivery] { Metrics().Count(again, "retried", NowMs()); });
          return true;
        }
        state = "failed";
        detail = "gave up after " + std::to_string(delivery.attempt) +
                 " tries, last: " + result.detail;
        break;
      }
      case Outcome::kGather: {
        // A first try again when it goes: the digest takes the limit's next token.
        Statement gather(db,
                         "UPDATE deliveries SET state = 'pending', next_at = ?1, detail = ?2,"
                         " attempts = 0, tried_at = NULL, digest = 'limit' WHERE id = ?3");
        gather.Bind(1, now + std::max<int64_t>(1, result.retryAfterSeconds))
            .Bind(2, result.detail)
            .Bind(3, delivery.id);
        if (gather.Step() != SQLITE_DONE) {
          WEXO_LOG(LOG_ERR, "cannot record delivery %lld: %s", static_cast<long long>(delivery.id),
                   sqlite3_errmsg(db));
          return false;
        }
        return true;
      }
      case Outcome::kGone:
        state = "gone";
        break;
      case Outcome::kFailed:
        state = "failed";
        break;
      case Outcome::kDropped:
        state = "dropped";
        break;
    }
    if (!SetState(delivery.id, state.c_str(), now, detail)) return false;
    if (result.outcome == Outcome::kGone && delivery.channel == "mobile") {
      // The receiver no longer knows the device: it is unpaired, so nothing else goes to it.
      Statement unpair(db, "DELETE FROM devices WHERE id = ?1");
      unpair.Bind(1, delivery.deviceId);
      if (unpair.Step() != SQLITE_DONE) return false;
      state = "gone, device unpaired";
    }
    // A success is routine, a device that its service no longer knows or a mail held back by
    // the limit is worth a look, a failure is a fault.
    const int priority = state == "sent"      ? LOG_INFO
                         : state == "dropped" ? LOG_WARNING
                         : result.outcome == Outcome::kGone ? LOG_NOTICE
                                                            : LOG_ERR;
    const std::string counted = result.outcome == Outcome::kGone ? "gone" : state;
    // A copy: a digest's rows are records of the moment.
    logs->push_back([ended = delivery, state, detail, priority, counted] {
      LogEnd(ended, state.c_str(), detail, priority);
      Metrics().Count(ended, counted, NowMs());
    });
  }
  return true;
}

void Outbox::Forget(int64_t now, int keepDays) {
  sqlite3* db = Database();
  // In small transactions, so that a week of history going at once never holds the senders
  // of the host for long.
  for (;;) {
    WriteTransaction transaction(db);
    if (!transaction.ok()) return;
    Statement forget(db,
                     "DELETE FROM deliveries WHERE id IN (SELECT id FROM deliveries"
                     " WHERE done_at IS NOT NULL AND done_at < ?1 LIMIT ?2)");
    forget.Bind(1, now - static_cast<int64_t>(keepDays) * 24 * 3600).Bind(2, kForgetBatch);
    if (forget.Step() != SQLITE_DONE) return;
    const int forgotten = sqlite3_changes(db);
    if (!transaction.Commit() || forgotten < kForgetBatch) return;
  }
}

}  // namespace wexo::notifyd
