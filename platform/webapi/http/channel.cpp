/*
 * Carries messages over a stream socket as frames: a four-byte big-endian size, a four-byte id,
 * then the body. ReadFrame and WriteFrame loop until the whole frame has passed, while
 * FrameDecoder takes bytes as they come and hands out a frame once it is complete. ReadMessage and
 * WriteMessage put JSON in the body; the writer uses id 0 and the reader ignores the id. A read or
 * write that fails part way leaves the stream out of step, so no further frame can be exchanged on
 * it.
 */
#include "webapi/http/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "webapi/host.h"

namespace wexo::http {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t BigEndian(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

void PutBigEndian(uint32_t value, char* out) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

}  // namespace

// The size counts the id but not itself: the body abc gives 3 + 4 = 7, and Next later moves on by
// 7 + 4 = 11 bytes.
std::string EncodeFrame(uint32_t id, std::string_view body) {
  std::string frame(kFrameHeaderBytes, '\0');
  PutBigEndian(static_cast<uint32_t>(body.size() + 4), &frame[0]);
  PutBigEndian(id, &frame[4]);
  frame.append(body);
  return frame;
}

void FrameDecoder::Append(const char* data, size_t size) {
  if (bad_) return;
  // Consumed bytes are dropped when nothing unread is left, or once they exceed both 64 KiB and
  // half the buffer, so that erase moves fewer bytes than it frees.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 64 * 1024 && start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

FrameDecoder::Result FrameDecoder::Next(Frame* frame) {
  if (bad_) return Result::kBad;
  if (Buffered() < kFrameHeaderBytes) return Result::kNeedMore;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const uint32_t size = BigEndian(bytes);
  // A size below 4 cannot hold the id and would make size - 4 wrap to a huge length. After a bad
  // size the start of the next frame is unknown, so bad_ makes later calls answer kBad as well.
  if (size < 4 || size > kMaxMessageBytes) {
    bad_ = true;
    buffer_.clear();
    start_ = 0;
    return Result::kBad;
  }
  if (Buffered() < size + 4) return Result::kNeedMore;
  frame->id = BigEndian(bytes + 4);
  frame->body.assign(buffer_, start_ + kFrameHeaderBytes, size - 4);
  start_ += size + 4;
  return Result::kFrame;
}

bool WriteFrame(int fd, uint32_t id, std::string_view body) {
  if (body.size() + 4 > kMaxMessageBytes) return false;
  const std::string frame = EncodeFrame(id, body);
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, Frame* frame) {
  unsigned char header[kFrameHeaderBytes];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header))) return false;
  const uint32_t size = BigEndian(header);
  if (size < 4 || size > kMaxMessageBytes) return false;
  frame->id = BigEndian(header + 4);
  frame->body.assign(size - 4, '\0');
  return ReadAll(fd, frame->body.data(), size - 4);
}

bool WriteMessage(int fd, const Json::Value& message) {
  return WriteFrame(fd, 0, CompactJson(message));
}

bool ReadMessage(int fd, Json::Value* message) {
  Frame frame;
  return ReadFrame(fd, &frame) && ParseJsonText(frame.body, message);
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // The precision stays at the writer's default of 17 digits, unlike in ClientText, so that a
  // double survives the trip between processes.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

bool ParseJsonText(std::string_view text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  // strictMode sets its own values, so the settings below must come after it. With rejectDupKeys
  // off, the last of two equal keys counts.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a form value may be any JSON value, "3" included
  builder["rejectDupKeys"] = false;
  builder["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Parsing into a local leaves *out as it was when the text is refused.
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return false;
  } catch (const Json::Exception&) {
    return false;  // nested deeper than the stack limit: the reader throws instead of failing
  }
  *out = std::move(value);
  return true;
}

Json::Value InternalErrorAnswer() {
  Json::Value answer(Json::objectValue);
  answer["error"] = webapi::kErrorInternal;
  return answer;
}

}  // namespace wexo::http
