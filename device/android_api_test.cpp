// The android API through the module's table: pair, stat, update and unpair of one user's
// devices, the parameters it refuses, and two processes updating one device at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "tests/support/pn_test.h"

namespace {

using device_test::Android;
using device_test::IsPaired;
using device_test::Key;
using device_test::Pair;
using device_test::PairParams;
using device_test::PairWithService;
using device_test::Row;
using device_test::Rows;
using pn_test::J;
using pn_test::Module;
using pn_test::Reply;
using pn_test::Syslog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The stored data of the one device with that uuid.
Json::Value StoredInfo(const std::string& uuid) {
  // The uuid is spliced into the compact identity text, so u1 looks for {"uuid":"u1"}: it must be
  // a string that needs no escaping. User and package are not compared; with several matches the
  // first row wins.
  for (const Row& row : Rows()) {
    if (row.identity == R"({"uuid":")" + uuid + R"("})") {
      return row.info ? J(*row.info) : Json::Value();
    }
  }
  // Recorded without stopping the test, since gtest's fatal assertions cannot be used in a
  // function that returns a value. The null returned here looks like a device stored without info;
  // only the recorded failure tells them apart.
  ADD_FAILURE() << "no device " << uuid;
  return Json::Value();
}

TEST(AndroidDevice, PairStatUnpairRoundTrip) {
  Syslog log;
  const Reply paired = Android("alice", "pair", PairParams("u1"));
  EXPECT_TRUE(paired.success);
  EXPECT_TRUE(paired.data.isNull());

  const std::vector<Row> rows = Rows();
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
  EXPECT_TRUE(info["app_version"].isDouble());

  const Reply stat = Android("alice", "stat", Key("u1"));
  EXPECT_TRUE(stat.success);
  EXPECT_EQ(stat.data, J(R"({"is_paired": true})"));
  // The package is part of the key, so the same uuid under another package counts as unpaired.
  EXPECT_FALSE(IsPaired("alice", "u1", "MediaShelf"));

  const Reply unpaired = Android("alice", "unpair", Key("u1"));
  EXPECT_TRUE(unpaired.success);
  EXPECT_TRUE(unpaired.data.isNull());
  // A device that is gone is a successful answer with false, because the stat handler turns a
  // failure of device_stat into is_paired false.
  EXPECT_EQ(Android("alice", "stat", Key("u1")).data, J(R"({"is_paired": false})"));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(pn_test::Messages(log.Take()), IsEmpty());  // success logs nothing
}

TEST(AndroidDevice, PairingAgainReplacesTheDeviceAndKeepsItsId) {
  Pair("alice", "u1");
  Pair("alice", "u2");
  Json::Value again = PairParams("u1");
  again["name"] = "Renamed";
  again["app_version"] = "3.0";
  ASSERT_TRUE(Android("alice", "pair", again).success);

  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].identity, R"({"uuid":"u1"})");
  // Still the first row with id 1 although u2 was paired in between, so the second pairing took
  // over the existing device instead of adding one behind u2.
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(J(*rows[0].info)["name"], "Renamed");
  EXPECT_EQ(J(*rows[0].info)["app_version"], "3.0");
}

// The uuid is stored as the host delivered it: a number stays a number, so it is a different
// identity from its text.
TEST(AndroidDevice, UuidKeepsItsJsonTypeAndPackageTakesItsText) {
  Json::Value params = PairParams("");
  params["uuid"] = 42;
  params["package"] = 7;
  ASSERT_TRUE(Android("alice", "pair", params).success);
  ASSERT_EQ(Rows().size(), 1u);
  // The handler copies the uuid as a JSON value but reads the package as text, so 42 stays
  // unquoted while 7 becomes "7".
  EXPECT_EQ(Rows()[0].identity, R"({"uuid":42})");
  EXPECT_EQ(Rows()[0].package, "7");

  EXPECT_TRUE(
      Android("alice", "stat", J(R"({"uuid": 42, "package": "7"})")).data["is_paired"].asBool());
  // Identities are matched as text: {"uuid":"42"} differs from the stored {"uuid":42}, so this
  // finds nothing.
  EXPECT_FALSE(
      Android("alice", "stat", J(R"({"uuid": "42", "package": "7"})")).data["is_paired"].asBool());
}

// One refused call. The handlers join their checks with ||, so the first bad parameter ends the
// call and lost names that one, even where later ones are missing too.
struct RefusedCase {
  const char* method;
  const char* params;
  const char* lost;  // the parameter the log line names
};

TEST(AndroidDevice, RefusedParametersAnswer114AndStoreNothing) {
  // The second pair case lacks both uuid and gcm; uuid is checked first, so it is the one logged.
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
    const std::vector<pn_test::LogLine> lines = log.Take();
    // One line per case shows both that the checks stop at the first refusal and that Take empties
    // the log between cases. Fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(pn_test::PrefixFile(lines[0]), "android.cpp");
    EXPECT_THAT(pn_test::Messages(lines),
                ElementsAre(StartsWith("Lost parameter [" + std::string(c.lost) + "], err=")));
  }
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST(AndroidDevice, UpdateChangesOnlyTheNamedMembers) {
  Pair("alice", "u1");
  const Json::Value stored = StoredInfo("u1");

  Json::Value rename = Key("u1");
  rename["name"] = "B";
  ASSERT_TRUE(Android("alice", "update", rename).success);
  Json::Value expected = stored;
  expected["name"] = "B";
  EXPECT_EQ(StoredInfo("u1"), expected);

  // Only the key: empty changes keep the info as it is.
  const Reply keyOnly = Android("alice", "update", Key("u1"));
  // The handler drops uuid and package from the parameters before device_update, so nothing is
  // left to merge. Had they stayed, both would now appear in the stored info.
  EXPECT_TRUE(keyOnly.success);
  EXPECT_TRUE(keyOnly.data.isNull());
  EXPECT_EQ(StoredInfo("u1"), expected);

  // A null member is stored as null, not removed; a number stays a number.
  Json::Value nulled = Key("u1");
  nulled["gcm"] = Json::Value();
  nulled["android_version"] = 5;
  ASSERT_TRUE(Android("alice", "update", nulled).success);
  const Json::Value info = StoredInfo("u1");
  EXPECT_TRUE(info.isMember("gcm"));
  EXPECT_TRUE(info["gcm"].isNull());
  EXPECT_EQ(info["android_version"], 5);
  EXPECT_EQ(info["name"], "B");
  EXPECT_EQ(info["registration_id"], "reg-1");
  EXPECT_EQ(Rows()[0].type, "android");
}

TEST(AndroidDevice, UpdateOfAnUnpairedDeviceAnswers17001) {
  Pair("alice", "u1");
  Syslog log;
  Json::Value update = Key("nope");
  update["name"] = "B";
  // The stat in the first round fails, which ends device_update at once; further rounds are only
  // for a write that lost to another process.
  const Reply reply = Android("alice", "update", update);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 17001);
  EXPECT_TRUE(reply.data.isNull());
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Device.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[0], R"(Can not read pNDevice by {"uuid":"nope"}.)"));
  // Another user's device of the same uuid is not this user's to update.
  update["uuid"] = "u1";
  // The login user is part of the key, so bob's stat finds no u1 and alice's info stays as paired.
  EXPECT_EQ(Android("bob", "update", update).code, 17001);
  EXPECT_EQ(StoredInfo("u1")["name"], "Pixel");
}

TEST(AndroidDevice, UpdateOverStoredDataThatIsNoObjectStartsFromAnEmptyObject) {
  // Set up through the service, because the android pair handler builds an object for the info and
  // so cannot store these: text that does not parse, an array, and none at all.
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u1"})", "not json");
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u2"})", "[1,2]");
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u3"})", nullptr);
  for (const char* uuid : {"u1", "u2", "u3"}) {
    SCOPED_TRACE(uuid);
    Json::Value update = Key(uuid);
    update["name"] = "B";
    ASSERT_TRUE(Android("alice", "update", update).success);
    // InfoObject turns all three into {}, and merging the one change gives {"name":"B"}.
    EXPECT_EQ(StoredInfo(uuid), J(R"({"name": "B"})"));
  }
}

TEST(AndroidDevice, UnpairOfAnUnknownDeviceSucceedsAndLogsTwoLines) {
  Pair("alice", "u1");
  Syslog log;
  const Reply reply = Android("alice", "unpair", Key("ghost"));
  EXPECT_TRUE(reply.success);
  EXPECT_TRUE(reply.data.isNull());
  const std::vector<pn_test::LogLine> lines = log.Take();
  // device_unpair logs its failure and returns -1; the handler then adds its own line and still
  // answers success. The order of the lines follows that path.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Device.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[0], R"(Can not read pNDevice by {"uuid":"ghost"}.)"));
  EXPECT_EQ(pn_test::PrefixFile(lines[1]), "android.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[1], "Failed to unpair."));
  EXPECT_EQ(Rows().size(), 1u);
}

// Two processes updating different members of one device at once: both changes stay.
TEST(AndroidDevice, TwoProcessesUpdatingOneDeviceLoseNoChange) {
  Module::Get();
  Pair("alice", "shared");
  // Indexed by process: 0 writes only the name, 1 only the app_version. Both are kept in one info
  // text, so a plain read, merge and write could drop the other's change.
  const char* const members[] = {"name", "app_version"};
  pn_test::RaceTwo(
      60,
      [&](int who, int round) {
        Json::Value params = Key("shared");
        // In round 7 the two write "0-7" and "1-7", so a value left from an earlier round is told
        // from a fresh one.
        params[members[who]] = std::to_string(who) + "-" + std::to_string(round);
        return Android("alice", "update", params).success;
      },
      [&](int round) {
        const Json::Value info = StoredInfo("shared");
        // Holds because device_update writes only over the info it read; the process that comes
        // second reads and merges again, up to 64 rounds, before it gives up.
        EXPECT_EQ(info["name"], "0-" + std::to_string(round));
        EXPECT_EQ(info["app_version"], "1-" + std::to_string(round));
      });
}

}  // namespace
