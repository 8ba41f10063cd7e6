#include <syslog.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "webapi/host.h"
#include "webapi/http/assets.h"
#include "webapi/http/connection.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/runner.h"
#include "wlibc/log.h"

namespace wexo::http {
namespace {

constexpr int kBadLogin = 400;

// Whether the client's If-None-Match names the asset's tag: "*", or a tag of its list,
// compared weakly (a W/ prefix ignored), as a GET's condition is.
bool ClientHoldsAsset(const Request& request, const Asset& asset) {
  const auto header = request.find(bhttp::field::if_none_match);
  if (header == request.end()) return false;
  const std::string_view value(header->value().data(), header->value().size());
  for (std::string_view tag : HeaderListItems({value})) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == "*" || tag == asset.etag) return true;
  }
  return false;
}

// The page's files are revalidated on every use (no-cache) and answered 304, without the
// body, when the client's copy is the current one.
Response AssetResponse(const Request& request, const Asset& asset) {
  const bool held = ClientHoldsAsset(request, asset);
  Response response(held ? bhttp::status::not_modified : bhttp::status::ok, request.version());
  if (!held) response.set(bhttp::field::content_type, asset.contentType);
  response.set(bhttp::field::etag, asset.etag);
  response.set(bhttp::field::cache_control, "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; manifest-src 'self'; worker-src 'self'; form-action 'self'; "
               "frame-ancestors 'none'; "
               "base-uri 'none'");
  response.keep_alive(request.keep_alive());
  if (!held) response.body() = std::string(asset.body);
  response.prepare_payload();
  return response;
}

// `secure`: the client came over HTTPS, and the cookie must never go back over plain HTTP.
std::string CookieHeader(const std::string& sid, bool secure) {
  std::string cookie = std::string(kCookieName) + "=" + sid + "; HttpOnly; SameSite=Strict; Path=/";
  if (secure) cookie += "; Secure";
  if (sid.empty()) cookie += "; Max-Age=0";
  return cookie;
}

using Handler = void (Connection::*)();

// The routes under /webapi/: a new one is a row here and a member of Connection that answers
// through Send() (or keeps the stream for itself).
struct Route {
  const char* path;
  bhttp::verb verb;
  Handler handler;
};

const Route kRoutes[] = {
    {"/webapi/login", bhttp::verb::post, &Connection::Login},
    {"/webapi/entry", bhttp::verb::post, &Connection::Entry},
    {"/webapi/logout", bhttp::verb::post, &Connection::Logout},
    {"/webapi/session", bhttp::verb::get, &Connection::SessionInfo},
    {"/webapi/packages", bhttp::verb::get, &Connection::Packages},
    {"/webapi/notifications", bhttp::verb::get, &Connection::Notifications},
    {"/webapi/events", bhttp::verb::get, &Connection::Events},
    {"/webapi/push/key", bhttp::verb::get, &Connection::PushKey},
    {"/webapi/push/devices", bhttp::verb::get, &Connection::PushDevices},
    {"/webapi/push/subscribe", bhttp::verb::post, &Connection::PushSubscribe},
    {"/webapi/notifications/mark_read", bhttp::verb::post, &Connection::MarkRead},
    {"/webapi/notifications/mark_unread", bhttp::verb::post, &Connection::MarkUnread},
    {"/webapi/notifications/mark_all_read", bhttp::verb::post, &Connection::MarkAllRead},
    {"/webapi/notifications/delete", bhttp::verb::post, &Connection::Delete},
    {"/webapi/notifications/unread", bhttp::verb::get, &Connection::Unread},
    {"/webapi/notifications/search", bhttp::verb::get, &Connection::Search},
    {"/webapi/metrics", bhttp::verb::get, &Connection::Metrics},
    {"/webapi/health", bhttp::verb::get, &Connection::Health},
    {"/webapi/delivery/overview", bhttp::verb::get, &Connection::DeliveryOverview},
    {"/webapi/delivery/retry", bhttp::verb::post, &Connection::DeliveryRetry},
    {"/webapi/delivery/test_mail", bhttp::verb::post, &Connection::TestMail},
    {"/webapi/tokens", bhttp::verb::get, &Connection::Tokens},
    {"/webapi/tokens/create", bhttp::verb::post, &Connection::TokenCreate},
    {"/webapi/tokens/revoke", bhttp::verb::post, &Connection::TokenRevoke},
    {"/webapi/delivery_times", bhttp::verb::get, &Connection::DeliveryTimes},
    {"/webapi/delivery_times/set", bhttp::verb::post, &Connection::SetDeliveryTimes},
};

}  // namespace

void Connection::Route() {
  // Plain HTTP beside HTTPS serves nothing but the way there.
  if (redirectOnly_ || (!secure_ && forwarded_ && state_.httpsPort != 0)) {
    return Send(RedirectToHttps());
  }
  const std::string_view target = request_.target();
  const std::string path(target.substr(0, target.find('?')));
  if (path.rfind("/webapi/", 0) != 0) {
    const Asset* asset = FindAsset(path);
    if (asset == nullptr) return Send(Plain(bhttp::status::not_found));
    if (request_.method() != bhttp::verb::get) {
      Response response = Plain(bhttp::status::method_not_allowed);
      response.set(bhttp::field::allow, "GET");
      return Send(std::move(response));
    }
    return state_.share.Page(stream_.get_executor(), [self = shared_from_this(), asset](
                                                         std::shared_ptr<RouteShare::Slot> slot) {
      self->slot_ = std::move(slot);
      self->Guarded([&] { self->Send(AssetResponse(self->request_, *asset)); });
    });
  }
  for (const struct Route& route : kRoutes) {
    if (path != route.path) continue;
    if (request_.method() != route.verb) {
      Response response = Plain(bhttp::status::method_not_allowed);
      response.set(bhttp::field::allow, bhttp::to_string(route.verb));
      return Send(std::move(response));
    }
    // Another site's page (or a page under a name we do not serve) may not use the API, and
    // may not log the browser into an account of its choice; browsers say where a request
    // comes from in Origin.
    const auto origin = request_.find(bhttp::field::origin);
    if (origin != request_.end() && !state_.hosts.OriginAllowed(origin->value())) {
      const int code = route.handler == &Connection::Login ? kBadLogin : webapi::kErrorNoSession;
      return Send(JsonResponse(request_, Failure(code), bhttp::status::forbidden));
    }
    if (route.handler != &Connection::Events) slot_ = state_.share.Call();
    return (this->*route.handler)();
  }
  Send(Plain(bhttp::status::not_found));
}

// Tried in the runner, which also throttles; failures are answered after a delay. A name no
// account can have is refused untried, at once.
void Connection::Login() {
  std::string account, password;
  if (!ParseLogin(MediaType(request_[bhttp::field::content_type]), request_.body(), &account,
                  &password)) {
    return SendLater(JsonResponse(request_, Failure(kBadLogin)), state_.limits.failedLoginDelay);
  }
  request_.body().assign(request_.body().size(), '\0');
  if (!AccountNameUsable(account)) return Send(JsonResponse(request_, Failure(kBadLogin)));
  Json::Value question = Op("login");
  question["account"] = account;
  question["passwd"] = password;
  question["address"] = address_;
  password.assign(password.size(), '\0');
  AskRunner(question, [this](const Json::Value& answer) {
    if (answer.isMember("error")) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    // One line per outcome, the client by its address alone (never the account's name).
    if (!answer["ok"].asBool() || !answer["sid"].isString() || !answer["csrf"].isString()) {
      if (answer["throttled"].asBool()) {
        WEXO_LOG(LOG_WARNING, "login throttled, refused untried: too many attempts from %s",
                 address_.c_str());
      } else {
        WEXO_LOG(LOG_WARNING, "failed login from %s", address_.c_str());
      }
      return SendLater(JsonResponse(request_, Failure(kBadLogin)),
                       state_.limits.failedLoginDelay);
    }
    WEXO_LOG(LOG_INFO, "login from %s", address_.c_str());
    Json::Value data(Json::objectValue);
    data["sid"] = answer["sid"];
    data["csrf"] = answer["csrf"];
    Response response = JsonResponse(request_, Success(data));
    response.set(bhttp::field::set_cookie, CookieHeader(answer["sid"].asString(), secure_));
    Send(std::move(response));
  });
}

void Connection::Entry() {
  int code = 0;
  const std::optional<EntryRequest> entry =
      ParseEntry(MediaType(request_[bhttp::field::content_type]), request_.body(), &code);
  if (!entry) {
    // Without a valid session the answer is 106 whatever the body.
    return AskForSession(Op("session"), false, [this, code](const Json::Value&) {
      if (code == kMalformed) {
        return Send(JsonResponse(request_, Failure(webapi::kErrorInternal),
                                 bhttp::status::bad_request));
      }
      Send(JsonResponse(request_, Failure(code)));
    });
  }
  Json::Value question = Op("call");
  question["api"] = entry->api;
  question["version"] = entry->version;
  question["method"] = entry->method;
  question["params"] = entry->params;
  AskForSession(question, false, [this](const Json::Value& answer) {
    const Json::Value& result = answer["result"];
    if (!result.isObject()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    // A call over its user's limit is 429, with the wait a client library honours by itself.
    const Json::Value& error = result["error"];
    if (error.isObject() && error["code"].isInt() && error["code"].asInt() == kErrorTooManyFires &&
        error["retry_after"].isIntegral()) {
      Response response =
          JsonResponse(request_, result, bhttp::status::too_many_requests);
      response.set(bhttp::field::retry_after, std::to_string(error["retry_after"].asInt64()));
      return Send(std::move(response));
    }
    Send(JsonResponse(request_, result));
  });
}

void Connection::Logout() {
  const std::optional<SessionClaim> claim = ClaimOf(request_, false);
  const std::string sid = claim ? claim->sid : std::string();
  AskForSession(Op("logout"), false, [this, sid](const Json::Value& answer) {
    if (!answer["ok"].asBool()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    // The session's streams end before the answer, not at their next question: one that the
    // runner let through before the logout may be read after it, with what came since.
    if (answer["user"].isString()) state_.streams.End(answer["user"].asString(), {sid});
    Response response = JsonResponse(request_, Success(Json::Value()));
    response.set(bhttp::field::set_cookie, CookieHeader("", secure_));
    Send(std::move(response));
  });
}

void Connection::SessionInfo() {
  AskForSession(Op("session"), true, [this](const Json::Value& answer) {
    if (!answer["user"].isString() || !answer["admin"].isBool() || !answer["csrf"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    data["user"] = answer["user"];
    data["admin"] = answer["admin"];
    data["csrf"] = answer["csrf"];
    Send(JsonResponse(request_, Success(data)));
  });
}

void Connection::Packages() {
  AskForSession(Op("packages"), false, [this](const Json::Value& answer) {
    if (!answer["packages"].isArray()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    data["packages"] = answer["packages"];
    Send(JsonResponse(request_, Success(data)));
  });
}

}  // namespace wexo::http
