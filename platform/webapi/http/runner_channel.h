// The HTTP side of the runner's channel (channel.h): asynchronous requests and pushed messages.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_CHANNEL_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_CHANNEL_H_

#include <json/value.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webapi/http/channel.h"

namespace wexo::http {

// The HTTP side of the runner's channel. Nothing blocks: Ask() queues the request and
// returns; the answer arrives later as a completion handler posted to the executor given.
// Thread-safe. Requests asked while a write is under way leave together in the next write,
// and one read takes in every answer that has arrived; an answer's JSON is read on the
// asker's executor, so that big answers do not hold up the others. Each request carries a
// random answer key; a worker's answer arrives on that worker's own socket (runner.h) and
// counts only with the key of a request still waiting, anything else is dropped and logged.
class RunnerChannel {
 public:
  using AnswerHandler = std::function<void(Json::Value)>;
  using PushHandler = std::function<void(const Json::Value&)>;

  // Takes over `fd` (a connected stream socket).
  RunnerChannel(boost::asio::io_context& io, int fd);
  ~RunnerChannel();
  RunnerChannel(const RunnerChannel&) = delete;
  RunnerChannel& operator=(const RunnerChannel&) = delete;

  // Handlers for pushed messages, by their "push" member; register before Start().
  void OnPush(const std::string& type, PushHandler handler);
  // Starts reading answers and pushed messages.
  void Start();

  // Sends `request` (an object; it must not be larger than a frame allows) and has `done`
  // run on `executor` with the answer object, or {"error": 100} once the channel is broken.
  void Ask(const Json::Value& request, boost::asio::any_io_executor executor,
           AnswerHandler done);

  // True once the runner is gone (end of stream, a write or read error, a bad frame).
  bool Broken() const { return broken_; }
  // Called once when the channel breaks, on the io_context.
  void OnBroken(std::function<void()> handler) { onBroken_ = std::move(handler); }
  // Closes the channel and every worker's socket, on the strand; the runner sees its end
  // close and stops.
  void Close();

 private:
  struct Pending {
    boost::asio::any_io_executor executor;
    AnswerHandler done;
    std::string key;
  };
  // The HTTP end of one worker's direct answers, read on a strand of its own.
  struct WorkerSocket {
    explicit WorkerSocket(boost::asio::io_context& io)
        : strand(boost::asio::make_strand(io)), socket(strand) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::local::stream_protocol::socket socket;
    FrameDecoder decoder;
    std::vector<char> buffer;
    std::atomic<bool> ended{false};  // set last: nothing of it is in use any more
  };
  void ReadSome();
  void Deliver(Frame frame);
  void AddWorker(int fd);
  void ReadWorker(WorkerSocket* worker);
  void DeliverDirect(Frame frame);
  void CloseWorkers();
  void WriteQueued();
  void Break();

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::local::stream_protocol::socket socket_;
  FrameDecoder decoder_;            // on the strand
  std::vector<char> readBuffer_;    // on the strand
  std::string writeBuffer_;         // on the strand: the frames of the write under way
  std::deque<int> receivedFds_;     // on the strand: passed along, not yet claimed by a push

  std::mutex mutex_;
  uint32_t nextId_ = 1;
  std::unordered_map<uint32_t, Pending> pending_;
  // Frames asked for while a write was under way: they leave together in the next one.
  std::string queued_;
  bool writing_ = false;
  std::map<std::string, PushHandler> pushHandlers_;
  std::vector<std::unique_ptr<WorkerSocket>> workers_;
  bool workersClosed_ = false;
  std::atomic<bool> broken_{false};
  std::function<void()> onBroken_;
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_RUNNER_CHANNEL_H_
