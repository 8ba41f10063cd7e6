// The history and the live feed of the page, read from the event log.
#include "notification/history.h"

#include <algorithm>

#include "notification/store.h"

namespace wexo::notification {
namespace {

// Events written before their targets were recorded count as shown on the page.
constexpr char kDesktop[] =
    "(targets IS NULL OR instr(',' || targets || ',', ',desktop,') > 0)";

}  // namespace

// Text columns 2 to 6 land in texts[0] to texts[4], so a query using this must keep the column
// order. A NULL column becomes "" except extra_data.
LoggedEvent LoggedEventOfRow(Statement& select) {
  LoggedEvent event;
  event.id = select.ColumnInt(0);
  event.sentTime = select.ColumnInt(1);
  const char* texts[5];
  for (int i = 0; i < 5; ++i) texts[i] = select.ColumnText(2 + i);
  event.tag = texts[0] != nullptr ? texts[0] : "";
  event.user = texts[1] != nullptr ? texts[1] : "";
  event.package = texts[2] != nullptr ? texts[2] : "";
  // A NULL extra_data leaves the field as LoggedEvent constructs it, so no data stays distinct
  // from empty text.
  if (texts[3] != nullptr) event.extraData = texts[3];
  event.message = texts[4] != nullptr ? texts[4] : "";
  return event;
}

bool ListHistory(const std::string& user, const std::string& package, int64_t before, int limit,
                 HistoryPage* out) {
  out->list.clear();
  out->more = false;
  sqlite3* db = Database();
  if (db == nullptr) return false;
  // A limit of 0 or -5 becomes 1, and 1000 becomes 100.
  limit = std::clamp(limit, 1, kHistoryMaxLimit);
  Statement select(db,
                   "SELECT id, sent_time, tag, user, package, extra_data, message FROM events "
                   "WHERE user = ?1 AND (?2 = '' OR package = ?2) AND (?3 <= 0 OR id < ?3) "
                   "ORDER BY sent_time DESC, id DESC LIMIT ?4");
  // One row beyond the limit is asked for, to learn whether older events exist without a second
  // count query.
  select.Bind(1, user).Bind(2, package).Bind(3, before).Bind(4, static_cast<int64_t>(limit) + 1);
  std::vector<LoggedEvent> events;
  int step;
  while ((step = select.Step()) == SQLITE_ROW) events.push_back(LoggedEventOfRow(select));
  // A read that breaks off returns before anything is rendered, so the page stays empty rather
  // than partial.
  if (step != SQLITE_DONE) return false;
  // With limit 2 and four matching events, three rows come back: more is set and the third, oldest
  // row is dropped. With exactly two matches nothing is dropped and more stays false.
  if (events.size() > static_cast<size_t>(limit)) {
    out->more = true;
    events.pop_back();
  }
  Renderer renderer(user);
  for (const LoggedEvent& event : events) out->list.push_back(renderer.Render(event));
  return true;
}

// Ascending ids let a caller pass the last id it received as the next after.
bool ListLiveAfter(const std::string& user, int64_t after, int limit,
                   std::vector<Notification>* out) {
  out->clear();
  sqlite3* db = Database();
  if (db == nullptr) return false;
  // Targets "mail,desktop" are searched as ",mail,desktop,", so the added commas make the match a
  // whole entry. The user is bound, and just the constant condition is joined into the text.
  Statement select(db, (std::string("SELECT id, sent_time, tag, user, package, extra_data, "
                                    "message FROM events WHERE id > ?1 AND user = ?2 AND ") +
                        kDesktop + " ORDER BY id LIMIT ?3")
                           .c_str());
  select.Bind(1, after).Bind(2, user).Bind(3, static_cast<int64_t>(std::max(limit, 1)));
  std::vector<LoggedEvent> events;
  int step;
  while ((step = select.Step()) == SQLITE_ROW) events.push_back(LoggedEventOfRow(select));
  if (step != SQLITE_DONE) return false;
  if (events.empty()) return true;
  Renderer renderer(user);
  for (const LoggedEvent& event : events) out->push_back(renderer.Render(event));
  return true;
}

int64_t LatestEventId() {
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  // max(id) over an empty table yields one NULL row, which coalesce turns into 0. That keeps an
  // empty log apart from the -1 of a failure.
  Statement select(db, "SELECT coalesce(max(id), 0) FROM events");
  return select.Step() == SQLITE_ROW ? select.ColumnInt(0) : -1;
}

// Covers the events of all users, including those no page shows, which are flagged rather than
// skipped.
bool NewEventsAfter(int64_t after, int limit, std::vector<NewEvent>* out) {
  out->clear();
  sqlite3* db = Database();
  if (db == nullptr) return false;
  // Here the condition is a selected column, giving 1 or 0; NULL targets give 1.
  Statement select(db, (std::string("SELECT id, user, ") + kDesktop +
                        " FROM events WHERE id > ?1 ORDER BY id LIMIT ?2")
                           .c_str());
  select.Bind(1, after).Bind(2, static_cast<int64_t>(std::max(limit, 1)));
  int step;
  while ((step = select.Step()) == SQLITE_ROW) {
    const char* user = select.ColumnText(1);
    out->push_back({user != nullptr ? user : "", select.ColumnInt(0), select.ColumnInt(2) != 0});
  }
  // Unlike the two listings, a read that fails midway leaves the rows already read in *out.
  return step == SQLITE_DONE;
}

}  // namespace wexo::notification
