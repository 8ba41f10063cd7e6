/*
 * Keeps the tokens that act for a user and decides what each may do. Create() hands out the random
 * text once and stores only its SHA-256, by which Find() and Use() look the entry up in byHash_.
 * That map is the working copy: Load() fills it from a JSON file, and Save() writes the whole of
 * it back after a change or a use that is due on disk. TokenAllows() does not touch the store; it
 * judges an operation by scope, user and message, and refuses what it does not list.
 */
#include "webapi/http/tokens.h"

#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "webapi/http/channel.h"
#include "webapi/http/runner.h"
#include "wlibc/log.h"
#include "wlibc/wlibc.h"

namespace wexo::http {
namespace {

constexpr char kTokenPrefix[] = "wxt_";
constexpr size_t kTokenHexDigits = 64;

// The type is checked before each conversion, since jsoncpp throws when a value does not convert.
// A missing field reads as null and simply fails the check. `call` itself must be an object or
// null for the lookup by key.
bool IsCall(const Json::Value& call, const char* api, const char* method) {
  return call["api"].isString() && call["api"].asString() == api && call["version"].isInt() &&
         call["version"].asInt() == 1 && call["method"].isString() &&
         call["method"].asString() == method;
}

bool IsPull(const Json::Value& call) {
  for (const char* api : {"WEXO.Core.PersonalNotification.android",
                          "WEXO.Core.PersonalNotification.iOS",
                          "WEXO.Core.PersonalNotification.windows"}) {
    if (IsCall(call, api, "pull")) return true;
  }
  return false;
}

std::string RandomTokenText() {
  // Two hex digits stand for one byte, so 64 digits carry 32 random bytes, or 256 bits.
  unsigned char bytes[kTokenHexDigits / 2];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    // getrandom may be interrupted or return fewer bytes than asked, hence the loop that goes on
    // from `have`.
    const ssize_t n = ::getrandom(bytes + have, sizeof(bytes) - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no token is better than a guessable one
    have += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token = kTokenPrefix;
  for (unsigned char byte : bytes) {
    // High half first: byte 0xa7 gives index 10, 'a', and then index 7, '7'.
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  std::fill(std::begin(bytes), std::end(bytes), 0);
  return token;
}

// A cheap check of shape that spares hashing text which cannot be a token: 4 characters of prefix
// and 64 digits make 68. Uppercase hex is refused, as RandomTokenText() writes lowercase only.
bool LooksLikeToken(std::string_view token) {
  const size_t prefix = sizeof(kTokenPrefix) - 1;
  if (token.size() != prefix + kTokenHexDigits || token.substr(0, prefix) != kTokenPrefix) {
    return false;
  }
  return std::all_of(token.begin() + prefix, token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json::Value ToJson(const TokenEntry& entry) {
  Json::Value out(Json::objectValue);
  out["id"] = static_cast<Json::Int64>(entry.id);
  out["user"] = entry.user;
  out["name"] = entry.name;
  out["scope"] = TokenScopeName(entry.scope);
  out["hash"] = entry.hash;
  out["created"] = static_cast<Json::Int64>(entry.created);
  out["last_used"] = static_cast<Json::Int64>(entry.lastUsed);
  return out;
}

std::optional<TokenEntry> FromJson(const Json::Value& value) {
  // One missing or mistyped field rejects the whole entry, so no entry is taken over half filled.
  if (!value.isObject() || !value["id"].isInt64() || !value["user"].isString() ||
      !value["name"].isString() || !value["scope"].isString() || !value["hash"].isString() ||
      !value["created"].isInt64() || !value["last_used"].isInt64()) {
    return std::nullopt;
  }
  const std::optional<TokenScope> scope = ParseTokenScope(value["scope"].asString());
  // The hash becomes the map key and must equal a Sha256Hex() result to be found, which has 64
  // digits. Only the length is checked here.
  if (!scope || value["hash"].asString().size() != 64) return std::nullopt;
  TokenEntry entry;
  entry.id = value["id"].asInt64();
  entry.user = value["user"].asString();
  entry.name = value["name"].asString();
  entry.scope = *scope;
  entry.hash = value["hash"].asString();
  entry.created = value["created"].asInt64();
  entry.lastUsed = value["last_used"].asInt64();
  return entry;
}

// Holds the file lock for a scope, so every return releases it. A negative fd means the lock was
// not obtained, which the user of the guard must check. Copying is barred because two copies would
// unlock the same descriptor twice.
struct FileLockGuard {
  explicit FileLockGuard(const std::string& path) : fd(WLIBCFileLock(path.c_str())) {}
  ~FileLockGuard() {
    if (fd >= 0) WLIBCFileUnlock(fd);
  }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  int fd;
};

}  // namespace

std::optional<TokenScope> ParseTokenScope(std::string_view text) {
  if (text == "send") return TokenScope::kSend;
  if (text == "read") return TokenScope::kRead;
  if (text == "all") return TokenScope::kAll;
  return std::nullopt;
}

const char* TokenScopeName(TokenScope scope) {
  switch (scope) {
    case TokenScope::kSend: return "send";
    case TokenScope::kRead: return "read";
    case TokenScope::kAll: return "all";
  }
  return "send";
}

// For the user "alice", a fire call with "user" set to "bob" or to the number 5 gives true; with
// "alice", or with no "user" at all, it gives false.
bool AdminOnlyCall(const Json::Value& call, const std::string& user) {
  if (IsCall(call, "WEXO.Core.PersonalNotification.Filter", "set")) return true;
  if (IsFireCall(call)) {
    const Json::Value& params = call["params"];
    // Any "user" but the caller's own name is another recipient, or a value the module would
    // have to interpret: not a token's to send.
    if (params.isObject() && params.isMember("user") &&
        !(params["user"].isString() && params["user"].asString() == user)) {
      return true;
    }
  }
  return false;
}

// An op unknown here counts as true. The four named ones are also missing from the lists in
// TokenAllows(), so no scope permits them.
bool TokenNamesCaller(std::string_view op) {
  return op != "logout" && op != "tokens" && op != "token_create" && op != "token_revoke";
}

bool TokenAllows(TokenScope scope, const std::string& user, std::string_view op,
                 const Json::Value& message) {
  const bool read = scope == TokenScope::kRead || scope == TokenScope::kAll;
  const bool all = scope == TokenScope::kAll;
  if (op == "call") {
    // Comes before the scope is looked at, so even kAll cannot set the filter or fire to another
    // user.
    if (AdminOnlyCall(message, user)) return false;
    if (all) return true;
    // What is left is kSend, which may fire but not pull, and kRead, which may pull but not fire.
    if (scope == TokenScope::kSend) return IsFireCall(message);
    return IsPull(message);
  }
  // Who the token is: every scope may ask (the answer holds no CSRF token for it).
  if (op == "session") return true;
  // The read scope covers more than looking: marking and deleting are in this group too.
  if (op == "packages" || op == "notifications" || op == "live" || op == "unread" ||
      op == "mark_read" || op == "mark_unread" || op == "mark_all_read" || op == "delete" ||
      op == "search") {
    return read;
  }
  if (op == "push_key" || op == "push_devices" || op == "push_subscribe" ||
      op == "delivery_times" || op == "delivery_times_set") {
    return all;
  }
  // A new op is refused to every token until it is added to one of the groups above.
  return false;
}

bool TokenNameUsable(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The limit of 64 counts bytes, not characters. The cast matters where char is signed: a UTF-8
  // byte such as 0xC3 would be negative there and be taken for a control character.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    std::abort();  // a token that cannot be hashed could never be checked
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // SHA-256 yields 32 bytes, so the result is 64 lowercase digits, the length FromJson() asks for.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool TokenStore::Load() {
  // Emptied first, so a file that does not read leaves a store without tokens rather than the
  // earlier ones.
  byHash_.clear();
  nextId_ = 1;
  struct stat info;
  // No file is the normal first start and counts as success. lstat does not follow links, so a
  // dangling link is not taken for a missing file and goes on to the read.
  if (::lstat(path_.c_str(), &info) != 0 && errno == ENOENT) return true;
  size_t size = 0;
  std::unique_ptr<char, decltype(&std::free)> text(WLIBCFileReadSmall(path_.c_str(), &size),
                                                   std::free);
  Json::Value root;
  if (!text || !ParseJsonText(std::string_view(text.get(), size), &root) || !root.isObject() ||
      !root["next_id"].isInt64() || !root["tokens"].isArray()) {
    WEXO_LOG(LOG_ERR, "the token file does not read; no token is taken from it");
    return false;
  }
  nextId_ = std::max<int64_t>(1, root["next_id"].asInt64());
  for (const Json::Value& value : root["tokens"]) {
    const std::optional<TokenEntry> entry = FromJson(value);
    if (!entry) {
      WEXO_LOG(LOG_ERR, "an entry of the token file does not read; it is left out");
      continue;
    }
    // The stored next_id keeps a revoked token's id from being given again: with ids 1 and 2 made
    // and 2 revoked, it stays 3. The entries can only raise it: a next_id of 2 beside an entry
    // with id 5 becomes 6.
    nextId_ = std::max(nextId_, entry->id + 1);
    byHash_[entry->hash] = *entry;
    // Use() measures from the value on disk, which right after a load is the one just read.
    byHash_[entry->hash].lastUsedSaved = entry->lastUsed;
  }
  return true;
}

bool TokenStore::Save() {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path_.substr(0, slash);
    // Makes the last folder of the path only; its parent has to exist. A folder that is already
    // there is fine.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::vector<const TokenEntry*> entries;
  for (const auto& [hash, entry] : byHash_) entries.push_back(&entry);
  // Ordered by id, so the file lists tokens in the order they were made, whatever their hashes.
  std::sort(entries.begin(), entries.end(),
            [](const TokenEntry* a, const TokenEntry* b) { return a->id < b->id; });
  Json::Value root(Json::objectValue);
  root["next_id"] = static_cast<Json::Int64>(nextId_);
  root["tokens"] = Json::Value(Json::arrayValue);
  for (const TokenEntry* entry : entries) root["tokens"].append(ToJson(*entry));
  const std::string text = CompactJson(root) + "\n";
  FileLockGuard lock(path_);
  if (lock.fd < 0) return false;
  if (WLIBCFileReplace(path_.c_str(), text.data(), text.size(), 0600) != 0) return false;
  // Any save carries the last uses of all entries, so each one's wait for the next write starts
  // afresh. After a failed write this is not reached, and the uses stay due.
  for (auto& [hash, entry] : byHash_) entry.lastUsedSaved = entry.lastUsed;
  return true;
}

TokenStore::Made TokenStore::Create(const std::string& user, const std::string& name,
                                    TokenScope scope, std::time_t now, std::string* token,
                                    TokenEntry* entry) {
  const size_t own = static_cast<size_t>(std::count_if(
      byHash_.begin(), byHash_.end(), [&](const auto& item) { return item.second.user == user; }));
  // Both limits are checked before anything is made, so a full store leaves the map and the next
  // id as they were.
  if (own >= kPerUser || byHash_.size() >= kInAll) return Made::kFull;
  std::string text = RandomTokenText();
  TokenEntry made;
  made.id = nextId_;
  made.user = user;
  made.name = name;
  made.scope = scope;
  made.hash = Sha256Hex(text);
  made.created = static_cast<int64_t>(now);
  // Save() writes what the map holds, so the entry must go in first. If the write fails, the entry
  // and the id are both taken back, and the caller's *token and *entry stay untouched.
  byHash_[made.hash] = made;
  ++nextId_;
  if (!Save()) {
    byHash_.erase(made.hash);
    --nextId_;
    std::fill(text.begin(), text.end(), '\0');
    return Made::kFailed;
  }
  *token = std::move(text);
  *entry = made;
  return Made::kMade;
}

std::vector<TokenEntry> TokenStore::List(const std::string& user) const {
  std::vector<TokenEntry> out;
  for (const auto& [hash, entry] : byHash_) {
    if (entry.user == user) out.push_back(entry);
  }
  std::sort(out.begin(), out.end(),
            [](const TokenEntry& a, const TokenEntry& b) { return a.id < b.id; });
  return out;
}

TokenStore::Revoked TokenStore::Revoke(const std::string& user, int64_t id) {
  const auto found = std::find_if(byHash_.begin(), byHash_.end(), [&](const auto& item) {
    // The user must match as well as the id: another user's token gives kMissing, just like an id
    // that does not exist.
    return item.second.id == id && item.second.user == user;
  });
  if (found == byHash_.end()) return Revoked::kMissing;
  byHash_.erase(found);
  return Save() ? Revoked::kRevoked : Revoked::kFailed;
}

// Returns a copy and records no use; Use() is the one that moves the last use.
std::optional<TokenEntry> TokenStore::Find(std::string_view token) const {
  if (!LooksLikeToken(token)) return std::nullopt;
  const auto found = byHash_.find(Sha256Hex(token));
  if (found == byHash_.end()) return std::nullopt;
  return found->second;
}

std::optional<TokenEntry> TokenStore::Use(std::string_view token, std::time_t now) {
  if (!LooksLikeToken(token)) return std::nullopt;
  const auto found = byHash_.find(Sha256Hex(token));
  if (found == byHash_.end()) return std::nullopt;
  TokenEntry& entry = found->second;
  entry.lastUsed = static_cast<int64_t>(now);
  // The last use is for the user's eyes: a minute's precision on disk spares a write per call.
  if (entry.lastUsed - entry.lastUsedSaved >= kLastUseGrain && !Save()) {
    WEXO_LOG(LOG_ERR, "the token file could not be written");
  }
  return entry;
}

}  // namespace wexo::http
