// Text and file helpers over Json::Value, used for every parameter, result and JSON file.
#ifndef PN_FRAME_JSONTEXT_H_
#define PN_FRAME_JSONTEXT_H_

#include <json/value.h>

#include <string>

namespace pn {

// Parses JSON text into out. False (out untouched) when the text is not valid JSON.
bool fromString(Json::Value& out, const std::string& text);
// As fromString with the content of a file; false when it cannot be read or parsed.
bool fromFile(Json::Value& out, const std::string& path);
// Writes the value as JSON text, replacing the file's content atomically: a temporary file
// beside the target, flushed to disk, renamed over it, keeping an existing target's owner and
// mode. False (the target as it was) when it cannot be written.
bool toFile(const Json::Value& value, const std::string& path);
// Compact JSON text; the same value always gives the same text (members in name order).
std::string toString(const Json::Value& value);

}  // namespace pn

#endif  // PN_FRAME_JSONTEXT_H_
