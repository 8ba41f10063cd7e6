#include "webapi/http/runner_channel.h"

#include <syslog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <utility>
#include <vector>

namespace wexo::http {

namespace asio = boost::asio;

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
  asio::post(strand_, [this] { ReadHeader(); });
}

void RunnerChannel::Ask(const Json::Value& request, asio::any_io_executor executor,
                        AnswerHandler done) {
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!broken_) {
      do {
        id = nextId_++;
      } while (id == 0 || pending_.count(id) != 0);
      pending_.emplace(id, Pending{executor, std::move(done)});
    }
  }
  if (id == 0) {  // the channel is broken
    asio::post(executor, [done = std::move(done)] { done(InternalErrorAnswer()); });
    return;
  }
  std::string body = CompactJson(request);
  asio::post(strand_, [this, id, frame = EncodeFrame(id, body)]() mutable {
    outgoing_.push_back(std::move(frame));
    if (!writing_) WriteNext();
  });
}

void RunnerChannel::WriteNext() {
  if (outgoing_.empty() || broken_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outgoing_.front()),
                    [this](const boost::system::error_code& ec, size_t) {
                      outgoing_.pop_front();
                      if (ec) return Break();
                      WriteNext();
                    });
}

void RunnerChannel::ReadHeader() {
  asio::async_read(socket_, asio::buffer(header_, sizeof(header_)),
                   [this](const boost::system::error_code& ec, size_t) {
                     if (ec) return Break();
                     const uint32_t size = (uint32_t{header_[0]} << 24) |
                                           (uint32_t{header_[1]} << 16) |
                                           (uint32_t{header_[2]} << 8) | uint32_t{header_[3]};
                     if (size < 4 || size > kMaxMessageBytes) return Break();
                     ReadBody(size - 4);
                   });
}

void RunnerChannel::ReadBody(uint32_t size) {
  body_.resize(size);
  asio::async_read(socket_, asio::buffer(body_), [this](const boost::system::error_code& ec,
                                                        size_t) {
    if (ec) return Break();
    const uint32_t id = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                        (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
    Deliver(id, body_);
    ReadHeader();
  });
}

void RunnerChannel::Deliver(uint32_t id, std::string_view body) {
  Json::Value message;
  if (!ParseJsonText(body, &message) || !message.isObject()) {
    syslog(LOG_ERR, "runner_channel.cpp:%d the runner sent a message that is no object",
           __LINE__);
    message = InternalErrorAnswer();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (id == 0) {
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
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending pending = std::move(it->second);
  pending_.erase(it);
  asio::post(pending.executor, [done = std::move(pending.done), message = std::move(message)] {
    done(message);
  });
}

void RunnerChannel::Break() {
  std::vector<Pending> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_.exchange(true)) return;
    for (auto& [id, pending] : pending_) orphans.push_back(std::move(pending));
    pending_.clear();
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
