#include <string>
#include <vector>

#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/connection.h"
#include "webapi/http/request_parse.h"
#include "webapi/utf8.h"

namespace wexo::http {
namespace {

// A user who holds as many tokens as she may.
constexpr int kErrorTooManyTokens = 409;

}  // namespace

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
      return Send(JsonResponse(request_, Failure(kErrorNotFound),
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
