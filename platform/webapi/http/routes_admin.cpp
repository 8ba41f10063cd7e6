/*
 * Answers the monitoring and administration routes by sending the runner process an op and turning
 * its JSON answer into an HTTP response. Health asks without a session, metrics may skip it for a
 * configured address, and the other routes go through AskForSession, where a user without rights
 * gets a 403. Bodies are checked before the runner is asked, but a bad one is reported only once
 * the rights are known. The callbacks read request_ again when the answer arrives, so it must
 * still hold the same request then.
 */
#include <utility>

#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/connection.h"
#include "webapi/http/operations.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/runner.h"

namespace wexo::http {

void Connection::NotAdministrator() {
  Send(JsonResponse(request_, Failure(kErrorNoRights), bhttp::status::forbidden));
}

// For a configured address (the machine itself unless set), or an administrator's session.
// A request that a proxy the host does not trust forwarded is not the machine's own, whatever
// its peer.
void Connection::Metrics() {
  const bool proxied = !forwarded_ && request_.find("X-Forwarded-For") != request_.end();
  if (!proxied && state_.metricsFrom.Trusted(address_)) return SendMetrics();
  AskForSession(Op("session"), false, [this](const Json::Value& answer) {
    // For a token the runner's "session" answer has no admin member, and a missing member reads as
    // false, so a token does not get past this test.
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
    // The runner's counters come first and this process's own stream and connection figures
    // follow. Nothing is put between the two texts, so the first has to end its last line itself.
    response.body() = answer["text"].asString() +
                      HttpMetricsText(state_.streams.Count(), state_.connections.Total());
    // Sets the length header from the body, so it must come after the body is assigned.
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
    // A part missing from the answer reads as false, so an answer without parts reports all three
    // as down. With only delivery false the reply shows it beside three true parts, and the status
    // is 503.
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
bool Connection::AnsweredBeforeTheWork(const Json::Value& answer, bool usable) {
  // The rights first: a user who is none learns nothing of the body.
  if (answer["refused"].asBool() || (!usable && !answer["admin"].asBool())) {
    // With an unusable body the runner was asked plain "session", which reports admin; with a
    // usable one it was asked the op itself, which reports refused.
    NotAdministrator();
    return true;
  }
  if (!usable) {
    Send(JsonResponse(request_, Failure(kErrorParameter), bhttp::status::bad_request));
    return true;
  }
  return false;
}

void Connection::DeliveryRetry() {
  Json::Value body;
  // isObject comes before the member tests because [] with a name needs an object, and the size is
  // taken first because [] adds a missing member. {"id": 7} passes; {"id": 0} and {"id": 7, "x":
  // 1} do not.
  const bool usable = MediaType(request_[bhttp::field::content_type]) == "application/json" &&
                      ParseJsonText(request_.body(), &body) && body.isObject() &&
                      body.size() == 1 && body["id"].isInt() && body["id"].asInt() > 0;
  Json::Value question = Op("delivery_retry");
  if (usable) question["id"] = body["id"];
  // An unusable body never reaches the op: only the session is asked, so the rights can still be
  // judged before the 400. usable is copied into the callback, which may run after this method has
  // returned.
  AskForSession(usable ? question : Op("session"), false,
                [this, usable](const Json::Value& answer) {
    if (AnsweredBeforeTheWork(answer, usable)) return;
    if (answer["missing"].asBool()) {
      return Send(JsonResponse(request_, Failure(kErrorNotFound),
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
  // Exactly two members, each a string of 1 to 255 bytes; size() counts bytes, not characters.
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
    if (AnsweredBeforeTheWork(answer, usable)) return;
    if (!answer["accepted"].isBool() || !answer["reply"].isString()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value data(Json::objectValue);
    // A false accepted still goes out as a Success: the client learns the outcome from this
    // member, not from the status.
    data["accepted"] = answer["accepted"];
    data["reply"] = answer["reply"];
    Send(JsonResponse(request_, Success(data)));
  });
}

}  // namespace wexo::http
