/*
 * Turns the bytes of a request into form fields, a cookie's value, list items, a media type, an
 * entry call or a login. ParseEntry and ParseLogin choose their reader by media type: JSON, or
 * ParseForm, which also takes a body without a type. They compare the type exactly, so it must
 * come in the form MediaType gives. A failure is reported by the return value, and ParseEntry adds
 * a code that tells which part was wanting.
 */
#include "webapi/http/request_parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "webapi/http/channel.h"
#include "webapi/host.h"
#include "webapi/utf8.h"

namespace wexo::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded bytes are not looked at again: "%2B" gives a plus, not a space. "%41" gives
// 4 * 16 + 1 = 65, "A". The result may be any bytes; ParseEntry checks that they are UTF-8.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must be there: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it
      // is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A decimal int, nothing else.
bool ParseInt(const std::string& text, int* out) {
  // Eleven characters hold the longest int, "-2147483648". Empty text must go here, as strtol
  // would read it as 0 with nothing left over.
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old value would look like a
  // failure. The int bounds are tested as well because long may be wider, and the first character
  // because strtol skips leading space.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Takes 2 and "2" alike; a missing version arrives as null and gives false.
bool VersionFromJson(const Json::Value& value, int* out) {
  if (value.isInt()) {
    *out = value.asInt();
    return true;
  }
  return value.isString() && ParseInt(value.asString(), out);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // The bound includes the size, so an empty body makes one round with an empty pair, which is
  // skipped. "a=1&&b" gives a = "1" and b = "".
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      // The split comes before decoding, so an escaped "=" or "&" stays data. Only the first "="
      // divides: "a=b=c" is a with "b=c".
      const size_t equals = pair.find('=');
      auto name = Decode(pair.substr(0, equals));
      auto value = Decode(equals == std::string_view::npos ? std::string_view()
                                                           : pair.substr(equals + 1));
      if (!name || !value) return std::nullopt;
      fields[*name] = *value;
    }
    start = end + 1;
  }
  return fields;
}

// The first cookie of that name wins, unlike a form's fields, and its value is returned undecoded.
// An empty value cannot be told from an absent cookie.
std::string CookieValue(std::string_view header, std::string_view name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return "";
}

// The items are views into the caller's text, which must outlive them. Empty items are kept:
// "a,,b" gives three, and an empty value gives one.
std::vector<std::string_view> HeaderListItems(const std::vector<std::string_view>& values) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  std::vector<std::string_view> items;
  for (std::string_view value : values) {
    for (;;) {
      const size_t comma = value.find(',');
      items.push_back(trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return items;
}

// " Text/HTML ; charset=x" gives "text/html". The casts to unsigned char are needed because the
// character functions are undefined for negative values.
std::string MediaType(std::string_view contentType) {
  std::string type(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  size_t first = 0;
  while (first < type.size() && std::isspace(static_cast<unsigned char>(type[first]))) ++first;
  type.erase(0, first);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

std::optional<EntryRequest> ParseEntry(std::string_view mediaType, std::string_view body,
                                       int* code) {
  EntryRequest request;
  bool haveApi = false, haveMethod = false, haveVersion = false;
  if (mediaType == "application/json") {
    Json::Value root;
    // Bytes that are no UTF-8 outside a string make no JSON; inside one, or as an escape such
    // as "\udc00", the value check finds them.
    if (!ParseJsonText(std::string(body), &root) || !root.isObject() ||
        !webapi::utf8::IsValidValue(root)) {
      *code = kMalformed;
      return std::nullopt;
    }
    if (root["api"].isString()) {
      request.api = root["api"].asString();
      haveApi = true;
    }
    if (root["method"].isString()) {
      request.method = root["method"].asString();
      haveMethod = true;
    }
    haveVersion = VersionFromJson(root["version"], &request.version);
    // Absent params leave the request's empty object; params of another type, such as an array,
    // make the whole body malformed.
    if (root.isMember("params")) {
      if (!root["params"].isObject()) {
        *code = kMalformed;
        return std::nullopt;
      }
      request.params = root["params"];
    }
  } else if (mediaType == "application/x-www-form-urlencoded" || mediaType.empty()) {
    auto fields = ParseForm(body);
    if (!fields) {
      *code = kMalformed;
      return std::nullopt;
    }
    // All fields are checked before one is used, so bad bytes are reported as malformed even when
    // the api is missing too.
    for (const auto& [name, value] : *fields) {
      if (!webapi::utf8::IsValid(name) || !webapi::utf8::IsValid(value)) {
        *code = kMalformed;
        return std::nullopt;
      }
    }
    for (const auto& [name, value] : *fields) {
      if (name == "api") {
        request.api = value;
        haveApi = true;
      } else if (name == "method") {
        request.method = value;
        haveMethod = true;
      } else if (name == "version") {
        // An unreadable version counts as a missing one and is reported below.
        haveVersion = ParseInt(value, &request.version);
      } else {
        Json::Value parsed;
        // [1,2] arrives as an array, while abc, which is no JSON, arrives as the string "abc".
        request.params[name] = ParseJsonText(value, &parsed) ? parsed : Json::Value(value);
        if (!webapi::utf8::IsValidValue(request.params[name])) {  // escapes such as "\udc00"
          *code = kMalformed;
          return std::nullopt;
        }
      }
    }
  } else {
    *code = kMalformed;
    return std::nullopt;
  }
  // The first part wanting decides the code: a body with neither api nor version reports the api.
  // In JSON, an api or method that is no string counts as absent.
  if (!haveApi || request.api.empty()) {
    *code = webapi::kErrorNoSuchApi;
    return std::nullopt;
  }
  if (!haveMethod || request.method.empty()) {
    *code = webapi::kErrorNoSuchMethod;
    return std::nullopt;
  }
  if (!haveVersion) {
    *code = webapi::kErrorNoSuchVersion;
    return std::nullopt;
  }
  return request;
}

// The outputs are written only on success. Empty strings are accepted here.
bool ParseLogin(std::string_view mediaType, std::string_view body, std::string* account,
                std::string* password) {
  if (mediaType == "application/json") {
    Json::Value root;
    if (!ParseJsonText(std::string(body), &root) || !root.isObject() ||
        !root["account"].isString() || !root["passwd"].isString()) {
      return false;
    }
    *account = root["account"].asString();
    *password = root["passwd"].asString();
    return true;
  }
  // Form values stay text, with no try at JSON as in ParseEntry, so a password of digits remains a
  // string; in JSON it must be quoted.
  if (mediaType != "application/x-www-form-urlencoded" && !mediaType.empty()) return false;
  auto fields = ParseForm(body);
  if (!fields || fields->count("account") == 0 || fields->count("passwd") == 0) return false;
  *account = (*fields)["account"];
  *password = (*fields)["passwd"];
  return true;
}

}  // namespace wexo::http
