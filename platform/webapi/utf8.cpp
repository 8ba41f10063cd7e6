#include "webapi/utf8.h"

#include <utility>
#include <vector>

namespace wexo::webapi::utf8 {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The sequence that starts text[at]: true with *length its size when it is one character;
// false with *length the bytes to replace (at least one) when it is ill-formed.
bool Next(std::string_view text, size_t at, size_t* length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    *length = 1;
    return true;
  }
  size_t size;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    *length = 1;
    return false;
  }
  size_t i = 1;
  for (; i < size && at + i < text.size(); ++i) {
    const unsigned char next = byte(at + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) break;
  }
  *length = i;
  return i == size;
}

}  // namespace

bool IsValid(std::string_view text) {
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += length) {
    if (!Next(text, at, &length)) return false;
  }
  return true;
}

std::string Repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += length) {
    if (Next(text, at, &length)) {
      out.append(text, at, length);
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

bool IsValidValue(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return !value.getString(&begin, &end) ||
           IsValid(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!IsValidValue(element)) return false;
    }
  } else if (value.isObject()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!IsValid(member.name()) || !IsValidValue(*member)) return false;
    }
  }
  return true;
}

bool RepairValue(Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) return false;
    const std::string_view text(begin, static_cast<size_t>(end - begin));
    if (IsValid(text)) return false;
    value = Json::Value(Repair(text));
    return true;
  }
  bool changed = false;
  if (value.isArray()) {
    for (Json::Value& element : value) changed = RepairValue(element) || changed;
  } else if (value.isObject()) {
    bool badName = false;
    for (auto member = value.begin(); member != value.end(); ++member) {
      changed = RepairValue(*member) || changed;
      badName = badName || !IsValid(member.name());
    }
    if (badName) {
      // Names are keys: a repaired name that meets another keeps the later member, as a
      // parser of the repaired text would.
      Json::Value repaired(Json::objectValue);
      for (auto member = value.begin(); member != value.end(); ++member) {
        repaired[Repair(member.name())] = std::move(*member);
      }
      value = std::move(repaired);
      changed = true;
    }
  }
  return changed;
}

}  // namespace wexo::webapi::utf8
