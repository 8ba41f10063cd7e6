#include <syslog.h>

#include <algorithm>
#include <cstdint>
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
#include "webapi/http/operations.h"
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
        syslog(LOG_WARNING, "routes.cpp:%d login throttled, refused untried: too many attempts from %s",
               __LINE__, address_.c_str());
      } else {
        syslog(LOG_WARNING, "routes.cpp:%d failed login from %s", __LINE__, address_.c_str());
      }
      return SendLater(JsonResponse(request_, Failure(kBadLogin)),
                       state_.limits.failedLoginDelay);
    }
    syslog(LOG_INFO, "routes.cpp:%d login from %s", __LINE__, address_.c_str());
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
