// Quiet hours as the delivery loop works them, on a clock the test sets: notifications fired
// through the module, the real push channel, a push receiver of the test's own on loopback.
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notifyd/channel.h"
#include "notification/notifyd/dispatcher.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"
#include "tests/support/push_receiver.h"

namespace {

using pn_test::J;
using pn_test::Module;
using wexo::notification::Database;
using wexo::notification::Statement;
using wexo::notifyd::Channel;
using wexo::notifyd::DeliverySettings;

// Waits (bounded) until the condition holds; false when it never did.
bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string Clock(int minute) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02d:%02d", (minute + 1440) % 1440 / 60, (minute + 1440) % 60);
  return text;
}

// The delivery loop in a thread of the test, its clock the test's.
class Loop {
 public:
  Loop(Channel* push, std::function<int64_t()> now) : channels_{{"mobile", push}} {
    settings_.pollMs = 10;
    thread_ = std::thread([this, now] {
      wexo::notifyd::RunDispatcher(settings_, channels_, wexo::notifyd::RenderForRecipient, stop_,
                                   now);
    });
  }
  ~Loop() {
    stop_ = true;
    thread_.join();
  }

 private:
  DeliverySettings settings_;
  std::map<std::string, Channel*> channels_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void FireOwn(const char* level, const char* title) {
  Json::Value params = J(R"({"package": "qor", "tag": "CustomMessage"})");
  params["extra_info"]["level"] = level;
  params["extra_info"]["title"] = title;
  params["extra_info"]["message"] = std::string(title) + " text";
  ASSERT_TRUE(Module::Get().Call("alice", "Event", "fire", params).success);
}

// Alice's phone in quiet hours on India's clock: an "Important" notification passes, the
// others wait for the window's end, are still waiting a second before it and after a restart of
// the loop, and go at its end as one push saying how many of what.
TEST(QuietDelivery, HeldPushesGoAsOneDigestWhenTheWindowEnds) {
  pn_test::PushReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  const std::string url = receiver.Url("/phone");
  std::string error;
  const std::unique_ptr<Channel> push = wexo::notifyd::MakePushChannel(
      J(R"({"allow_hosts": [")" + url.substr(7, url.find('/', 7) - 7) + R"("]})"), Json::Value(),
      &error, pn_test::TempPath(""));
  ASSERT_NE(nullptr, push) << error;
  ASSERT_TRUE(Module::Get()
                  .Call("alice", "Settings", "set",
                        J(R"({"package": "qor", "email_enable": false, "mobile_enable": true})"))
                  .success);
  Json::Value pair = J(R"({"package": "qor", "uuid": "phone", "gcm": "", "app_version": 2,
                           "android_version": 13, "name": "Phone"})");
  pair["registration_id"] = url;
  ASSERT_TRUE(Module::Get().Call("alice", "android", "pair", pair).success);

  const int64_t start = static_cast<int64_t>(std::time(nullptr));
  const int local = static_cast<int>((start + 19800) % 86400 / 60);  // UTC+05:30
  const int endMinute = (local + 120) % 1440;
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/notification_quiet.settings",
                     R"({"time_zone": "Asia/Kolkata", "quiet_hours": {"enable": true, "start": ")" +
                         Clock(local - 60) + R"(", "end": ")" + Clock(endMinute) +
                         R"(", "channels": ["phone"]}})",
                     "alice", 0600);
  FireOwn("Information", "Disk");
  FireOwn("Important", "Fire");
  FireOwn("Information", "Disk");

  Statement held(Database(),
                 "SELECT count(*), min(next_at), max(next_at) FROM deliveries"
                 " WHERE digest = 'quiet' AND state = 'pending'");
  ASSERT_EQ(SQLITE_ROW, held.Step());
  ASSERT_EQ(2, held.ColumnInt(0));
  const int64_t end = held.ColumnInt(1);
  EXPECT_EQ(end, held.ColumnInt(2));
  EXPECT_GT(end, start);
  EXPECT_EQ(endMinute, (end + 19800) % 86400 / 60);  // the window's end on India's clock
  held.Reset();

  std::atomic<int64_t> now{start};
  std::atomic<int> looks{0};
  const auto clock = [&] {
    ++looks;
    return now.load();
  };
  {
    Loop loop(push.get(), clock);
    ASSERT_TRUE(Eventually([&] { return receiver.Requests().size() == 1; }));
    EXPECT_EQ("Fire text", receiver.Requests()[0].body);
    EXPECT_EQ("high", receiver.Requests()[0].headers.at("urgency"));
    now = end - 1;
    const int seen = looks;
    ASSERT_TRUE(Eventually([&] { return looks > seen + 10; }));
    EXPECT_EQ(1u, receiver.Requests().size());
  }
  // A restart while they are held: they are still in the outbox, and wait as before.
  wexo::notification::CloseDatabase();
  {
    Loop loop(push.get(), clock);
    const int seen = looks;
    ASSERT_TRUE(Eventually([&] { return looks > seen + 10; }));
    EXPECT_EQ(1u, receiver.Requests().size());
    now = end;
    ASSERT_TRUE(Eventually([&] { return receiver.Requests().size() == 2; }));
    ASSERT_TRUE(Eventually([] {
      Statement sent(Database(), "SELECT count(*) FROM deliveries WHERE state = 'sent'");
      return sent.Step() == SQLITE_ROW && sent.ColumnInt(0) == 3;
    }));
  }
  const pn_test::PushRequest digest = receiver.Requests()[1];
  EXPECT_EQ("Disk (2)", digest.body);
  EXPECT_EQ("low", digest.headers.at("urgency"));
  // Named by its oldest and newest rows, as every try of it would be.
  Statement rows(Database(),
                 "SELECT min(id), max(id), (SELECT event_id FROM deliveries WHERE digest = 'quiet'"
                 " ORDER BY id LIMIT 1) FROM deliveries WHERE digest = 'quiet'");
  ASSERT_EQ(SQLITE_ROW, rows.Step());
  EXPECT_EQ(0u, digest.headers.at("x-wexo-delivery")
                    .find(std::to_string(rows.ColumnInt(0)) + "-" +
                          std::to_string(rows.ColumnInt(1)) + "." +
                          std::to_string(rows.ColumnInt(2)) + ".pn@"));
}

}  // namespace
