// UTF-8 as clients must receive it: a check of what they send and a repair of what goes out.
// Pure functions of their bytes.
#ifndef WEXO_PLATFORM_WEBAPI_UTF8_H_
#define WEXO_PLATFORM_WEBAPI_UTF8_H_

#include <json/value.h>

#include <string>
#include <string_view>

namespace wexo::webapi::utf8 {

// True when text is well-formed UTF-8: no stray continuation byte, no cut or overlong
// sequence, no surrogate, nothing beyond U+10FFFF.
bool IsValid(std::string_view text);

// text with each ill-formed sequence (each maximal part of one that could have begun a
// character) replaced by U+FFFD; valid text comes back unchanged.
std::string Repair(std::string_view text);

// True when every string and member name in value is valid.
bool IsValidValue(const Json::Value& value);

// Repairs every string and member name in value; true when anything changed.
bool RepairValue(Json::Value& value);

}  // namespace wexo::webapi::utf8

#endif  // WEXO_PLATFORM_WEBAPI_UTF8_H_
