// The page's history and live feed: order, pages, package, limits, rendering for the user, and
// only the page's own notifications in the live feed.
#include "notification/history.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::HistoryPage;
using wexo::notification::ListHistory;
using wexo::notification::ListLiveAfter;
using wexo::notification::NewEvent;
using wexo::notification::NewEventsAfter;
using wexo::notification::Notification;

// Logs one event with the single value TASK=t1 and returns its id, by which the tests recognise
// it. The value table belongs to this helper, so it is freed once the send has returned.
int Fire(const char* user, const char* package, const char* tag) {
  PWLIBC_SZHASH values = WLIBCSzHashAlloc(4);
  WLIBCSzHashSetValue(&values, "TASK", "t1");
  const int id = WEXOSendPersonalNotifiction(tag, user, package, &values);
  WLIBCSzHashFree(values);
  EXPECT_GT(id, 0);
  return id;
}

// Reducing a listing to its ids lets one comparison check membership, order and duplicates
// together.
std::vector<int64_t> Ids(const std::vector<Notification>& list) {
  std::vector<int64_t> ids;
  for (const Notification& n : list) ids.push_back(n.id);
  return ids;
}

// Bob's event sits between alice's, so a listing that forgot the user would show an extra id.
// Events fired within the same second share a sent_time, and then the id decides their order.
TEST(History, NewestFirstInPagesOfOnePackageOrAll) {
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  const int a = Fire("alice", "BackupCenter", "BackupDone");
  const int b = Fire("alice", "qor", "TestMail");
  Fire("bob", "BackupCenter", "BackupDone");
  const int c = Fire("alice", "MediaShelf", "IndexDone");
  const int d = Fire("alice", "BackupCenter", "BackupFailed");

  HistoryPage page;
  ASSERT_TRUE(ListHistory("alice", "", 0, 20, &page));
  EXPECT_EQ((std::vector<int64_t>{d, c, b, a}), Ids(page.list));
  EXPECT_FALSE(page.more);
  // Rendered for alice, in German where the package has it.
  EXPECT_EQ("Sicherung fehlgeschlagen", page.list[0].title);
  EXPECT_EQ("Important", page.list[0].level);
  EXPECT_EQ("BackupCenter", page.list[0].package);
  EXPECT_EQ("Testnachricht von Qorbox", page.list[2].title);

  // Two of four events fit, so more must be set.
  ASSERT_TRUE(ListHistory("alice", "", 0, 2, &page));
  EXPECT_EQ((std::vector<int64_t>{d, c}), Ids(page.list));
  EXPECT_TRUE(page.more);
  // The bound is exclusive: c itself is not repeated. Exactly two older events remain for a limit
  // of two, the boundary at which more must be false.
  ASSERT_TRUE(ListHistory("alice", "", c, 2, &page));
  EXPECT_EQ((std::vector<int64_t>{b, a}), Ids(page.list));
  EXPECT_FALSE(page.more);

  ASSERT_TRUE(ListHistory("alice", "BackupCenter", 0, 20, &page));
  EXPECT_EQ((std::vector<int64_t>{d, a}), Ids(page.list));
  // A user without events gets success and an empty list, and the entries of the previous call are
  // gone from the reused page.
  ASSERT_TRUE(ListHistory("carol", "", 0, 20, &page));
  EXPECT_TRUE(page.list.empty());
}

TEST(History, LimitIsOneToAHundred) {
  // 102 events exceed the maximum page of 100 yet stay well below the default retention of 1000
  // per user and package, so trimming does not disturb the count.
  for (int i = 0; i < 102; ++i) Fire("bob", "MediaShelf", "IndexDone");
  HistoryPage page;
  ASSERT_TRUE(ListHistory("bob", "", 0, 1000, &page));
  EXPECT_EQ(100u, page.list.size());
  EXPECT_TRUE(page.more);
  // Zero and negative limits are raised to 1 instead of returning nothing or everything.
  ASSERT_TRUE(ListHistory("bob", "", 0, 0, &page));
  EXPECT_EQ(1u, page.list.size());
  ASSERT_TRUE(ListHistory("bob", "", 0, -5, &page));
  EXPECT_EQ(1u, page.list.size());
}

TEST(History, TheLiveFeedHoldsOnlyThePagesNotificationsAfterAnId) {
  // BackupDone goes by mail only: not to the page.
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupDone=\"mail\"\nBackupFailed=\"desktop\"\n");
  // The filter file is written before the first event is fired, because an event's targets are
  // recorded with it.
  const int first = Fire("alice", "BackupCenter", "BackupFailed");
  Fire("alice", "BackupCenter", "BackupDone");
  const int bobs = Fire("bob", "BackupCenter", "BackupFailed");
  const int second = Fire("alice", "qor", "TestMail");
  const int third = Fire("alice", "BackupCenter", "BackupFailed");

  std::vector<Notification> live;
  ASSERT_TRUE(ListLiveAfter("alice", 0, 50, &live));
  EXPECT_EQ((std::vector<int64_t>{first, second, third}), Ids(live));
  // The mail-only event lies between first and second. It is filtered out before the limit
  // applies, so a limit of 1 still reaches second.
  ASSERT_TRUE(ListLiveAfter("alice", first, 1, &live));
  EXPECT_EQ((std::vector<int64_t>{second}), Ids(live));
  EXPECT_EQ("Test message from Qorbox", live[0].title);
  // The after id is exclusive too, so asking from the newest event gives an empty success.
  ASSERT_TRUE(ListLiveAfter("alice", third, 50, &live));
  EXPECT_TRUE(live.empty());

  // The latest id is taken over all users; third was simply the last event fired.
  EXPECT_EQ(third, wexo::notification::LatestEventId());
  std::vector<NewEvent> events;
  ASSERT_TRUE(NewEventsAfter(first, 50, &events));
  // After first come the mail-only event, bob's, second and third, which makes four: this feed
  // drops neither other users nor events without a desktop target.
  ASSERT_EQ(4u, events.size());
  EXPECT_FALSE(events[0].desktop);  // BackupDone
  EXPECT_EQ("bob", events[1].user);
  EXPECT_EQ(bobs, events[1].id);
  EXPECT_TRUE(events[1].desktop);
  EXPECT_EQ("alice", events[3].user);
  EXPECT_EQ(third, events[3].id);
  ASSERT_TRUE(NewEventsAfter(first, 2, &events));
  EXPECT_EQ(2u, events.size());
}

}  // namespace
