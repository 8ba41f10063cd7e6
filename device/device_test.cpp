// The android and Device APIs through the module's table, against the service's real
// database file inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using pn_test::Module;
using pn_test::Reply;
using pn_test::Syslog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One row of the devices table as the database file holds it.
struct Row {
  // Pairing the same device again keeps this id, so its place in Rows() does not move either.
  int64_t id = 0;
  std::string user;
  std::string package;
  std::string identity;
  std::string type;
  // Empty for SQL NULL, so a device stored without data can be told from one stored with empty
  // text.
  std::optional<std::string> info;
};

// Looks at the database file directly, so the tests compare what was stored with what the API
// answers. No file counts as no rows, which lets the refusal tests expect an empty result even if
// the database was never created.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  if (!pn_test::Exists(WEXO_NOTIFICATION_DB)) return rows;
  sqlite3* db = nullptr;
  // Read-write but without the create flag: a file that is gone shows up as a test failure, not as
  // a new empty database.
  if (sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << WEXO_NOTIFICATION_DB;
    // A failed open can still return a handle that holds resources, so it is closed here as well.
    sqlite3_close(db);
    return rows;
  }
  // Another connection may hold the lock for a moment; SQLite retries for up to 10 seconds before
  // it reports busy.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, user, package, identity, type, info FROM devices ORDER BY id",
                         -1, &select, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  // A prepare error leaves the statement null. The function then returns no rows, with the failure
  // already recorded.
  while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
    auto text = [select](int column) {
      // The pointer belongs to the statement and does not outlive the next step, hence the copy in
      // the line below.
      const unsigned char* value = sqlite3_column_text(select, column);
      return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    Row row;
    row.id = sqlite3_column_int64(select, 0);
    row.user = text(1);
    row.package = text(2);
    row.identity = text(3);
    row.type = text(4);
    // The type is asked before the text is read, since SQLite leaves the type undefined after a
    // conversion.
    if (sqlite3_column_type(select, 5) != SQLITE_NULL) row.info = text(5);
    rows.push_back(row);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows;
}

// The stored data of the one device with that uuid.
Json::Value StoredInfo(const std::string& uuid) {
  // Compares the identity as exact text, without spaces: "u1" looks for {"uuid":"u1"}. A device
  // with a numeric uuid or with further identity members is not found this way.
  for (const Row& row : Rows()) {
    if (row.identity == R"({"uuid":")" + uuid + R"("})") {
      // SQL NULL gives a JSON null. The fallback at the end returns the same value but also
      // records a failure, so the two cases stay apart.
      return row.info ? J(*row.info) : Json::Value();
    }
  }
  ADD_FAILURE() << "no device " << uuid;
  return Json::Value();
}

// A complete pair call: uuid and package name the device, the other five members become its stored
// data. Tests change or overwrite single members of the result. The versions are fractional
// numbers, so turning them into text would be noticed.
Json::Value PairParams(const std::string& uuid, const std::string& package = "BackupCenter") {
  Json::Value params = J(R"({"registration_id": "reg-1", "gcm": "gcm-1", "app_version": 2.1,
                             "android_version": 4.4, "name": "Pixel"})");
  params["uuid"] = uuid;
  params["package"] = package;
  return params;
}

// Only the two members that name a device, enough for stat and unpair. For update it means a call
// without changes, until a test adds members.
Json::Value Key(const std::string& uuid, const std::string& package = "BackupCenter") {
  Json::Value params(Json::objectValue);
  params["uuid"] = uuid;
  params["package"] = package;
  return params;
}

Reply Android(const std::string& user, const std::string& method, const Json::Value& params) {
  return Module::Get().Call(user, "android", method, params);
}

// The default is an empty object, not null, so a call without parameters still delivers a JSON
// object.
Reply Device(const std::string& user, const std::string& method,
             const Json::Value& params = Json::Value(Json::objectValue)) {
  return Module::Get().Call(user, "Device", method, params);
}

// Setup for tests that are not about pairing itself. A failed assertion ends this helper but not
// the caller; the message then shows which uuid was refused and with what code.
void Pair(const std::string& user, const std::string& uuid,
          const std::string& package = "BackupCenter") {
  const Reply reply = Android(user, "pair", PairParams(uuid, package));
  ASSERT_TRUE(reply.success) << "pair " << uuid << ": " << reply.code;
}

// Stat succeeds for an unknown device too, so the answer lies in is_paired and not in success. If
// the call itself fails, the failure is recorded and the null data reads as false.
bool IsPaired(const std::string& user, const std::string& uuid,
              const std::string& package = "BackupCenter") {
  const Reply reply = Android(user, "stat", Key(uuid, package));
  EXPECT_TRUE(reply.success);
  return reply.data["is_paired"].asBool();
}

// A device stored through the service's own calls, as another kind of client would pair it.
void PairWithService(const std::string& user, const std::string& package, const std::string& type,
                     const std::string& identity, const char* info) {
  // The service calls run as system, as in the module's own operations; the tests themselves run
  // as root.
  ASSERT_TRUE(ResetCredentialsByName("system", true));
  NDevice* device = nullptr;
  ASSERT_EQ(WEXONDeviceAlloc(&device), 0);
  WEXONdeviceSetCString(&device->user, user.c_str());
  WEXONdeviceSetCString(&device->package, package.c_str());
  WEXONdeviceSetCString(&device->type, type.c_str());
  WEXONdeviceSetCString(&device->identity, identity.c_str());
  // Stored as given, without the handler's checks. This is how tests get data that is not JSON, or
  // no data, into the table.
  WEXONdeviceSetCString(&device->info, info);
  const int id = WEXOPersonalNotifictionDevicePair(device);
  // The result is kept in id, so the device can be freed before any assertion can leave the
  // function.
  WEXONDeviceFree(device);
  // Must come before the check of id: that check returns on failure, and later steps need root
  // again.
  ASSERT_TRUE(ResetCredentialsByName("root", true));
  ASSERT_GT(id, 0);
}

// Returns the uuids in listed order, so callers can check both content and order. Identity is JSON
// text inside the JSON reply and needs a second parse: "{\"uuid\":\"u1\"}" gives u1.
std::vector<std::string> Uuids(const Json::Value& listed) {
  std::vector<std::string> uuids;
  for (const Json::Value& device : listed["list"]) {
    uuids.push_back(J(device["identity"].asString())["uuid"].asString());
  }
  return uuids;
}

// ---- android ----

TEST(AndroidDevice, PairStatUnpairRoundTrip) {
  // Created before the first call, so the check at the end covers pairing, stat and unpair
  // together.
  Syslog log;
  const Reply paired = Android("alice", "pair", PairParams("u1"));
  EXPECT_TRUE(paired.success);
  EXPECT_TRUE(paired.data.isNull());

  const std::vector<Row> rows = Rows();
  // Stops the test on any other count, because rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "alice");
  EXPECT_EQ(rows[0].package, "BackupCenter");
  EXPECT_EQ(rows[0].type, "android");
  EXPECT_EQ(rows[0].identity, R"({"uuid":"u1"})");
  // Exactly the five data members, with the JSON types the host delivered; no uuid.
  ASSERT_TRUE(rows[0].info.has_value());
  const Json::Value info = J(*rows[0].info);
  EXPECT_EQ(info, J(R"({"registration_id": "reg-1", "gcm": "gcm-1", "app_version": 2.1,
                        "android_version": 4.4, "name": "Pixel"})"));
  // Fails if the version was stored as the text "2.1".
  EXPECT_TRUE(info["app_version"].isDouble());

  const Reply stat = Android("alice", "stat", Key("u1"));
  EXPECT_TRUE(stat.success);
  EXPECT_EQ(stat.data, J(R"({"is_paired": true})"));
  // The uuid is paired, but under BackupCenter: the package is part of what names a device.
  EXPECT_FALSE(IsPaired("alice", "u1", "MediaShelf"));

  const Reply unpaired = Android("alice", "unpair", Key("u1"));
  EXPECT_TRUE(unpaired.success);
  EXPECT_TRUE(unpaired.data.isNull());
  // Stat still succeeds for the removed device and reports false; the empty table below shows that
  // the row is gone and not just marked.
  EXPECT_EQ(Android("alice", "stat", Key("u1")).data, J(R"({"is_paired": false})"));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(pn_test::Messages(log.Take()), IsEmpty());  // success logs nothing
}

TEST(AndroidDevice, PairingAgainReplacesTheDeviceAndKeepsItsId) {
  Pair("alice", "u1");
  Pair("alice", "u2");
  Json::Value again = PairParams("u1");
  again["name"] = "Renamed";
  // Text where the first pairing had the number 2.1, so the new value must replace the old one
  // together with its type.
  again["app_version"] = "3.0";
  ASSERT_TRUE(Android("alice", "pair", again).success);

  const std::vector<Row> rows = Rows();
  // Three pair calls leave two rows, so the third replaced a row instead of adding one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].identity, R"({"uuid":"u1"})");
  // Deleting and inserting again could have given u1 a new id, placing it behind u2. Clients that
  // hold the id keep a valid one.
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(J(*rows[0].info)["name"], "Renamed");
  EXPECT_EQ(J(*rows[0].info)["app_version"], "3.0");
}

// The uuid is stored as the host delivered it: a number stays a number, so it is a different
// identity from its text.
TEST(AndroidDevice, UuidKeepsItsJsonTypeAndPackageTakesItsText) {
  // The empty uuid is only a placeholder; both naming members are overwritten with numbers below.
  Json::Value params = PairParams("");
  params["uuid"] = 42;
  params["package"] = 7;
  ASSERT_TRUE(Android("alice", "pair", params).success);
  ASSERT_EQ(Rows().size(), 1u);
  // No quotes around 42 here, while the package in the next check has become the text "7".
  EXPECT_EQ(Rows()[0].identity, R"({"uuid":42})");
  EXPECT_EQ(Rows()[0].package, "7");

  // The number finds the device even though the package is now sent as text, because the package 7
  // was stored as "7".
  EXPECT_TRUE(
      Android("alice", "stat", J(R"({"uuid": 42, "package": "7"})")).data["is_paired"].asBool());
  // The text "42" builds the identity {"uuid":"42"}, which does not equal the stored {"uuid":42}.
  EXPECT_FALSE(
      Android("alice", "stat", J(R"({"uuid": "42", "package": "7"})")).data["is_paired"].asBool());
}

// One call that must be refused: the android method, its parameters as JSON text, and the name
// expected in the log.
struct RefusedCase {
  const char* method;
  const char* params;
  const char* lost;  // the parameter the log line names
};

// Some cases leave out two parameters to pin the order of the checks. The second pair case has
// neither uuid nor gcm and must name uuid, as that is checked first. Others send null, an array or
// an object, which are refused like an absent value.
TEST(AndroidDevice, RefusedParametersAnswer114AndStoreNothing) {
  const RefusedCase cases[] = {
      // pair checks package, registration_id, uuid, gcm, app_version, android_version, name
      {"pair", R"({"package": "BackupCenter", "registration_id": "r", "uuid": "u", "gcm": "g",
                   "app_version": 1, "android_version": 2})",
       "name"},
      {"pair", R"({"package": "BackupCenter", "registration_id": "r",
                   "app_version": 1, "android_version": 2, "name": "n"})",
       "uuid"},
      {"pair", R"({"registration_id": "r", "uuid": "u", "gcm": "g", "app_version": 1,
                   "android_version": 2, "name": "n"})",
       "package"},
      {"pair", R"({"package": {"a": 1}, "registration_id": "r", "uuid": "u", "gcm": "g",
                   "app_version": 1, "android_version": 2, "name": "n"})",
       "package"},
      {"pair", R"({"package": "BackupCenter", "registration_id": "r", "uuid": null, "gcm": "g",
                   "app_version": 1, "android_version": 2, "name": "n"})",
       "uuid"},
      {"pair", R"({"package": "BackupCenter", "registration_id": "r", "uuid": ["u"], "gcm": "g",
                   "app_version": 1, "android_version": 2, "name": "n"})",
       "uuid"},
      // unpair and stat check uuid before package
      {"unpair", R"({})", "uuid"},
      {"unpair", R"({"uuid": "u"})", "package"},
      {"stat", R"({"package": "BackupCenter"})", "uuid"},
      {"stat", R"({"uuid": "u", "package": null})", "package"},
      // update checks package before uuid
      {"update", R"({"name": "n"})", "package"},
      {"update", R"({"package": "BackupCenter", "uuid": {}, "name": "n"})", "uuid"},
  };
  Syslog log;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const Reply reply = Android("alice", c.method, J(c.params));
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.code, 114);
    EXPECT_TRUE(reply.data.isNull());
    // Taking the lines also empties the log, so each case sees only its own. One line means that
    // the check stopped at the first bad parameter.
    const std::vector<pn_test::LogLine> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(pn_test::PrefixFile(lines[0]), "android.cpp");
    // Only the start is compared; the text after err= is left open.
    EXPECT_THAT(pn_test::Messages(lines),
                ElementsAre(StartsWith("Lost parameter [" + std::string(c.lost) + "], err=")));
  }
  // Checked once after all cases: a single refused pair that still stored a device would show
  // here.
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST(AndroidDevice, UpdateChangesOnlyTheNamedMembers) {
  Pair("alice", "u1");
  // Read before the update and used as the base of the expected value, so a change to any member
  // not named in the call makes the comparison fail.
  const Json::Value stored = StoredInfo("u1");

  Json::Value rename = Key("u1");
  rename["name"] = "B";
  ASSERT_TRUE(Android("alice", "update", rename).success);
  Json::Value expected = stored;
  expected["name"] = "B";
  EXPECT_EQ(StoredInfo("u1"), expected);

  // Only the key: empty changes keep the info as it is.
  const Reply keyOnly = Android("alice", "update", Key("u1"));
  EXPECT_TRUE(keyOnly.success);
  EXPECT_TRUE(keyOnly.data.isNull());
  EXPECT_EQ(StoredInfo("u1"), expected);

  // A null member is stored as null, not removed; a number stays a number.
  Json::Value nulled = Key("u1");
  nulled["gcm"] = Json::Value();
  nulled["android_version"] = 5;
  ASSERT_TRUE(Android("alice", "update", nulled).success);
  const Json::Value info = StoredInfo("u1");
  // Reading an absent member also gives null, so membership is checked first to tell a stored null
  // from a removed member.
  EXPECT_TRUE(info.isMember("gcm"));
  EXPECT_TRUE(info["gcm"].isNull());
  EXPECT_EQ(info["android_version"], 5);
  // The name comes from the first update and the registration id from the pairing: changes add up
  // over several calls.
  EXPECT_EQ(info["name"], "B");
  EXPECT_EQ(info["registration_id"], "reg-1");
  // The type is a column of its own, and updating the data leaves it alone.
  EXPECT_EQ(Rows()[0].type, "android");
}

TEST(AndroidDevice, UpdateOfAnUnpairedDeviceAnswers17001) {
  // With one device stored, the error cannot come from an empty table; it has to come from the
  // uuid that does not match.
  Pair("alice", "u1");
  Syslog log;
  Json::Value update = Key("nope");
  update["name"] = "B";
  const Reply reply = Android("alice", "update", update);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 17001);
  EXPECT_TRUE(reply.data.isNull());
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Device.cpp");
  // The log shows the identity as compact JSON, just as the table stores it.
  EXPECT_TRUE(pn_test::MessageIs(lines[0], R"(Can not read pNDevice by {"uuid":"nope"}.)"));
  // Another user's device of the same uuid is not this user's to update.
  update["uuid"] = "u1";
  // The uuid now exists, but under alice. Bob gets the same code as for an unknown device, and her
  // data keeps its name.
  EXPECT_EQ(Android("bob", "update", update).code, 17001);
  EXPECT_EQ(StoredInfo("u1")["name"], "Pixel");
}

// Three kinds of stored data that new members cannot be merged into: text that does not parse, a
// JSON array and SQL NULL. In each case the old data is dropped and the result holds just the
// member sent.
TEST(AndroidDevice, UpdateOverStoredDataThatIsNoObjectStartsFromAnEmptyObject) {
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u1"})", "not json");
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u2"})", "[1,2]");
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u3"})", nullptr);
  for (const char* uuid : {"u1", "u2", "u3"}) {
    SCOPED_TRACE(uuid);
    Json::Value update = Key(uuid);
    update["name"] = "B";
    ASSERT_TRUE(Android("alice", "update", update).success);
    EXPECT_EQ(StoredInfo(uuid), J(R"({"name": "B"})"));
  }
}

// The android call reports success even though the operation below it fails, unlike Device unpair,
// which answers 17001 for the same condition. The failure is seen only in the log: first the line
// of the operation, then that of the handler.
TEST(AndroidDevice, UnpairOfAnUnknownDeviceSucceedsAndLogsTwoLines) {
  Pair("alice", "u1");
  Syslog log;
  const Reply reply = Android("alice", "unpair", Key("ghost"));
  EXPECT_TRUE(reply.success);
  EXPECT_TRUE(reply.data.isNull());
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Device.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[0], R"(Can not read pNDevice by {"uuid":"ghost"}.)"));
  EXPECT_EQ(pn_test::PrefixFile(lines[1]), "android.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[1], "Failed to unpair."));
  // The device with the other uuid was not touched.
  EXPECT_EQ(Rows().size(), 1u);
}

TEST(DeviceApi, EmptyLoginUserAnswers114BeforeAnyParameter) {
  const char* const methods[][2] = {{"android", "pair"}, {"android", "unpair"},
                                    {"android", "stat"}, {"android", "update"},
                                    {"Device", "list"},  {"Device", "unpair"}};
  Syslog log;
  for (const auto& method : methods) {
    SCOPED_TRACE(std::string(method[0]) + " " + method[1]);
    // These parameters are complete for pair, and with the list added for Device unpair as well.
    // Code 114 also stands for a bad parameter, so nothing but the empty user may be wrong here.
    Json::Value params = PairParams("u1");
    params["list"] = Json::Value(Json::arrayValue);
    const Reply reply = Module::Get().Call("", method[0], method[1], params);
    EXPECT_EQ(reply.code, 114);
    // The code alone would not tell the two causes apart; this line does, and it must be the only
    // one.
    EXPECT_THAT(pn_test::Messages(log.Take()), ElementsAre("GetLoginUserName failed."));
  }
  EXPECT_THAT(Rows(), IsEmpty());
}

// ---- Device list ----

TEST(DeviceApi, ListOfAUserWithoutDevicesIsEmpty) {
  const Reply reply = Device("bob", "list");
  EXPECT_TRUE(reply.success);
  // Compared as text to show that the list is an empty array, not null or absent.
  EXPECT_EQ(pn_test::Text(reply.data), R"({"count":0,"list":[]})");
}

TEST(DeviceApi, ListShowsAndroidDevicesInPairingOrderAndFiltersByPackage) {
  Pair("alice", "u1");
  Pair("alice", "u2", "MediaShelf");
  Pair("alice", "u3");
  // Bob's device must not count in alice's list, which therefore has three entries out of four
  // rows.
  Pair("bob", "b1");

  const Reply all = Device("alice", "list");
  ASSERT_TRUE(all.success);
  EXPECT_EQ(all.data["count"], 3u);
  EXPECT_THAT(Uuids(all.data), ElementsAre("u1", "u2", "u3"));
  const Json::Value& first = all.data["list"][0];
  // jsoncpp returns member names sorted, so the expected names are in alphabetical order. The
  // exact match also shows that gcm and registration_id are not listed.
  EXPECT_EQ(first.getMemberNames(),
            (std::vector<std::string>{"app_version", "device_name", "firmware_version", "id",
                                      "identity", "package"}));
  EXPECT_TRUE(first["id"].isInt());
  EXPECT_EQ(first["package"], "BackupCenter");
  ASSERT_TRUE(first["identity"].isString());  // JSON text, not a nested object
  EXPECT_EQ(first["identity"], R"({"uuid":"u1"})");
  // The list renames stored members: name appears as device_name and android_version as
  // firmware_version.
  EXPECT_EQ(first["device_name"], "Pixel");
  EXPECT_TRUE(first["app_version"].isDouble());
  EXPECT_EQ(first["app_version"], 2.1);
  EXPECT_TRUE(first["firmware_version"].isDouble());
  EXPECT_EQ(first["firmware_version"], 4.4);

  const Reply filtered = Device("alice", "list", J(R"({"package": "BackupCenter"})"));
  ASSERT_TRUE(filtered.success);
  EXPECT_EQ(filtered.data["count"], 2u);
  EXPECT_THAT(Uuids(filtered.data), ElementsAre("u1", "u3"));
  // A package without devices is an empty result and no error, whereas an array in place of the
  // name is refused with 114 below.
  EXPECT_EQ(Device("alice", "list", J(R"({"package": "NoUi"})")).data["count"], 0u);
  EXPECT_EQ(Device("alice", "list", J(R"({"package": ["x"]})")).code, 114);

  EXPECT_THAT(Uuids(Device("bob", "list").data), ElementsAre("b1"));
}

// Stores one device of each kind through the service, since the android pair call only creates the
// type android. The type "windows" is unknown and left out, while "window" is listed.
TEST(DeviceApi, ListLeavesOutUnknownTypesAndShowsIosAndWindowByKeyOnly) {
  Pair("alice", "u1");
  PairWithService("alice", "BackupCenter", "windows", R"({"uuid":"w1"})", R"({"name":"PC"})");
  PairWithService("alice", "BackupCenter", "ios", R"({"uuid":"i1"})", R"({"name":"Phone"})");
  PairWithService("alice", "MediaShelf", "window", R"({"uuid":"w2"})", "{}");
  // A known type with unreadable data; it has to stay in the list, so its user can still remove
  // it.
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u2"})", "broken");

  Syslog log;
  const Reply reply = Device("alice", "list");
  ASSERT_TRUE(reply.success);
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Device.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "Not support push device:windows"));

  // The table holds five devices, but count gives the listed ones, so the skipped "windows" entry
  // is not included.
  EXPECT_EQ(reply.data["count"], 4u);
  EXPECT_THAT(Uuids(reply.data), ElementsAre("u1", "i1", "w2", "u2"));
  const std::vector<std::string> keyOnly = {"id", "identity", "package"};
  // The ios device has a name in its stored data, yet the entry does not show it.
  EXPECT_EQ(reply.data["list"][1].getMemberNames(), keyOnly);
  EXPECT_EQ(reply.data["list"][2].getMemberNames(), keyOnly);
  EXPECT_EQ(reply.data["list"][2]["package"], "MediaShelf");
  // Stored data that does not parse lists its members as null.
  const Json::Value& broken = reply.data["list"][3];
  // The member has to be present with a null value; a null alone would also be read from an absent
  // member.
  EXPECT_TRUE(broken.isMember("device_name"));
  EXPECT_TRUE(broken["device_name"].isNull());
  EXPECT_TRUE(broken["app_version"].isNull());
}

// ---- Device unpair ----

TEST(DeviceApi, UnpairRefusesAMissingListAndAListThatIsNoArray) {
  Pair("alice", "u1");
  Syslog log;
  // An absent list is a lost parameter with code 114 and a log line. A list of the wrong kind,
  // tried in the loop, gives 101 and no log line.
  const Reply missing = Device("alice", "unpair");
  EXPECT_EQ(missing.code, 114);
  EXPECT_THAT(pn_test::Messages(log.Take()),
              ElementsAre(StartsWith("Lost parameter [list], err=")));
  // The first value is a usable entry that is not wrapped in an array; taking it as a list of one
  // would remove u1. A null list is present, so it counts as the wrong kind and not as absent.
  for (const char* list : {R"({"identity": "{\"uuid\":\"u1\"}", "package": "BackupCenter"})",
                           R"("u1")", "null", "3"}) {
    SCOPED_TRACE(list);
    Json::Value params(Json::objectValue);
    params["list"] = J(list);
    const Reply reply = Device("alice", "unpair", params);
    EXPECT_EQ(reply.code, 101);
    EXPECT_EQ(reply.errorCalls, 1);
  }
  EXPECT_THAT(pn_test::Messages(log.Take()), IsEmpty());
  EXPECT_EQ(Rows().size(), 1u);
}

TEST(DeviceApi, UnpairSkipsEntriesItCannotUse) {
  Pair("alice", "u1");
  Syslog log;
  // An empty array, then entries that are no object or have only one of the two members. The one
  // with u1's identity lacks the package, so u1 must stay.
  for (const char* list : {"[]", R"([1, "x", null, [], {"identity": "{\"uuid\":\"u1\"}"},
                                    {"package": "BackupCenter"}])"}) {
    SCOPED_TRACE(list);
    Json::Value params(Json::objectValue);
    params["list"] = J(list);
    const Reply reply = Device("alice", "unpair", params);
    EXPECT_TRUE(reply.success);
    EXPECT_TRUE(reply.data.isNull());
    // Skipped entries are no failures, so the error is not set even when no entry can be used.
    EXPECT_EQ(reply.errorCalls, 0);
  }
  EXPECT_THAT(pn_test::Messages(log.Take()), IsEmpty());  // no entry reached the service
  EXPECT_EQ(Rows().size(), 1u);
}

// An entry that has both members is tried, whatever their types: a value that is no text
// reads as "", so it fails instead of passing for a success.
TEST(DeviceApi, UnpairTriesEntriesWhoseMembersAreNoText) {
  Pair("alice", "u1");
  Syslog log;
  Json::Value params(Json::objectValue);
  // The first two identities are no text and are refused as a wrong identity. The third identity
  // is valid, but its package does not match BackupCenter, so the lookup finds no device.
  params["list"] = J(R"([{"identity": {"uuid": "u1"}, "package": "BackupCenter"},
                         {"identity": null, "package": "BackupCenter"},
                         {"identity": "{\"uuid\":\"u1\"}", "package": 5}])");
  const Reply reply = Device("alice", "unpair", params);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 17001);
  // The error is set once for each failing entry, not once for the whole call.
  EXPECT_EQ(reply.errorCalls, 3);
  EXPECT_THAT(pn_test::Messages(log.Take()),
              ElementsAre("Wrong input parameter identity.", "Wrong input parameter identity.",
                          "Can not read pNDevice by {\"uuid\":\"u1\"}."));
  EXPECT_EQ(Rows().size(), 1u);
}

// A client can return the list as it got it: members beyond identity and package, such as id and
// device_name, do not disturb unpairing.
TEST(DeviceApi, SendingTheListBackRemovesEveryDevice) {
  Pair("alice", "u1");
  Pair("alice", "u2", "MediaShelf");
  // An identity with two members shows that the whole identity text is matched, not just its uuid.
  PairWithService("alice", "BackupCenter", "ios", R"({"token":"t","uuid":"i1"})", "{}");
  Pair("bob", "u1");

  Json::Value params(Json::objectValue);
  params["list"] = Device("alice", "list").data["list"];
  // Without this check an empty list would let the unpair below succeed with nothing to remove.
  ASSERT_EQ(params["list"].size(), 3u);
  const Reply reply = Device("alice", "unpair", params);
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(pn_test::Text(Device("alice", "list").data), R"({"count":0,"list":[]})");
  EXPECT_THAT(Uuids(Device("bob", "list").data), ElementsAre("u1"));
}

TEST(DeviceApi, AFailingEntryDoesNotStopTheOthers) {
  Pair("alice", "u1");
  Pair("alice", "u2");
  Pair("alice", "u3");
  Syslog log;
  // The middle entry names u2 under the wrong package and fails, with a good entry on each side of
  // it.
  Json::Value params = J(R"({"list": [
      {"identity": "{\"uuid\":\"u1\"}", "package": "BackupCenter"},
      {"identity": "{\"uuid\":\"u2\"}", "package": "MediaShelf"},
      {"identity": "{\"uuid\":\"u3\"}", "package": "BackupCenter"}]})");
  const Reply reply = Device("alice", "unpair", params);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 17001);
  EXPECT_TRUE(reply.data.isNull());
  EXPECT_EQ(reply.errorCalls, 1);
  EXPECT_THAT(pn_test::Messages(log.Take()),
              ElementsAre(R"(Can not read pNDevice by {"uuid":"u2"}.)"));
  // u3 comes after the failing entry and is gone too, so the loop went on; u2 itself is still
  // paired.
  EXPECT_THAT(Uuids(Device("alice", "list").data), ElementsAre("u2"));

  // Every failing entry sets the error; identity text that is no JSON fails like an unknown one.
  params = J(R"({"list": [{"identity": "{\"uuid\":\"u2\"}", "package": "MediaShelf"},
                          {"identity": "{oops", "package": "BackupCenter"},
                          {"identity": "{\"uuid\":\"u2\"}", "package": "BackupCenter"}]})");
  const Reply again = Device("alice", "unpair", params);
  EXPECT_EQ(again.code, 17001);
  // The last entry succeeds and removes u2, but it does not clear the error set by the two before
  // it.
  EXPECT_EQ(again.errorCalls, 2);
  EXPECT_THAT(
      pn_test::Messages(log.Take()),
      ElementsAre(R"(Can not read pNDevice by {"uuid":"u2"}.)", "Wrong input parameter identity."));
  EXPECT_THAT(Rows(), IsEmpty());
}

// ---- users and processes ----

TEST(DeviceApi, TwoUsersDevicesNeverMix) {
  // Both users pair the same uuid in the same package, so only the user name keeps the two devices
  // apart.
  Pair("alice", "same");
  Pair("bob", "same");
  Json::Value rename = Key("same");
  rename["name"] = "Bob's";
  ASSERT_TRUE(Android("bob", "update", rename).success);
  EXPECT_EQ(Device("alice", "list").data["list"][0]["device_name"], "Pixel");
  EXPECT_EQ(Device("bob", "list").data["list"][0]["device_name"], "Bob's");

  ASSERT_TRUE(Android("bob", "unpair", Key("same")).success);
  EXPECT_TRUE(IsPaired("alice", "same"));
  EXPECT_FALSE(IsPaired("bob", "same"));
  Json::Value params(Json::objectValue);
  params["list"] = Device("alice", "list").data["list"];
  // Bob's own device was removed above, so alice's entry matches nothing under his name, even
  // though the identity is valid for her.
  EXPECT_EQ(Device("bob", "unpair", params).code, 17001);  // not bob's to remove
  EXPECT_TRUE(IsPaired("alice", "same"));
}

TEST(DeviceApi, TwoProcessesPairingAtOnceBothLand) {
  constexpr int kPerChild = 60;
  Module::Get();  // loaded once, before the children share it
  // Stores a device first, so the children start from a database that already exists; it is the
  // extra one in the totals below.
  Pair("alice", "before");
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int failures = 0;
      for (int i = 0; i < kPerChild; ++i) {
        // The child number makes the uuids differ between the processes, as in c0-5 and c1-5, so
        // no pairing replaces another.
        const std::string uuid = "c" + std::to_string(child) + "-" + std::to_string(i);
        // Failures are counted, because a test expectation failing in the child would not reach
        // the parent's results.
        if (!Android("alice", "pair", PairParams(uuid)).success) ++failures;
      }
      // Ends the child right here, without running the rest of the test or the exit handlers
      // copied from the parent. The status carries its result.
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no valid exit status, so normal exit is checked before the
    // code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const Reply listed = Device("alice", "list");
  ASSERT_TRUE(listed.success);
  // 2 * 60 pairings from the children plus the one made before them: 121.
  EXPECT_EQ(listed.data["count"], 2u * kPerChild + 1);
  std::vector<std::string> uuids = Uuids(listed.data);
  // std::unique only finds equal neighbours, so the uuids are sorted first. It returns the end of
  // the range when there are no duplicates.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(std::unique(uuids.begin(), uuids.end()), uuids.end());
  // The same total in the table shows that the list left nothing out.
  EXPECT_EQ(Rows().size(), 2u * kPerChild + 1);
}

// Two processes updating different members of one device at once: both changes stay.
TEST(AndroidDevice, TwoProcessesUpdatingOneDeviceLoseNoChange) {
  // Loads the module before the race starts, as in the pairing test above.
  Module::Get();
  Pair("alice", "shared");
  // Indexed by the racing side: side 0 writes name and side 1 writes app_version, so neither
  // overwrites the other on purpose.
  const char* const members[] = {"name", "app_version"};
  pn_test::RaceTwo(
      60,
      [&](int who, int round) {
        Json::Value params = Key("shared");
        // The value carries side and round, as in "0-7", so a value left over from an earlier
        // round can be recognised.
        params[members[who]] = std::to_string(who) + "-" + std::to_string(round);
        return Android("alice", "update", params).success;
      },
      [&](int round) {
        // An update reads the stored data, changes it and writes it back. If two of them
        // overlapped, the later write would bring back the other member's old value, and one of
        // these checks would see an earlier round.
        const Json::Value info = StoredInfo("shared");
        EXPECT_EQ(info["name"], "0-" + std::to_string(round));
        EXPECT_EQ(info["app_version"], "1-" + std::to_string(round));
      });
}

}  // namespace
