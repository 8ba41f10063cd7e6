// The search of the user's notifications over HTTP (GET /webapi/notifications/search). The
// query reader is a pure function of its bytes; the answer is built by the runner, which reads
// (and fills) the store's search text.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SEARCH_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SEARCH_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexo::http {

// Of GET /webapi/notifications/search?q=WORDS&package=ID&before=EVENT_ID&limit=N
//   &level=Important|Warning|Information&read=read|unread|all
struct SearchQuery {
  std::string q;        // valid UTF-8 that makes a search (notification::SearchExpression)
  std::string package;  // "" for every package
  int64_t before = 0;   // 0 for none
  int limit = 20;       // 1 to 100; a larger one is 100
  std::string level;    // "" for every level
  std::string read = "all";
};

// From the query text (after "?"). None when a value is not usable: no q, or one that is not
// UTF-8, too long, or holds no word; the history's package, before and limit rules; a level
// or read state other than those above ("" is every one).
std::optional<SearchQuery> ParseSearchQuery(std::string_view query);

// ---- The runner's side: the message carries SearchQuery's fields by their query names,
// checked again here. ----

// {"list": [notification with "read"...], "more": bool}, {"refused": true} for a message that
// cannot be used (or words the index does not take), {"error": 100} when the store failed.
Json::Value AnswerSearch(const std::string& user, const Json::Value& message);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SEARCH_H_
