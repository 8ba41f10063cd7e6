/*
 * Carries one client through a chain of asynchronous steps: an optional TLS handshake, the request
 * head and its checks, the body, a route, the answer, then the next head. The handler of a pending
 * read, write or wait holds a shared pointer to the connection, so the object lives while the
 * chain goes on and dies after Close() ends it. A request that cannot be read ends in Fail() or
 * Refuse(), and the connection closes; one that was read is answered through Send(), which may
 * loop back to Read(). Routes question the runner through AskRunner() or AskForSession(), whose
 * callbacks come back to this connection's executor.
 */
#include "webapi/http/connection.h"

#include <syslog.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webapi/host.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/runner.h"
#include "wlibc/log.h"

namespace wexo::http {

Json::Value Failure(int code) {
  Json::Value out(Json::objectValue);
  out["success"] = false;
  out["error"]["code"] = code;
  return out;
}

Json::Value Success(const Json::Value& data) {
  Json::Value out(Json::objectValue);
  out["success"] = true;
  out["data"] = data;
  return out;
}

Response JsonResponse(const Request& request, const Json::Value& body, bhttp::status status) {
  Response response(status, request.version());
  response.set(bhttp::field::content_type, "application/json; charset=utf-8");
  response.set(bhttp::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = wexo::webapi::ClientText(body) + "\n";
  // Has to follow the body: it derives Content-Length from the body as it stands now.
  response.prepare_payload();
  return response;
}

Response PlainResponse(unsigned version, bool keepAlive, bhttp::status status) {
  Response response(status, version);
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(keepAlive);
  // The body repeats the status in words: a 404 carries "Not Found" and a line end.
  response.body() = std::string(bhttp::obsolete_reason(status)) + "\n";
  response.prepare_payload();
  return response;
}

// The scheme is matched without regard to case and spaces around the token are dropped. A bare
// "Bearer" is shorter than the seven characters compared and so counts as no token at all.
std::optional<std::string> BearerOf(const Request& request) {
  const auto header = request.find(bhttp::field::authorization);
  if (header == request.end()) return std::nullopt;
  std::string_view value = header->value();
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || !beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

// Tries the token first, then the SID header, then the cookie, and never falls back from one that
// is present but unusable. An unset csrf means that AskForSession() sends no csrf member, while an
// empty one is sent.
std::optional<SessionClaim> ClaimOf(const Request& request, bool cookieAlone) {
  if (const std::optional<std::string> bearer = BearerOf(request)) {
    const auto cookie = request.find(bhttp::field::cookie);
    // The mere presence of the SID header, even an empty one, rules the token out; a cookie header
    // does so only when it holds a non-empty session cookie, so unrelated cookies do no harm.
    if (cookieAlone || bearer->empty() || request.find(kSidHeader) != request.end() ||
        (cookie != request.end() && !CookieValue(cookie->value(), kCookieName).empty())) {
      return std::nullopt;
    }
    return SessionClaim{{}, {}, *bearer};
  }
  const auto sidHeader = request.find(kSidHeader);
  if (sidHeader != request.end()) {
    // An empty SID names no session: no need to ask the runner.
    if (sidHeader->value().empty()) return std::nullopt;
    return SessionClaim{std::string(sidHeader->value()), {}, {}};
  }
  const auto cookieHeader = request.find(bhttp::field::cookie);
  if (cookieHeader == request.end()) return std::nullopt;
  SessionClaim claim{CookieValue(cookieHeader->value(), kCookieName), {}, {}};
  if (claim.sid.empty()) return std::nullopt;
  if (!cookieAlone) {
    const auto csrf = request.find(kCsrfHeader);
    // A page that sent no CSRF header gets an empty string here, not an unset value; unset would
    // look to the runner like a claim that needs no CSRF token.
    claim.csrf = csrf == request.end() ? std::string() : std::string(csrf->value());
  }
  return claim;
}

std::string_view QueryOf(std::string_view target) {
  const size_t mark = target.find('?');
  // For "/a?x=1" this is "x=1". The result is a view into `target` and must not outlive it.
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// `counted`: the address the registry counts it under; `tls` null: plain HTTP.
Connection::Connection(tcp::socket socket, ServerState& state, std::string peer,
                       std::string counted, std::shared_ptr<TlsContext> tls, bool redirectOnly)
    : keep_(state.shared_from_this()),
      stream_(std::move(socket), std::move(tls)), timer_(stream_.get_executor()),
      deadline_(stream_.get_executor()), state_(state), peer_(std::move(peer)),
      counted_(std::move(counted)), address_(peer_), secure_(stream_.Secure()),
      redirectOnly_(redirectOnly) {}

// Undoes what the connection registered: its live stream, its idle entry and its place in the
// per-address count. The count is left under counted_, which IdentifyClient() may have changed
// since the connection was accepted.
Connection::~Connection() {
  if (live_ && live_->token != 0) state_.streams.Remove(live_->token);
  state_.connections.SetBusy(this);
  state_.connections.Leave(counted_);
}

void Connection::Start() {
  if (!stream_.Secure()) return Read();
  // The handshake runs under the same limit as a request head, so a client that connects and stays
  // silent does not hold the connection for long.
  stream_.expires_after(state_.limits.headTimeout);
  stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Close();
    self->Read();
  });
}

void Connection::Read() {
  // A Beast parser reads a single message, so each request gets a new one. buffer_ is kept, since
  // it may already hold the first bytes of the client's next request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_.limits.headerLimit));
  parser_->body_limit(state_.limits.bodyLimit);
  if (served_ > 0) {
    // Only a connection that has answered a request is offered as idle. The registry gets a weak
    // pointer, so it does not keep the connection alive, and the closing is posted to the
    // connection's executor because the callback may run elsewhere.
    state_.connections.SetIdle(this, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self] { self->Close(); });
      }
    });
  }
  stream_.expires_after(state_.limits.headTimeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Connection::OnHead, shared_from_this()));
}

// Errors of the parser that deserve an answer; others (and a client gone) close at once.
void Connection::Fail(beast::error_code ec) {
  // Both limits are tested before the category below: they belong to the same HTTP category as
  // bad_target, which stands there for the whole category, and would otherwise be answered 400.
  if (ec == bhttp::error::body_limit) {
    Refuse(bhttp::status::payload_too_large);
  } else if (ec == bhttp::error::header_limit) {
    Refuse(bhttp::status::request_header_fields_too_large);
  } else if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
             ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
    Refuse(bhttp::status::bad_request);
  } else {
    Close();
  }
}

// Runs the checks that need only the head before any body is read: a single Host, a name this host
// answers to, then the client's share of connections. A refusal here costs no body transfer.
void Connection::OnHead(beast::error_code ec, size_t) {
  // The counterpart of SetIdle() in Read(). It runs on errors too, and on a first request, which
  // was never registered as idle.
  state_.connections.SetBusy(this);
  if (ec) return Fail(ec);
  // Two Host headers leave it open which name the client meant.
  if (parser_->get().count(bhttp::field::host) > 1) return Refuse(bhttp::status::bad_request);
  const auto host = parser_->get().find(bhttp::field::host);
  // A request without a Host header, as HTTP/1.0 permits, is refused like one with a foreign name.
  if (host == parser_->get().end() || !state_.hosts.HostAllowed(host->value())) {
    return Refuse(bhttp::status::misdirected_request);
  }
  if (!IdentifyClient()) return Refuse(bhttp::status::too_many_requests);
  // A request without a body is complete already, so it goes straight on and gets no invitation
  // even if it carries an Expect header.
  if (parser_->is_done()) return OnRead({}, 0);
  stream_.expires_after(state_.limits.requestTimeout);
  if (!ExpectsContinue()) return ReadBody();
  // The client waits for a word before it sends the body: refuse one that cannot fit at
  // once, else invite it.
  const auto length = parser_->content_length();
  // A chunked body announces no length; it is invited and left to the parser's body limit, which
  // ends in Fail().
  if (length && *length > state_.limits.bodyLimit) {
    return Refuse(bhttp::status::payload_too_large);
  }
  // The message must outlive the asynchronous write, so the handler shares its ownership. Send()
  // and Refuse() hold their answers the same way.
  auto invitation = std::make_shared<bhttp::response<bhttp::empty_body>>(
      bhttp::status::continue_, parser_->get().version());
  bhttp::async_write(stream_, *invitation,
                     [self = shared_from_this(), invitation](beast::error_code written, size_t) {
                       if (written) return self->Close();
                       self->ReadBody();
                     });
}

// Version 11 is HTTP/1.1; an HTTP/1.0 client does not know the interim answer and would take it
// for the final one.
bool Connection::ExpectsContinue() const {
  const auto expect = parser_->get().find(bhttp::field::expect);
  return expect != parser_->get().end() && parser_->get().version() >= 11 &&
         beast::iequals(expect->value(), "100-continue");
}

void Connection::ReadBody() {
  bhttp::async_read(stream_, buffer_, *parser_,
                    beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
}

void Connection::OnRead(beast::error_code ec, size_t) {
  if (ec) return Fail(ec);
  request_ = parser_->release();
  // Counted before the route runs, so that the next Read() already treats the connection as one
  // that may idle.
  ++served_;
  // This covers only what Route() does before it returns; answers that arrive later are guarded
  // again in AskRunner().
  Guarded([this] { Route(); });
}

void Connection::Failed() {
  WEXO_LOG(LOG_ERR, "a request failed with an exception");
  Send(JsonResponse(request_, Failure(webapi::kErrorInternal),
                    bhttp::status::internal_server_error));
}

// Who the request is from: the peer, or the client a trusted proxy names, who then counts
// in the per-address cap in the proxy's place. False when that client holds its share.
bool Connection::IdentifyClient() {
  std::vector<std::string_view> forwardedFor, forwardedProto;
  // Without configured proxies the forwarding headers are not even looked at, so a client cannot
  // name its own address. A repeated header gives one entry per line, in the order received.
  if (!state_.proxies.Empty()) {
    for (const auto& field : parser_->get()) {
      if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
        forwardedFor.push_back(field.value());
      } else if (beast::iequals(field.name_string(), "X-Forwarded-Proto")) {
        forwardedProto.push_back(field.value());
      }
    }
  }
  const TrustedProxies::Client client =
      state_.proxies.ClientOf(peer_, forwardedFor, forwardedProto);
  address_ = client.address;
  forwarded_ = client.forwarded;
  // When the proxy says nothing of the scheme, this connection's own transport decides.
  secure_ = client.https.value_or(stream_.Secure());
  if (!forwarded_) return true;
  // On a kept-alive proxy connection each request may name another client, so the count moves from
  // the last one to this one. counted_ follows only after a successful move, because the
  // destructor leaves under that name.
  if (!state_.connections.Move(counted_, address_, state_.limits)) return false;
  counted_ = address_;
  return true;
}

// The same host and target over https. A GET or HEAD is moved for good (301, which every
// client follows); any other method keeps its method and body (308).
Response Connection::RedirectToHttps() {
  const bool get =
      request_.method() == bhttp::verb::get || request_.method() == bhttp::verb::head;
  Response response = Plain(get ? bhttp::status::moved_permanently
                                : bhttp::status::permanent_redirect);
  std::string name = HostName(request_[bhttp::field::host]);
  // A colon in the name marks an IPv6 address, which a URL needs in brackets: "::1" becomes
  // "[::1]".
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  std::string location = "https://" + name;
  // Behind a proxy the client's https port is the proxy's, the default one.
  if (!forwarded_ && state_.httpsPort != 443) location += ":" + std::to_string(state_.httpsPort);
  // Only a target that begins with a slash is carried over. An empty one, "*" or an absolute URL
  // leads to "/", since it would otherwise be glued onto the host name or port.
  const std::string_view target = request_.target();
  location += target.substr(0, 1) == "/" ? std::string(target) : std::string("/");
  response.set(bhttp::field::location, location);
  return response;
}

Response Connection::Plain(bhttp::status status) {
  return PlainResponse(request_.version(), request_.keep_alive(), status);
}

void Connection::NoSession() { Send(JsonResponse(request_, Failure(webapi::kErrorNoSession))); }

// A token refused: answered late, as a failed login is.
void Connection::NoSessionForToken() {
  SendLater(JsonResponse(request_, Failure(webapi::kErrorNoSession)),
            state_.limits.failedLoginDelay);
}

// Sends `question` to the runner; `then` runs on this connection's strand with the answer.
void Connection::AskRunner(const Json::Value& question,
                           std::function<void(const Json::Value&)> then) {
  state_.runner.Ask(question, stream_.get_executor(),
                    [self = shared_from_this(), then = std::move(then)](Json::Value answer) {
                      // An exception in `then` is answered with a 500 here and does not reach the
                      // thread that runs the executor.
                      self->Guarded([&] { then(answer); });
                    });
}

// The same for a question asked on behalf of the caller's session; a request without one,
// or one the runner does not know, is answered 106 here.
void Connection::AskForSession(Json::Value question, bool cookieAlone,
                               std::function<void(const Json::Value&)> then) {
  const std::optional<SessionClaim> claim = ClaimOf(request_, cookieAlone);
  // ClaimOf() gives no claim for a refused token as well, so the header is looked at again: a
  // request that brought a token gets the late answer, any other the prompt one.
  if (!claim) return BearerOf(request_) ? NoSessionForToken() : NoSession();
  const bool token = !claim->bearer.empty();
  if (token) {
    question["bearer"] = claim->bearer;
    question["address"] = address_;
  } else {
    question["sid"] = claim->sid;
  }
  if (claim->csrf) question["csrf"] = *claim->csrf;
  // Capturing `this` is enough, since AskRunner() holds a shared pointer to the connection while
  // the callback runs.
  AskRunner(question, [this, token, then = std::move(then)](const Json::Value& answer) {
    // An answer without an "error" member reads as 0 and passes both tests. Errors other than
    // these two also reach `then`, which has to deal with them.
    if (answer["error"].asInt() == webapi::kErrorNoSession) {
      return token ? NoSessionForToken() : NoSession();
    }
    // A token's request beyond its scope.
    if (answer["error"].asInt() == kErrorNoRights) {
      return Send(JsonResponse(request_, Failure(kErrorNoRights), bhttp::status::forbidden));
    }
    then(answer);
  });
}

Json::Value Connection::Op(const char* name) {
  Json::Value question(Json::objectValue);
  question["op"] = name;
  return question;
}

void Connection::SendLater(Response response, Clock::duration delay) {
  auto pending = std::make_shared<Response>(std::move(response));
  timer_.expires_after(delay);
  // The wait occupies no thread. Its error code is ignored, so a cancelled timer sends the answer
  // at once.
  timer_.async_wait([self = shared_from_this(), pending](beast::error_code) {
    self->Send(std::move(*pending));
  });
}

// Expects request_ to be answered once: the end of the write starts reading the next request on
// the same connection.
void Connection::Send(Response response) {
  auto pending = std::make_shared<Response>(std::move(response));
  stream_.expires_after(state_.limits.requestTimeout);
  bhttp::async_write(stream_, *pending,
                     [self = shared_from_this(), pending](beast::error_code ec, size_t) {
                       // Gives back the request's share of the threads before the next request is
                       // read, which would otherwise hold it while the client idles.
                       self->slot_.reset();
                       // need_eof() is true for an answer that does not keep the connection alive;
                       // its end is marked by the close.
                       if (ec || pending->need_eof() || self->state_.runnerLost) {
                         return self->Close();
                       }
                       self->Read();
                     });
}

// Answers a request that cannot be read, then reads (and drops) what the client still
// sends for a moment before closing, so that the answer is not lost to a reset.
void Connection::Refuse(bhttp::status status) {
  // The version comes from the parser because request_ still holds the previous request, if any.
  // It is 0 when not even the request line was read, and then HTTP/1.1 is assumed.
  auto pending = std::make_shared<Response>(
      PlainResponse(parser_->get().version() ? parser_->get().version() : 11, false, status));
  stream_.expires_after(state_.limits.requestTimeout);
  bhttp::async_write(stream_, *pending,
                     [self = shared_from_this(), pending](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       beast::error_code ignored;
                       // Only the sending side ends, which tells the client that the answer is
                       // complete while its own bytes can still be read.
                       self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       self->drained_ = 0;
                       // Set once and not renewed by Drain(), so two seconds bound the whole
                       // draining and not each read.
                       self->stream_.expires_after(std::chrono::seconds(2));
                       self->Drain();
                     });
}

void Connection::Drain() {
  stream_.async_read_some(
      asio::buffer(scratch_, sizeof(scratch_)),
      [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->drained_ += n;
        // Stops on the client's end, on the deadline, or past 4 MiB, whichever comes first. The
        // bytes themselves are overwritten in scratch_ by the next read.
        if (ec || self->drained_ > 4 * 1024 * 1024) return self->Close();
        self->Drain();
      });
}

// Closing the socket cancels pending operations, whose handlers then drop their shared pointers.
// Errors are ignored because the peer may be gone or the socket closed already.
void Connection::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}
}  // namespace wexo::http
