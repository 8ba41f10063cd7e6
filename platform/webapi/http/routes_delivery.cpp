#include <optional>

#include "webapi/host.h"
#include "webapi/http/connection.h"
#include "webapi/http/delivery_times.h"
#include "webapi/http/push.h"
#include "webapi/http/request_parse.h"

namespace wexo::http {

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

}  // namespace wexo::http
