#include "webapi/http/server.h"

#include <syslog.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webapi/host.h"
#include "webapi/http/connection.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/proxy.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/runner.h"

namespace wexo::http {
namespace {

// A stream beyond what its session, its user or the host may have open.
constexpr int kErrorTooManyStreams = 429;
constexpr Json::ArrayIndex kStreamBatch = kLiveBatch;
constexpr int kStreamSendBuffer = 64 * 1024;

// The caller of a runner question: a session's SID, or a token held as kBearerKey + TOKEN.
void PutCaller(Json::Value& question, const std::string& sid) {
  if (sid.rfind(kBearerKey, 0) == 0) {
    question["bearer"] = sid.substr(kBearerKey.size());
  } else {
    question["sid"] = sid;
  }
}

}  // namespace

// An app names its session in the SID header; a page's EventSource sends the cookie and can
// send no header, so its CSRF token comes in the query.
void Connection::Events() {
  const auto lastHeader = request_.find("Last-Event-ID");
  const std::optional<StreamQuery> start = ParseStreamQuery(
      lastHeader != request_.end() ? lastHeader->value() : "", QueryOf(request_.target()));
  live_ = std::make_unique<Live>();
  const auto sidHeader = request_.find(kSidHeader);
  if (BearerOf(request_)) {
    // A token stands where a SID would (PutCaller); with a session beside it, nothing does.
    const std::optional<SessionClaim> claim = ClaimOf(request_, false);
    if (claim) live_->sid = std::string(kBearerKey) + claim->bearer;
    live_->address = address_;
  } else if (sidHeader != request_.end()) {
    live_->sid = std::string(sidHeader->value());
  } else {
    const auto cookie = request_.find(bhttp::field::cookie);
    if (cookie != request_.end()) live_->sid = CookieValue(cookie->value(), kCookieName);
    const auto csrfHeader = request_.find(kCsrfHeader);
    live_->csrf = csrfHeader != request_.end() ? std::string(csrfHeader->value())
                                               : start ? start->csrf : std::string();
  }
  live_->last = start ? start->after : -1;
  const bool token = BearerOf(request_).has_value();
  const auto refuse = [this, token] {
    Response response =
        JsonResponse(request_, Failure(webapi::kErrorNoSession), bhttp::status::unauthorized);
    if (!token) return Send(std::move(response));
    SendLater(std::move(response), state_.limits.failedLoginDelay);
  };
  // A SID is never kBearerKey and a token: only the token's own header makes one a stream's.
  if (live_->sid.empty() || (!token && live_->sid.rfind(kBearerKey, 0) == 0)) {
    live_.reset();
    return refuse();
  }
  if (!start) {
    // Without a valid session the answer is 106 whatever the query.
    Json::Value question = Op("session");
    PutCaller(question, live_->sid);
    if (token) question["address"] = address_;
    if (live_->csrf) question["csrf"] = *live_->csrf;
    live_.reset();
    return AskRunner(question, [this, refuse](const Json::Value& answer) {
      if (answer["error"].asInt() == webapi::kErrorNoSession) return refuse();
      Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
    });
  }
  live_->fetching = true;
  AskRunner(LiveQuestion(), [this, refuse](const Json::Value& answer) {
    if (answer["error"].asInt() == webapi::kErrorNoSession) {
      live_.reset();
      return refuse();
    }
    if (answer["error"].asInt() == kErrorNoRights) {
      live_.reset();
      return Send(JsonResponse(request_, Failure(kErrorNoRights), bhttp::status::forbidden));
    }
    if (!answer["list"].isArray() || !answer["user"].isString()) {
      live_.reset();
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal),
                               bhttp::status::internal_server_error));
    }
    if (live_->last < 0) live_->last = answer["last"].asInt64();
    StartStream(answer);
  });
}

// The stream's question: its session, and what it has seen.
Json::Value Connection::LiveQuestion() const {
  Json::Value question = Op("live");
  PutCaller(question, live_->sid);
  if (!live_->address.empty()) question["address"] = live_->address;
  if (live_->csrf) question["csrf"] = *live_->csrf;
  question["after"] = static_cast<Json::Int>(std::min<int64_t>(live_->last, INT32_MAX));
  question["limit"] = static_cast<Json::Int>(kStreamBatch);
  return question;
}

void Connection::StartStream(const Json::Value& first) {
  const StreamLimits limits{state_.limits.streamsPerSession, state_.limits.streamsPerUser,
                            state_.limits.maxConnections * 3 / 4};
  live_->token = state_.streams.Add(
      first["user"].asString(), live_->sid, live_->csrf, live_->last, limits,
      [weak = weak_from_this()](const std::shared_ptr<const Json::Value>& answer) {
        if (auto self = weak.lock()) {
          asio::post(self->stream_.get_executor(), [self, answer] {
            try {
              self->OnDelivered(*answer);
            } catch (...) {
              syslog(LOG_ERR, "server.cpp:%d a stream failed with an exception", __LINE__);
              self->EndStream();
            }
          });
        }
      });
  if (live_->token == 0) {
    live_.reset();
    return Send(JsonResponse(request_, Failure(kErrorTooManyStreams),
                             bhttp::status::too_many_requests));
  }
  // From here on the connection is the stream's: no more requests, and a deadline for each
  // write alone.
  stream_.expires_never();
  // The kernel's share of what a stream holds is bounded too, so that a client that does not
  // read is soon seen as one.
  beast::error_code ignored;
  stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n");
  OnFetched(first);
  // What came between the first answer and the registration is not missed.
  live_->again = true;
  FetchIfDue();
  KeepAlive();
  WatchClient();
}

// The stream asks for more only once the client has taken all it was sent: it holds one
// batch at most, and a client that stops reading stops its questions too, until the write
// deadline ends it. Its next connection with Last-Event-ID gets the rest from the store.
void Connection::FetchIfDue() {
  if (live_->again && !live_->fetching && !live_->writing) Fetch();
}

// Everything after the newest id sent, a batch at a time.
void Connection::Fetch() {
  live_->fetching = true;
  live_->again = false;
  AskRunner(LiveQuestion(), [this](const Json::Value& answer) {
    if (!live_ || live_->ended) return;
    // The session ended (logout, expiry): so does its stream.
    if (answer["error"].asInt() == webapi::kErrorNoSession) return EndStream();
    OnFetched(answer);
  });
}

void Connection::OnFetched(const Json::Value& answer) {
  live_->fetching = false;
  const Json::Value& list = answer["list"];
  std::string events;
  if (list.isArray()) {
    for (const Json::Value& notification : list) {
      if (notification["id"].asInt64() <= live_->last) continue;
      live_->last = notification["id"].asInt64();
      events += StreamEvent(notification);
    }
    // A full batch leaves more behind.
    if (list.size() >= kStreamBatch) live_->again = true;
  }
  if (!events.empty()) {
    state_.streams.Sent(live_->token, live_->last);
    Write(std::move(events));
  }
  FetchIfDue();
}

// The answer to the one question asked for all the user's streams ({"list", "last", "after"}).
// A stream with a write or a question of its own under way takes none of it (it holds one
// batch at most): it asks for itself once it is free.
void Connection::OnDelivered(const Json::Value& answer) {
  if (!live_ || live_->ended) return;
  // Another screen's change: told at once, apart from the notifications and their ids.
  const Json::Value& change = answer["change"];
  if (change.isObject()) return Write(InboxStreamEvent(change["kind"].asString(), change["data"]));
  if (answer["error"].asInt() == webapi::kErrorNoSession) return EndStream();
  // An answer from after what this stream has sent would leave a gap: it asks for itself.
  if (live_->fetching || live_->writing || answer["after"].asInt64() > live_->last) {
    live_->again = true;
    return FetchIfDue();
  }
  OnFetched(answer);
}

void Connection::Write(std::string text) {
  live_->pending += text;
  if (!live_->writing) WriteNext();
}

void Connection::WriteNext() {
  if (live_->ended) return;
  if (live_->pending.empty()) {
    live_->writing = false;
    deadline_.cancel();
    return FetchIfDue();
  }
  live_->writing = true;
  auto text = std::make_shared<std::string>(std::move(live_->pending));
  live_->pending.clear();
  // A client that does not take a write in time has fallen behind: the stream ends rather
  // than keep what it cannot send.
  const uint64_t write = ++live_->writes;
  deadline_.expires_after(state_.limits.requestTimeout);
  deadline_.async_wait([self = shared_from_this(), write](beast::error_code ec) {
    if (ec || !self->live_ || !self->live_->writing || self->live_->writes != write) return;
    // What it did not take is never sent: a reset frees it at once and tells the client as
    // soon as it reads, where a closing handshake would leave it queued behind a shut window
    // until the kernel drops the connection without a word.
    beast::error_code ignored;
    self->stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    self->EndStream();
  });
  asio::async_write(stream_, asio::buffer(*text),
                    asio::bind_executor(stream_.get_executor(),
                                        [self = shared_from_this(), text](beast::error_code ec, size_t) {
                                          if (ec) return self->EndStream();
                                          self->WriteNext();
                                        }));
}

void Connection::KeepAlive() {
  timer_.expires_after(std::chrono::seconds(15));
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->live_ || self->live_->ended) return;
    // A stream with a write under way is not quiet.
    if (!self->live_->writing) self->Write(std::string(kStreamKeepAlive));
    // Now and then the stream asks for itself: a session that ended ends it, and nothing a
    // lost push announced stays behind.
    self->live_->again = true;
    self->FetchIfDue();
    self->KeepAlive();
  });
}

// A client that goes away ends the stream at once, not at the next write.
void Connection::WatchClient() {
  stream_.async_read_some(
      asio::buffer(scratch_, sizeof(scratch_)),
      asio::bind_executor(stream_.get_executor(),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->EndStream();
                            self->WatchClient();
                          }));
}

void Connection::EndStream() {
  if (!live_ || live_->ended) return;
  live_->ended = true;
  state_.streams.Remove(live_->token);
  timer_.cancel();
  deadline_.cancel();
  Close();
}

void AskForStreams(RunnerChannel& runner, const asio::any_io_executor& executor,
                   const LiveStreams::Question& question, LiveStreams::Answered done) {
  struct Both {
    Json::Value answer;
    std::vector<std::string> ended;
    int waiting = 2;
    LiveStreams::Answered done;
  };
  auto both = std::make_shared<Both>();
  both->done = std::move(done);
  both->waiting = question.otherSids.empty() ? 1 : 2;
  // Runs on `executor`: one of the two answers is in. The user's next question waits for
  // `done`, so it is called whatever happened.
  const auto finish = [both](const std::function<void()>& take) {
    try {
      take();
    } catch (...) {
      syslog(LOG_ERR, "server.cpp:%d the streams' answer failed with an exception", __LINE__);
    }
    if (--both->waiting > 0) return;
    try {
      both->done(std::move(both->answer), std::move(both->ended));
    } catch (...) {
      syslog(LOG_ERR, "server.cpp:%d the streams' answer failed with an exception", __LINE__);
    }
  };
  Json::Value live(Json::objectValue);
  live["op"] = "live";
  PutCaller(live, question.sid);
  if (question.csrf) live["csrf"] = *question.csrf;
  live["after"] = static_cast<Json::Int>(std::min<int64_t>(question.after, INT32_MAX));
  live["limit"] = static_cast<Json::Int>(kStreamBatch);
  runner.Ask(live, executor, [both, finish, after = question.after](Json::Value answer) {
    finish([&] {
      both->answer = std::move(answer);
      if (both->answer.isObject()) both->answer["after"] = static_cast<Json::Int64>(after);
    });
  });
  if (question.otherSids.empty()) return;
  Json::Value sessions(Json::objectValue);
  sessions["op"] = "sessions";
  sessions["sids"] = Json::Value(Json::arrayValue);
  for (const std::string& sid : question.otherSids) sessions["sids"].append(sid);
  runner.Ask(sessions, executor, [both, finish](const Json::Value& answer) {
    // A channel failure ends no stream: the next question checks again.
    finish([&] {
      for (const Json::Value& sid : answer["ended"]) {
        if (sid.isString()) both->ended.push_back(sid.asString());
      }
    });
  });
}

}  // namespace wexo::http

namespace wexo::http {
namespace {

// What a listener's connections speak: HTTPS with the pair's context, or plain HTTP that
// serves everything (no TLS at all) or only redirects.
struct Listener {
  TlsPair* tls = nullptr;
  bool redirectOnly = false;
};

void Accept(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state, Listener listener) {
  acceptor.async_accept(asio::make_strand(io), [&io, &acceptor, &state, listener](
                                                   beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      beast::error_code peerError;
      const tcp::endpoint peer = socket.remote_endpoint(peerError);
      std::string address =
          peerError ? std::string() : CanonicalAddress(peer.address().to_string());
      // A trusted proxy's connections carry many clients: each counts once a request names it.
      std::string counted = state.proxies.Trusted(address) ? std::string() : address;
      if (peerError || !state.connections.Admit(counted, state.limits)) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), state, std::move(address),
                                     std::move(counted),
                                     listener.tls ? listener.tls->Current() : nullptr,
                                     listener.redirectOnly)
            ->Start();
      }
    }
    Accept(io, acceptor, state, listener);
  });
}

bool IsIpAddress(const std::string& name) {
  beast::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

std::string HostName(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = rest.substr(1);
    }
    if (name.find(':') == std::string_view::npos) return "";
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return "";
    }
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return "";
  }
  if (!name.empty() && name.back() == '.' && host.front() != '[') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "";
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_' && !(c == ':' && host.front() == '[')) {
      return "";
    }
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

AllowedHosts::AllowedHosts(std::vector<std::string> names, bool anyAddress)
    : anyAddress_(anyAddress) {
  for (const std::string& name : names) {
    const std::string clean = HostName(name.find(':') != std::string::npos && name.front() != '['
                                           ? "[" + name + "]"
                                           : name);
    if (!clean.empty()) names_.push_back(clean);
  }
}

bool AllowedHosts::NameAllowed(const std::string& name) const {
  if (name.empty()) return false;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  return anyAddress_ && IsIpAddress(name);
}

bool AllowedHosts::HostAllowed(std::string_view host) const { return NameAllowed(HostName(host)); }

bool AllowedHosts::OriginAllowed(std::string_view origin) const {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) == scheme) {
      const std::string_view rest = origin.substr(scheme.size());
      return rest.find('/') == std::string_view::npos && HostAllowed(rest);
    }
  }
  return false;
}

bool ConnectionRegistry::Admit(const std::string& address, const ServerLimits& limits) {
  const std::string key = ThrottleKey(address);
  std::function<void()> giveWay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t none = 0;
    size_t& mine = address.empty() ? none : perAddress_[key];
    if (mine >= limits.maxPerAddress) {
      if (mine == 0) perAddress_.erase(key);
      return false;
    }
    if (total_ >= limits.maxConnections) {
      if (idle_.empty()) {
        if (mine == 0 && !address.empty()) perAddress_.erase(key);
        return false;
      }
      giveWay = std::move(idle_.front().second);
      idleIndex_.erase(idle_.front().first);
      idle_.pop_front();
    }
    ++mine;
    ++total_;
  }
  if (giveWay) giveWay();
  return true;
}

void ConnectionRegistry::Leave(const std::string& address) {
  const std::string key = ThrottleKey(address);
  std::lock_guard<std::mutex> lock(mutex_);
  --total_;
  if (address.empty()) return;
  auto it = perAddress_.find(key);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool ConnectionRegistry::Move(const std::string& from, const std::string& to,
                              const ServerLimits& limits) {
  const std::string fromKey = from.empty() ? std::string() : ThrottleKey(from);
  const std::string toKey = ThrottleKey(to);
  if (fromKey == toKey) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& theirs = perAddress_[toKey];
  if (theirs >= limits.maxPerAddress) {
    if (theirs == 0) perAddress_.erase(toKey);
    return false;
  }
  ++theirs;
  if (fromKey.empty()) return true;
  auto it = perAddress_.find(fromKey);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  return true;
}

void ConnectionRegistry::SetIdle(const void* connection, std::function<void()> close) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idleIndex_.count(connection) != 0) return;
  idle_.emplace_back(connection, std::move(close));
  idleIndex_[connection] = std::prev(idle_.end());
}

void ConnectionRegistry::SetBusy(const void* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = idleIndex_.find(connection);
  if (it == idleIndex_.end()) return;
  idle_.erase(it->second);
  idleIndex_.erase(it);
}

size_t ConnectionRegistry::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void StartAccepting(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state,
                    TlsPair* tls) {
  state.streams.SetAsk([&state, strand = asio::make_strand(io)](
                           const LiveStreams::Question& question, LiveStreams::Answered done) {
    AskForStreams(state.runner, strand, question, std::move(done));
  });
  Accept(io, acceptor, state, Listener{tls, false});
}

void StartRedirecting(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state) {
  Accept(io, acceptor, state, Listener{nullptr, true});
}

}  // namespace wexo::http
