// Read state and deletion of a user's events (inbox.h), on the store's unread table.
#include "notification/inbox.h"

#include <syslog.h>

#include <algorithm>

#include "notification/search.h"
#include "notification/store.h"
#include "wlibc/log.h"

namespace wexo::notification {
namespace {

// A list of ids as JSON text, for json_each: the ids are bound as one value, never spliced.
std::string IdList(const std::vector<int64_t>& ids) {
  // Ids 3 and 7 give "[3,7]". No ids give "[]", from which json_each yields no rows, so the
  // statements using it match nothing.
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

// For statements that return no rows: a row counts as a failure here just as an error does.
bool Done(Statement& statement) {
  if (statement.Step() == SQLITE_DONE) return true;
  WEXO_LOG(LOG_ERR, "sqlite: %s", sqlite3_errmsg(Database()));
  return false;
}

// Whether any of the events to delete has search text: its tokens are then merged out of the
// index's older segments with the delete. ?1 the user, ?2 and ?3 the selection.
bool Searched(sqlite3* db, const char* sql, const std::string& user, const std::string& second,
              int64_t third, bool* searched) {
  Statement select(db, sql);
  select.Bind(1, user).Bind(2, second);
  // Bound just for SQL that has a ?3; DeleteEvents passes 0 because its query has none. If
  // DeletePackageEvents is given an upTo of 0 or less, ?3 stays NULL, the comparison is never
  // true, and the answer is "not searched", which fits since event ids are positive.
  if (third > 0) select.Bind(3, third);
  if (select.Step() != SQLITE_ROW) {
    WEXO_LOG(LOG_ERR, "sqlite: %s", sqlite3_errmsg(db));
    return false;
  }
  *searched = select.ColumnInt(0) != 0;
  return true;
}

}  // namespace

InboxResult MarkEvent(const std::string& user, int64_t id, bool read) {
  sqlite3* db = Database();
  if (db == nullptr) return InboxResult::kFailed;
  // The ownership check and the change share one write transaction, so the event cannot be deleted
  // or altered by another connection between them.
  WriteTransaction transaction(db);
  if (!transaction.ok()) return InboxResult::kFailed;
  {
    Statement mine(db, "SELECT 1 FROM events WHERE id = ?1 AND user = ?2");
    mine.Bind(1, id).Bind(2, user);
    const int step = mine.Step();
    // An unknown id and another user's id both end here without a row, so the caller cannot tell
    // them apart.
    if (step == SQLITE_DONE) return InboxResult::kNotFound;
    if (step != SQLITE_ROW) return InboxResult::kFailed;
  }
  // An event is unread while it has a row in unread. Deleting an absent row and ignoring a
  // duplicate insert both succeed, which makes repeated marking harmless. User and package are
  // copied along, so counting and bulk marking need no look at events.
  Statement mark(db, read ? "DELETE FROM unread WHERE event_id = ?1"
                          : "INSERT OR IGNORE INTO unread SELECT id, user, package FROM events"
                            " WHERE id = ?1");
  mark.Bind(1, id);
  if (!Done(mark)) return InboxResult::kFailed;
  return transaction.Commit() ? InboxResult::kDone : InboxResult::kFailed;
}

int64_t MarkAllRead(const std::string& user, const std::string& package, int64_t upTo) {
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  // A single statement is atomic by itself, so no explicit transaction is opened. An empty package
  // switches the package condition off.
  Statement mark(db,
                 "DELETE FROM unread WHERE user = ?1 AND (?2 = '' OR package = ?2)"
                 " AND event_id <= ?3");
  mark.Bind(1, user).Bind(2, package).Bind(3, upTo);
  // Each deleted row was one unread event, so the change count is the number asked for; 0 means
  // there was nothing to mark.
  return Done(mark) ? sqlite3_changes(db) : -1;
}

bool CountUnread(const std::string& user, UnreadCounts* out) {
  *out = UnreadCounts();
  sqlite3* db = Database();
  if (db == nullptr) return false;
  Statement count(db, "SELECT package, count(*) FROM unread WHERE user = ?1 GROUP BY package");
  count.Bind(1, user);
  int step;
  while ((step = count.Step()) == SQLITE_ROW) {
    const char* package = count.ColumnText(0);
    const int64_t n = count.ColumnInt(1);
    out->packages[package != nullptr ? package : ""] = n;
    // The total is summed from the groups, so it agrees with the per-package numbers: one unread
    // in each of two packages gives 2.
    out->total += n;
  }
  return step == SQLITE_DONE;
}

bool DeleteEvents(const std::string& user, const std::vector<int64_t>& ids,
                  std::vector<int64_t>* deleted) {
  deleted->clear();
  sqlite3* db = Database();
  if (db == nullptr) return false;
  const std::string list = IdList(ids);
  WriteTransaction transaction(db);
  if (!transaction.ok()) return false;
  // Deliveries not yet tried would only be dropped by the delivery process, the event being
  // gone; one under way ends as the delivery process sees it, and ended ones are its record.
  Statement outbox(db,
                   "DELETE FROM deliveries WHERE user = ?1 AND state IN ('pending', 'sending')"
                   " AND state = 'pending' AND event_id IN"
                   " (SELECT id FROM events WHERE user = ?1 AND id IN"
                   " (SELECT value FROM json_each(?2)))");
  // Runs before the events are deleted, because the subquery finds the user's deliveries through
  // their events. Of the two state conditions the narrower decides: rows in 'sending' stay.
  outbox.Bind(1, user).Bind(2, list);
  if (!Done(outbox)) return false;
  bool searched = false;
  // Must also precede the delete, since the query looks the ids up in events. The 0 says that this
  // SQL has no third parameter.
  if (!Searched(db,
                "SELECT EXISTS (SELECT 1 FROM search_docs WHERE event_id IN (SELECT id FROM events"
                " WHERE user = ?1 AND id IN (SELECT value FROM json_each(?2))))",
                user, list, 0, &searched)) {
    return false;
  }
  // RETURNING reports the ids that really went, so foreign and unknown ids drop out and an id
  // listed twice appears once.
  Statement events(db,
                   "DELETE FROM events WHERE user = ?1 AND id IN"
                   " (SELECT value FROM json_each(?2)) RETURNING id");
  events.Bind(1, user).Bind(2, list);
  std::vector<int64_t> gone;
  int step;
  while ((step = events.Step()) == SQLITE_ROW) gone.push_back(events.ColumnInt(0));
  if (step != SQLITE_DONE) return false;
  // Ends the RETURNING statement before the index work and the commit use the same connection.
  events.Reset();
  if (searched && !CompactSearchIndex(db)) return false;
  if (!transaction.Commit()) return false;
  // SQLite promises no order for RETURNING rows, hence the sort. *deleted is filled after the
  // commit, so it stays empty on every failure.
  std::sort(gone.begin(), gone.end());
  *deleted = std::move(gone);
  return true;
}

// Works in the same order as DeleteEvents, but selects by package and highest id. The package is
// matched exactly: "" does not mean all packages here, as it does in MarkAllRead.
int64_t DeletePackageEvents(const std::string& user, const std::string& package, int64_t upTo) {
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  WriteTransaction transaction(db);
  if (!transaction.ok()) return -1;
  Statement outbox(db,
                   "DELETE FROM deliveries WHERE user = ?1 AND state IN ('pending', 'sending')"
                   " AND state = 'pending' AND event_id IN"
                   " (SELECT id FROM events WHERE user = ?1 AND package = ?2 AND id <= ?3)");
  outbox.Bind(1, user).Bind(2, package).Bind(3, upTo);
  if (!Done(outbox)) return -1;
  bool searched = false;
  if (!Searched(db,
                "SELECT EXISTS (SELECT 1 FROM search_docs WHERE event_id IN (SELECT id FROM events"
                " WHERE user = ?1 AND package = ?2 AND id <= ?3))",
                user, package, upTo, &searched)) {
    return -1;
  }
  Statement events(db, "DELETE FROM events WHERE user = ?1 AND package = ?2 AND id <= ?3");
  events.Bind(1, user).Bind(2, package).Bind(3, upTo);
  if (!Done(events)) return -1;
  // Taken before the index is compacted, as later writes on the connection would replace the
  // number. Rows removed by triggers are not counted, so this is events alone.
  const int64_t count = sqlite3_changes(db);
  if (searched && !CompactSearchIndex(db)) return -1;
  return transaction.Commit() ? count : -1;
}

bool UnreadAmong(const std::vector<int64_t>& ids, std::set<int64_t>* unread) {
  unread->clear();
  // Nothing asked is a success that does not need the store.
  if (ids.empty()) return true;
  sqlite3* db = Database();
  if (db == nullptr) return false;
  // No user is involved: each id is answered whoever owns it, so pass ids already listed for the
  // user. Ids without an unread row, whether read or unknown, are simply absent from the set.
  Statement select(db,
                   "SELECT event_id FROM unread WHERE event_id IN"
                   " (SELECT value FROM json_each(?1))");
  select.Bind(1, IdList(ids));
  int step;
  while ((step = select.Step()) == SQLITE_ROW) unread->insert(select.ColumnInt(0));
  return step == SQLITE_DONE;
}

}  // namespace wexo::notification
