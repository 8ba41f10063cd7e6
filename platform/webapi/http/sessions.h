// Sessions of the HTTP host and the slowing down of failed logins. Both live in the HTTP
// process only; nothing here is ever logged.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SESSIONS_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SESSIONS_H_

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
  SessionTable(std::chrono::seconds idleTimeout, size_t maxSessions);

  // A new session for the user. When the table is full, the least recently used goes.
  Session Create(const std::string& user);
  // The live session of that SID, its idle time restarted; none when unknown or idle past
  // the timeout (it is then removed).
  std::optional<Session> Find(const std::string& sid);
  void Remove(const std::string& sid);

 private:
  void DropExpired(Clock::time_point now);

  std::mutex mutex_;
  std::chrono::seconds idleTimeout_;
  size_t maxSessions_;
  std::unordered_map<std::string, Session> sessions_;
};

// Failed logins per key (account and address): the first few are answered after the fixed
// delay only; after that each further attempt of the key gets a turn that lies a growing
// step after the previous turn, so attempts in parallel do not get around it.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kMaxStep{30};
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr std::chrono::minutes kForget{15};

  // How long this attempt waits before it is tried; none when it would wait past kMaxWait
  // (it is then refused untried).
  std::optional<Clock::duration> Reserve(const std::string& key, Clock::time_point now);
  void Failed(const std::string& key, Clock::time_point now);
  void Succeeded(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point nextTurn;
    Clock::time_point lastSeen;
  };
  void Forget(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SESSIONS_H_
