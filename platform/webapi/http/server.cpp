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
#include "webapi/http/assets.h"
#include "webapi/http/channel.h"
#include "webapi/http/connection.h"
#include "webapi/http/delivery_times.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/operations.h"
#include "webapi/http/proxy.h"
#include "webapi/http/push.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/runner.h"
#include "webapi/http/search.h"
#include "webapi/utf8.h"

namespace wexo::http {
namespace {

constexpr int kBadLogin = 400;
// An id that is none of the user's notifications (unknown and another user's alike).
constexpr int kErrorNoSuchNotification = 404;
// A user who holds as many tokens as she may.
constexpr int kErrorTooManyTokens = 409;

Response AssetResponse(const Request& request, const Asset& asset) {
  Response response(bhttp::status::ok, request.version());
  response.set(bhttp::field::content_type, asset.contentType);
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
  response.body() = std::string(asset.body);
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

void Connection::MarkRead() { Inbox(InboxAction::kMarkRead, "mark_read"); }
void Connection::MarkUnread() { Inbox(InboxAction::kMarkUnread, "mark_unread"); }
void Connection::MarkAllRead() { Inbox(InboxAction::kMarkAllRead, "mark_all_read"); }
void Connection::Delete() { Inbox(InboxAction::kDelete, "delete"); }

void Connection::NotAdministrator() {
  Send(JsonResponse(request_, Failure(kErrorNoRights), bhttp::status::forbidden));
}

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
        syslog(LOG_WARNING, "server.cpp:%d login throttled, refused untried: too many attempts from %s",
               __LINE__, address_.c_str());
      } else {
        syslog(LOG_WARNING, "server.cpp:%d failed login from %s", __LINE__, address_.c_str());
      }
      return SendLater(JsonResponse(request_, Failure(kBadLogin)),
                       state_.limits.failedLoginDelay);
    }
    syslog(LOG_INFO, "server.cpp:%d login from %s", __LINE__, address_.c_str());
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
  AskForSession(Op("logout"), false, [this](const Json::Value& answer) {
    if (!answer["ok"].asBool()) return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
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
void Connection::Notifications() {
  const std::optional<HistoryQuery> query = ParseHistoryQuery(QueryOf(request_.target()));
  if (!query) {
    // Without a valid session the answer is 106 whatever the query.
    return AskForSession(Op("session"), false, [this](const Json::Value&) {
      Send(JsonResponse(request_, Failure(kErrorParameter)));
    });
  }
  Json::Value question = Op("notifications");
  question["package"] = query->package;
  question["before"] = static_cast<Json::Int>(std::min<int64_t>(query->before, INT32_MAX));
  question["limit"] = query->limit;
  AskForSession(question, false, [this](const Json::Value& answer) {
    if (!answer["list"].isArray()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

// The key a browser subscribes with; an appliance whose delivery process has made none
// cannot take subscriptions yet.
void Connection::PushKey() {
  AskForSession(Op("push_key"), false, [this](const Json::Value& answer) {
    if (answer["missing"].asBool()) {
      return Send(JsonResponse(request_, Failure(kErrorPushNotSetUp),
                               bhttp::status::service_unavailable));
    }
    if (!answer["public_key"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    data["public_key"] = answer["public_key"];
    Send(JsonResponse(request_, Success(data)));
  });
}

// The session user's browsers, in the form of Device list's entries: the page lists them
// beside the phones and unpairs both through Device unpair.
void Connection::PushDevices() {
  AskForSession(Op("push_devices"), false, [this](const Json::Value& answer) {
    if (!answer["list"].isArray()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    data["count"] = answer["list"].size();
    data["list"] = answer["list"];
    Send(JsonResponse(request_, Success(data)));
  });
}

// A browser's subscription becomes a device of the session's user.
void Connection::PushSubscribe() {
  const std::optional<PushSubscription> subscription =
      MediaType(request_[bhttp::field::content_type]) == "application/json"
          ? ParsePushSubscription(request_.body())
          : std::nullopt;
  const auto refuse = [this] {
    Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
  };
  if (!subscription) {
    // Without a valid session the answer is 106 whatever the body.
    return AskForSession(Op("session"), false, [refuse](const Json::Value&) { refuse(); });
  }
  Json::Value question = Op("push_subscribe");
  Json::Value& sent = question["subscription"];
  sent["endpoint"] = subscription->endpoint;
  sent["keys"]["p256dh"] = subscription->p256dh;
  sent["keys"]["auth"] = subscription->auth;
  sent["name"] = subscription->name;
  AskForSession(question, false, [this, refuse](const Json::Value& answer) {
    if (answer["refused"].asBool()) return refuse();
    if (!answer["id"].isInt()) return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    Json::Value data(Json::objectValue);
    data["id"] = answer["id"];
    Send(JsonResponse(request_, Success(data)));
  });
}

// The session user's quiet hours, time zone and mail digest.
void Connection::DeliveryTimes() {
  // A page reads them with its cookie alone; a token of the scope "all" may read them too.
  const bool cookieAlone = !BearerOf(request_).has_value();
  AskForSession(Op("delivery_times"), cookieAlone, [this](const Json::Value& answer) {
    if (!answer["settings"].isObject() || !answer["system_time_zone"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

// Changes the members the body names; answers the settings as they now are.
void Connection::SetDeliveryTimes() {
  const std::optional<Json::Value> settings =
      MediaType(request_[bhttp::field::content_type]) == "application/json"
          ? ParseDeliveryTimesRequest(request_.body())
          : std::nullopt;
  const auto refuse = [this] {
    Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
  };
  if (!settings) {
    // Without a valid session the answer is 106 whatever the body.
    return AskForSession(Op("session"), false, [refuse](const Json::Value&) { refuse(); });
  }
  Json::Value question = Op("delivery_times_set");
  question["settings"] = *settings;
  AskForSession(question, false, [this, refuse](const Json::Value& answer) {
    if (answer["refused"].asBool()) return refuse();
    if (!answer["settings"].isObject() || !answer["system_time_zone"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

// A change of the user's inbox; her open streams, on every screen, are told of it with the
// same data as the answer.
void Connection::Inbox(InboxAction action, const char* op) {
  const std::optional<InboxRequest> parsed =
      MediaType(request_[bhttp::field::content_type]) == "application/json"
          ? ParseInboxRequest(action, request_.body())
          : std::nullopt;
  const auto refuse = [this] {
    Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
  };
  if (!parsed) {
    // Without a valid session the answer is 106 whatever the body.
    return AskForSession(Op("session"), false, [refuse](const Json::Value&) { refuse(); });
  }
  Json::Value question = Op(op);
  if (action == InboxAction::kMarkRead || action == InboxAction::kMarkUnread) {
    question["id"] = static_cast<Json::Int>(parsed->ids[0]);
  } else if (!parsed->ids.empty()) {
    question["ids"] = Json::Value(Json::arrayValue);
    for (int64_t id : parsed->ids) question["ids"].append(static_cast<Json::Int>(id));
  } else {
    if (!parsed->package.empty()) question["package"] = parsed->package;
    question["up_to"] = static_cast<Json::Int>(parsed->upTo);
  }
  AskForSession(question, false, [this, refuse](const Json::Value& answer) {
    if (answer["refused"].asBool()) return refuse();
    if (answer["missing"].asBool()) {
      return Send(JsonResponse(request_, Failure(kErrorNoSuchNotification),
                               bhttp::status::not_found));
    }
    const Json::Value& change = answer["change"];
    if (!answer["user"].isString() || !change["kind"].isString() || !change["data"].isObject()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value told(Json::objectValue);
    told["change"] = change;
    state_.streams.Broadcast(answer["user"].asString(),
                             std::make_shared<const Json::Value>(std::move(told)));
    Send(JsonResponse(request_, Success(change["data"])));
  });
}

// The user's notifications that hold the words, paged as the history.
void Connection::Search() {
  const std::optional<SearchQuery> query = ParseSearchQuery(QueryOf(request_.target()));
  const auto refuse = [this] {
    Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
  };
  if (!query) {
    // Without a valid session the answer is 106 whatever the query.
    return AskForSession(Op("session"), false, [refuse](const Json::Value&) { refuse(); });
  }
  Json::Value question = Op("search");
  question["q"] = query->q;
  if (!query->package.empty()) question["package"] = query->package;
  if (query->before > 0) question["before"] = static_cast<Json::Int>(query->before);
  question["limit"] = query->limit;
  if (!query->level.empty()) question["level"] = query->level;
  question["read"] = query->read;
  AskForSession(question, false, [this, refuse](const Json::Value& answer) {
    if (answer["refused"].asBool()) return refuse();
    if (!answer["list"].isArray() || !answer["more"].isBool()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

void Connection::Unread() {
  AskForSession(Op("unread"), false, [this](const Json::Value& answer) {
    if (!answer["total"].isIntegral() || !answer["packages"].isObject()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

// For a configured address (the machine itself unless set), or an administrator's session.
// A request that a proxy the host does not trust forwarded is not the machine's own, whatever
// its peer.
void Connection::Metrics() {
  const bool proxied = !forwarded_ && request_.find("X-Forwarded-For") != request_.end();
  if (!proxied && state_.metricsFrom.Trusted(address_)) return SendMetrics();
  AskForSession(Op("session"), false, [this](const Json::Value& answer) {
    if (!answer["admin"].asBool()) return NotAdministrator();
    SendMetrics();
  });
}

void Connection::SendMetrics() {
  AskRunner(Op("metrics"), [this](const Json::Value& answer) {
    if (!answer["text"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Response response(bhttp::status::ok, request_.version());
    response.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(bhttp::field::cache_control, "no-store");
    response.keep_alive(request_.keep_alive());
    response.body() = answer["text"].asString() +
                      HttpMetricsText(state_.streams.Count(), state_.connections.Total());
    response.prepare_payload();
    Send(std::move(response));
  });
}

// Without a session: a monitor asks it. 503 when a part is down.
void Connection::Health() {
  AskRunner(Op("health"), [this](const Json::Value& answer) {
    Json::Value parts(Json::objectValue);
    parts["http"] = true;
    bool all = true;
    for (const char* part : {"runner", "store", "delivery"}) {
      parts[part] = answer["parts"][part].asBool();
      all = all && parts[part].asBool();
    }
    Send(JsonResponse(request_, parts,
                      all ? bhttp::status::ok : bhttp::status::service_unavailable));
  });
}

void Connection::DeliveryOverview() {
  AskForSession(Op("delivery_overview"), false, [this](const Json::Value& answer) {
    if (answer["refused"].asBool()) return NotAdministrator();
    if (!answer["channels"].isObject()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

// {"id"}: a failed delivery, due again for one more try.
void Connection::DeliveryRetry() {
  Json::Value body;
  const bool usable = MediaType(request_[bhttp::field::content_type]) == "application/json" &&
                      ParseJsonText(request_.body(), &body) && body.isObject() &&
                      body.size() == 1 && body["id"].isInt() && body["id"].asInt() > 0;
  Json::Value question = Op("delivery_retry");
  if (usable) question["id"] = body["id"];
  AskForSession(usable ? question : Op("session"), false,
                [this, usable](const Json::Value& answer) {
    // The rights first: a user who is none learns nothing of the body.
    if (answer["refused"].asBool() || (!usable && !answer["admin"].asBool())) {
      return NotAdministrator();
    }
    if (!usable) {
      return Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
    }
    if (answer["missing"].asBool()) {
      return Send(JsonResponse(request_, Failure(kErrorNoSuchNotification),
                               bhttp::status::not_found));
    }
    if (!answer["id"].isInt()) return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    Json::Value data(Json::objectValue);
    data["id"] = answer["id"];
    Send(JsonResponse(request_, Success(data)));
  });
}

// {"relay", "to"}: a test mail through that relay, with the relay's own answer.
void Connection::TestMail() {
  Json::Value body;
  const bool usable = MediaType(request_[bhttp::field::content_type]) == "application/json" &&
                      ParseJsonText(request_.body(), &body) && body.isObject() &&
                      body.size() == 2 && body["relay"].isString() && body["to"].isString() &&
                      !body["relay"].asString().empty() && body["relay"].asString().size() <= 255 &&
                      !body["to"].asString().empty() && body["to"].asString().size() <= 255;
  Json::Value question = Op("test_mail");
  if (usable) {
    question["relay"] = body["relay"];
    question["to"] = body["to"];
  }
  AskForSession(usable ? question : Op("session"), false,
                [this, usable](const Json::Value& answer) {
    if (answer["refused"].asBool() || (!usable && !answer["admin"].asBool())) {
      return NotAdministrator();
    }
    if (!usable) {
      return Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
    }
    if (!answer["accepted"].isBool() || !answer["reply"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    data["accepted"] = answer["accepted"];
    data["reply"] = answer["reply"];
    Send(JsonResponse(request_, Success(data)));
  });
}

// The session user's tokens. A token itself never reaches these: the runner answers 106.
void Connection::Tokens() {
  AskForSession(Op("tokens"), false, [this](const Json::Value& answer) {
    if (!answer["list"].isArray()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    data["list"] = answer["list"];
    Send(JsonResponse(request_, Success(data)));
  });
}

// {"name", "scope"}: a new token, whose text this answer alone carries.
void Connection::TokenCreate() {
  Json::Value body;
  const bool usable = MediaType(request_[bhttp::field::content_type]) == "application/json" &&
                      ParseJsonText(request_.body(), &body) && body.isObject() &&
                      body["name"].isString() && body["scope"].isString() &&
                      webapi::utf8::IsValid(body["name"].asString());
  const auto refuse = [this] {
    Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
  };
  if (!usable) {
    // Without a valid session the answer is 106 whatever the body.
    return AskForSession(Op("session"), false, [refuse](const Json::Value&) { refuse(); });
  }
  Json::Value question = Op("token_create");
  question["name"] = body["name"];
  question["scope"] = body["scope"];
  AskForSession(question, false, [this, refuse](const Json::Value& answer) {
    if (answer["refused"].asBool()) return refuse();
    if (answer["full"].isIntegral()) {
      Json::Value failure = Failure(kErrorTooManyTokens);
      failure["error"]["limit"] = answer["full"];
      return Send(JsonResponse(request_, failure, bhttp::status::conflict));
    }
    if (!answer["token"].isObject() || !answer["token"]["token"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer["token"])));
  });
}

// {"id"}: that token of the user is refused from now on, and so are the streams it opened,
// which end before this answer goes out.
void Connection::TokenRevoke() {
  Json::Value body;
  const bool usable = MediaType(request_[bhttp::field::content_type]) == "application/json" &&
                      ParseJsonText(request_.body(), &body) && body.isObject() &&
                      body["id"].isInt();
  if (!usable) {
    return AskForSession(Op("session"), false, [this](const Json::Value&) {
      Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
    });
  }
  Json::Value question = Op("token_revoke");
  question["id"] = body["id"];
  AskForSession(question, false, [this](const Json::Value& answer) {
    if (answer["missing"].asBool()) {
      return Send(JsonResponse(request_, Failure(kErrorNoSuchNotification),
                               bhttp::status::not_found));
    }
    if (!answer["user"].isString() || !answer["id"].isIntegral()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    const std::string user = answer["user"].asString();
    Json::Value data(Json::objectValue);
    data["id"] = answer["id"];
    data["streams"] = 0;  // the open streams it ended
    Json::Value check = Op("sessions");
    check["sids"] = Json::Value(Json::arrayValue);
    for (const std::string& sid : state_.streams.SidsOf(user)) {
      if (sid.rfind(kBearerKey, 0) == 0) check["sids"].append(sid);
    }
    if (check["sids"].empty()) return Send(JsonResponse(request_, Success(data)));
    AskRunner(check, [this, user, data](const Json::Value& ended) {
      std::vector<std::string> gone;
      for (const Json::Value& sid : ended["ended"]) {
        if (sid.isString()) gone.push_back(sid.asString());
      }
      Json::Value told = data;
      told["streams"] = static_cast<Json::UInt64>(state_.streams.End(user, gone));
      Send(JsonResponse(request_, Success(told)));
    });
  });
}

}  // namespace wexo::http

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
