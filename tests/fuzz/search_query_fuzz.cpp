// Fuzz entry: the query text of GET /webapi/notifications/search as the host's reader takes
// it, and the user's words as they become an FTS5 query. Whatever is accepted must be what
// the runner is promised, and the FTS5 query must be nothing but quoted strings (the last one
// perhaps a prefix), so that no word of the user's is read as FTS5's own syntax.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "notification/search.h"
#include "webapi/http/live.h"
#include "webapi/http/search.h"
#include "webapi/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// "S" ( " " "S" )* [ "*" ], each S a quoted string whose quotes inside are doubled.
void CheckExpression(const std::string& expression) {
  size_t at = 0;
  size_t strings = 0;
  while (at < expression.size()) {
    if (strings > 0) {
      if (expression[at] == '*') {
        Check(at + 1 == expression.size());
        return;
      }
      Check(expression[at] == ' ');
      ++at;
    }
    Check(at < expression.size() && expression[at] == '"');
    ++at;
    bool closed = false;
    while (at < expression.size() && !closed) {
      if (expression[at] == '"') {
        if (at + 1 < expression.size() && expression[at + 1] == '"') {
          at += 2;
          continue;
        }
        closed = true;
      }
      ++at;
    }
    Check(closed);
    ++strings;
  }
  Check(strings >= 1 && strings <= wexo::notification::kMaxSearchWords);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (const auto expression = notification::SearchExpression(bytes)) {
    Check(size <= notification::kMaxSearchBytes);
    CheckExpression(*expression);
  }
  if (const auto query = http::ParseSearchQuery(bytes)) {
    Check(webapi::utf8::IsValid(query->q) && query->q.size() <= notification::kMaxSearchBytes);
    Check(notification::SearchExpression(query->q).has_value());
    Check(query->package.empty() || http::NamesPackage(query->package));
    Check(query->before >= 0 && query->before <= INT32_MAX);
    Check(query->limit >= 1 && query->limit <= notification::kHistoryMaxLimit);
    Check(query->level.empty() || query->level == "Important" || query->level == "Warning" ||
          query->level == "Information");
    Check(query->read == "all" || query->read == "read" || query->read == "unread");
  }
  return 0;
}
