/*
 * Decides when a password login or a bearer token may be tried, and manages a user's own tokens.
 * Both kinds of attempt first reserve a turn with throttle_ under a key made by ThrottleKey. A
 * login becomes a Job that enters queue_, waits in heldLogins_ until LoginEnded resumes it, or is
 * refused. A token is checked in this process, at once or later from deferredBearers_ through
 * RunDueBearers, and a valid one leads on to Serve with its user and scope. A turn reserved for a
 * token has to be settled by Succeeded, Failed, Abandoned or Unhold.
 */
#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "webapi/http/supervisor.h"
#include "wlibc/log.h"

namespace wexo::http {

namespace {

constexpr size_t kMaxAddressBytes = 64;
// The key under which logins count against the per-user limit of workers: no account has it.
constexpr char kLoginsKey[] = "\n";
// Failed token attempts count in the login throttle's table of addresses; under this account
// key (no account has it) beside the address, so that they slow that address alone.
constexpr char kBearerAccount[] = "\nbearer ";

}  // namespace

void Supervisor::Bearer(const Frame& frame, const RunnerRequest& request, Clock::time_point now) {
  const std::string address = request.message["address"].asString();
  // Without an address the question is the HTTP process's own, about a stream it holds.
  if (address.empty()) return CheckBearer(frame, request, "", now);
  if (address.size() > kMaxAddressBytes) return Answer(frame.id, NoSessionAnswer());
  const std::string key = ThrottleKey(address);
  const LoginThrottle::Turn turn = throttle_.Reserve(kBearerAccount + key, key, now);
  using Kind = LoginThrottle::Turn::Kind;
  // A token attempt is not parked the way a login is, so a hold is taken back at once and the
  // token is refused below without being looked up.
  if (turn.kind == Kind::kHold) throttle_.Unhold(key);
  if (turn.kind != Kind::kTry || deferredBearers_.size() >= kMaxQueued) {
    // The turn was reserved before the room in deferredBearers_ was checked, so a full list has to
    // give it back.
    if (turn.kind == Kind::kTry) throttle_.Abandoned(key);
    WEXO_LOG(LOG_ERR, "a token refused untried: too many attempts from %s", key.c_str());
    return Answer(frame.id, NoSessionAnswer());
  }
  if (turn.wait <= Clock::duration::zero()) return CheckBearer(frame, request, key, now);
  // The parsed request is not kept, only the frame, the throttle key and the due time;
  // RunDueBearers parses the body again.
  deferredBearers_.push_back({frame, key, now + turn.wait});
}

void Supervisor::CheckBearer(const Frame& frame, const RunnerRequest& request,
                             const std::string& key, Clock::time_point now) {
  const std::optional<TokenEntry> token =
      tokens_.Use(request.message["bearer"].asString(), std::time(nullptr));
  if (!token) {
    // An empty key means that Bearer reserved no turn, so there is nothing to settle, here or on
    // success.
    if (!key.empty()) {
      throttle_.Failed(kBearerAccount + key, key, now);
      WEXO_LOG(LOG_ERR, "a token was refused from %s", key.c_str());
    }
    return Answer(frame.id, NoSessionAnswer());
  }
  if (!key.empty()) throttle_.Succeeded(kBearerAccount + key, key);
  Caller caller;
  caller.user = token->user;
  caller.scope = token->scope;
  Serve(frame, request, caller, now);
}

void Supervisor::RunDueBearers(Clock::time_point now) {
  for (auto it = deferredBearers_.begin(); it != deferredBearers_.end();) {
    // Waits differ between addresses, so the list is not ordered by due time and the walk must go
    // on past an entry that is not due.
    if (it->notBefore > now) {
      ++it;
      continue;
    }
    DeferredBearer due = std::move(*it);
    it = deferredBearers_.erase(it);
    const std::optional<RunnerRequest> request = ParseRunnerRequest(due.frame.body);
    if (request) {
      CheckBearer(due.frame, *request, due.key, now);
    } else {
      // No token was tried, but the turn reserved in Bearer still has to be settled.
      throttle_.Abandoned(due.key);
      Answer(due.frame.id, InternalErrorAnswer());
    }
    // The body carries the bearer token, so it is overwritten before the memory is released.
    std::fill(due.frame.body.begin(), due.frame.body.end(), '\0');
  }
}

void Supervisor::Login(uint32_t id, const RunnerRequest& request, std::string body,
                       Clock::time_point now) {
  Json::Value refused(Json::objectValue);
  refused["ok"] = false;
  const std::string account = request.message["account"].asString();
  const std::string address = request.message["address"].asString();
  // Checked before Reserve, so a login refused here takes no turn. Held and queued logins count
  // together against kMaxQueued.
  if (!AccountNameUsable(account) || address.size() > kMaxAddressBytes ||
      queue_.size() + heldLogins_.size() >= kMaxQueued) {
    ++logins_["refused"];
    return Answer(id, refused);
  }
  const std::string key = ThrottleKey(address);
  Job job;
  job.id = id;
  job.op = request.op;
  job.limitKey = kLoginsKey;
  job.payload = "\n\n" + body;
  // The payload now has its own copy of the body with the password in it, so this one is
  // overwritten.
  std::fill(body.begin(), body.end(), '\0');
  job.account = account;
  // The throttle key, not the raw address: LoginEnded compares with this field and must be given
  // the same form.
  job.address = key;
  Queue(std::move(job), throttle_.Reserve(account, key, now), now);
}

// Carries out a turn from Reserve or Resume: a refusal is answered and its payload wiped, a hold
// parks the job, and a try enters queue_ with the earliest time it may start.
void Supervisor::Queue(Job job, const LoginThrottle::Turn& turn, Clock::time_point now) {
  using Kind = LoginThrottle::Turn::Kind;
  if (turn.kind == Kind::kRefuse) {
    // The HTTP process logs it, with the client's address as it knows it.
    ++logins_["throttled"];
    std::fill(job.payload.begin(), job.payload.end(), '\0');
    Json::Value refused(Json::objectValue);
    refused["ok"] = false;
    refused["throttled"] = true;
    return Answer(job.id, refused);
  }
  if (turn.kind == Kind::kHold) return heldLogins_.push_back(std::move(job));
  job.notBefore = now + turn.wait;
  queue_.push_back(std::move(job));
}

// Walks the held logins of one address, oldest first, and asks the throttle about each again.
// Those it lets go or refuses leave the list through Queue; the first that must still wait ends
// the walk, which keeps their order.
void Supervisor::LoginEnded(const std::string& address, Clock::time_point now) {
  for (auto it = heldLogins_.begin(); it != heldLogins_.end();) {
    if (it->address != address) {
      ++it;
      continue;
    }
    const LoginThrottle::Turn turn = throttle_.Resume(it->account, address, now);
    // The job has not been moved yet, so it stays in its place. Returning here also means that
    // Queue never appends to heldLogins_ during this walk.
    if (turn.kind == LoginThrottle::Turn::Kind::kHold) return;
    Job job = std::move(*it);
    it = heldLogins_.erase(it);
    Queue(std::move(job), turn, now);
  }
}

void Supervisor::ServeTokens(const Frame& frame, const RunnerRequest& request,
                             const std::string& user) {
  const std::string name = request.Name();
  Json::Value answer(Json::objectValue);
  // The fields of a token that may be shown again; the token text itself is not among them and is
  // added only to the answer that creates it.
  const auto shown = [](const TokenEntry& entry) {
    Json::Value out(Json::objectValue);
    out["id"] = static_cast<Json::Int64>(entry.id);
    out["name"] = entry.name;
    out["scope"] = TokenScopeName(entry.scope);
    out["created"] = static_cast<Json::Int64>(entry.created);
    out["last_used"] = static_cast<Json::Int64>(entry.lastUsed);
    return out;
  };
  if (name == "tokens") {
    answer["list"] = Json::Value(Json::arrayValue);
    for (const TokenEntry& entry : tokens_.List(user)) answer["list"].append(shown(entry));
    return Answer(frame.id, answer);
  }
  if (name == "token_create") {
    const std::string tokenName = request.message["name"].asString();
    const std::optional<TokenScope> scope = ParseTokenScope(request.message["scope"].asString());
    if (!TokenNameUsable(tokenName) || !scope) {
      answer["refused"] = true;
      return Answer(frame.id, answer);
    }
    std::string token;
    TokenEntry entry;
    switch (tokens_.Create(user, tokenName, *scope, std::time(nullptr), &token, &entry)) {
      case TokenStore::Made::kFull:
        // The limit itself is the answer's value, so the client can name it.
        answer["full"] = static_cast<Json::UInt64>(TokenStore::kPerUser);
        return Answer(frame.id, answer);
      case TokenStore::Made::kFailed:
        WEXO_LOG(LOG_ERR, "a token could not be stored");
        return Answer(frame.id, InternalErrorAnswer());
      case TokenStore::Made::kMade:
        break;
    }
    answer["token"] = shown(entry);
    answer["token"]["token"] = token;
    Send(frame.id, CompactJson(answer));
    std::fill(token.begin(), token.end(), '\0');
    return;
  }
  // Every other name ends here, so a new token op needs its own branch above. ParseRunnerRequest
  // has already required an integer id for token_revoke.
  const int64_t id = request.message["id"].asInt64();
  switch (tokens_.Revoke(user, id)) {
    case TokenStore::Revoked::kMissing:
      answer["missing"] = true;
      return Answer(frame.id, answer);
    case TokenStore::Revoked::kFailed:
      WEXO_LOG(LOG_ERR, "a revoked token could not be removed from its file");
      return Answer(frame.id, InternalErrorAnswer());
    case TokenStore::Revoked::kRevoked:
      break;
  }
  answer["id"] = static_cast<Json::Int64>(id);
  answer["user"] = user;
  Answer(frame.id, answer);
}

// Control bytes, space, slash and colon are refused, so no usable account can equal the throttle
// and limit keys that begin with a newline. Bytes from 0x80 up pass, which lets UTF-8 names
// through; the limit of 64 counts bytes, not characters.
bool AccountNameUsable(std::string_view account) {
  if (account.empty() || account.size() > 64) return false;
  return std::all_of(account.begin(), account.end(), [](char c) {
    // Without the cast, a byte such as 0xc3 would be negative where char is signed, and would fail
    // the comparison.
    return static_cast<unsigned char>(c) >= 0x21 && c != 0x7f && c != '/' && c != ':';
  });
}

std::string ThrottleKey(const std::string& address) {
  in6_addr v6;
  // Text without a colon, or that does not parse as IPv6, is its own key.
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return address;
  }
  // An IPv4 client seen through an IPv6 socket has these 12 bytes in front of its 4 address bytes.
  // It gets the plain IPv4 text, so both forms share one count.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof(text))) return text;
  }
  // One client often has a whole /64 to choose addresses from, so the low 8 bytes are cleared and
  // all its addresses share one key.
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof(text))) return address;
  return std::string(text) + "/64";
}

}  // namespace wexo::http
