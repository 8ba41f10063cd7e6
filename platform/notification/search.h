// Full-text search of a user's notifications as she reads them: the title and message rendered
// in her language, not the stored tag or values. The text per (event, language) lives in the
// store's search_docs with an FTS5 index over it; the rows of a user's events are made by the
// search itself, for those after what search_filled records, so that sending stays as it was
// and a store of an older version needs no rendering when it is upgraded.
#ifndef WEXO_PLATFORM_NOTIFICATION_SEARCH_H_
#define WEXO_PLATFORM_NOTIFICATION_SEARCH_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notification/history.h"

namespace wexo::notification {

// A query's bounds: longer ones, and more words, are refused rather than cut.
constexpr size_t kMaxSearchBytes = 200;
constexpr size_t kMaxSearchWords = 16;

// The user's words as an FTS5 query that can only match them: each word (split at spaces and
// control characters) a quoted string, all of them required, the last one also as a prefix
// unless a space follows it. Words without a letter or digit are left out, as the index has
// no token for them. None when nothing is left, or beyond the bounds.
std::optional<std::string> SearchExpression(std::string_view words);

enum class ReadFilter { kAll, kRead, kUnread };

struct SearchRequest {
  std::string words;    // as the user typed them
  std::string package;  // "" for every package
  int64_t before = 0;   // only ids below it when above 0
  int limit = kHistoryDefaultLimit;
  std::string level;  // "" for every level
  ReadFilter read = ReadFilter::kAll;
};

enum class SearchResult { kDone, kRefused, kFailed };

// The user's notifications that hold every word, newest first by id (the history's order but
// for events whose clock was set back), paged by id as ListHistory.
// kRefused for words that make no query; kFailed when the store failed.
SearchResult SearchHistory(const std::string& user, const SearchRequest& request, HistoryPage* out);

// Makes the user's events after search_filled's mark searchable in her language. False when
// the store failed (what was made before stays). SearchHistory does it first.
bool FillSearchText(const std::string& user);

// Merges the index into one segment. A deleted row's tokens stay in the index's older segments
// until a merge rewrites them; a delete that the user asked for calls this in its own write
// transaction, so that nothing of what she deleted stays in the store. False (logged) when
// the merge failed.
bool CompactSearchIndex(sqlite3* db);

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_SEARCH_H_
