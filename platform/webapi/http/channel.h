// Length-prefixed JSON messages over a stream socket: a 4-byte big-endian length, then that
// many bytes of JSON text. The HTTP process and its runner speak nothing else.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_CHANNEL_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_CHANNEL_H_

#include <json/value.h>

#include <cstddef>
#include <string>

namespace wexo::http {

// Messages above this size are refused by both ends.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Writes one message; false when the peer is gone or the value is too large.
bool WriteMessage(int fd, const Json::Value& message);
// Reads one message; false on end of stream, a read error, an oversized length or text that
// is not JSON.
bool ReadMessage(int fd, Json::Value* message);

// Compact JSON text, non-ASCII as UTF-8.
std::string CompactJson(const Json::Value& value);
// Strict parse of a whole text into *out (no comments, nothing after the value).
bool ParseJsonText(const std::string& text, Json::Value* out);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_CHANNEL_H_
