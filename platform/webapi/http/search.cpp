// The search route's reader and the runner's answer.
#include "webapi/http/search.h"

#include <algorithm>
#include <charconv>

#include "notification/render.h"
#include "notification/search.h"
#include "webapi/http/channel.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/request_parse.h"
#include "webapi/utf8.h"

namespace wexo::http {
namespace {

// The same upper bound that JsonCpp's isInt sets on the runner's side, so a number accepted from
// the URL is not lost when AnswerSearch reads it.
constexpr int64_t kMaxId = INT32_MAX;

// A whole number from 1 to 2^31 - 1.
std::optional<int64_t> PositiveNumber(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading space or plus sign and stops at the first other character, so
  // "12x" fails because at is not the end. A number too large for int64_t sets error.
  if (text.empty() || error != std::errc() || at != end || value < 1 || value > kMaxId) {
    return std::nullopt;
  }
  return value;
}

bool IsLevel(const std::string& level) {
  return level.empty() || level == "Important" || level == "Warning" || level == "Information";
}

std::optional<notification::ReadFilter> ReadFilterOf(const std::string& read) {
  if (read.empty() || read == "all") return notification::ReadFilter::kAll;
  if (read == "read") return notification::ReadFilter::kRead;
  if (read == "unread") return notification::ReadFilter::kUnread;
  return std::nullopt;
}

// What both sides require of a query, whoever made it.
bool Usable(const SearchQuery& query) {
  // ParseSearchQuery and AnswerSearch both end in this test, so a rule changed here changes on
  // both sides. A before of 0 passes as "none", although PositiveNumber refuses a 0 written in the
  // URL.
  return webapi::utf8::IsValid(query.q) && notification::SearchExpression(query.q) &&
         (query.package.empty() || NamesPackage(query.package)) && query.before >= 0 &&
         query.before <= kMaxId && query.limit >= 1 &&
         query.limit <= notification::kHistoryMaxLimit && IsLevel(query.level) &&
         ReadFilterOf(query.read).has_value();
}

Json::Value Refused() {
  Json::Value answer(Json::objectValue);
  answer["refused"] = true;
  return answer;
}

}  // namespace

std::optional<SearchQuery> ParseSearchQuery(std::string_view query) {
  const auto form = ParseForm(query);
  if (!form || form->find("q") == form->end()) return std::nullopt;
  SearchQuery out;
  // A name that is not known here is ignored, not refused.
  for (const auto& [name, value] : *form) {
    if (name == "q") {
      out.q = value;
    } else if (name == "package") {
      out.package = value;
    } else if (name == "before" || name == "limit") {
      const auto number = PositiveNumber(value);
      if (!number) return std::nullopt;
      if (name == "before") {
        out.before = *number;
      } else {
        // Clamped while still 64 bits wide, so the cast to int cannot overflow: limit=500 becomes
        // kHistoryMaxLimit.
        out.limit = static_cast<int>(std::min<int64_t>(*number, notification::kHistoryMaxLimit));
      }
    } else if (name == "level") {
      out.level = value;
    } else if (name == "read") {
      out.read = value.empty() ? "all" : value;
    }
  }
  if (!Usable(out)) return std::nullopt;
  return out;
}

Json::Value AnswerSearch(const std::string& user, const Json::Value& message) {
  SearchQuery query;
  // A missing or mistyped field takes its default instead of failing. For q that is the empty
  // string, which holds no word and so is refused by Usable.
  query.q = message["q"].isString() ? message["q"].asString() : "";
  query.package = message["package"].isString() ? message["package"].asString() : "";
  query.before = message["before"].isInt() ? message["before"].asInt() : 0;
  // Unlike the URL reader, this side does not clamp: a limit above kHistoryMaxLimit is refused by
  // Usable.
  query.limit = message["limit"].isInt() ? message["limit"].asInt() : 20;
  query.level = message["level"].isString() ? message["level"].asString() : "";
  query.read = message["read"].isString() ? message["read"].asString() : "all";
  if (user.empty() || !Usable(query)) return Refused();

  notification::SearchRequest request;
  request.words = query.q;
  request.package = query.package;
  request.before = query.before;
  request.limit = query.limit;
  request.level = query.level;
  // Usable has already found a filter for this text, so the optional is not empty.
  request.read = *ReadFilterOf(query.read);
  notification::HistoryPage page;
  switch (notification::SearchHistory(user, request, &page)) {
    case notification::SearchResult::kRefused:
      return Refused();
    case notification::SearchResult::kFailed:
      return InternalErrorAnswer();
    case notification::SearchResult::kDone:
      break;
  }
  Json::Value answer(Json::objectValue);
  answer["list"] = Json::Value(Json::arrayValue);
  for (const notification::Notification& n : page.list) {
    answer["list"].append(notification::ToJson(n));
  }
  // Adds the read state to the finished list, so it has to come after the loop. If it fails, the
  // whole answer is an error and no list without flags goes out.
  if (!AddReadFlags(&answer["list"])) return InternalErrorAnswer();
  answer["more"] = page.more;
  return answer;
}

}  // namespace wexo::http
