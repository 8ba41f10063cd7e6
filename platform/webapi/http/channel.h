// Framed messages over a stream socket between the HTTP process and its runner (and between
// the runner and its workers): a 4-byte big-endian length N, a 4-byte big-endian id, then N-4
// bytes of JSON text. A request carries an id other than 0 and its answer comes back with the
// same id, in any order; id 0 is a message nobody asked for (the ready message of a runner
// or worker, and messages the runner pushes: {"push": TYPE, ...}).
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_CHANNEL_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_CHANNEL_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wexo::http {

// Frames above this size (id included) are refused by every end.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
constexpr size_t kFrameHeaderBytes = 8;

struct Frame {
  uint32_t id = 0;
  std::string body;
};

// The bytes of the frame `id` carrying `body`; the caller keeps the body within
// kMaxMessageBytes - 4, or every end refuses it.
std::string EncodeFrame(uint32_t id, std::string_view body);

// Cuts frames out of a byte stream as it arrives; a pure function of the bytes appended.
class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kBad };
  void Append(const char* data, size_t size);
  // The next whole frame; kBad (for good) on a length below 4 or above kMaxMessageBytes.
  Result Next(Frame* frame);
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool bad_ = false;
};

// Blocking frame I/O on a file descriptor; false when the peer is gone, on a read error or an
// oversized frame.
bool WriteFrame(int fd, uint32_t id, std::string_view body);
bool ReadFrame(int fd, Frame* frame);

// One JSON message with id 0 (the ready messages); ReadMessage also fails on text that is no
// JSON.
bool WriteMessage(int fd, const Json::Value& message);
bool ReadMessage(int fd, Json::Value* message);

// Compact JSON text, non-ASCII as UTF-8.
std::string CompactJson(const Json::Value& value);
// Strict parse of a whole text into *out (no comments, nothing after the value).
bool ParseJsonText(std::string_view text, Json::Value* out);

// {"error": 100}: what an end answers when it cannot answer.
Json::Value InternalErrorAnswer();

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_CHANNEL_H_
