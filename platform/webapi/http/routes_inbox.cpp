/*
 * Serves a user's notification history, search and unread counts, and the changes to her inbox.
 * Unread apart, the routes parse the query or body first, then send the runner an op through
 * AskForSession and check the shape of its answer, where a wrong shape becomes an internal error.
 * Input that does not parse still costs a session question, so that the session is judged before
 * the input. The four changes share Inbox, which also tells the user's open streams through
 * state_.streams.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "webapi/host.h"
#include "webapi/http/connection.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/request_parse.h"
#include "webapi/http/search.h"

namespace wexo::http {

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
  // The runner takes "before" only as a 32-bit int, so a larger value is cut to the limit:
  // 3000000000 becomes 2147483647, where the cast alone would make it negative.
  question["before"] = static_cast<Json::Int>(std::min<int64_t>(query->before, INT32_MAX));
  question["limit"] = query->limit;
  AskForSession(question, false, [this](const Json::Value& answer) {
    if (!answer["list"].isArray()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

// The action decides how the body is parsed and which members the question gets, the text names
// the runner's op, and the two must match. Members built for kMarkRead under "mark_all_read" would
// lack the required up_to, and the runner would reject the request.
void Connection::MarkRead() { Inbox(InboxAction::kMarkRead, "mark_read"); }

void Connection::MarkUnread() { Inbox(InboxAction::kMarkUnread, "mark_unread"); }

void Connection::MarkAllRead() { Inbox(InboxAction::kMarkAllRead, "mark_all_read"); }

void Connection::Delete() { Inbox(InboxAction::kDelete, "delete"); }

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
    // These two ops take a single id, so ParseInboxRequest must have returned at least one for
    // them.
    question["id"] = static_cast<Json::Int>(parsed->ids[0]);
  } else if (!parsed->ids.empty()) {
    // A list of ids wins over a range: package and up_to are then not sent at all.
    question["ids"] = Json::Value(Json::arrayValue);
    for (int64_t id : parsed->ids) question["ids"].append(static_cast<Json::Int>(id));
  } else {
    // No ids: the change covers a range. Package "mail" with upTo 120 sends both members; an empty
    // package is left out and up_to goes alone.
    if (!parsed->package.empty()) question["package"] = parsed->package;
    question["up_to"] = static_cast<Json::Int>(parsed->upTo);
  }
  // refuse is copied into the callback because the local one may be gone when the answer arrives.
  AskForSession(question, false, [this, refuse](const Json::Value& answer) {
    if (answer["refused"].asBool()) return refuse();
    if (answer["missing"].asBool()) {
      return Send(JsonResponse(request_, Failure(kErrorNotFound),
                               bhttp::status::not_found));
    }
    const Json::Value& change = answer["change"];
    if (!answer["user"].isString() || !change["kind"].isString() || !change["data"].isObject()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Json::Value told(Json::objectValue);
    told["change"] = change;
    // The streams are found by the user the runner names in its answer. They get the whole change,
    // kind and data, before the response is sent, while the response carries the data alone. The
    // shared pointer is to a const value, so one copy can serve every stream.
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
  // Filters the query left empty, and a before of 0, are not sent; limit and read go with each
  // question.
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
    // isIntegral also accepts a total beyond 32 bits, which isInt would turn into an internal
    // error.
    if (!answer["total"].isIntegral() || !answer["packages"].isObject()) {
      return Send(JsonResponse(request_, Failure(webapi::kErrorInternal)));
    }
    Send(JsonResponse(request_, Success(answer)));
  });
}

}  // namespace wexo::http
