// The HTTP side of the runner's channel: answers matched to their requests, pushed messages, and
// the answers that come over a worker's own socket.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "pn_test.h"
#include "webapi/http/channel.h"
#include "webapi/http/runner.h"
#include "webapi/http/runner_channel.h"

namespace http_test {
namespace {

// The HTTP side of the channel against a peer that answers out of order and pushes a message
// between answers; when the peer goes, what is still asked is answered 100.
TEST(RunnerChannel, MatchesAnswersByIdAndDeliversPushedMessages) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  wexo::http::RunnerChannel channel(io, pair[0]);
  std::vector<std::string> seen;
  std::mutex mutex;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what);
  };
  channel.OnPush("event", [&](const Json::Value& message) { note("push " + Text(message["n"])); });
  std::promise<void> broken;
  channel.OnBroken([&] { broken.set_value(); });
  channel.Start();
  std::thread loop([&] { io.run(); });

  for (const char* question : {"first", "second", "third"}) {
    Json::Value request(Json::objectValue);
    request["q"] = question;
    channel.Ask(request, io.get_executor(),
                [&, question](Json::Value answer) { note(question + (" " + Text(answer))); });
  }
  std::map<std::string, uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    wexo::http::Frame frame;
    ASSERT_TRUE(wexo::http::ReadFrame(pair[1], &frame));
    Json::Value request;
    ASSERT_TRUE(wexo::http::ParseJsonText(frame.body, &request));
    EXPECT_NE(frame.id, 0u);
    ids[request["q"].asString()] = frame.id;
  }
  const auto answer = [&](uint32_t id, int n) {
    EXPECT_TRUE(wexo::http::WriteFrame(pair[1], id, R"({"n":)" + std::to_string(n) + "}"));
  };
  answer(ids["second"], 2);
  EXPECT_TRUE(wexo::http::WriteFrame(pair[1], 0, R"({"push":"event","n":7})"));
  EXPECT_TRUE(wexo::http::WriteFrame(pair[1], 0, R"({"push":"unknown"})"));
  answer(12345, 0);  // nobody asked: dropped
  answer(ids["first"], 1);
  // What was sent before the end is read before it: the break comes after those answers.
  ::close(pair[1]);
  EXPECT_EQ(broken.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  work.reset();
  io.stop();
  loop.join();
  EXPECT_TRUE(channel.Broken());
  EXPECT_THAT(seen, ::testing::ElementsAre("second {\"n\":2}", "push 7", "first {\"n\":1}",
                                           "third {\"error\":100}"));
}

// Requests asked from several threads at once leave in batches: each arrives once, whole, in
// the order its thread asked; answers that come back in one stream of bytes, cut anywhere,
// each reach their own asker.
TEST(RunnerChannel, ManyRequestsAtOnceKeepTheirOrderAndTheirAnswers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  wexo::http::RunnerChannel channel(io, pair[0]);
  channel.Start();
  std::vector<std::thread> loops;
  for (int i = 0; i < 3; ++i) loops.emplace_back([&] { io.run(); });

  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> right{0}, wrong{0}, answered{0};
  std::promise<void> allAnswered;
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Json::Value request(Json::objectValue);
        request["t"] = t;
        request["i"] = i;
        request["pad"] = std::string(static_cast<size_t>(i % 7) * 100, 'x');
        channel.Ask(request, io.get_executor(), [&, t, i](Json::Value answer) {
          (answer["t"] == t && answer["i"] == i ? right : wrong)++;
          if (++answered == kThreads * kEach) allAnswered.set_value();
        });
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  std::string answers;
  for (int n = 0; n < kThreads * kEach; ++n) {
    wexo::http::Frame frame;
    ASSERT_TRUE(wexo::http::ReadFrame(pair[1], &frame));
    Json::Value request;
    ASSERT_TRUE(wexo::http::ParseJsonText(frame.body, &request)) << frame.body;
    const int t = request["t"].asInt();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(request["i"].asInt(), next[t]++) << "thread " << t;
    request.removeMember("pad");
    answers.insert(0, wexo::http::EncodeFrame(frame.id, wexo::http::CompactJson(request)));
  }
  for (std::thread& asker : askers) asker.join();
  // Newest first, in pieces of a few bytes and of many frames.
  for (size_t at = 0, piece = 3; at < answers.size(); at += piece, piece = piece * 7 % 9001) {
    piece = std::min(std::max<size_t>(piece, 1), answers.size() - at);
    ASSERT_EQ(::send(pair[1], answers.data() + at, piece, MSG_NOSIGNAL),
              static_cast<ssize_t>(piece));
  }
  EXPECT_EQ(allAnswered.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_EQ(right.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
  ::close(pair[1]);
  work.reset();
  io.stop();
  for (std::thread& loop : loops) loop.join();
}

// Sends {"push": "worker"} with `fd` passed along, as the runner hands over a worker's socket.
void PassWorkerSocket(int channel, int fd) {
  const std::string frame = wexo::http::EncodeFrame(0, R"({"push":"worker"})");
  iovec data{const_cast<char*>(frame.data()), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ASSERT_EQ(::sendmsg(channel, &message, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

// A worker's own socket carries answers past the runner, but only with the key of a request
// still waiting: another request's key, an id nobody waits for, a frame without a key and a
// second answer to the same request are dropped and logged; the runner's answers still count.
TEST(RunnerChannel, AWorkerAnswersOnlyTheRequestItWasGiven) {
  pn_test::Syslog syslog;
  int pair[2], worker[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, worker), 0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  wexo::http::RunnerChannel channel(io, pair[0]);
  channel.Start();
  std::thread loop([&] { io.run(); });
  PassWorkerSocket(pair[1], worker[0]);
  ::close(worker[0]);

  std::mutex mutex;
  std::vector<std::string> seen;
  std::promise<void> allAnswered;
  for (const char* question : {"alice's", "bob's", "carol's"}) {
    Json::Value request(Json::objectValue);
    request["q"] = question;
    channel.Ask(request, io.get_executor(), [&, question](Json::Value answer) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(question + (" " + Text(answer)));
      if (seen.size() == 3) allAnswered.set_value();
    });
  }
  std::map<std::string, std::pair<uint32_t, std::string>> asked;  // question -> id, key
  for (int i = 0; i < 3; ++i) {
    wexo::http::Frame frame;
    ASSERT_TRUE(wexo::http::ReadFrame(pair[1], &frame));
    Json::Value request;
    ASSERT_TRUE(wexo::http::ParseJsonText(frame.body, &request));
    const std::string key = request["answer_key"].asString();
    EXPECT_TRUE(wexo::http::IsAnswerKey(key)) << frame.body;
    asked[request["q"].asString()] = {frame.id, key};
  }
  const auto& [aliceId, aliceKey] = asked["alice's"];
  const auto& [bobId, bobKey] = asked["bob's"];
  EXPECT_NE(aliceKey, bobKey);
  const auto answer = [&](uint32_t id, const std::string& body) {
    EXPECT_TRUE(wexo::http::WriteFrame(worker[1], id, body));
  };
  answer(bobId, aliceKey + R"({"stolen":1})");   // the key of another request
  answer(aliceId, bobKey + R"({"stolen":2})");   // and the other way round
  answer(12345, aliceKey + R"({"stolen":3})");   // an id nobody waits for
  answer(aliceId, R"({"stolen":4})");            // no key at all
  answer(aliceId, aliceKey + R"({"n":1})");
  answer(aliceId, aliceKey + R"({"stolen":5})");  // answered already
  answer(bobId, bobKey + R"({"n":2})");
  EXPECT_TRUE(wexo::http::WriteFrame(pair[1], asked["carol's"].first, R"({"n":3})"));
  ASSERT_EQ(allAnswered.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("alice's {\"n\":1}", "bob's {\"n\":2}",
                                                    "carol's {\"n\":3}"));
  // The worker's socket is read in order: every drop came before bob's answer.
  const std::vector<std::string> messages = pn_test::Messages(syslog.Take());
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "a worker answered a request it was not given; dropped"),
            5)
      << ::testing::PrintToString(messages);
  ::close(worker[1]);
  ::close(pair[1]);
  work.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace http_test
