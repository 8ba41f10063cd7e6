#include "webapi/http/server.h"

#include <syslog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "webapi/host.h"
#include "webapi/http/assets.h"
#include "webapi/http/channel.h"
#include "webapi/http/request_parse.h"

namespace wexo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

constexpr int kBadLogin = 400;
constexpr char kSidHeader[] = "X-Wexo-Sid";
constexpr char kCsrfHeader[] = "X-Wexo-Csrf";
constexpr char kCookieName[] = "id";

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

Response JsonResponse(const Request& request, const Json::Value& body,
                      bhttp::status status = bhttp::status::ok) {
  Response response(status, request.version());
  response.set(bhttp::field::content_type, "application/json; charset=utf-8");
  response.set(bhttp::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = wexo::webapi::ClientText(body) + "\n";
  response.prepare_payload();
  return response;
}

Response PlainResponse(unsigned version, bool keepAlive, bhttp::status status) {
  Response response(status, version);
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(keepAlive);
  response.body() = std::string(bhttp::obsolete_reason(status)) + "\n";
  response.prepare_payload();
  return response;
}

Response AssetResponse(const Request& request, const Asset& asset) {
  Response response(bhttp::status::ok, request.version());
  response.set(bhttp::field::content_type, asset.contentType);
  response.set(bhttp::field::cache_control, "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
               "base-uri 'none'");
  response.keep_alive(request.keep_alive());
  response.body() = std::string(asset.body);
  response.prepare_payload();
  return response;
}

std::string CookieHeader(const std::string& sid) {
  std::string cookie = std::string(kCookieName) + "=" + sid + "; HttpOnly; SameSite=Strict; Path=/";
  if (sid.empty()) cookie += "; Max-Age=0";
  return cookie;
}

// Answers every request but a login, synchronously (the runner is one request at a time).
class Router {
 public:
  explicit Router(ServerState& state) : state_(state) {}

  Response Respond(const Request& request) {
    const std::string_view target = request.target();
    const std::string path(target.substr(0, target.find('?')));
    const bool get = request.method() == bhttp::verb::get;
    const bool post = request.method() == bhttp::verb::post;

    if (path.rfind("/webapi/", 0) != 0) {
      const Asset* asset = FindAsset(path);
      if (asset == nullptr) return PlainResponse(request.version(), request.keep_alive(),
                                                 bhttp::status::not_found);
      if (!get) return NotAllowed(request, "GET");
      return AssetResponse(request, *asset);
    }
    if (path == "/webapi/entry") return post ? Entry(request) : NotAllowed(request, "POST");
    if (path == "/webapi/logout") return post ? Logout(request) : NotAllowed(request, "POST");
    if (path == "/webapi/session") return get ? SessionInfo(request) : NotAllowed(request, "GET");
    if (path == "/webapi/packages") return get ? Packages(request) : NotAllowed(request, "GET");
    return PlainResponse(request.version(), request.keep_alive(), bhttp::status::not_found);
  }

  // The caller's session: the SID header of an app, or the cookie of a page together with
  // the CSRF header (unless `cookieAlone`, for the one request that hands a page its token).
  std::optional<Session> Authenticate(const Request& request, bool cookieAlone = false) {
    const auto sidHeader = request.find(kSidHeader);
    if (sidHeader != request.end()) return state_.sessions.Find(std::string(sidHeader->value()));
    const auto cookieHeader = request.find(bhttp::field::cookie);
    if (cookieHeader == request.end()) return std::nullopt;
    const std::string sid = CookieValue(cookieHeader->value(), kCookieName);
    if (sid.empty()) return std::nullopt;
    std::optional<Session> session = state_.sessions.Find(sid);
    if (!session || cookieAlone) return session;
    const auto csrf = request.find(kCsrfHeader);
    if (csrf == request.end() || !SameToken(std::string(csrf->value()), session->csrf)) {
      return std::nullopt;
    }
    return session;
  }

  Json::Value AskRunner(const Json::Value& question) {
    Json::Value answer = state_.runner.Ask(question);
    if (state_.runner.Broken() && !state_.runnerLost.exchange(true)) {
      syslog(LOG_ERR, "server.cpp:%d the runner is gone; stopping", __LINE__);
    }
    return answer;
  }

 private:
  Response NotAllowed(const Request& request, const char* allow) {
    Response response =
        PlainResponse(request.version(), request.keep_alive(), bhttp::status::method_not_allowed);
    response.set(bhttp::field::allow, allow);
    return response;
  }

  Response NoSession(const Request& request) {
    return JsonResponse(request, Failure(webapi::kErrorNoSession));
  }

  Response Entry(const Request& request) {
    const std::optional<Session> session = Authenticate(request);
    if (!session) return NoSession(request);
    int code = 0;
    const std::optional<EntryRequest> entry =
        ParseEntry(MediaType(request[bhttp::field::content_type]), request.body(), &code);
    if (!entry) {
      if (code == kMalformed) {
        return JsonResponse(request, Failure(webapi::kErrorInternal),
                            bhttp::status::bad_request);
      }
      return JsonResponse(request, Failure(code));
    }
    Json::Value question(Json::objectValue);
    question["op"] = "call";
    question["user"] = session->user;
    question["api"] = entry->api;
    question["version"] = entry->version;
    question["method"] = entry->method;
    question["params"] = entry->params;
    const Json::Value answer = AskRunner(question);
    if (!answer["result"].isObject()) return JsonResponse(request, Failure(webapi::kErrorInternal));
    return JsonResponse(request, answer["result"]);
  }

  Response Logout(const Request& request) {
    const std::optional<Session> session = Authenticate(request);
    if (!session) return NoSession(request);
    state_.sessions.Remove(session->sid);
    Response response = JsonResponse(request, Success(Json::Value()));
    response.set(bhttp::field::set_cookie, CookieHeader(""));
    return response;
  }

  Response SessionInfo(const Request& request) {
    const std::optional<Session> session = Authenticate(request, true);
    if (!session) return NoSession(request);
    Json::Value question(Json::objectValue);
    question["op"] = "whois";
    question["user"] = session->user;
    const Json::Value answer = AskRunner(question);
    if (!answer["admin"].isBool()) return JsonResponse(request, Failure(webapi::kErrorInternal));
    Json::Value data(Json::objectValue);
    data["user"] = session->user;
    data["admin"] = answer["admin"];
    data["csrf"] = session->csrf;
    return JsonResponse(request, Success(data));
  }

  Response Packages(const Request& request) {
    if (!Authenticate(request)) return NoSession(request);
    Json::Value question(Json::objectValue);
    question["op"] = "packages";
    const Json::Value answer = AskRunner(question);
    if (!answer["packages"].isArray()) return JsonResponse(request, Failure(webapi::kErrorInternal));
    Json::Value data(Json::objectValue);
    data["packages"] = answer["packages"];
    return JsonResponse(request, Success(data));
  }

  ServerState& state_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ServerState& state)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), state_(state),
        router_(state) {
    ++state_.connections;
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) address_ = peer.address().to_string();
  }
  ~Connection() { --state_.connections; }

  void Start() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_.limits.headerLimit));
    parser_->body_limit(state_.limits.bodyLimit);
    stream_.expires_after(state_.limits.requestTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == bhttp::error::end_of_stream) return Close();
    if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large);
    if (ec == bhttp::error::header_limit) {
      return Refuse(bhttp::status::request_header_fields_too_large);
    }
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::partial_message) {
      return Refuse(bhttp::status::bad_request);
    }
    if (ec) return Close();
    request_ = parser_->release();
    try {
      const std::string_view target = request_.target();
      if (target.substr(0, target.find('?')) == "/webapi/login") return Login();
      Send(router_.Respond(request_));
    } catch (...) {
      // Whatever went wrong stays in the log; the client learns only that it failed.
      syslog(LOG_ERR, "server.cpp:%d a request failed with an exception", __LINE__);
      Send(JsonResponse(request_, Failure(webapi::kErrorInternal),
                        bhttp::status::internal_server_error));
    }
  }

  // POST /webapi/login: throttled per account and address, tried in the runner, failures
  // answered after a delay.
  void Login() {
    if (request_.method() != bhttp::verb::post) {
      Response response = PlainResponse(request_.version(), request_.keep_alive(),
                                        bhttp::status::method_not_allowed);
      response.set(bhttp::field::allow, "POST");
      return Send(std::move(response));
    }
    // A login sent by another site's page would log the browser into that site's choice of
    // account; browsers say where a request comes from in Origin.
    const auto origin = request_.find(bhttp::field::origin);
    const std::string host(request_[bhttp::field::host]);
    if (origin != request_.end() && origin->value() != "http://" + host &&
        origin->value() != "https://" + host) {
      return Send(JsonResponse(request_, Failure(kBadLogin), bhttp::status::forbidden));
    }
    std::string account, password;
    if (!ParseLogin(MediaType(request_[bhttp::field::content_type]), request_.body(), &account,
                    &password)) {
      return SendLater(JsonResponse(request_, Failure(kBadLogin)),
                       state_.limits.failedLoginDelay);
    }
    request_.body().assign(request_.body().size(), '\0');
    const std::string key = account + '\n' + address_;
    const std::optional<Clock::duration> wait = state_.throttle.Reserve(key, Clock::now());
    if (!wait) {
      syslog(LOG_ERR, "server.cpp:%d login refused untried: too many failures from %s",
             __LINE__, address_.c_str());
      return SendLater(JsonResponse(request_, Failure(kBadLogin)),
                       state_.limits.failedLoginDelay);
    }
    timer_.expires_after(*wait);
    timer_.async_wait([self = shared_from_this(), key, account,
                       password = std::move(password)](beast::error_code) mutable {
      self->TryLogin(key, account, &password);
    });
  }

  void TryLogin(const std::string& key, const std::string& account, std::string* password) {
    try {
      Json::Value question(Json::objectValue);
      question["op"] = "login";
      question["account"] = account;
      question["passwd"] = *password;
      password->assign(password->size(), '\0');
      const Json::Value answer = router_.AskRunner(question);
      question["passwd"] = "";
      if (!answer["ok"].asBool()) {
        state_.throttle.Failed(key, Clock::now());
        syslog(LOG_ERR, "server.cpp:%d failed login from %s", __LINE__, address_.c_str());
        return SendLater(JsonResponse(request_, Failure(kBadLogin)),
                         state_.limits.failedLoginDelay);
      }
      state_.throttle.Succeeded(key);
      const Session session = state_.sessions.Create(account);
      Json::Value data(Json::objectValue);
      data["sid"] = session.sid;
      data["csrf"] = session.csrf;
      Response response = JsonResponse(request_, Success(data));
      response.set(bhttp::field::set_cookie, CookieHeader(session.sid));
      Send(std::move(response));
    } catch (...) {
      syslog(LOG_ERR, "server.cpp:%d a login failed with an exception", __LINE__);
      Send(JsonResponse(request_, Failure(webapi::kErrorInternal),
                        bhttp::status::internal_server_error));
    }
  }

  void SendLater(Response response, Clock::duration delay) {
    auto pending = std::make_shared<Response>(std::move(response));
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), pending](beast::error_code) {
      self->Send(std::move(*pending));
    });
  }

  void Send(Response response) {
    auto pending = std::make_shared<Response>(std::move(response));
    stream_.expires_after(state_.limits.requestTimeout);
    bhttp::async_write(stream_, *pending,
                       [self = shared_from_this(), pending](beast::error_code ec, size_t) {
                         if (ec || pending->need_eof() || self->state_.runnerLost) {
                           return self->Close();
                         }
                         self->Read();
                       });
  }

  // Answers a request that cannot be read, then reads (and drops) what the client still
  // sends for a moment before closing, so that the answer is not lost to a reset.
  void Refuse(bhttp::status status) {
    auto pending = std::make_shared<Response>(
        PlainResponse(parser_->get().version() ? parser_->get().version() : 11, false, status));
    stream_.expires_after(state_.limits.requestTimeout);
    bhttp::async_write(stream_, *pending,
                       [self = shared_from_this(), pending](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         beast::error_code ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                         self->drained_ = 0;
                         self->stream_.expires_after(std::chrono::seconds(2));
                         self->Drain();
                       });
  }

  void Drain() {
    stream_.async_read_some(
        asio::buffer(scratch_, sizeof(scratch_)),
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > 4 * 1024 * 1024) return self->Close();
          self->Drain();
        });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  ServerState& state_;
  Router router_;
  std::string address_;
  char scratch_[16384];
  size_t drained_ = 0;
};

void Accept(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state) {
  acceptor.async_accept(asio::make_strand(io), [&io, &acceptor, &state](beast::error_code ec,
                                                                        tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      if (state.connections.load() >= state.limits.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), state)->Start();
      }
    }
    Accept(io, acceptor, state);
  });
}

}  // namespace

void StartAccepting(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state) {
  Accept(io, acceptor, state);
}

}  // namespace wexo::http
