// The service's device store through its C calls, as "system", on the real database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/store.h"

namespace {

using ::testing::ElementsAre;

// A record built for one call and freed with it.
class Record {
 public:
  // The setters are given null for a type or info the caller left out, and the field stays null.
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  Record(const char* user, const char* package, const char* identity, const char* type = nullptr,
         const char* info = nullptr) {
    EXPECT_EQ(WEXONDeviceAlloc(&device_), 0);
    WEXONdeviceSetCString(&device_->user, user);
    WEXONdeviceSetCString(&device_->package, package);
    WEXONdeviceSetCString(&device_->identity, identity);
    WEXONdeviceSetCString(&device_->type, type);
    WEXONdeviceSetCString(&device_->info, info);
  }
  // The record is freed in the destructor, so a copy would free the same NDevice twice.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { WEXONDeviceFree(device_); }
  NDevice* operator->() const { return device_; }
  NDevice* get() const { return device_; }

 private:
  NDevice* device_ = nullptr;
};

// One list node copied into owned strings, so the result stays valid after List has freed the C
// chain.
struct Listed {
  int id;
  std::string package;
  std::string identity;
  std::string type;
  std::string info;
  bool operator==(const Listed& other) const {
    return id == other.id && package == other.package && identity == other.identity &&
           type == other.type && info == other.info;
  }
};

// GoogleTest finds this operator through the type's namespace and prints readable fields, not raw
// bytes, when a match fails.
std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << listed.id << " " << listed.package << " " << listed.identity << " " << listed.type
             << " " << listed.info;
}

// A null package lists the user's devices of all packages. The returned count must agree with the
// length of the chain, so both are checked on each call.
std::vector<Listed> List(const char* user, const char* package = nullptr) {
  NDevice* head = nullptr;
  const int count = WEXONdeviceList(user, package, &head);
  EXPECT_GE(count, 0);
  std::vector<Listed> listed;
  for (const NDevice* device = head; device != nullptr; device = device->next) {
    EXPECT_STREQ(device->user, user);
    // A std::string cannot be built from null. Only info may be null in a stored device, and it is
    // shown as "(null)" to keep it apart from an empty text.
    listed.push_back({device->id, device->package, device->identity, device->type,
                      device->info != nullptr ? device->info : "(null)"});
  }
  EXPECT_EQ(static_cast<size_t>(count), listed.size());
  // The free call takes the address of the head and also resets it, so the caller is not left with
  // a dangling pointer.
  WEXONDeviceListFree(&head);
  EXPECT_EQ(head, nullptr);
  return listed;
}

// Returns the device's id, above zero, or a negative value on failure. The record is gone on
// return, so a test that needs the stored fields reads them back with List or Stat.
int Pair(const char* user, const char* package, const char* identity, const char* type,
         const char* info) {
  Record device(user, package, identity, type, info);
  return WEXOPersonalNotifictionDevicePair(device.get());
}

// The service runs as the module's resting account, which owns its directory.
class DeviceStore : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running under the wrong account.
  void SetUp() override { ASSERT_TRUE(ResetCredentialsByName("system", true)); }
  // The database is closed while the account is still "system", and only then does the process go
  // back to root.
  void TearDown() override {
    wexo::notification::CloseDatabase();
    ResetCredentialsByName("root", true);
  }
};

// User, package and identity together name a device. Pairing "a", "b" and "a" again gives first,
// second and first: the third call overwrites type and info in the existing row, so "a" still
// lists ahead of "b".
TEST_F(DeviceStore, PairingAgainReplacesTypeAndInfoAndKeepsIdAndPlace) {
  const int first = Pair("alice", "pkg", R"({"uuid":"a"})", "android", R"({"n":1})");
  const int second = Pair("alice", "pkg", R"({"uuid":"b"})", "android", R"({"n":2})");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  EXPECT_EQ(Pair("alice", "pkg", R"({"uuid":"a"})", "ios", R"({"n":3})"), first);
  // Another package or user is another device, even with the same identity text.
  const int otherPackage = Pair("alice", "other", R"({"uuid":"a"})", "android", "{}");
  const int otherUser = Pair("bob", "pkg", R"({"uuid":"a"})", "android", "{}");
  EXPECT_GT(otherPackage, second);
  EXPECT_GT(otherUser, otherPackage);

  // Without a package the list covers "pkg" and "other" in id order, and bob's device with the
  // same identity stays out.
  EXPECT_THAT(List("alice"),
              ElementsAre(Listed{first, "pkg", R"({"uuid":"a"})", "ios", R"({"n":3})"},
                          Listed{second, "pkg", R"({"uuid":"b"})", "android", R"({"n":2})"},
                          Listed{otherPackage, "other", R"({"uuid":"a"})", "android", "{}"}));
  EXPECT_THAT(List("alice", "other"),
              ElementsAre(Listed{otherPackage, "other", R"({"uuid":"a"})", "android", "{}"}));
  EXPECT_THAT(List("bob"),
              ElementsAre(Listed{otherUser, "pkg", R"({"uuid":"a"})", "android", "{}"}));
  EXPECT_THAT(List("carol"), ::testing::IsEmpty());
}

// The record handed to Stat has only the three key fields. Its type and info start as null, so the
// values checked afterwards can only come from the store.
TEST_F(DeviceStore, StatMatchesTheExactIdentityTextAndFillsTheRecord) {
  const int id = Pair("alice", "pkg", R"({"uuid":"a"})", "android", R"({"name":"x"})");
  ASSERT_GT(id, 0);
  Record found("alice", "pkg", R"({"uuid":"a"})");
  ASSERT_EQ(WEXOPersonalNotifictionDeviceStat(found.get()), 0);
  EXPECT_EQ(found->id, id);
  // Stat gives the device's number in both fields, and they must agree.
  EXPECT_EQ(found->qns_target_id, id);
  EXPECT_STREQ(found->type, "android");
  EXPECT_STREQ(found->info, R"({"name":"x"})");

  // An added space, a changed letter case and an empty text each miss: the identity is compared as
  // text, not as parsed JSON.
  for (const char* identity : {R"({ "uuid":"a"})", R"({"uuid":"A"})", ""}) {
    Record other("alice", "pkg", identity);
    EXPECT_LT(WEXOPersonalNotifictionDeviceStat(other.get()), 0) << identity;
  }
  Record otherUser("bob", "pkg", R"({"uuid":"a"})");
  EXPECT_LT(WEXOPersonalNotifictionDeviceStat(otherUser.get()), 0);
}

TEST_F(DeviceStore, UpdateWritesOnlyTheUsersOwnDevice) {
  Pair("alice", "pkg", R"({"uuid":"a"})", "android", R"({"name":"x"})");
  // Update finds its row by id, which a new record lacks, so Stat runs first to fill it in.
  Record device("alice", "pkg", R"({"uuid":"a"})");
  ASSERT_EQ(WEXOPersonalNotifictionDeviceStat(device.get()), 0);

  // Bob, knowing alice's device number, changes nothing.
  Record forged("bob", "pkg", R"({"uuid":"a"})", "android", R"({"name":"bob"})");
  // With alice's id, package and identity copied, the user is the only thing that differs, so the
  // refusal must come from the user check.
  forged->id = device->id;
  EXPECT_LT(WEXOPersonalNotifictionDeviceUpdate(forged.get()), 0);

  WEXONdeviceSetCString(&device->info, R"({"name":"y"})");
  EXPECT_EQ(WEXOPersonalNotifictionDeviceUpdate(device.get()), 0);
  // The same text again still counts as written.
  EXPECT_EQ(WEXOPersonalNotifictionDeviceUpdate(device.get()), 0);
  EXPECT_EQ(List("alice")[0].info, R"({"name":"y"})");

  Record gone("alice", "pkg", R"({"uuid":"gone"})", "android", "{}");
  // Only one device was paired here, so an id 100 higher matches no row.
  gone->id = device->id + 100;
  EXPECT_LT(WEXOPersonalNotifictionDeviceUpdate(gone.get()), 0);
}

// The call returns 0 when it wrote, 1 when the stored info differs from the info the caller last
// saw, and a negative value when the user has no such device.
TEST_F(DeviceStore, ConditionalUpdateWritesOnlyOverTheInfoItWasGiven) {
  Pair("alice", "pkg", R"({"uuid":"a"})", "android", R"({"name":"x"})");
  Pair("alice", "pkg", R"({"uuid":"none"})", "android", nullptr);
  Record device("alice", "pkg", R"({"uuid":"a"})");
  ASSERT_EQ(WEXOPersonalNotifictionDeviceStat(device.get()), 0);
  Record bare("alice", "pkg", R"({"uuid":"none"})");
  ASSERT_EQ(WEXOPersonalNotifictionDeviceStat(bare.get()), 0);
  Record forged("bob", "pkg", R"({"uuid":"a"})", "android", R"({"name":"bob"})");
  forged->id = device->id;
  Record gone("alice", "pkg", R"({"uuid":"gone"})", "android", "{}");
  gone->id = device->id + 100;

  // The records now carry the new info, while the old one goes in separately as "seen". For the
  // first device that means writing "y" on condition that "x" is still stored.
  WEXONdeviceSetCString(&device->info, R"({"name":"y"})");
  WEXONdeviceSetCString(&bare->info, R"({"name":"b"})");
  // The order of the cases matters. The refusals come before "as seen", which succeeds only if "x"
  // is still stored and so shows that none of them wrote. A null "seen" stands for no stored info,
  // and matches only the bare device.
  struct Case {
    const char* name;
    NDevice* device;
    const char* seen;
    int result;
  } cases[] = {
      {"changed meanwhile", device.get(), R"({"name":"old"})", 1},
      {"none seen, some stored", device.get(), nullptr, 1},
      {"another user's", forged.get(), R"({"name":"x"})", -1},
      {"no such device", gone.get(), "{}", -1},
      {"as seen", device.get(), R"({"name":"x"})", 0},
      {"none seen, none stored", bare.get(), nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WEXOPersonalNotifictionDeviceUpdateIfInfo(c.device, c.seen), c.result) << c.name;
  }
  EXPECT_THAT(List("alice"),
              ElementsAre(Listed{device->id, "pkg", R"({"uuid":"a"})", "android", R"({"name":"y"})"},
                          Listed{bare->id, "pkg", R"({"uuid":"none"})", "android",
                                 R"({"name":"b"})"}));
}

// The neighbours differ in one key field each: alice's other device in the identity, bob's in the
// user. The second call fails because the first one already removed the row.
TEST_F(DeviceStore, UnpairRemovesOnlyThatDeviceAndFailsWhenThereIsNone) {
  Pair("alice", "pkg", R"({"uuid":"a"})", "android", "{}");
  Pair("alice", "pkg", R"({"uuid":"b"})", "android", "{}");
  Pair("bob", "pkg", R"({"uuid":"a"})", "android", "{}");
  Record device("alice", "pkg", R"({"uuid":"a"})");
  EXPECT_EQ(WEXOPersonalNotifictionDeviceUnPair(device.get()), 0);
  EXPECT_LT(WEXOPersonalNotifictionDeviceUnPair(device.get()), 0);
  // ASSERT stops the test here if the list is empty, before the next line reads its first element.
  ASSERT_EQ(List("alice").size(), 1u);
  EXPECT_EQ(List("alice")[0].identity, R"({"uuid":"b"})");
  EXPECT_EQ(List("bob").size(), 1u);
}

// Texts are values, whatever they hold.
TEST_F(DeviceStore, TextsThatLookLikeSqlAreStoredAsTheyAre) {
  // Pasted into a statement, the quote would end the literal and the rest would match every row.
  const char* identity = R"({"uuid":"x' OR '1'='1"})";
  const char* package = "pkg'); DROP TABLE devices; --";
  ASSERT_GT(Pair("alice", package, identity, "android", "'"), 0);
  // As a pasted filter this user name would select everyone's devices. Listing plain "alice" must
  // still give a single row.
  ASSERT_GT(Pair("alice' OR '1'='1", "pkg", "{}", "android", "{}"), 0);
  // The literal id 1 relies on the test starting with an empty store, whose first device gets
  // number 1.
  EXPECT_THAT(List("alice"), ElementsAre(Listed{1, package, identity, "android", "'"}));
  // The stored package merely begins with "pkg", and the row whose package is exactly "pkg"
  // belongs to the other user.
  EXPECT_EQ(List("alice", "pkg").size(), 0u);
  Record device("alice", package, identity);
  EXPECT_EQ(WEXOPersonalNotifictionDeviceStat(device.get()), 0);
}

// User, package, identity and type are required to pair, and info is optional. Each of the first
// four calls leaves out one required field.
TEST_F(DeviceStore, IncompleteRecordsAndBadArgumentsFail) {
  EXPECT_LT(Pair(nullptr, "pkg", "{}", "android", "{}"), 0);
  EXPECT_LT(Pair("alice", nullptr, "{}", "android", "{}"), 0);
  EXPECT_LT(Pair("alice", "pkg", nullptr, "android", "{}"), 0);
  EXPECT_LT(Pair("alice", "pkg", "{}", nullptr, "{}"), 0);
  EXPECT_GT(Pair("alice", "pkg", "{}", "android", nullptr), 0);  // no data is allowed
  // The first element is this device, because the four refused calls before it stored nothing.
  EXPECT_EQ(List("alice")[0].info, "(null)");
  EXPECT_LT(WEXOPersonalNotifictionDevicePair(nullptr), 0);
  EXPECT_LT(WEXOPersonalNotifictionDeviceUnPair(nullptr), 0);
  EXPECT_LT(WEXOPersonalNotifictionDeviceStat(nullptr), 0);
  EXPECT_LT(WEXOPersonalNotifictionDeviceUpdate(nullptr), 0);
  // The same user, package and identity were paired above, so a row does exist. Update still
  // fails, because without an id it does not fall back to the identity.
  Record noId("alice", "pkg", "{}", "android", "{}");
  EXPECT_LT(WEXOPersonalNotifictionDeviceUpdate(noId.get()), 0);

  EXPECT_LT(WEXONdeviceList(nullptr, nullptr, nullptr), 0);
  NDevice* head = nullptr;
  EXPECT_LT(WEXONdeviceList(nullptr, nullptr, &head), 0);
  // The Record keeps ownership of this node. The borrowed head must not go to WEXONDeviceListFree,
  // or the node would be freed twice.
  Record taken("alice", "pkg", "{}");
  head = taken.get();  // a head that already holds a chain is not overwritten
  EXPECT_LT(WEXONdeviceList("alice", nullptr, &head), 0);
  EXPECT_EQ(head, taken.get());
}

// Nothing touches the store before the switch, so it is under alice's account that the database
// has to be opened. The checks run only where that switch succeeds.
TEST_F(DeviceStore, EveryCallFailsWhenTheDatabaseCannotBeOpened) {
  // alice may not create the database in the service's directory.
  if (ResetCredentialsByName("alice", true)) {
    EXPECT_LT(Pair("alice", "pkg", "{}", "android", "{}"), 0);
    NDevice* head = nullptr;
    EXPECT_LT(WEXONdeviceList("alice", nullptr, &head), 0);
    // A failed listing leaves the head null, so there is no chain to free.
    EXPECT_EQ(head, nullptr);
    Record device("alice", "pkg", "{}");
    EXPECT_LT(WEXOPersonalNotifictionDeviceStat(device.get()), 0);
    EXPECT_LT(WEXOPersonalNotifictionDeviceUnPair(device.get()), 0);
  }
}

}  // namespace
