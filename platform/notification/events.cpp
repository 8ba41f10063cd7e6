// The per-user event log: sending appends an event, listing reads a user's events of a package.
// The log keeps, per user and package, at most the newest "event_keep_count" events of at most
// "event_keep_days" days (the retention of the service's settings file, service_settings.h).
#include <json/value.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "notification/appliance.h"
#include "notification/notification.h"
#include "notification/render.h"
#include "notification/routing.h"
#include "notification/service_settings.h"
#include "notification/store.h"
#include "notification/templates.h"
#include "wlibc/log.h"

namespace wexo::notification {
namespace {

using wexo::appliance::kTestMail;
using wexo::appliance::kSystemTextDir;
// A browser subscription's device type: such devices are reached by "desktop".
constexpr char kBrowserType[] = "browser";
// The stored text is what a client shows when no rendering reached the event: one display
// buffer's worth, as the renderer's.
constexpr size_t kMessageBytes = 511;

constexpr int64_t kSecondsPerDay = 86400;
// Rows one insert removes at most of each kind: an insert adds one row, so a log that grew
// before the retention (or under a larger setting) still shrinks, at a bounded cost per insert.
// Listing applies the same bounds, so a log not yet trimmed answers as a trimmed one.
constexpr int64_t kTrimBatch = 64;

// What the log keeps now: the newest keepCount events sent at or after oldestTime.
struct Window {
  int64_t keepCount;
  int64_t oldestTime;
};

Window CurrentWindow(int64_t now) {
  const Retention retention = CurrentRetention();
  return {retention.keepCount, now - retention.keepDays * kSecondsPerDay};
}

// Drops what the retention no longer keeps of one user's events of one package. The old ones
// are a range of the (user, package, sent_time, id) index, and the excess is counted in
// event_counts and taken from the index's oldest end: the cost is bounded by the batch, not by
// the size of the log or the setting.
bool Trim(sqlite3* db, const char* user, const char* package, const Window& retention) {
  Statement old(db,
                "DELETE FROM events WHERE id IN (SELECT id FROM events "
                "WHERE user = ?1 AND package = ?2 AND sent_time < ?3 LIMIT ?4)");
  old.Bind(1, user).Bind(2, package).Bind(3, retention.oldestTime).Bind(4, kTrimBatch);
  if (old.Step() != SQLITE_DONE) return false;
  Statement count(db, "SELECT count FROM event_counts WHERE user = ?1 AND package = ?2");
  count.Bind(1, user).Bind(2, package);
  const int step = count.Step();
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) return false;
  const int64_t excess = count.ColumnInt(0) - retention.keepCount;
  count.Reset();  // done reading event_counts before the triggers change it
  if (excess <= 0) return true;
  Statement oldest(db,
                   "DELETE FROM events WHERE id IN (SELECT id FROM events "
                   "WHERE user = ?1 AND package = ?2 ORDER BY sent_time, id LIMIT ?3)");
  oldest.Bind(1, user).Bind(2, package).Bind(3, std::min(excess, kTrimBatch));
  return oldest.Step() == SQLITE_DONE;
}

// The directory whose "enu" templates give the stored text; "" when the package has none.
std::string TextDirOf(const std::string& tag, const std::string& package) {
  return tag == kTestMail ? kSystemTextDir : PackageTextDir(package);
}

// What the log keeps as the event's text before any rendering: the English template with the
// values and the standard pairs filled in, else the tag itself.
// The category's level goes to *level ("" without a template).
std::string StoredMessage(const std::string& tag, const std::string& textDir,
                          PWLIBC_SZHASH values, std::string* level) {
  Template found;
  if (textDir.empty() || !FindTemplate(textDir, "enu", tag, &found)) return tag;
  Pairs pairs = TablePairs(values, true);
  Pairs standard = StandardPairs();
  pairs.insert(pairs.end(), standard.begin(), standard.end());
  FillTemplate(found, pairs);
  *level = found.level;
  return CutToFit(found.message, kMessageBytes);
}

// The table's pairs as the text of a JSON object, keys as they stand.
std::string ExtraData(PWLIBC_SZHASH values) {
  Json::Value object(Json::objectValue);
  for (const auto& [key, value] : TablePairs(values, false)) object[key] = value;
  return CompactJson(object);
}

// The ids of the user's devices for the package, in pairing order; browsers are reached by
// "desktop", never by "mobile".
std::vector<int64_t> DevicesOf(sqlite3* db, const char* user, const char* package) {
  std::vector<int64_t> ids;
  Statement select(db,
                   "SELECT id FROM devices WHERE user = ?1 AND package = ?2 AND type != ?3"
                   " ORDER BY id");
  select.Bind(1, user).Bind(2, package).Bind(3, kBrowserType);
  while (select.Step() == SQLITE_ROW) ids.push_back(select.ColumnInt(0));
  return ids;
}

// The ids of the user's browser subscriptions (of any package), in pairing order.
std::vector<int64_t> BrowsersOf(sqlite3* db, const char* user) {
  std::vector<int64_t> ids;
  Statement select(db, "SELECT id FROM devices WHERE user = ?1 AND type = ?2 ORDER BY id");
  select.Bind(1, user).Bind(2, kBrowserType);
  while (select.Step() == SQLITE_ROW) ids.push_back(select.ColumnInt(0));
  return ids;
}

// The event's deliveries in the outbox: one for mail, one per device for mobile, one per browser
// subscription for desktop (besides the open page, which reads the log, and is never held); the
// devices' and the browsers' go by the push channel, "mobile". Due at once, or when the user's
// quiet hours or mail digest let them go. The user is written here, so that the trigger
// that fills it for other writers does nothing on this path.
bool AddDeliveries(sqlite3* db, int64_t eventId, const char* user, int64_t now,
                   const Routing& routing) {
  if ((routing.targets & (kMail | kMobile)) == 0 && routing.browsers.empty()) return true;
  Statement insert(db,
                   "INSERT INTO deliveries (event_id, channel, recipient, provider, lang,"
                   " device_id, next_at, user, digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  auto add = [&](const char* channel, bool mail, int64_t device, unsigned held) {
    const auto [at, why] = DeliveryTime(routing, held, now);
    insert.Reset();
    insert.Bind(1, eventId).Bind(2, channel).Bind(5, routing.lang).Bind(7, at).Bind(8, user);
    if (why.empty()) {
      insert.BindNull(9);
    } else {
      insert.Bind(9, why);
    }
    if (mail) {
      insert.Bind(3, routing.settings.recipient).Bind(4, routing.settings.provider).BindNull(6);
    } else {
      insert.BindNull(3).BindNull(4).Bind(6, device);
    }
    if (insert.Step() == SQLITE_DONE) return true;
    WEXO_LOG(LOG_ERR, "cannot queue the delivery: %s", sqlite3_errmsg(db));
    return false;
  };
  if ((routing.targets & kMail) != 0 && !add("mail", true, 0, kQuietMail)) return false;
  if ((routing.targets & kMobile) != 0) {
    for (const int64_t device : routing.devices) {
      if (!add("mobile", false, device, kQuietPhone)) return false;
    }
  }
  for (const int64_t browser : routing.browsers) {
    if (!add("mobile", false, browser, kQuietBrowser)) return false;
  }
  return true;
}

char* Copy(const char* text) { return text != nullptr ? ::strdup(text) : nullptr; }

}  // namespace
}  // namespace wexo::notification

using namespace wexo::notification;

extern "C" {

int WEXOSendPersonalNotifiction(const char* tag, const char* recipient, const char* package,
                                PWLIBC_SZHASH* values) {
  if (tag == nullptr || *tag == '\0' || recipient == nullptr || package == nullptr ||
      *package == '\0') {
    return -1;
  }
  if (*recipient == '\0' || !WEXOAccountExists(recipient)) {
    WEXO_LOG(LOG_ERR, "no such recipient: %s", recipient);
    return -1;
  }
  PWLIBC_SZHASH table = values != nullptr ? *values : nullptr;
  const std::string textDir = TextDirOf(tag, package);
  std::string level;
  const std::string message = StoredMessage(tag, textDir, table, &level);
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  // The files are read before the write lock is taken, so that other writers never wait on them.
  // A browser's push wants the user's language, so the browsers are known before: one that is
  // unpaired meanwhile has its delivery dropped, one paired meanwhile gets the next event.
  const std::vector<int64_t> browsers = BrowsersOf(db, recipient);
  Routing routing = DecideRouting(tag, recipient, package, textDir, !browsers.empty());
  if ((routing.targets & kDesktop) != 0) routing.browsers = browsers;
  routing.level = level;

  WriteTransaction transaction(db);
  if (!transaction.ok()) return -1;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if ((routing.targets & kMobile) != 0) {
    routing.devices = DevicesOf(db, recipient, package);
    if (routing.devices.empty()) routing.targets &= ~kMobile;
  }

  Statement insert(db,
                   "INSERT INTO events (sent_time, tag, user, package, extra_data, message, targets)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  insert.Bind(1, now).Bind(2, tag).Bind(3, recipient);
  insert.Bind(4, package).Bind(6, message).Bind(7, TargetsText(routing.targets));
  if (table != nullptr) {
    insert.Bind(5, ExtraData(table));
  } else {
    insert.BindNull(5);
  }
  if (insert.Step() != SQLITE_DONE) {
    WEXO_LOG(LOG_ERR, "cannot log the event: %s", sqlite3_errmsg(db));
    return -1;
  }
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
  if (id <= 0 || id > INT32_MAX || !AddDeliveries(db, id, recipient, now, routing)) return -1;
  if (!Trim(db, recipient, package, CurrentWindow(now))) {
    WEXO_LOG(LOG_ERR, "cannot trim the events of %s: %s", recipient, sqlite3_errmsg(db));
    return -1;
  }
  if (!transaction.Commit()) return -1;
  return static_cast<int>(id);
}

int WEXONeventLogList(const char* user, const char* package, WEXO_NEVENT** head) {
  if (user == nullptr || package == nullptr || head == nullptr || *head != nullptr) return -1;
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  Statement select(db,
                   "SELECT id, sent_time, tag, user, package, extra_data, message FROM events "
                   "WHERE user = ?1 AND package = ?2 AND sent_time >= ?3 "
                   "ORDER BY sent_time DESC, id DESC LIMIT ?4");
  const Window retention = CurrentWindow(std::time(nullptr));
  select.Bind(1, user).Bind(2, package).Bind(3, retention.oldestTime);
  select.Bind(4, retention.keepCount);
  WEXO_NEVENT* first = nullptr;
  WEXO_NEVENT** tail = &first;
  int count = 0;
  int step;
  while ((step = select.Step()) == SQLITE_ROW) {
    auto* event = static_cast<WEXO_NEVENT*>(std::calloc(1, sizeof(WEXO_NEVENT)));
    if (event == nullptr) break;
    *tail = event;
    tail = &event->next;
    event->id = static_cast<int32_t>(select.ColumnInt(0));
    event->sent_time = static_cast<int32_t>(select.ColumnInt(1));
    char** fields[] = {&event->tag, &event->user, &event->package, &event->extra_data,
                       &event->message};
    bool copied = true;
    for (int column = 2; column < 7; ++column) {
      const char* text = select.ColumnText(column);
      *fields[column - 2] = Copy(text);
      if (text != nullptr && *fields[column - 2] == nullptr) copied = false;
    }
    if (!copied) break;
    ++count;
  }
  if (step != SQLITE_DONE) {
    WEXO_LOG(LOG_ERR, "cannot list the events of %s: %s", user, sqlite3_errmsg(db));
    WEXONEventListFree(&first);
    return -1;
  }
  *head = first;
  return count;
}

}  // extern "C"
