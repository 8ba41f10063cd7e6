/*
 * Keeps login sessions in memory, paces login attempts by address and account, and limits the rate
 * of calls by key. Time comes in as an argument and old entries are dropped during later calls.
 * Nothing here takes a lock, so calls on one object must not overlap. A try granted by
 * LoginThrottle holds a slot until Failed(), Succeeded() or Abandoned() returns it; a held attempt
 * ends with Resume() or Unhold().
 */
#include "webapi/http/sessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace wexo::http {

std::string RandomToken() {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop.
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

// Goes through the whole string even after a mismatch, so that the time taken does not tell how
// many leading characters were right.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

SessionTable::SessionTable(std::chrono::seconds idleTimeout, size_t maxSessions,
                           size_t maxPerUser)
    : idleTimeout_(idleTimeout), maxSessions_(maxSessions), maxPerUser_(maxPerUser) {}

Session SessionTable::Create(const std::string& user, Clock::time_point now) {
  DropExpired(now);
  std::vector<std::string>& own = byUser_[user];
  while (!own.empty() && own.size() >= maxPerUser_) {
    const auto oldest = std::min_element(own.begin(), own.end(), [&](const auto& a, const auto& b) {
      return sessions_.at(a).lastUsed < sessions_.at(b).lastUsed;
    });
    // Not done through Erase(), which would drop the user's emptied list while `own` still refers
    // to it.
    sessions_.erase(*oldest);
    own.erase(oldest);
  }
  while (!sessions_.empty() && sessions_.size() >= maxSessions_) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    Erase(std::string(oldest->first));
  }
  Session session;
  do {
    session.sid = RandomToken();
  } while (sessions_.count(session.sid) != 0);
  session.user = user;
  session.csrf = RandomToken();
  session.lastUsed = now;
  sessions_[session.sid] = session;
  // Looked up afresh: the loop over maxSessions_ may have erased the user's last session and with
  // it the list behind `own`.
  byUser_[user].push_back(session.sid);
  return session;
}

std::optional<Session> SessionTable::Find(const std::string& sid, Clock::time_point now) {
  if (sid.size() != 32) return std::nullopt;
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.lastUsed > idleTimeout_) {
    Erase(sid);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second;
}

void SessionTable::Remove(const std::string& sid) { Erase(sid); }

void SessionTable::Erase(const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  auto user = byUser_.find(it->second.user);
  if (user != byUser_.end()) {
    user->second.erase(std::remove(user->second.begin(), user->second.end(), sid),
                       user->second.end());
    if (user->second.empty()) byUser_.erase(user);
  }
  sessions_.erase(it);
}

void SessionTable::DropExpired(Clock::time_point now) {
  // Collected first, since Erase() would invalidate the iterator of the loop.
  std::vector<std::string> expired;
  for (const auto& [sid, session] : sessions_) {
    if (now - session.lastUsed > idleTimeout_) expired.push_back(sid);
  }
  for (const std::string& sid : expired) Erase(sid);
}

namespace {

// The wait before the next attempt after `failures` failures: none for the free ones, then
// 1, 2, 4, ... seconds up to `cap`.
Clock::duration Step(int failures, Clock::duration cap) {
  if (failures < LoginThrottle::kFreeFailures) return Clock::duration{0};
  // Capping the doublings keeps the shift small: two failures past the free ones give 4 seconds,
  // five or more give 32, before `cap` applies.
  const int doublings = std::min(failures - LoginThrottle::kFreeFailures, 5);
  return std::min<Clock::duration>(std::chrono::seconds(1 << doublings), cap);
}

}  // namespace

LoginThrottle::Turn LoginThrottle::Reserve(const std::string& account, const std::string& address,
                                           Clock::time_point now) {
  return Take(account, address, now, false);
}

LoginThrottle::Turn LoginThrottle::Resume(const std::string& account, const std::string& address,
                                          Clock::time_point now) {
  return Take(account, address, now, true);
}

LoginThrottle::Turn LoginThrottle::Take(const std::string& account, const std::string& address,
                                        Clock::time_point now, bool resumed) {
  Forget(now);
  Entry& entry = addresses_.Touch(address);
  entry.lastSeen = now;
  // A resumed attempt gives its held place back before the checks, so it can be held again even
  // when the places were full.
  if (resumed && entry.held > 0) --entry.held;
  Turn turn;
  if (entry.out >= kParallelAttempts) {
    if (entry.held >= kMaxHeld) return turn;
    ++entry.held;
    turn.kind = Turn::Kind::kHold;
    return turn;
  }
  if (entry.failures >= kFreeFailures) {
    // A granted try books the next turn one step later. With a step of 4 seconds and no turn
    // booked, two tries at the same moment wait 0 and 4 seconds. A refusal books nothing.
    const Clock::time_point at = std::max(now, entry.nextTurn);
    if (at - now > kMaxWait) return turn;
    entry.nextTurn = at + Step(entry.failures, kMaxStep);
    turn.wait = at - now;
  }
  ++entry.out;
  // Failures on the account can lengthen the wait but do not refuse the try, so wrong guesses from
  // elsewhere delay the owner without locking the account.
  if (Entry* own = accounts_.Find(account)) {
    turn.wait = std::max(turn.wait, Step(own->failures, kMaxAccountDelay));
  }
  turn.kind = Turn::Kind::kTry;
  return turn;
}

void LoginThrottle::Failed(const std::string& account, const std::string& address,
                           Clock::time_point now) {
  Entry& byAddress = addresses_.Touch(address);
  // Forget() goes by lastSeen alone, so the entry may be a new one that does not count this
  // attempt.
  if (byAddress.out > 0) --byAddress.out;
  ++byAddress.failures;
  byAddress.lastSeen = now;
  if (byAddress.nextTurn < now) byAddress.nextTurn = now;
  Entry& byAccount = accounts_.Touch(account);
  ++byAccount.failures;
  byAccount.lastSeen = now;
}

// The address keeps its failures: a login to an account of one's own must not clear the way
// for spraying others from the same address.
void LoginThrottle::Succeeded(const std::string& account, const std::string& address) {
  Abandoned(address);
  accounts_.Erase(account);
}

void LoginThrottle::Abandoned(const std::string& address) {
  if (Entry* entry = addresses_.Find(address); entry && entry->out > 0) --entry->out;
}

void LoginThrottle::Unhold(const std::string& address) {
  if (Entry* entry = addresses_.Find(address); entry && entry->held > 0) --entry->held;
}

void LoginThrottle::Forget(Clock::time_point now) {
  const auto stale = [now](const Entry& entry) { return now - entry.lastSeen > kForget; };
  addresses_.DropStale(stale);
  accounts_.DropStale(stale);
}

// A call costs interval_, and tolerance_ is how far ahead a key may run: 60 per minute with a
// burst of 5 gives 1 and 4 seconds. Zero arguments count as 1, which avoids a division by zero and
// a wrapped subtraction. interval_ must be declared before tolerance_, which reads it.
RateLimit::RateLimit(size_t burst, size_t perMinute, size_t capacity)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) /
                std::max<size_t>(perMinute, 1)),
      tolerance_(interval_ * static_cast<Clock::rep>(std::max<size_t>(burst, 1) - 1)),
      keys_(capacity) {}

// Returns the wait, or nothing when the call is allowed. With an interval of 1 second and a
// tolerance of 4, five calls at one moment move usedUntil 5 seconds ahead; the sixth finds 5 > 4
// and must wait 1 second. A refused call is not charged.
std::optional<Clock::duration> RateLimit::Take(const std::string& key, Clock::time_point now) {
  // An entry that has run out means the same as none, so dropping it loses nothing.
  keys_.DropStale([now](Clock::time_point usedUntil) { return usedUntil <= now; });
  Clock::time_point* found = keys_.Find(key);
  const Clock::time_point usedUntil = found != nullptr ? std::max(*found, now) : now;
  if (usedUntil - now > tolerance_) return usedUntil - tolerance_ - now;
  keys_.Touch(key) = usedUntil + interval_;
  return std::nullopt;
}

}  // namespace wexo::http
