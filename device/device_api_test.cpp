// The Device API through the module's table: the list of a user's devices of every type, the
// unpair of a list, a login without a user, and users and processes that must not mix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
using device_test::Rows;
using pn_test::J;
using pn_test::Module;
using pn_test::Reply;
using pn_test::Syslog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Reply Device(const std::string& user, const std::string& method,
             const Json::Value& params = Json::Value(Json::objectValue)) {
  return Module::Get().Call(user, "Device", method, params);
}

// Each identity is JSON text inside the JSON reply and is parsed a second time here. The order of
// the list is kept, so callers can check pairing order with ElementsAre.
std::vector<std::string> Uuids(const Json::Value& listed) {
  std::vector<std::string> uuids;
  for (const Json::Value& device : listed["list"]) {
    uuids.push_back(J(device["identity"].asString())["uuid"].asString());
  }
  return uuids;
}

TEST(DeviceApi, EmptyLoginUserAnswers114BeforeAnyParameter) {
  const char* const methods[][2] = {{"android", "pair"}, {"android", "unpair"},
                                    {"android", "stat"}, {"android", "update"},
                                    {"Device", "list"},  {"Device", "unpair"}};
  Syslog log;
  for (const auto& method : methods) {
    SCOPED_TRACE(std::string(method[0]) + " " + method[1]);
    // These parameters hold what each of the six methods asks for, so nothing but the empty user
    // can cause the refusal.
    Json::Value params = PairParams("u1");
    params["list"] = Json::Value(Json::arrayValue);
    const Reply reply = Module::Get().Call("", method[0], method[1], params);
    EXPECT_EQ(reply.code, 114);
    EXPECT_THAT(pn_test::Messages(log.Take()), ElementsAre("GetLoginUserName failed."));
  }
  EXPECT_THAT(Rows(), IsEmpty());
}

// ---- Device list ----

TEST(DeviceApi, ListOfAUserWithoutDevicesIsEmpty) {
  const Reply reply = Device("bob", "list");
  EXPECT_TRUE(reply.success);
  // Compared as text to pin an empty array: a list left as a default Json::Value would print as
  // null.
  EXPECT_EQ(pn_test::Text(reply.data), R"({"count":0,"list":[]})");
}

TEST(DeviceApi, ListShowsAndroidDevicesInPairingOrderAndFiltersByPackage) {
  Pair("alice", "u1");
  Pair("alice", "u2", "MediaShelf");
  Pair("alice", "u3");
  Pair("bob", "b1");

  const Reply all = Device("alice", "list");
  ASSERT_TRUE(all.success);
  // jsoncpp compares the type along with the value, so the count is matched as unsigned, the type
  // list.size() gives it.
  EXPECT_EQ(all.data["count"], 3u);
  EXPECT_THAT(Uuids(all.data), ElementsAre("u1", "u2", "u3"));
  const Json::Value& first = all.data["list"][0];
  // getMemberNames returns the names sorted, hence the alphabetical order. device_name and
  // firmware_version come from the stored name and android_version; these and app_version are
  // added for android only.
  EXPECT_EQ(first.getMemberNames(),
            (std::vector<std::string>{"app_version", "device_name", "firmware_version", "id",
                                      "identity", "package"}));
  EXPECT_TRUE(first["id"].isInt());
  EXPECT_EQ(first["package"], "BackupCenter");
  ASSERT_TRUE(first["identity"].isString());  // JSON text, not a nested object
  EXPECT_EQ(first["identity"], R"({"uuid":"u1"})");
  EXPECT_EQ(first["device_name"], "Pixel");
  EXPECT_TRUE(first["app_version"].isDouble());
  EXPECT_EQ(first["app_version"], 2.1);
  EXPECT_TRUE(first["firmware_version"].isDouble());
  EXPECT_EQ(first["firmware_version"], 4.4);

  const Reply filtered = Device("alice", "list", J(R"({"package": "BackupCenter"})"));
  ASSERT_TRUE(filtered.success);
  EXPECT_EQ(filtered.data["count"], 2u);
  EXPECT_THAT(Uuids(filtered.data), ElementsAre("u1", "u3"));
  // A package without devices is an empty success, while a package that is no text is refused with
  // 114 instead of being taken as no filter.
  EXPECT_EQ(Device("alice", "list", J(R"({"package": "NoUi"})")).data["count"], 0u);
  EXPECT_EQ(Device("alice", "list", J(R"({"package": ["x"]})")).code, 114);

  EXPECT_THAT(Uuids(Device("bob", "list").data), ElementsAre("b1"));
}

TEST(DeviceApi, ListLeavesOutUnknownTypesAndShowsIosAndWindowByKeyOnly) {
  Pair("alice", "u1");
  // The type here is windows, while IsKnownType accepts window, so this device is left out. It is
  // paired through the service because the android pair handler passes no type but android.
  PairWithService("alice", "BackupCenter", "windows", R"({"uuid":"w1"})", R"({"name":"PC"})");
  PairWithService("alice", "BackupCenter", "ios", R"({"uuid":"i1"})", R"({"name":"Phone"})");
  PairWithService("alice", "MediaShelf", "window", R"({"uuid":"w2"})", "{}");
  PairWithService("alice", "BackupCenter", "android", R"({"uuid":"u2"})", "broken");

  Syslog log;
  const Reply reply = Device("alice", "list");
  ASSERT_TRUE(reply.success);
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "Device.cpp");
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "Not support push device:windows"));

  // Five devices are stored; count is the size of the list after the skip, so it is 4, and the
  // rest keep their order.
  EXPECT_EQ(reply.data["count"], 4u);
  EXPECT_THAT(Uuids(reply.data), ElementsAre("u1", "i1", "w2", "u2"));
  const std::vector<std::string> keyOnly = {"id", "identity", "package"};
  // i1 has a stored name, but ListedDevice reads the info of android devices only.
  EXPECT_EQ(reply.data["list"][1].getMemberNames(), keyOnly);
  EXPECT_EQ(reply.data["list"][2].getMemberNames(), keyOnly);
  EXPECT_EQ(reply.data["list"][2]["package"], "MediaShelf");
  // Stored data that does not parse lists its members as null.
  const Json::Value& broken = reply.data["list"][3];
  EXPECT_TRUE(broken.isMember("device_name"));
  EXPECT_TRUE(broken["device_name"].isNull());
  EXPECT_TRUE(broken["app_version"].isNull());
}

// ---- Device unpair ----

TEST(DeviceApi, UnpairRefusesAMissingListAndAListThatIsNoArray) {
  Pair("alice", "u1");
  Syslog log;
  const Reply missing = Device("alice", "unpair");
  EXPECT_EQ(missing.code, 114);
  EXPECT_THAT(pn_test::Messages(log.Take()),
              ElementsAre(StartsWith("Lost parameter [list], err=")));
  // The list is present in each of these, null included, so RequireParam lets it through and the
  // array check answers 101, not 114. The first is a usable entry that merely lacks the array
  // around it.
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
  // The handler passes over an entry that is no object or lacks either member before it calls
  // device_unpair. A skip does not count as a failure, so even a list of nothing but such entries
  // succeeds.
  for (const char* list : {"[]", R"([1, "x", null, [], {"identity": "{\"uuid\":\"u1\"}"},
                                    {"package": "BackupCenter"}])"}) {
    SCOPED_TRACE(list);
    Json::Value params(Json::objectValue);
    params["list"] = J(list);
    const Reply reply = Device("alice", "unpair", params);
    EXPECT_TRUE(reply.success);
    EXPECT_TRUE(reply.data.isNull());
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
  // An object or null as identity leaves no text that parses, and the resulting null identity is
  // refused before the service is called. The third entry does reach the service, which has no u1
  // under that package.
  params["list"] = J(R"([{"identity": {"uuid": "u1"}, "package": "BackupCenter"},
                         {"identity": null, "package": "BackupCenter"},
                         {"identity": "{\"uuid\":\"u1\"}", "package": 5}])");
  const Reply reply = Device("alice", "unpair", params);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 17001);
  // AnswerError is called once per failing entry, not once per request.
  EXPECT_EQ(reply.errorCalls, 3);
  EXPECT_THAT(pn_test::Messages(log.Take()),
              ElementsAre("Wrong input parameter identity.", "Wrong input parameter identity.",
                          "Can not read pNDevice by {\"uuid\":\"u1\"}."));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST(DeviceApi, SendingTheListBackRemovesEveryDevice) {
  Pair("alice", "u1");
  Pair("alice", "u2", "MediaShelf");
  // An identity with two members, whose stored text must come out of the parse and rewrite in
  // unpair unchanged to match. It does because jsoncpp sorts object members and this text is
  // already compact and sorted: token before uuid.
  PairWithService("alice", "BackupCenter", "ios", R"({"token":"t","uuid":"i1"})", "{}");
  Pair("bob", "u1");

  Json::Value params(Json::objectValue);
  params["list"] = Device("alice", "list").data["list"];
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
  // u2 is paired under BackupCenter, so the middle entry fails on its package; u3 after it shows
  // that the loop goes on.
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
  EXPECT_THAT(Uuids(Device("alice", "list").data), ElementsAre("u2"));

  // Every failing entry sets the error; identity text that is no JSON fails like an unknown one.
  params = J(R"({"list": [{"identity": "{\"uuid\":\"u2\"}", "package": "MediaShelf"},
                          {"identity": "{oops", "package": "BackupCenter"},
                          {"identity": "{\"uuid\":\"u2\"}", "package": "BackupCenter"}]})");
  const Reply again = Device("alice", "unpair", params);
  EXPECT_EQ(again.code, 17001);
  // The last entry succeeds, and yet the reply stays an error: success is set only when no entry
  // failed. The removal itself stands, as the empty store below shows.
  EXPECT_EQ(again.errorCalls, 2);
  EXPECT_THAT(
      pn_test::Messages(log.Take()),
      ElementsAre(R"(Can not read pNDevice by {"uuid":"u2"}.)", "Wrong input parameter identity."));
  EXPECT_THAT(Rows(), IsEmpty());
}

// ---- users and processes ----

TEST(DeviceApi, TwoUsersDevicesNeverMix) {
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
  // A listed entry names no user. device_unpair takes the login user, so alice's entries sent by
  // bob look for devices of bob, who has none left.
  params["list"] = Device("alice", "list").data["list"];
  EXPECT_EQ(Device("bob", "unpair", params).code, 17001);  // not bob's to remove
  EXPECT_TRUE(IsPaired("alice", "same"));
}

TEST(DeviceApi, TwoProcessesPairingAtOnceBothLand) {
  constexpr int kPerChild = 60;
  Module::Get();  // loaded once, before the children share it
  // A row from before the fork, which must survive both children's writes; it is the 1 in the
  // totals below.
  Pair("alice", "before");
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      // A gtest failure recorded in the child would not reach the parent, so the child counts its
      // failures and reports them by exit status.
      int failures = 0;
      for (int i = 0; i < kPerChild; ++i) {
        const std::string uuid = "c" + std::to_string(child) + "-" + std::to_string(i);
        if (!Android("alice", "pair", PairParams(uuid)).success) ++failures;
      }
      // _exit ends the child here without running the exit handlers or flushing the buffers copied
      // from the parent, and keeps it from going on with the test.
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const Reply listed = Device("alice", "list");
  ASSERT_TRUE(listed.success);
  // 2 * 60 + 1 = 121: a pairing lost to the other process would make it fewer.
  EXPECT_EQ(listed.data["count"], 2u * kPerChild + 1);
  std::vector<std::string> uuids = Uuids(listed.data);
  // The children's pairings can interleave differently on each run, and std::unique finds only
  // neighbouring duplicates, so the names are sorted first.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(std::unique(uuids.begin(), uuids.end()), uuids.end());
  EXPECT_EQ(Rows().size(), 2u * kPerChild + 1);
}

}  // namespace
