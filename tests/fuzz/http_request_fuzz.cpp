// Fuzz entry: what an HTTP client sends and the host's parsers read: the Content-Type, the
// Cookie header and the body of an entry or login request. The first byte picks how the rest
// is split (NUL-separated: content type, cookie header, body).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webapi/http/request_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::http;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t first = bytes.find('\0');
  const size_t second = first == std::string::npos ? first : bytes.find('\0', first + 1);
  const std::string contentType = bytes.substr(0, first);
  const std::string cookie =
      first == std::string::npos ? std::string() : bytes.substr(first + 1, second - first - 1);
  const std::string body = second == std::string::npos ? bytes : bytes.substr(second + 1);

  const std::string media = MediaType(contentType);
  Check(media.find(';') == std::string::npos);
  for (char c : media) Check(!(c >= 'A' && c <= 'Z'));
  const std::string id = CookieValue(cookie, "id");
  Check(id.size() <= cookie.size());

  if (const auto form = ParseForm(body)) {
    for (const auto& [name, value] : *form) Check(name.size() + value.size() <= body.size());
  }
  for (const std::string& type :
       {media, std::string("application/json"), std::string("application/x-www-form-urlencoded")}) {
    int code = 0;
    const auto entry = ParseEntry(type, body, &code);
    if (entry) {
      Check(entry->params.isObject());
    } else {
      Check(code == kMalformed || code == 102 || code == 103 || code == 104);
    }
    std::string account;
    std::string password;
    ParseLogin(type, body, &account, &password);
  }
  return 0;
}
