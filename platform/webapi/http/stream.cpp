#include <syslog.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webapi/host.h"
#include "webapi/http/connection.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/runner.h"
#include "wlibc/log.h"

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
              WEXO_LOG(LOG_ERR, "a stream failed with an exception");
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
      WEXO_LOG(LOG_ERR, "the streams' answer failed with an exception");
    }
    if (--both->waiting > 0) return;
    try {
      both->done(std::move(both->answer), std::move(both->ended));
    } catch (...) {
      WEXO_LOG(LOG_ERR, "the streams' answer failed with an exception");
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
