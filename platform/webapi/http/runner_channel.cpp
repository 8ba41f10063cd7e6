#include "webapi/http/runner_channel.h"

#include <syslog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <utility>
#include <vector>

namespace wexo::http {

namespace asio = boost::asio;

namespace {

// An answer as an object; what the runner sent that is none stands for a failure.
Json::Value AnswerOf(const std::string& body) {
  Json::Value message;
  if (!ParseJsonText(body, &message) || !message.isObject()) {
    syslog(LOG_ERR, "runner_channel.cpp:%d the runner sent a message that is no object",
           __LINE__);
    message = InternalErrorAnswer();
  }
  return message;
}

}  // namespace

RunnerChannel::RunnerChannel(asio::io_context& io, int fd)
    : io_(io), strand_(asio::make_strand(io)), socket_(strand_) {
  boost::system::error_code ec;
  socket_.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) broken_ = true;
}

void RunnerChannel::OnPush(const std::string& type, PushHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  pushHandlers_[type] = std::move(handler);
}

void RunnerChannel::Start() {
  asio::post(strand_, [this] { ReadSome(); });
}

void RunnerChannel::Ask(const Json::Value& request, asio::any_io_executor executor,
                        AnswerHandler done) {
  const std::string body = CompactJson(request);
  bool startWrite = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!broken_) {
      uint32_t id;
      do {
        id = nextId_++;
      } while (id == 0 || pending_.count(id) != 0);
      pending_.emplace(id, Pending{executor, std::move(done)});
      queued_ += EncodeFrame(id, body);
      startWrite = !writing_;
      writing_ = true;
      done = nullptr;
    }
  }
  if (done) {  // the channel is broken
    asio::post(executor, [done = std::move(done)] { done(InternalErrorAnswer()); });
    return;
  }
  if (startWrite) asio::post(strand_, [this] { WriteQueued(); });
}

// On the strand; one write at a time, each with every frame queued until it starts.
void RunnerChannel::WriteQueued() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writeBuffer_.clear();
    if (queued_.empty() || broken_) {
      writing_ = false;
      return;
    }
    writeBuffer_.swap(queued_);
  }
  asio::async_write(socket_, asio::buffer(writeBuffer_),
                    [this](const boost::system::error_code& ec, size_t) {
                      if (ec) return Break();
                      WriteQueued();
                    });
}

void RunnerChannel::ReadSome() {
  if (readBuffer_.empty()) readBuffer_.resize(64 * 1024);
  socket_.async_read_some(asio::buffer(readBuffer_), [this](const boost::system::error_code& ec,
                                                            size_t size) {
    if (ec) return Break();
    decoder_.Append(readBuffer_.data(), size);
    Frame frame;
    FrameDecoder::Result result;
    while ((result = decoder_.Next(&frame)) == FrameDecoder::Result::kFrame) {
      Deliver(std::move(frame));
      frame = Frame();
    }
    if (result == FrameDecoder::Result::kBad) return Break();
    ReadSome();
  });
}

void RunnerChannel::Deliver(Frame frame) {
  if (frame.id == 0) {
    Json::Value message = AnswerOf(frame.body);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto handler = pushHandlers_.find(message.get("push", "").asString());
    if (handler != pushHandlers_.end()) {
      asio::post(io_, [run = handler->second, message = std::move(message)] {
        try {
          run(message);
        } catch (...) {
          syslog(LOG_ERR, "runner_channel.cpp:%d a pushed message failed with an exception",
                 __LINE__);
        }
      });
    }
    return;
  }
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(frame.id);
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  asio::post(pending.executor, [done = std::move(pending.done), body = std::move(frame.body)] {
    done(AnswerOf(body));
  });
}

void RunnerChannel::Break() {
  std::vector<Pending> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_.exchange(true)) return;
    for (auto& [id, pending] : pending_) orphans.push_back(std::move(pending));
    pending_.clear();
    queued_.clear();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  for (Pending& pending : orphans) {
    asio::post(pending.executor,
               [done = std::move(pending.done)] { done(InternalErrorAnswer()); });
  }
  if (onBroken_) asio::post(io_, onBroken_);
}

void RunnerChannel::Close() {
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
}

}  // namespace wexo::http
