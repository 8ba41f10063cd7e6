// Full-text search of the rendered notifications (search.h), on the store's search_docs and
// its FTS5 index search_text.
#include "notification/search.h"

#include <syslog.h>

#include <algorithm>
#include <vector>

#include "notification/history.h"
#include "notification/render.h"
#include "notification/store.h"
#include "wlibc/log.h"

namespace wexo::notification {
namespace {

// Events read and rendered per write transaction while filling, so that a first search of a
// long history holds the write lock only briefly at a time.
constexpr int kFillBatch = 256;

bool IsSeparator(unsigned char c) { return c <= ' ' || c == 0x7f; }

// What the index's tokenizer keeps as part of a word: ASCII letters and digits, and every
// character beyond ASCII (it decides which of those are letters).
bool HasTokenCharacter(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') ||
           ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
  });
}

// The last event id that the user's texts in `lang` were made up to; -1 when the store failed.
int64_t FilledUpTo(sqlite3* db, const std::string& user, const std::string& lang) {
  Statement select(db, "SELECT up_to FROM search_filled WHERE user = ?1 AND lang = ?2");
  select.Bind(1, user).Bind(2, lang);
  const int step = select.Step();
  if (step == SQLITE_ROW) return select.ColumnInt(0);
  return step == SQLITE_DONE ? 0 : -1;
}

bool Done(Statement& statement, int line) {
  if (statement.Step() == SQLITE_DONE) return true;
  wlibc::LogLine(LOG_ERR, __FILE__, line, "sqlite: %s", sqlite3_errmsg(Database()));
  return false;
}

// Writes the texts of one batch and moves the user's mark to `last`, under the write lock.
bool WriteBatch(sqlite3* db, const std::string& user, const std::string& lang,
                const std::vector<Notification>& texts, int64_t last) {
  WriteTransaction transaction(db);
  if (!transaction.ok()) return false;
  // Another search may have filled these meanwhile; an event deleted meanwhile gets no row.
  const int64_t now = FilledUpTo(db, user, lang);
  if (now < 0) return false;
  Statement insert(db,
                   "INSERT OR IGNORE INTO search_docs (event_id, lang, level, title, message)"
                   " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM events WHERE id = ?1)");
  for (const Notification& text : texts) {
    if (text.id <= now) continue;
    insert.Reset();
    insert.Bind(1, text.id).Bind(2, lang).Bind(3, text.level).Bind(4, text.title);
    insert.Bind(5, text.message);
    if (!Done(insert, __LINE__)) return false;
  }
  Statement advance(db,
                    "INSERT INTO search_filled (user, lang, up_to) VALUES (?1, ?2, ?3)"
                    " ON CONFLICT (user, lang) DO UPDATE SET up_to = max(up_to, excluded.up_to)");
  advance.Bind(1, user).Bind(2, lang).Bind(3, last);
  return Done(advance, __LINE__) && transaction.Commit();
}

// The events after the user's mark, a batch at a time: read in a snapshot, rendered without
// the write lock, written under it. They are read by id alone, every user's, so that the mark
// moves past the others' events too and the next search reads only what came after it; a
// batch with none of hers is not written until the end.
bool Fill(sqlite3* db, const std::string& user, Renderer& renderer) {
  const std::string& lang = renderer.Language();
  const int64_t mark = FilledUpTo(db, user, lang);
  if (mark < 0) return false;
  int64_t from = mark;
  for (;;) {
    std::vector<LoggedEvent> events;
    int scanned = 0;
    {
      Statement select(db,
                       "SELECT id, sent_time, tag, user, package, extra_data, message FROM events"
                       " WHERE id > ?1 ORDER BY id LIMIT ?2");
      select.Bind(1, from).Bind(2, static_cast<int64_t>(kFillBatch));
      int step;
      while ((step = select.Step()) == SQLITE_ROW) {
        ++scanned;
        from = select.ColumnInt(0);
        const char* owner = select.ColumnText(3);
        if (owner != nullptr && user == owner) events.push_back(LoggedEventOfRow(select));
      }
      if (step != SQLITE_DONE) return false;
    }
    const bool last = scanned < kFillBatch;
    if (events.empty() && !(last && from > mark)) {
      if (last) return true;
      continue;
    }
    std::vector<Notification> texts;
    texts.reserve(events.size());
    for (const LoggedEvent& event : events) texts.push_back(renderer.Render(event));
    if (!WriteBatch(db, user, lang, texts, from)) return false;
    if (last) return true;
  }
}

}  // namespace

std::optional<std::string> SearchExpression(std::string_view words) {
  if (words.size() > kMaxSearchBytes) return std::nullopt;
  std::string expression;
  size_t count = 0;
  bool lastIsOpen = false;  // the last word kept ends the text, with no space after it
  for (size_t at = 0; at < words.size();) {
    while (at < words.size() && IsSeparator(static_cast<unsigned char>(words[at]))) ++at;
    size_t end = at;
    while (end < words.size() && !IsSeparator(static_cast<unsigned char>(words[end]))) ++end;
    const std::string_view word = words.substr(at, end - at);
    at = end;
    if (word.empty() || !HasTokenCharacter(word)) continue;
    if (++count > kMaxSearchWords) return std::nullopt;
    if (!expression.empty()) expression += ' ';
    // A quoted string is a phrase of the tokenizer's tokens, whatever it holds: FTS5 reads
    // none of the user's characters as its own syntax. A quote is written twice.
    expression += '"';
    for (char c : word) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
    lastIsOpen = end == words.size();
  }
  if (count == 0) return std::nullopt;
  if (lastIsOpen) expression += '*';
  return expression;
}

bool FillSearchText(const std::string& user) {
  sqlite3* db = Database();
  if (db == nullptr) return false;
  Renderer renderer(user);
  return Fill(db, user, renderer);
}

SearchResult SearchHistory(const std::string& user, const SearchRequest& request,
                           HistoryPage* out) {
  out->list.clear();
  out->more = false;
  const std::optional<std::string> expression = SearchExpression(request.words);
  if (!expression) return SearchResult::kRefused;
  sqlite3* db = Database();
  if (db == nullptr) return SearchResult::kFailed;
  Renderer renderer(user);
  if (!Fill(db, user, renderer)) return SearchResult::kFailed;

  const int limit = std::clamp(request.limit, 1, kHistoryMaxLimit);
  const int64_t read = request.read == ReadFilter::kRead     ? 1
                       : request.read == ReadFilter::kUnread ? 2
                                                             : 0;
  // Newest first by arrival: a user's rows in one language are made in the order of their
  // events, so the index's own order is theirs, and the scan stops at the page's end instead
  // of sorting every match (the history's sent_time order differs only where the clock was
  // set back).
  Statement select(
      db,
      "SELECT e.id, e.sent_time, e.tag, e.user, e.package, e.extra_data, e.message"
      " FROM search_text JOIN search_docs d ON d.id = search_text.rowid"
      " JOIN events e ON e.id = d.event_id"
      " WHERE search_text MATCH ?1 AND d.lang = ?2 AND e.user = ?3"
      " AND (?4 = '' OR e.package = ?4) AND (?5 <= 0 OR e.id < ?5) AND (?6 = '' OR d.level = ?6)"
      " AND (?7 = 0 OR (?7 = 2) = EXISTS (SELECT 1 FROM unread u WHERE u.event_id = e.id))"
      " ORDER BY search_text.rowid DESC LIMIT ?8");
  if (!select.ok()) return SearchResult::kFailed;
  select.Bind(1, *expression).Bind(2, renderer.Language()).Bind(3, user);
  select.Bind(4, request.package).Bind(5, request.before).Bind(6, request.level);
  select.Bind(7, read).Bind(8, static_cast<int64_t>(limit) + 1);
  std::vector<LoggedEvent> events;
  int step;
  while ((step = select.Step()) == SQLITE_ROW) events.push_back(LoggedEventOfRow(select));
  if (step != SQLITE_DONE) {
    // A query that FTS5 does not take is the words' fault; anything else is the store's.
    const bool refused = (step & 0xff) == SQLITE_ERROR;
    WEXO_LOG(refused ? LOG_INFO : LOG_ERR, "search: %s", sqlite3_errmsg(db));
    return refused ? SearchResult::kRefused : SearchResult::kFailed;
  }
  if (events.size() > static_cast<size_t>(limit)) {
    out->more = true;
    events.pop_back();
  }
  for (const LoggedEvent& event : events) out->list.push_back(renderer.Render(event));
  return SearchResult::kDone;
}

bool CompactSearchIndex(sqlite3* db) {
  Statement optimize(db, "INSERT INTO search_text (search_text) VALUES ('optimize')");
  return Done(optimize, __LINE__);
}

}  // namespace wexo::notification
