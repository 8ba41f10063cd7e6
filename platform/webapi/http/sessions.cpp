#include "webapi/http/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace wexo::http {

std::string RandomToken() {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + have, sizeof(bytes) - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no session is better than a guessable one
    have += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

SessionTable::SessionTable(std::chrono::seconds idleTimeout, size_t maxSessions)
    : idleTimeout_(idleTimeout), maxSessions_(maxSessions) {}

Session SessionTable::Create(const std::string& user) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  while (!sessions_.empty() && sessions_.size() >= maxSessions_) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    sessions_.erase(oldest);
  }
  Session session;
  do {
    session.sid = RandomToken();
  } while (sessions_.count(session.sid) != 0);
  session.user = user;
  session.csrf = RandomToken();
  session.lastUsed = now;
  sessions_[session.sid] = session;
  return session;
}

std::optional<Session> SessionTable::Find(const std::string& sid) {
  if (sid.size() != 32) return std::nullopt;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.lastUsed > idleTimeout_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second;
}

void SessionTable::Remove(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(sid);
}

void SessionTable::DropExpired(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.lastUsed > idleTimeout_ ? sessions_.erase(it) : std::next(it);
  }
}

std::optional<Clock::duration> LoginThrottle::Reserve(const std::string& key,
                                                      Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(now);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.failures < kFreeFailures) return Clock::duration{0};
  Entry& entry = it->second;
  const int doublings = std::min(entry.failures - kFreeFailures, 5);
  const Clock::duration step = std::min<Clock::duration>(std::chrono::seconds(1 << doublings),
                                                         kMaxStep);
  const Clock::time_point turn = std::max(now, entry.nextTurn);
  if (turn - now > kMaxWait) return std::nullopt;
  entry.nextTurn = turn + step;
  entry.lastSeen = now;
  return turn - now;
}

void LoginThrottle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[key];
  ++entry.failures;
  entry.lastSeen = now;
  if (entry.nextTurn < now) entry.nextTurn = now;
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

void LoginThrottle::Forget(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.lastSeen > kForget ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace wexo::http
