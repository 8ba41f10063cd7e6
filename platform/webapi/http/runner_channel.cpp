/*
 * Matches answers to requests over two paths that share one table. Ask files a request in pending_
 * under a fresh id and queues its frame, and WriteQueued sends it to the runner. The answer comes
 * back either on the runner's socket, through ReadSome and Deliver, or on a worker's socket,
 * through ReadWorker and DeliverDirect. Whichever finds the id removes it under mutex_, so a
 * request is answered once. Socket work stays on strands, while mutex_ guards what Ask and the
 * strands share. A failure on the runner's socket ends in Break, which answers those still
 * waiting.
 */
#include "webapi/http/runner_channel.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "webapi/http/runner.h"
#include "webapi/http/sessions.h"
#include "wlibc/log.h"

namespace wexo::http {

namespace asio = boost::asio;

namespace {

// An answer as an object; what the runner sent that is none stands for a failure.
Json::Value AnswerOf(std::string_view body) {
  Json::Value message;
  if (!ParseJsonText(body, &message) || !message.isObject()) {
    WEXO_LOG(LOG_ERR, "the runner sent a message that is no object");
    // Callers look up members with get(), which JsonCpp rejects on an array or a number.
    message = InternalErrorAnswer();
  }
  return message;
}

}  // namespace

// socket_ is built on strand_, so its completion handlers run there and need strand_ initialized
// first.
RunnerChannel::RunnerChannel(asio::io_context& io, int fd)
    : io_(io), strand_(asio::make_strand(io)), socket_(strand_) {
  boost::system::error_code ec;
  socket_.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) broken_ = true;
}

// Closes the descriptors that no push claimed. Handlers hold a plain this, so the io_context must
// run none of them after this point.
RunnerChannel::~RunnerChannel() {
  for (int fd : receivedFds_) ::close(fd);
}

void RunnerChannel::OnPush(const std::string& type, PushHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second handler for the same type replaces the first.
  pushHandlers_[type] = std::move(handler);
}

void RunnerChannel::Start() {
  asio::post(strand_, [this] { ReadSome(); });
}

void RunnerChannel::Ask(const Json::Value& request, asio::any_io_executor executor,
                        AnswerHandler done) {
  std::string key = RandomToken();
  std::string body = CompactJson(request);
  // The key goes in as the object's first member, without copying the request.
  if (body.size() > 1 && body[0] == '{') {
    // The object's own closing brace stays in place: {"op":"unread"} becomes
    // {"answer_key":"K","op":"unread"}, and {} becomes {"answer_key":"K"} with no comma.
    body.insert(1, "\"answer_key\":\"" + key + (body == "{}" ? "\"" : "\","));
  }
  bool startWrite = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!broken_) {
      uint32_t id;
      // Ids wrap around after 2^32 requests. Zero is skipped because it marks a pushed message,
      // and an id still waiting is skipped so that two requests never share an entry.
      do {
        id = nextId_++;
      } while (id == 0 || pending_.count(id) != 0);
      // Filed before the frame can be written, so an answer always finds its entry.
      pending_.emplace(id, Pending{executor, std::move(done), std::move(key)});
      queued_ += EncodeFrame(id, body);
      // Of several requests asked at once, the one that finds writing_ false starts the writer;
      // the others just add their frames. If A starts it and B and C arrive during A's write, B
      // and C leave together in the next.
      startWrite = !writing_;
      writing_ = true;
      // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
      // test below.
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
      // Cleared under the same lock as the check for an empty queue: a later Ask sees false and
      // starts a new writer, so no frame is left behind.
      writing_ = false;
      return;
    }
    // The bytes must not change until async_write completes; Ask meanwhile appends to the other
    // string.
    writeBuffer_.swap(queued_);
  }
  asio::async_write(socket_, asio::buffer(writeBuffer_),
                    [this](const boost::system::error_code& ec, size_t) {
                      if (ec) return Break();
                      WriteQueued();
                    });
}

// Read with recvmsg: the runner passes each worker's socket along with its push.
void RunnerChannel::ReadSome() {
  if (readBuffer_.empty()) readBuffer_.resize(64 * 1024);
  socket_.async_wait(asio::socket_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return Break();
    iovec data{readBuffer_.data(), readBuffer_.size()};
    // Room for 16 descriptors in one read, aligned as the cmsghdr it is read through.
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t size =
        ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // The socket had nothing to read after all, or a signal interrupted the call: wait again.
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return ReadSome();
    }
    // Zero is the end of the stream, which breaks the channel just as an error does.
    if (size <= 0) return Break();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The length includes the header: with two 4-byte descriptors the difference is 8, so count
      // is 2.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        receivedFds_.push_back(fd);
      }
    }
    // Decoded after the descriptors are stored, since a worker push in these same bytes claims one
    // at once.
    decoder_.Append(readBuffer_.data(), static_cast<size_t>(size));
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
    if (message.get("push", "").asString() == "worker") {
      if (receivedFds_.empty()) {
        WEXO_LOG(LOG_ERR, "a worker's socket did not arrive");
        return;
      }
      // Sockets are matched to worker pushes by order alone: the oldest unclaimed descriptor goes
      // to this push.
      const int fd = receivedFds_.front();
      receivedFds_.pop_front();
      return AddWorker(fd);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto handler = pushHandlers_.find(message.get("push", "").asString());
    if (handler != pushHandlers_.end()) {
      // The handler is copied and run later without mutex_, so it may itself call Ask, which takes
      // that lock.
      asio::post(io_, [run = handler->second, message = std::move(message)] {
        try {
          run(message);
        } catch (...) {
          WEXO_LOG(LOG_ERR, "a pushed message failed with an exception");
        }
      });
    }
    return;
  }
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(frame.id);
    // Nobody waits for this id any more, for instance because a worker already answered it.
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  asio::post(pending.executor, [done = std::move(pending.done), body = std::move(frame.body)] {
    done(AnswerOf(body));
  });
}

// On the strand.
void RunnerChannel::AddWorker(int fd) {
  auto worker = std::make_unique<WorkerSocket>(io_);
  boost::system::error_code ec;
  worker->socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Stays valid when workers_ grows or is compacted, as the vector moves the owning pointers and
  // not the objects.
  WorkerSocket* const reading = worker.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning destroys the new WorkerSocket, which closes its descriptor; no read has started on
    // it yet.
    if (broken_ || workersClosed_) return;
    // Those of workers that are gone, whose last handler has run. Not once closing began:
    // a close may still be on its way to each.
    workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                  [](const std::unique_ptr<WorkerSocket>& old) {
                                    return old->ended.load();
                                  }),
                   workers_.end());
    workers_.push_back(std::move(worker));
  }
  asio::post(reading->strand, [this, reading] { ReadWorker(reading); });
}

void RunnerChannel::ReadWorker(WorkerSocket* worker) {
  if (worker->buffer.empty()) worker->buffer.resize(64 * 1024);
  worker->socket.async_read_some(
      asio::buffer(worker->buffer), [this, worker](const boost::system::error_code& ec,
                                                   size_t size) {
        if (!ec) {
          worker->decoder.Append(worker->buffer.data(), size);
          Frame frame;
          FrameDecoder::Result result;
          while ((result = worker->decoder.Next(&frame)) == FrameDecoder::Result::kFrame) {
            DeliverDirect(std::move(frame));
            frame = Frame();
          }
          if (result != FrameDecoder::Result::kBad) return ReadWorker(worker);
          WEXO_LOG(LOG_ERR, "a worker sent a frame that cannot be read");
        }
        // The worker is gone (the runner answers what it left undone) or no longer heard.
        boost::system::error_code ignored;
        worker->socket.close(ignored);
        worker->buffer = std::vector<char>();
        // From here AddWorker, on another strand, may destroy the object, so nothing may touch it
        // afterwards.
        worker->ended = true;
      });
}

void RunnerChannel::DeliverDirect(Frame frame) {
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(frame.id);
    // The key is compared before the entry is removed, so a wrong answer leaves the request
    // waiting for its real one. The length is tested first, so a short body is never compared.
    if (it == pending_.end() || frame.body.size() < kAnswerKeyBytes ||
        !SameToken(frame.body.substr(0, kAnswerKeyBytes), it->second.key)) {
      WEXO_LOG(LOG_ERR, "a worker answered a request it was not given; dropped");
      return;
    }
    pending = std::move(it->second);
    pending_.erase(it);
  }
  asio::post(pending.executor, [done = std::move(pending.done), body = std::move(frame.body)] {
    // The JSON begins after the 32 bytes of the key.
    done(AnswerOf(std::string_view(body).substr(kAnswerKeyBytes)));
  });
}

void RunnerChannel::Break() {
  std::vector<Pending> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange lets the first failure through and turns later ones away, so no request is
    // failed twice and onBroken_ is posted once.
    if (broken_.exchange(true)) return;
    for (auto& [id, pending] : pending_) orphans.push_back(std::move(pending));
    pending_.clear();
    queued_.clear();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  // Called after the block above has released mutex_, because CloseWorkers locks it too.
  CloseWorkers();
  for (Pending& pending : orphans) {
    asio::post(pending.executor,
               [done = std::move(pending.done)] { done(InternalErrorAnswer()); });
  }
  if (onBroken_) asio::post(io_, onBroken_);
}

void RunnerChannel::CloseWorkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the lock, so AddWorker neither adds a socket that would miss this round nor frees
  // one whose plain pointer is held by a posted close.
  workersClosed_ = true;
  for (const std::unique_ptr<WorkerSocket>& worker : workers_) {
    // An asio socket may not be used from two threads at once, so each is closed on the strand
    // that reads it.
    asio::post(worker->strand, [worker = worker.get()] {
      boost::system::error_code ignored;
      worker->socket.close(ignored);
    });
  }
}

void RunnerChannel::Close() {
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    // A read wait under way then ends with an error and reaches Break, which answers the requests
    // still waiting.
    socket_.close(ignored);
    CloseWorkers();
  });
}

}  // namespace wexo::http
