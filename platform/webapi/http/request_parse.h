// Pure parsers of what a client sends: form bodies, cookies, header lists and the entry
// request. Each is a function of its bytes only.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_REQUEST_PARSE_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_REQUEST_PARSE_H_

#include <json/value.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo::http {

// application/x-www-form-urlencoded: name -> decoded value ("+" is a space, %XX a byte); the
// last of repeated names wins. None when a %-escape is malformed.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body);

// The value of the cookie `name` in a Cookie header, or "" when absent.
std::string CookieValue(std::string_view header, std::string_view name);

// Every comma-separated item of a list header's values (each value as received), in order,
// without the spaces and tabs around it.
std::vector<std::string_view> HeaderListItems(const std::vector<std::string_view>& values);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view contentType);

// One call of POST /webapi/entry.
struct EntryRequest {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// Why an entry body gives no request: a host error code (102 no api, 103 no method, 104 no
// version) or kMalformed for a body that cannot be read at all.
constexpr int kMalformed = 400;

// From a form body (each value is JSON when it parses as JSON, else a string; "api",
// "version" and "method" are taken as they stand) or a JSON body
// {"api","version","method","params"}. On failure *code says why.
std::optional<EntryRequest> ParseEntry(std::string_view mediaType, std::string_view body,
                                       int* code);

// Login fields ("account", "passwd") from a form or JSON body.
bool ParseLogin(std::string_view mediaType, std::string_view body, std::string* account,
                std::string* password);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_REQUEST_PARSE_H_
