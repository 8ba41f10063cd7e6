// Sessions, the slowing down of failed logins and the limit of a user's calls. All live in the
// runner only (the process that parses HTTP never holds them); nothing here is ever logged.
// Single-threaded: the runner's supervisor is their only user.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SESSIONS_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SESSIONS_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wexo::http {

using Clock = std::chrono::steady_clock;

// 128 random bits from getrandom(), as 32 lower-case hex digits.
std::string RandomToken();
// Comparison whose time does not depend on where the texts differ.
bool SameToken(const std::string& a, const std::string& b);

struct Session {
  std::string sid;
  std::string user;
  std::string csrf;
  Clock::time_point lastUsed;
};

class SessionTable {
 public:
  SessionTable(std::chrono::seconds idleTimeout, size_t maxSessions, size_t maxPerUser);

  // A new session for the user. An account over its own bound loses its least recently
  // used session; a full table loses its least recently used one.
  Session Create(const std::string& user, Clock::time_point now = Clock::now());
  // The live session of that SID, its idle time restarted; none when unknown or idle past
  // the timeout (it is then removed).
  std::optional<Session> Find(const std::string& sid, Clock::time_point now = Clock::now());
  // Ends the session of that SID; an unknown one changes nothing.
  void Remove(const std::string& sid);
  size_t Size() const { return sessions_.size(); }
  // The sessions still live at `now` (the expired ones go first).
  size_t Live(Clock::time_point now) {
    DropExpired(now);
    return Size();
  }

 private:
  void DropExpired(Clock::time_point now);
  void Erase(const std::string& sid);

  std::chrono::seconds idleTimeout_;
  size_t maxSessions_;
  size_t maxPerUser_;
  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, std::vector<std::string>> byUser_;  // user -> SIDs
};

// A map of at most `capacity` entries: a new key beyond it pushes the least recently touched
// one out.
template <typename Value>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity) {}

  Value* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  Value& Touch(const std::string& key) {
    if (Value* value = Find(key)) return *value;
    while (index_.size() >= capacity_ && !order_.empty()) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, Value{});
    index_[key] = order_.begin();
    return order_.front().second;
  }
  void Erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  // Drops the least recently touched entries for which `stale` holds.
  template <typename Stale>
  void DropStale(Stale stale) {
    while (!order_.empty() && stale(order_.back().second)) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  size_t Size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::string, Value>;
  size_t capacity_;
  std::list<Entry> order_;  // most recently touched first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// Login attempts, counted per address (every account tried from it) and per account (from
// every address):
// - an address gets a few failures free; after that each attempt of the address gets a turn
//   a growing step after the one before, and one whose turn lies past kMaxWait is refused
//   untried. Spraying many accounts from one address is slowed like guessing one.
// - at most kParallelAttempts attempts of an address are out at once (waiting for their turn
//   or being tried); the next ones are held until one of those ends, and beyond kMaxHeld
//   refused untried. So attempts in parallel cannot all be tried before the first failures
//   count, while correct logins in parallel (many people behind one NAT) count nothing.
// - an account's failures delay every attempt for it by a growing time, at most
//   kMaxAccountDelay, and never refuse one: a stranger cannot lock the owner out.
// Both tables hold at most `capacity` entries whatever is sent.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kParallelAttempts = 4;  // of an address out at once
  static constexpr int kMaxHeld = 64;          // of an address waiting for one of those
  static constexpr std::chrono::seconds kMaxStep{30};
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr std::chrono::seconds kMaxAccountDelay{8};
  static constexpr std::chrono::minutes kForget{15};

  // What becomes of one attempt.
  struct Turn {
    enum class Kind { kTry, kHold, kRefuse };
    Kind kind = Kind::kRefuse;
    Clock::duration wait{0};  // of kTry: how long it waits before it is tried
  };

  explicit LoginThrottle(size_t capacity = 4096) : addresses_(capacity), accounts_(capacity) {}

  // kTry: the attempt is tried after `wait` and then ends in Failed, Succeeded or Abandoned.
  // kHold: as many attempts of the address as may be out at once are out; ask again with
  // Resume() when one of them ends. kRefuse: refused untried.
  Turn Reserve(const std::string& account, const std::string& address, Clock::time_point now);
  // A held attempt asks again; as Reserve, and it no longer counts as held.
  Turn Resume(const std::string& account, const std::string& address, Clock::time_point now);
  // A tried attempt ended: a failure counts against the address and the account; a success
  // clears the account's failures but keeps the address's.
  void Failed(const std::string& account, const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& account, const std::string& address);
  void Abandoned(const std::string& address);  // not tried after all
  // A held attempt given up instead of resumed.
  void Unhold(const std::string& address);
  size_t Size() const { return addresses_.Size() + accounts_.Size(); }

 private:
  struct Entry {
    int failures = 0;
    int out = 0;   // reserved, not yet ended
    int held = 0;  // waiting for one of those to end
    Clock::time_point nextTurn;
    Clock::time_point lastSeen;
  };
  Turn Take(const std::string& account, const std::string& address, Clock::time_point now,
            bool resumed);
  void Forget(Clock::time_point now);

  BoundedMap<Entry> addresses_;
  BoundedMap<Entry> accounts_;
};

// A rate per key: `burst` at once, then one every minute / `perMinute`. A key that has used
// nothing for long enough to have its whole burst back is the same as a key never seen, so the
// table forgets it; it holds at most `capacity` keys whatever is sent.
class RateLimit {
 public:
  RateLimit(size_t burst, size_t perMinute, size_t capacity = 4096);

  // None when `key` may go now (it is then counted); otherwise how long until it may.
  std::optional<Clock::duration> Take(const std::string& key, Clock::time_point now);
  size_t Size() const { return keys_.Size(); }

 private:
  Clock::duration interval_;   // between two, once the burst is used
  Clock::duration tolerance_;  // how far ahead of now a key may have used its share
  // For each key, when its share would be used up at the steady rate.
  BoundedMap<Clock::time_point> keys_;
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SESSIONS_H_
