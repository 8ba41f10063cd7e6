// How events reach the open streams: each fire at once, from the host or from another process
// writing the store, to each stream of its user only, and a logged-out session's streams end
// with the logout.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "pn_test.h"
#include "streams_fixture.h"

namespace streams_test {
namespace {

// The store is looked at only once a minute unless something says it changed.
class PromptStreamTest : public StreamsTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "2", "--event-look", "60", "--fire-burst", "1000"};
  }

  // The ids of the stream's events, read until `count` have come or `patience` passed.
  static std::vector<int64_t> ReadIds(Stream& stream, size_t count, std::chrono::seconds patience) {
    SetReadPatience(*stream.socket, patience);
    std::vector<int64_t> ids;
    char buffer[65536];
    while (ids.size() < count) {
      const ssize_t n = ::recv(stream.socket->native_handle(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      stream.text.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = stream.text.find("\n\n")) != std::string::npos;
           stream.text.erase(0, end + 2)) {
        if (stream.text.rfind("id: ", 0) == 0) ids.push_back(std::atoll(stream.text.c_str() + 4));
      }
    }
    return ids;
  }
};

// Each fire reaches the open stream before the next one is made, whether it came through the
// host or from another process writing the store: none of them waits for the periodic look.
TEST_F(PromptStreamTest, EachFireReachesAnOpenStreamWithoutThePeriodicLook) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupFailed=\"desktop\"\n");
  const std::string sid = Login("alice");
  Stream stream = Open({{"X-Wexo-Sid", sid}});
  ASSERT_EQ(200, stream.status);
  const Json::Value fire = pn_test::J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");
  const std::vector<std::pair<const char*, std::function<int64_t()>>> ways = {
      {"through the host",
       [&] {
         EXPECT_TRUE(Call(sid, "Event", "fire", fire).Success());
         return NewestId(sid);
       }},
      {"from another process",
       [] { return WEXOSendPersonalNotifiction("BackupFailed", "alice", "BackupCenter", nullptr); }},
  };
  for (const auto& [way, fireOne] : ways) {
    for (int i = 0; i < 20; ++i) {
      const int64_t id = fireOne();
      ASSERT_GT(id, 0) << way;
      const std::vector<int64_t> ids = ReadIds(stream, 1, std::chrono::seconds(5));
      ASSERT_EQ(std::vector<int64_t>{id}, ids) << way << ", fire " << i;
    }
  }
}

// Six streams of alice on two sessions and one of bob's: a fire of hers reaches each of hers
// once and none of his; after one session logs out, her next fire ends that session's streams
// and still reaches the other's.
TEST_F(PromptStreamTest, OneEventReachesEachStreamOfItsUserAndALoggedOutSessionsStreamsEnd) {
  pn_test::WriteFile("/var/packages/BackupCenter/etc/notification_filter.settings",
                     "BackupFailed=\"desktop\"\n");
  const std::string first = Login("alice"), second = Login("alice"), bob = Login("bob");
  std::vector<Stream> hers;
  for (const std::string* sid : {&first, &first, &first, &second, &second, &second}) {
    hers.push_back(Open({{"X-Wexo-Sid", *sid}}));
    ASSERT_EQ(200, hers.back().status);
  }
  Stream his = Open({{"X-Wexo-Sid", bob}});
  ASSERT_EQ(200, his.status);
  const Json::Value fire = pn_test::J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");

  ASSERT_TRUE(Call(first, "Event", "fire", fire).Success());
  const int64_t id = NewestId(first);
  for (Stream& stream : hers) {
    EXPECT_EQ(std::vector<int64_t>{id}, ReadIds(stream, 1, std::chrono::seconds(5)));
  }

  ASSERT_TRUE(Send(bhttp::verb::post, "/webapi/logout", "", {{"X-Wexo-Sid", second}}).Success());
  ASSERT_TRUE(Call(first, "Event", "fire", fire).Success());
  const int64_t next = NewestId(first);
  for (size_t i = 0; i < hers.size(); ++i) {
    if (i < 3) {
      EXPECT_EQ(std::vector<int64_t>{next}, ReadIds(hers[i], 1, std::chrono::seconds(5))) << i;
    } else {
      bool closed = false;
      const std::string rest = ReadUntilClosed(*hers[i].socket, std::chrono::seconds(5), &closed);
      EXPECT_TRUE(closed) << i;
      EXPECT_EQ(std::string::npos, (hers[i].text + rest).find("id: ")) << i;
    }
  }
  // Bob's stream had none of it: it is still open, with nothing but what keeps it so.
  SetReadPatience(*his.socket, std::chrono::seconds(1));
  char c;
  EXPECT_LT(::recv(his.socket->native_handle(), &c, 1, 0), 1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

// A logout ends its session's streams by itself, long before their next look of their own
// (15 s) and with no event to end them; the user's other session keeps hers.
TEST_F(PromptStreamTest, ALogoutEndsItsSessionsStreamsWithoutWaitingForAnEvent) {
  const std::string kept = Login("alice"), leaving = Login("alice");
  Stream stays = Open({{"X-Wexo-Sid", kept}});
  ASSERT_EQ(200, stays.status);
  std::vector<Stream> ending;
  for (int i = 0; i < 2; ++i) {
    ending.push_back(Open({{"X-Wexo-Sid", leaving}}));
    ASSERT_EQ(200, ending.back().status);
  }
  ASSERT_TRUE(Send(bhttp::verb::post, "/webapi/logout", "", {{"X-Wexo-Sid", leaving}}).Success());
  for (Stream& stream : ending) {
    bool closed = false;
    ReadUntilClosed(*stream.socket, std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
  }
  SetReadPatience(*stays.socket, std::chrono::seconds(1));
  char c;
  EXPECT_LT(::recv(stays.socket->native_handle(), &c, 1, 0), 1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace
}  // namespace streams_test
