// Device store: one row per device, identified by user, package and the exact identity text.
#include <sqlite3.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "notification/notification.h"
#include "notification/store.h"
#include "wlibc/log.h"

namespace {

using wexo::notification::Database;
using wexo::notification::Statement;
using wexo::notification::WriteTransaction;

// sqlite3_errmsg describes the connection's latest call, so this must run before anything else
// uses db. The line is passed in so that the log names the failing call and not this helper.
void LogSqlError(sqlite3* db, int line) {
  wlibc::LogLine(LOG_ERR, __FILE__, line, "sqlite: %s", sqlite3_errmsg(db));
}

bool HasKey(const NDevice* device) {
  return device != nullptr && device->user != nullptr && device->package != nullptr &&
         device->identity != nullptr;
}

// Ids are 32-bit in the records; a row beyond that range cannot be handed out.
bool FitsId(int64_t id) { return id > 0 && id <= std::numeric_limits<int32_t>::max(); }

bool SetText(char** field, const char* text) { return WEXONdeviceSetCString(field, text) == 0; }

// Whether the stored info of the user's device `id` reads, as a stat hands it out, as `seen`:
// 1 yes, 0 no, -1 no such device or failure.
int StoredInfoIs(sqlite3* db, const NDevice* device, const char* seen) {
  Statement current(db, "SELECT info FROM devices WHERE id = ?1 AND user = ?2");
  current.Bind(1, static_cast<int64_t>(device->id)).Bind(2, device->user);
  const int step = current.Step();
  if (step != SQLITE_ROW) {
    if (step != SQLITE_DONE) LogSqlError(db, __LINE__);
    return -1;
  }
  const char* stored = current.ColumnText(0);
  // Two nulls are equal, while null and an empty string differ.
  if (stored == nullptr || seen == nullptr) return stored == seen ? 1 : 0;
  return std::strcmp(stored, seen) == 0 ? 1 : 0;
}

// The update of both entries; with `conditional`, applied only while the stored info is still
// `seen` (1 when it is not, the row unchanged), compared inside the write transaction.
int UpdateDevice(NDevice* device, bool conditional, const char* seen) {
  if (device == nullptr || device->user == nullptr || device->id <= 0) return -1;
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  WriteTransaction transaction(db);
  if (!transaction.ok()) return -1;
  if (conditional) {
    const int same = StoredInfoIs(db, device, seen);
    // Turns the comparison's result into this function's: -1 stays -1, 0 (not the same) becomes 1,
    // and 1 goes on to the update.
    if (same <= 0) return same < 0 ? -1 : 1;
  }
  int changed = 0;
  {
    // Only the user's own device: an id alone must not reach another user's row.
    Statement update(db,
                     "UPDATE devices SET info = ?1, type = COALESCE(?2, type)"
                     " WHERE id = ?3 AND user = ?4");
    // A NULL type keeps the stored one through COALESCE; info has no such fallback and is replaced
    // each time.
    update.Bind(1, device->info)
        .Bind(2, device->type)
        .Bind(3, static_cast<int64_t>(device->id))
        .Bind(4, device->user);
    if (update.Step() != SQLITE_DONE) {
      LogSqlError(db, __LINE__);
      return -1;
    }
    // Counts matched rows, so writing the values already stored still gives 1; 0 means that the
    // user has no device with this id.
    changed = sqlite3_changes(db);
  }
  // The inner block has ended the statement by now: SQLite refuses to commit while a writing
  // statement is unfinished.
  if (changed == 0 || !transaction.Commit()) return -1;
  return 0;
}

}  // namespace

extern "C" {

int WEXOPersonalNotifictionDevicePair(NDevice* device) {
  if (!HasKey(device) || device->type == nullptr) return -1;
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  WriteTransaction transaction(db);
  if (!transaction.ok()) return -1;
  int64_t id = 0;
  {
    // A device paired again keeps its row and id; its type and data are replaced.
    Statement pair(db,
                   "INSERT INTO devices (user, package, identity, type, info)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)"
                   " ON CONFLICT (user, package, identity)"
                   " DO UPDATE SET type = excluded.type, info = excluded.info"
                   " RETURNING id");
    pair.Bind(1, device->user)
        .Bind(2, device->package)
        .Bind(3, device->identity)
        .Bind(4, device->type)
        .Bind(5, device->info);
    if (pair.Step() != SQLITE_ROW) {
      LogSqlError(db, __LINE__);
      return -1;
    }
    id = pair.ColumnInt(0);
    // The first step delivers the id; the second has to run the statement to its end before the
    // transaction can commit.
    if (pair.Step() != SQLITE_DONE) {
      LogSqlError(db, __LINE__);
      return -1;
    }
  }
  // The id is tested before the commit, so a row whose id the records cannot hold is not
  // committed.
  if (!FitsId(id) || !transaction.Commit()) return -1;
  return static_cast<int>(id);
}

// Finds the row by its key and ignores device->id. Unpairing the same device twice gives 0, then
// -1, because the second DELETE removes no row.
int WEXOPersonalNotifictionDeviceUnPair(NDevice* device) {
  if (!HasKey(device)) return -1;
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  WriteTransaction transaction(db);
  if (!transaction.ok()) return -1;
  int removed = 0;
  {
    Statement unpair(db, "DELETE FROM devices WHERE user = ?1 AND package = ?2 AND identity = ?3");
    unpair.Bind(1, device->user).Bind(2, device->package).Bind(3, device->identity);
    if (unpair.Step() != SQLITE_DONE) {
      LogSqlError(db, __LINE__);
      return -1;
    }
    removed = sqlite3_changes(db);
  }
  if (removed == 0 || !transaction.Commit()) return -1;
  return 0;
}

int WEXOPersonalNotifictionDeviceStat(NDevice* device) {
  if (!HasKey(device)) return -1;
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  Statement stat(db,
                 "SELECT id, type, info FROM devices"
                 " WHERE user = ?1 AND package = ?2 AND identity = ?3");
  stat.Bind(1, device->user).Bind(2, device->package).Bind(3, device->identity);
  const int step = stat.Step();
  if (step != SQLITE_ROW) {
    if (step != SQLITE_DONE) LogSqlError(db, __LINE__);
    return -1;
  }
  const int64_t id = stat.ColumnInt(0);
  if (!FitsId(id)) return -1;
  if (!SetText(&device->type, stat.ColumnText(1)) || !SetText(&device->info, stat.ColumnText(2))) {
    return -1;
  }
  // The ids are set last: a return of -1 leaves them as they were, even if type has already been
  // replaced.
  device->id = static_cast<int32_t>(id);
  device->qns_target_id = device->id;
  return 0;
}

int WEXOPersonalNotifictionDeviceUpdate(NDevice* device) {
  return UpdateDevice(device, false, nullptr);
}

// A caller passes as seen the info it got from a stat; 1 says that the stored text is no longer
// that, so a new stat is needed before another try.
int WEXOPersonalNotifictionDeviceUpdateIfInfo(NDevice* device, const char* seen) {
  return UpdateDevice(device, true, seen);
}

int WEXONdeviceList(const char* user, const char* package, NDevice** head) {
  // head must point to a null pointer, so that a list the caller still holds is not overwritten
  // and lost. It is written only on success.
  if (user == nullptr || head == nullptr || *head != nullptr) return -1;
  sqlite3* db = Database();
  if (db == nullptr) return -1;
  Statement list(db,
                 "SELECT id, user, package, identity, type, info FROM devices"
                 " WHERE user = ?1 AND (?2 IS NULL OR package = ?2) ORDER BY id");
  list.Bind(1, user).Bind(2, package);
  NDevice* first = nullptr;
  // tail holds the address of the pointer that the next device goes into: at the start that of
  // first, later the next field of the last device. Rows are thus appended in id order without
  // walking the list.
  NDevice** tail = &first;
  int count = 0;
  int step;
  while ((step = list.Step()) == SQLITE_ROW) {
    NDevice* device = nullptr;
    const int64_t id = list.ColumnInt(0);
    if (!FitsId(id) || WEXONDeviceAlloc(&device) < 0) break;
    *tail = device;
    // The device is linked before its texts are set, so that a failure on one of them still leaves
    // it in the list that WEXONDeviceListFree gets.
    tail = &device->next;
    device->id = static_cast<int32_t>(id);
    device->qns_target_id = device->id;
    if (!SetText(&device->user, list.ColumnText(1)) ||
        !SetText(&device->package, list.ColumnText(2)) ||
        !SetText(&device->identity, list.ColumnText(3)) ||
        !SetText(&device->type, list.ColumnText(4)) ||
        !SetText(&device->info, list.ColumnText(5))) {
      break;
    }
    ++count;
  }
  // A break leaves step at SQLITE_ROW, so this one test catches a bad id, a failed allocation and
  // an SQL error alike; only the last is logged here. With no matching rows step is SQLITE_DONE at
  // once, and the result is 0 with *head still null.
  if (step != SQLITE_DONE) {
    if (step != SQLITE_ROW) LogSqlError(db, __LINE__);
    WEXONDeviceListFree(&first);
    return -1;
  }
  *head = first;
  return count;
}

}  // extern "C"
