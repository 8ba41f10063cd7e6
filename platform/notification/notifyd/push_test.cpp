// The push channel against real receivers on the sandbox's loopback: connections to one
// receiver are kept and reused, and only ever for the addresses that were just checked.
#include "notification/notifyd/push.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pn_test.h"
#include "tests/support/push_receiver.h"

namespace {

using wexo::notifyd::Channel;
using wexo::notifyd::Delivery;
using wexo::notifyd::MakePushChannel;
using wexo::notifyd::Outcome;
using wexo::notifyd::Result;

std::unique_ptr<Channel> Make(const std::string& allowed) {
  std::string error;
  std::unique_ptr<Channel> channel = MakePushChannel(
      pn_test::J(R"({"allow_hosts": [")" + allowed + R"("]})"), Json::Value(), &error);
  EXPECT_NE(nullptr, channel) << error;
  return channel;
}

Delivery PushTo(const std::string& url, int64_t id) {
  Delivery delivery;
  delivery.id = id;
  delivery.eventId = 100 + id;
  delivery.key = std::to_string(id) + "." + std::to_string(100 + id) + ".pn@appliance.test";
  delivery.channel = "mobile";
  delivery.user = "alice";
  delivery.deviceInfo = R"({"registration_id": ")" + url + R"("})";
  delivery.text = "message " + std::to_string(id);
  return delivery;
}

std::string HostPort(const pn_test::PushReceiver& receiver) {
  return "127.0.0.1:" + std::to_string(receiver.port());
}

// Serial pushes share one connection; pushes from several workers at once each keep one, and
// a receiver that drops its connections after each answer still gets every push.
TEST(PushChannel, PushesToOneReceiverReuseTheirConnections) {
  struct Case {
    const char* name;
    bool closes;
    int threads;
    int maxConnections;
  };
  constexpr int kPerThread = 25;
  for (const Case& c : {Case{"one worker", false, 1, 1}, Case{"four workers", false, 4, 4},
                        Case{"a receiver that drops each connection", true, 1, kPerThread}}) {
    SCOPED_TRACE(c.name);
    pn_test::PushReceiver receiver;
    if (c.closes) receiver.CloseAfterEachAnswer();
    ASSERT_TRUE(receiver.Listen());
    std::unique_ptr<Channel> channel = Make(HostPort(receiver));
    std::vector<std::thread> workers;
    std::vector<int> failures(c.threads, 0);
    for (int t = 0; t < c.threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const Result result =
              channel->Send(PushTo(receiver.Url("/phone"), 1 + t * kPerThread + i));
          if (result.outcome != Outcome::kOk) ++failures[t];
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(std::vector<int>(c.threads, 0), failures);
    const std::vector<pn_test::PushRequest> requests = receiver.Requests();
    ASSERT_EQ(static_cast<size_t>(c.threads * kPerThread), requests.size());
    std::set<std::string> ids;
    for (const pn_test::PushRequest& request : requests) {
      ids.insert(request.headers.at("x-wexo-delivery"));
      EXPECT_EQ("message " + request.headers.at("x-wexo-delivery").substr(
                                 0, request.headers.at("x-wexo-delivery").find('.')),
                request.body);
    }
    EXPECT_EQ(requests.size(), ids.size());
    EXPECT_LE(receiver.Connections(), c.maxConnections);
    EXPECT_GE(receiver.Connections(), c.closes ? kPerThread : 1);
  }
}

// A kept connection serves its host only while the host's lookup still gives the address it
// goes to: once the name resolves elsewhere, the push goes to the new, checked address.
TEST(PushChannel, AKeptConnectionIsNotUsedOnceTheNameResolvesElsewhere) {
  pn_test::PushReceiver first(nullptr, 0, "127.0.0.1");
  ASSERT_TRUE(first.Listen());
  pn_test::PushReceiver second(nullptr, first.port(), "127.0.0.2");
  ASSERT_TRUE(second.Listen());
  const std::string port = std::to_string(first.port());
  const std::string hosts = pn_test::ReadFile("/etc/hosts");
  std::unique_ptr<Channel> channel = Make("moving.test:" + port);
  const std::string url = "http://moving.test:" + port + "/phone";
  pn_test::WriteFile("/etc/hosts", hosts + "127.0.0.1 moving.test\n");
  ASSERT_EQ(Outcome::kOk, channel->Send(PushTo(url, 1)).outcome);
  ASSERT_EQ(Outcome::kOk, channel->Send(PushTo(url, 2)).outcome);
  pn_test::WriteFile("/etc/hosts", hosts + "127.0.0.2 moving.test\n");
  ASSERT_EQ(Outcome::kOk, channel->Send(PushTo(url, 3)).outcome);
  EXPECT_EQ(2u, first.Requests().size());
  EXPECT_EQ(1, first.Connections());
  ASSERT_EQ(1u, second.Requests().size());
  EXPECT_EQ("message 3", second.Requests()[0].body);
}

}  // namespace

// A device's info is read once and kept, by its text: when the device is paired anew with
// another endpoint, its next push and its host are the new ones, with no stale copy kept.
TEST(PushChannel, ADevicePairedAnewIsPushedAtItsNewEndpoint) {
  pn_test::PushReceiver first, second;
  ASSERT_TRUE(first.Listen());
  ASSERT_TRUE(second.Listen());
  std::unique_ptr<Channel> channel = Make(HostPort(first) + "\", \"localhost:" +
                                          std::to_string(second.port()));
  Delivery delivery = PushTo(first.Url("/phone"), 1);
  delivery.deviceId = 7;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("127.0.0.1", channel->HostOf(delivery));
    EXPECT_EQ(Outcome::kOk, channel->Send(delivery).outcome);
  }
  delivery.deviceInfo =
      R"({"registration_id": "http://localhost:)" + std::to_string(second.port()) + R"(/phone"})";
  EXPECT_EQ("localhost", channel->HostOf(delivery));
  EXPECT_EQ(Outcome::kOk, channel->Send(delivery).outcome);
  EXPECT_EQ(3u, first.Requests().size());
  EXPECT_EQ(1u, second.Requests().size());
}
