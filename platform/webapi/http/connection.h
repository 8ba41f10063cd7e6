// The HTTP host's connection: one client's requests, answered one at a time, or the live
// stream it becomes. Internal to the HTTP side; server.h is its public face.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_CONNECTION_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_CONNECTION_H_

#include <json/value.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/route_share.h"
#include "webapi/http/server.h"
#include "webapi/http/sessions.h"
#include "webapi/http/tls.h"

namespace wexo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// A query value that cannot be used, as the module answers a parameter it cannot use.
constexpr int kErrorParameter = 114;
// An id that names nothing the caller may reach: a notification or a token that is unknown
// or another user's (alike), or an unknown delivery.
constexpr int kErrorNotFound = 404;
constexpr char kSidHeader[] = "X-Wexo-Sid";
constexpr char kCsrfHeader[] = "X-Wexo-Csrf";
constexpr char kCookieName[] = "id";
// How a stream keeps its caller when that is a token: where a session's SID would stand.
constexpr std::string_view kBearerKey = "Bearer ";

// The API's answers, as the module gives them: {"success": false, "error": {"code"}} and
// {"success": true, "data"}.
Json::Value Failure(int code);
Json::Value Success(const Json::Value& data);
// `body` as the client's JSON text, never cached, kept alive as `request` asks.
Response JsonResponse(const Request& request, const Json::Value& body,
                      bhttp::status status = bhttp::status::ok);
// The status's reason as plain text, never cached: the answer of what no route takes.
Response PlainResponse(unsigned version, bool keepAlive, bhttp::status status);

// The caller's session as the request names it: the SID header of an app, or the cookie of
// a page with the CSRF header (whose absence is an empty token), or the cookie alone for the
// one request that hands a page its token.
struct SessionClaim {
  std::string sid;
  std::optional<std::string> csrf;
  std::string bearer;  // a token in place of the session
};

// The token of "Authorization: Bearer TOKEN"; none without one (another scheme is no token).
std::optional<std::string> BearerOf(const Request& request);
// A token names its caller without a cookie, so it needs no CSRF check; a request that
// names a session too is refused outright (none: 106), rather than guessed at, and so is a
// token where only a cookie may stand.
std::optional<SessionClaim> ClaimOf(const Request& request, bool cookieAlone);
// What follows the '?' of a request target ("" without one).
std::string_view QueryOf(std::string_view target);

// The live question of a user's streams and, beside it, which of her other sessions ended;
// `done` runs on `executor` once both are answered.
void AskForStreams(RunnerChannel& runner, const asio::any_io_executor& executor,
                   const LiveStreams::Question& question, LiveStreams::Answered done);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `counted`: the address the registry counts it under; `tls` null: plain HTTP.
  Connection(tcp::socket socket, ServerState& state, std::string peer, std::string counted,
             std::shared_ptr<TlsContext> tls, bool redirectOnly);
  ~Connection();

  void Start();

  // ---- The routes: each a row of the table in routes.cpp, answering through Send() ----
  // The login, the session and the module calls (routes.cpp).
  void Login();
  void Entry();
  void Logout();
  void SessionInfo();
  void Packages();
  // The live stream, which keeps the connection (stream.cpp).
  void Events();
  // The history and the inbox (routes_inbox.cpp).
  void Notifications();
  void MarkRead();
  void MarkUnread();
  void MarkAllRead();
  void Delete();
  void Unread();
  void Search();
  // Browser push and the user's delivery times (routes_delivery.cpp).
  void PushKey();
  void PushDevices();
  void PushSubscribe();
  void DeliveryTimes();
  void SetDeliveryTimes();
  // The monitors' and the administrators' (routes_admin.cpp).
  void Metrics();
  void Health();
  void DeliveryOverview();
  void DeliveryRetry();
  void TestMail();
  // The session user's access tokens (routes_tokens.cpp).
  void Tokens();
  void TokenCreate();
  void TokenRevoke();

 private:
  // Runs the route the request's path and verb name, or serves a page asset (routes.cpp): 404
  // for an unknown path, 405 for another verb, 403 for another site's Origin, and on plain
  // HTTP beside HTTPS only the way there.
  void Route();
  // 105, forbidden: the answer to a user who is no administrator (routes_admin.cpp).
  void NotAdministrator();
  // The answer of an administrators' route with a body, before its work: true, with 105 sent,
  // when the runner refused the session or names no administrator of a body that is not
  // `usable` (the rights first: no one else learns what the body lacks), or with 114 sent for
  // an administrator's body that is not usable; false when the work may go on.
  bool AnsweredBeforeTheWork(const Json::Value& answer, bool usable);
  // The runner's counters and the HTTP process's as text; 100 when the runner gives none.
  void SendMetrics();
  // The inbox routes' one shape: reads the body for `action`, asks the runner `op`, and tells
  // the user's open streams of the change (routes_inbox.cpp).
  void Inbox(InboxAction action, const char* op);

  // ---- Reading, answering and closing (connection.cpp) ----
  void Read();
  void Fail(beast::error_code ec);
  void OnHead(beast::error_code ec, size_t);
  bool ExpectsContinue() const;
  void ReadBody();
  void OnRead(beast::error_code ec, size_t);
  template <typename Work>
  void Guarded(Work&& work);
  void Failed();
  bool IdentifyClient();
  Response RedirectToHttps();
  Response Plain(bhttp::status status);
  void NoSession();
  void NoSessionForToken();
  void AskRunner(const Json::Value& question, std::function<void(const Json::Value&)> then);
  void AskForSession(Json::Value question, bool cookieAlone,
                     std::function<void(const Json::Value&)> then);
  static Json::Value Op(const char* name);
  void SendLater(Response response, Clock::duration delay);
  void Send(Response response);
  void Refuse(bhttp::status status);
  void Drain();
  void Close();

  // ---- The live stream (GET /webapi/events), on the connection's strand (stream.cpp) ----
  Json::Value LiveQuestion() const;
  void StartStream(const Json::Value& first);
  void FetchIfDue();
  void Fetch();
  void OnFetched(const Json::Value& answer);
  void OnDelivered(const Json::Value& answer);
  void Write(std::string text);
  void WriteNext();
  void KeepAlive();
  void WatchClient();
  void EndStream();

  std::shared_ptr<ServerState> keep_;  // first: the last member to go
  Transport stream_;
  asio::steady_timer timer_;
  asio::steady_timer deadline_;  // of a stream's write
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  ServerState& state_;
  const std::string peer_;
  std::string counted_;   // what the registry counts this connection under
  std::string address_;   // the client of the request at hand
  bool secure_;           // that client came over HTTPS
  bool forwarded_ = false;  // through a trusted proxy
  const bool redirectOnly_;
  size_t served_ = 0;
  char scratch_[16384];
  size_t drained_ = 0;

  // The live stream's state.
  struct Live {
    std::string sid;      // or kBearerKey and the token
    std::string address;  // of a token's stream: its failures count there
    std::optional<std::string> csrf;
    int64_t last = 0;        // the newest id sent
    bool fetching = false;
    bool again = false;      // a push came while fetching
    bool writing = false;
    bool ended = false;
    uint64_t token = 0;
    uint64_t writes = 0;  // writes begun, so that a deadline knows its own
    std::string pending;  // to write when the one under way is done
  };
  std::unique_ptr<Live> live_;
  // The request's share of the HTTP threads, until its answer is written.
  std::shared_ptr<RouteShare::Slot> slot_;
};

// Runs `work`; whatever it throws stays in the log, and the client learns only that it
// failed.
template <typename Work>
void Connection::Guarded(Work&& work) {
  try {
    work();
  } catch (...) {
    Failed();
  }
}

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_CONNECTION_H_
