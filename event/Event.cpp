// Event methods: pull of the logged events (iOS, android, windows) and fire.
#include <string>

#include "accounts/accounts.h"
#include "event/EventHandler.h"
#include "frame/Handler.h"
#include "frame/Handlers.h"
#include "frame/Log.h"
#include "notification/appliance.h"
#include "notification/notification.h"
#include "wlibc/owners.h"

namespace {

using wexo::appliance::kTestMail;
// Passed to WLIBCSzHashAlloc for the table that carries extra_info to the service.
constexpr int kTableSize = 1024;

// The service's list of events, released on every way out.
struct EventList {
  // Null until WEXONeventLogList fills it in. The destructor passes its address on at the error
  // return as well as after the answer is built.
  _tag_wexo_nevent_* head = nullptr;
  EventList() = default;
  // Two copies would hold the same head and each free the same records.
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;
  ~EventList() { WEXONEventListFree(&head); }
};

}  // namespace

// pull: package -> {"count", "list": [{"id", "message", "sent_time"}]}, newest first.
void Event_v1_list(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  Json::Value params;
  Json::Value result;
  const std::string user = request->GetLoginUserName();
  // The log is read for the login user alone, so a request without one is answered before its
  // parameters are looked at.
  if (!pn::CheckLoginUser(user, response)) return;
  std::string package;
  if (!pn::RequireTextParam(request, response, params, "package", package)) return;

  EventList events;
  // Only a negative result is an error. A log without events leaves head null and goes on to a
  // successful answer.
  if (WEXONeventLogList(user.c_str(), package.c_str(), &events.head) < 0) {
    pn::AnswerError(response, pn::kErrorFailed);
    return;
  }
  // Events the rendering does not reach keep the service's text.
  EventHandler::ConvertEventListToReal(&events.head);

  // Made an array from the start, so that an empty log is answered as [] and not as null.
  Json::Value list(Json::arrayValue);
  for (const _tag_wexo_nevent_* event = events.head; event != nullptr; event = event->next) {
    Json::Value item(Json::objectValue);
    item["id"] = event->id;
    // A null pointer is no valid text for Json::Value, so an event without a message is sent as an
    // empty string.
    item["message"] = event->message != nullptr ? event->message : "";
    item["sent_time"] = event->sent_time;
    list.append(std::move(item));
  }
  // Must come before the move below, after which the size of list can no longer be relied on.
  result["count"] = static_cast<Json::UInt>(list.size());
  result["list"] = std::move(list);
  response->SetSuccess(std::move(result));
}

// fire: package [, tag [, extra_info]] [, user] -> null. Without a tag: the test message.
void Event_v1_fire(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  Json::Value params;
  const std::string loginUser = request->GetLoginUserName();
  std::string package;
  if (!pn::RequireTextParam(request, response, params, "package", package)) return;
  // Separates a parameter that is absent, where fire goes on, from one of the wrong type. In the
  // second case the response already holds the error, so the method just returns.
  bool refused = false;
  std::string tag;
  const bool hasTag = pn::OptionalTextParam(request, response, params, "tag", tag, &refused);
  if (refused) return;
  // Taken over whatever its type. The isObject() test below decides whether it is used, so a text
  // or an array is ignored without an error.
  pn::OptionalParam(request, params, "extra_info");
  // The default that stays in place when the request names no "user".
  std::string recipient = loginUser;
  pn::OptionalTextParam(request, response, params, "user", recipient, &refused);
  if (refused) return;

  // Anyone may notify themselves; notifying someone else takes an administrator.
  if (recipient != loginUser && !WEXOUserIsAdministrator(loginUser)) {
    PN_LOG("%s may not notify %s.", loginUser.c_str(), recipient.c_str());
    pn::AnswerError(response, pn::kErrorAccessDenied);
    return;
  }

  // Its table stays null without a tag or an object, and the event is then logged without extra
  // data. An empty object still allocates a table and is logged as {}.
  wlibc::SzHashOwner values;
  if (!hasTag) {
    tag = kTestMail;
  } else if (params["extra_info"].isObject()) {
    values.table = WLIBCSzHashAlloc(kTableSize);
    if (values.table == nullptr) {
      PN_LOG("Alloc hash failed. Memory not enough?");
      pn::AnswerError(response, pn::kErrorFailed);
      return;
    }
    const Json::Value& extra = params["extra_info"];
    for (const std::string& name : extra.getMemberNames()) {
      // The table holds text only: 3 becomes "3", null becomes "", and a nested object becomes its
      // JSON text.
      const std::string value = pn::ValueText(extra[name]);
      // A value that cannot be stored is logged and skipped, and the notification still goes out
      // with the others.
      if (WLIBCSzHashSetValue(&values.table, name.c_str(), value.c_str()) < 0) {
        PN_LOG("WLIBCSzHashSetValue failed, key:%s, value:%s", name.c_str(), value.c_str());
      }
    }
  }

  if (WEXOSendPersonalNotifiction(tag.c_str(), recipient.c_str(), package.c_str(),
                                  &values.table) < 0) {
    pn::AnswerError(response, pn::kErrorFailed);
    return;
  }
  response->SetSuccess(Json::Value());
}
