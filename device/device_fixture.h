// What the android and Device API tests share: the devices table as the database file holds it,
// the module's calls that pair and look up a device, and a device paired through the service.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace device_test {

using pn_test::J;
using pn_test::Module;
using pn_test::Reply;

// One row of the devices table as the database file holds it.
struct Row {
  // Rows() sorts by this id, so a row's index follows id order, not the order of later updates.
  int64_t id = 0;
  std::string user;
  std::string package;
  std::string identity;
  std::string type;
  // Empty when the column is SQL NULL, which keeps it apart from stored empty text. The other text
  // fields read NULL as "".
  std::optional<std::string> info;
};

// Reads the table through its own SQLite connection, past the service. Without a database file it
// returns no rows, so a check for an empty table also passes when nothing has created the file.
inline std::vector<Row> Rows() {
  std::vector<Row> rows;
  if (!pn_test::Exists(WEXO_NOTIFICATION_DB)) return rows;
  sqlite3* db = nullptr;
  // Without the create flag, opening cannot leave a new empty database behind.
  if (sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << WEXO_NOTIFICATION_DB;
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 10 seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, user, package, identity, type, info FROM devices ORDER BY id",
                         -1, &select, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  // After a failed prepare the statement is null: the loop is skipped, and finalizing null does
  // nothing.
  while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
    auto text = [select](int column) {
      // SQLite owns this text and may drop it at the next step, so it is copied into a string at
      // once.
      const unsigned char* value = sqlite3_column_text(select, column);
      return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    Row row;
    row.id = sqlite3_column_int64(select, 0);
    row.user = text(1);
    row.package = text(2);
    row.identity = text(3);
    row.type = text(4);
    if (sqlite3_column_type(select, 5) != SQLITE_NULL) row.info = text(5);
    rows.push_back(row);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows;
}

// The five data members of a pair call plus the two that name the device. The versions are JSON
// numbers, so a test can see whether their type survives.
inline Json::Value PairParams(const std::string& uuid,
                              const std::string& package = "BackupCenter") {
  Json::Value params = J(R"({"registration_id": "reg-1", "gcm": "gcm-1", "app_version": 2.1,
                             "android_version": 4.4, "name": "Pixel"})");
  params["uuid"] = uuid;
  params["package"] = package;
  return params;
}

inline Json::Value Key(const std::string& uuid, const std::string& package = "BackupCenter") {
  Json::Value params(Json::objectValue);
  params["uuid"] = uuid;
  params["package"] = package;
  return params;
}

inline Reply Android(const std::string& user, const std::string& method,
                     const Json::Value& params) {
  return Module::Get().Call(user, "android", method, params);
}

// A failed assertion here leaves only this helper; the calling test goes on with the failure
// recorded.
inline void Pair(const std::string& user, const std::string& uuid,
                 const std::string& package = "BackupCenter") {
  const Reply reply = Android(user, "pair", PairParams(uuid, package));
  ASSERT_TRUE(reply.success) << "pair " << uuid << ": " << reply.code;
}

inline bool IsPaired(const std::string& user, const std::string& uuid,
                     const std::string& package = "BackupCenter") {
  const Reply reply = Android(user, "stat", Key(uuid, package));
  EXPECT_TRUE(reply.success);
  return reply.data["is_paired"].asBool();
}

// A device stored through the service's own calls, as another kind of client would pair it.
inline void PairWithService(const std::string& user, const std::string& package,
                            const std::string& type, const std::string& identity,
                            const char* info) {
  ASSERT_TRUE(ResetCredentialsByName("system", true));
  NDevice* device = nullptr;
  ASSERT_EQ(WEXONDeviceAlloc(&device), 0);
  WEXONdeviceSetCString(&device->user, user.c_str());
  WEXONdeviceSetCString(&device->package, package.c_str());
  WEXONdeviceSetCString(&device->type, type.c_str());
  WEXONdeviceSetCString(&device->identity, identity.c_str());
  WEXONdeviceSetCString(&device->info, info);
  const int id = WEXOPersonalNotifictionDevicePair(device);
  // Freed before the result is asserted, so a failed pairing does not leak the device.
  WEXONDeviceFree(device);
  // Root is restored before the id is checked, because a failed check returns at once and would
  // leave the test running as system.
  ASSERT_TRUE(ResetCredentialsByName("root", true));
  ASSERT_GT(id, 0);
}

}  // namespace device_test
