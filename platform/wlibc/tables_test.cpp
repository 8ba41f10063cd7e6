// The string tables and lists: insertion order, growth, removal, enumeration, and null
// arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc_fixture.h"

namespace {

using ::testing::ElementsAreArray;
using wlibc_test::Keys;
using wlibc_test::List;
using wlibc_test::MakeTable;
using wlibc_test::Table;
using wlibc_test::Value;

TEST(SzHash, SetReplacesAndKeepsInsertionOrder) {
  Table table(WLIBCSzHashAlloc(1));  // the size is a hint: the table grows
  ASSERT_NE(table, nullptr);
  // WLIBCSzHashSetValue takes the address of a handle, so the calls work on a plain copy of the
  // pointer held by table.
  PWLIBC_SZHASH raw = table.get();
  std::vector<std::string> expected;
  // Keys go in from 999 down to 0, so a table that sorted them or followed hash order would fail
  // the order check below.
  for (int i = 999; i >= 0; --i) {
    std::string key = "%K" + std::to_string(i) + "%";
    ASSERT_EQ(WLIBCSzHashSetValue(&raw, key.c_str(), "v"), 0);
    expected.push_back(key);
  }
  // Taken before the next two sets, to show that replacing another key's value and adding a new
  // key leave this text in place.
  const char* kept = WLIBCSzHashGetValue(raw, "%K999%");
  ASSERT_EQ(WLIBCSzHashSetValue(&raw, "%K500%", "second"), 0);
  ASSERT_EQ(WLIBCSzHashSetValue(&raw, "", "empty key"), 0);
  expected.push_back("");
  // The loop adds 1000 keys and the empty key one more; setting %K500% again replaces a value and
  // adds none.
  EXPECT_EQ(WLIBCSzHashCount(raw), 1001);
  EXPECT_EQ(Value(raw, "%K500%"), "second");
  EXPECT_EQ(Value(raw, ""), "empty key");
  EXPECT_STREQ(kept, "v");  // other keys' values stay where they were
  EXPECT_THAT(Keys(raw), ElementsAreArray(expected));

  EXPECT_EQ(WLIBCSzHashRemove(raw, "%K999%"), 0);
  EXPECT_EQ(WLIBCSzHashRemove(raw, "%K999%"), -1);
  EXPECT_EQ(Value(raw, "%K999%"), "<absent>");
  ASSERT_EQ(WLIBCSzHashSetValue(&raw, "%K999%", "again"), 0);  // back, at the end
  // %K999% was inserted first, so its old place is the front. Removing it and setting it again
  // moves it behind the empty key.
  expected.erase(expected.begin());
  expected.push_back("%K999%");
  EXPECT_THAT(Keys(raw), ElementsAreArray(expected));
}

TEST(SzHash, EnumKeyReplacesTheListContent) {
  Table table = MakeTable({{"b", "1"}, {"a", "2"}});
  List list(WLIBCSzListAlloc(4));
  PWLIBC_SZLIST raw = list.get();
  // This text must be gone after the enumeration: a count of 3 would mean that keys were appended
  // instead of replacing the content.
  ASSERT_EQ(WLIBCSzListPush(&raw, "stale"), 0);
  EXPECT_EQ(WLIBCSzHashEnumKey(table.get(), &raw), 2);
  // An existing list is refilled in place, so the handle stays the same and list still owns it.
  EXPECT_EQ(raw, list.get());
  EXPECT_EQ(WLIBCSzListCount(raw), 2);
  EXPECT_STREQ(WLIBCSzListGet(raw, 0), "b");
  EXPECT_STREQ(WLIBCSzListGet(raw, 1), "a");
  EXPECT_EQ(WLIBCSzListGet(raw, 2), nullptr);
  // Enumerating an empty table succeeds with 0 and still clears the two keys left from the call
  // before.
  Table empty(WLIBCSzHashAlloc(0));
  EXPECT_EQ(WLIBCSzHashEnumKey(empty.get(), &raw), 0);
  EXPECT_EQ(WLIBCSzListCount(raw), 0);
}

TEST(SzList, PushAndGetByIndex) {
  List list(WLIBCSzListAlloc(1));
  PWLIBC_SZLIST raw = list.get();
  ASSERT_EQ(WLIBCSzListPush(&raw, "first"), 0);
  // The address is kept and compared as a pointer below, which a mere comparison of the text would
  // not prove.
  const char* first = WLIBCSzListGet(raw, 0);
  // With "first" at index 0, each number lands at its own index, so index 499 holds "499" and 500
  // is one past the end.
  for (int i = 1; i < 500; ++i) ASSERT_EQ(WLIBCSzListPush(&raw, std::to_string(i).c_str()), 0);
  EXPECT_EQ(WLIBCSzListCount(raw), 500);
  EXPECT_EQ(WLIBCSzListGet(raw, 0), first);  // pushing keeps earlier texts in place
  EXPECT_STREQ(WLIBCSzListGet(raw, 499), "499");
  EXPECT_EQ(WLIBCSzListGet(raw, 500), nullptr);
  EXPECT_EQ(WLIBCSzListGet(raw, -1), nullptr);
}

TEST(SzHash, NullArgumentsFailCleanly) {
  Table table = MakeTable({{"k", "v"}});
  PWLIBC_SZHASH raw = table.get();
  // Tells a NULL *table from a NULL table; each has to be refused on its own.
  PWLIBC_SZHASH none = nullptr;
  EXPECT_LT(WLIBCSzHashSetValue(nullptr, "k", "v"), 0);
  EXPECT_LT(WLIBCSzHashSetValue(&none, "k", "v"), 0);
  EXPECT_LT(WLIBCSzHashSetValue(&raw, nullptr, "v"), 0);
  EXPECT_LT(WLIBCSzHashSetValue(&raw, "k", nullptr), 0);
  // The refused calls must not have touched the value already stored under k.
  EXPECT_EQ(Value(raw, "k"), "v");
  EXPECT_EQ(WLIBCSzHashGetValue(nullptr, "k"), nullptr);
  EXPECT_EQ(WLIBCSzHashGetValue(raw, nullptr), nullptr);
  EXPECT_LT(WLIBCSzHashRemove(nullptr, "k"), 0);
  EXPECT_LT(WLIBCSzHashRemove(raw, nullptr), 0);
  EXPECT_EQ(WLIBCSzHashCount(nullptr), 0);
  PWLIBC_SZLIST list = nullptr;
  EXPECT_LT(WLIBCSzHashEnumKey(nullptr, &list), 0);
  // A failed enumeration must not leave a new list behind in the caller's handle.
  EXPECT_EQ(list, nullptr);
  EXPECT_LT(WLIBCSzHashEnumKey(raw, nullptr), 0);
  EXPECT_EQ(WLIBCSzHashEnumKey(raw, &list), 1);  // a list is made when none is given
  // The list made by the call belongs to the caller, so made takes it over for release; list still
  // points to it for the push below.
  List made(list);
  EXPECT_LT(WLIBCSzListPush(nullptr, "t"), 0);
  PWLIBC_SZLIST noList = nullptr;
  EXPECT_LT(WLIBCSzListPush(&noList, "t"), 0);
  EXPECT_LT(WLIBCSzListPush(&list, nullptr), 0);
  EXPECT_EQ(WLIBCSzListGet(nullptr, 0), nullptr);
  EXPECT_EQ(WLIBCSzListCount(nullptr), 0);
  // These two calls have no result to check: returning without a crash is the test.
  WLIBCSzHashFree(nullptr);
  WLIBCSzListFree(nullptr);
}

}  // namespace
