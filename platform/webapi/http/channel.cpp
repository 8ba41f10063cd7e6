#include "webapi/http/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace wexo::http {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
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

}  // namespace

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

bool ParseJsonText(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a form value may be any JSON value, "3" included
  builder["rejectDupKeys"] = false;
  builder["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return false;
  } catch (const Json::Exception&) {
    return false;  // nested deeper than the stack limit: the reader throws instead of failing
  }
  *out = std::move(value);
  return true;
}

bool WriteMessage(int fd, const Json::Value& message) {
  const std::string text = CompactJson(message);
  if (text.size() > kMaxMessageBytes) return false;
  const uint32_t size = static_cast<uint32_t>(text.size());
  const unsigned char header[4] = {static_cast<unsigned char>(size >> 24),
                                   static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8),
                                   static_cast<unsigned char>(size)};
  return WriteAll(fd, reinterpret_cast<const char*>(header), sizeof(header)) &&
         WriteAll(fd, text.data(), text.size());
}

bool ReadMessage(int fd, Json::Value* message) {
  unsigned char header[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header))) return false;
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (size > kMaxMessageBytes) return false;
  std::string text(size, '\0');
  if (!ReadAll(fd, text.data(), size)) return false;
  return ParseJsonText(text, message);
}

}  // namespace wexo::http
