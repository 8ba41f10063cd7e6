// Access tokens of users, for apps and scripts that call the host without a password: each
// is a user's, with a name and a scope. They live in the runner only, which keeps them in a
// file of its own that only root reads; nothing here is ever logged.
//
// A token is "wxt_" and 64 hex digits: 256 random bits from getrandom(). Only its SHA-256 is
// kept. A salted or slow hash guards a secret that could be guessed, such as a password; a
// secret of 256 random bits cannot be, so one SHA-256 is enough, and a token is found by its
// hash (a map lookup, so no comparison whose time depends on the secret).
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_TOKENS_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_TOKENS_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wexo::http {

// What a token may do:
//   kSend: fire notifications to its user alone (Event fire without another "user");
//   kRead: read the notifications (the history, the stream, the unread counts, the pull
//          methods) and change their read state or delete them (the inbox routes);
//   kAll:  everything its user may do through the host, but what only administrators may
//          change (see AdminOnlyCall).
// None of them makes, lists or revokes tokens, logs in or out.
enum class TokenScope { kSend, kRead, kAll };

// A scope by its name ("send", "read", "all"), and back; none for another name.
std::optional<TokenScope> ParseTokenScope(std::string_view text);
const char* TokenScopeName(TokenScope scope);

// Whether a call ({"api", "version", "method", "params"}) is a change that only an
// administrator may make: Filter set, and a fire for another user than `user`. A token
// never makes one, whoever its user is.
bool AdminOnlyCall(const Json::Value& call, const std::string& user);

// Whether a token can name the caller of the runner request `op` at all: not of logout, nor
// of the token ops (a token is refused there as no session is, 106).
bool TokenNamesCaller(std::string_view op);

// Whether a token of `scope` of `user` may make the runner request `op` (runner.h) with
// `message`. Ops that are not named here (login, logout, session, the token ops) are never
// a token's.
bool TokenAllows(TokenScope scope, const std::string& user, std::string_view op,
                 const Json::Value& message);

// A token's name: 1 to 64 bytes, no control characters (the host has checked it is UTF-8).
bool TokenNameUsable(std::string_view name);

struct TokenEntry {
  int64_t id = 0;
  std::string user;
  std::string name;
  TokenScope scope = TokenScope::kSend;
  std::string hash;  // SHA-256 of the token, hex
  int64_t created = 0;   // seconds since the epoch
  int64_t lastUsed = 0;  // 0: never used
  int64_t lastUsedSaved = 0;  // what the file holds of it
};

// The tokens, kept in `path` (JSON, mode 0600, its folder 0700 made when missing), rewritten
// atomically (a temporary file renamed over it, under its lock) after every change.
class TokenStore {
 public:
  static constexpr size_t kPerUser = 20;
  // The file stays within what the platform's small-file reader takes (1 MiB).
  static constexpr size_t kInAll = 2000;
  // A use is written to the file at most this often per token; the list shows it at once.
  static constexpr int64_t kLastUseGrain = 60;

  explicit TokenStore(std::string path) : path_(std::move(path)) {}

  // Reads the file. A missing file is no tokens; one that does not read is logged and taken
  // as none (its next write replaces it). False then.
  bool Load();

  enum class Made { kMade, kFull, kFailed };
  // A new token of `user`; *token receives its text (the only time it exists outside the
  // caller) and *entry what is kept. kFull: the user holds kPerUser (or the store kInAll);
  // kFailed: the file could not be written (nothing changed).
  Made Create(const std::string& user, const std::string& name, TokenScope scope,
              std::time_t now, std::string* token, TokenEntry* entry);
  // The user's tokens, oldest first.
  std::vector<TokenEntry> List(const std::string& user) const;
  enum class Revoked { kRevoked, kMissing, kFailed };
  // Removes a token of `user`. kMissing: none of hers has that id. kFailed: it is refused from
  // now on, but the file could not be written.
  Revoked Revoke(const std::string& user, int64_t id);
  // The token whose text is `token`, its last use set to `now`; none when unknown.
  std::optional<TokenEntry> Use(std::string_view token, std::time_t now);
  // The same without counting a use: whether it still stands.
  std::optional<TokenEntry> Find(std::string_view token) const;

 private:
  bool Save();
  std::string path_;
  int64_t nextId_ = 1;
  std::unordered_map<std::string, TokenEntry> byHash_;
};

// Hex SHA-256 of `text` (OpenSSL EVP).
std::string Sha256Hex(std::string_view text);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_TOKENS_H_
