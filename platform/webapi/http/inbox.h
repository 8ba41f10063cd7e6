// The user's inbox over HTTP: marking notifications read or unread, the unread counts, and
// deleting them. The body readers and the stream's text are pure functions of their bytes; the
// answers are built by the runner, which writes the store.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_INBOX_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_INBOX_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo::http {

enum class InboxAction { kMarkRead, kMarkUnread, kMarkAllRead, kDelete };

// At most this many ids in one delete.
constexpr size_t kMaxInboxIds = 1000;

// A body as its route takes it (a JSON object, no other members):
//   mark read / unread: {"id": N}
//   mark all read:      {"up_to": N[, "package": ID]}   ("" or no package: every package)
//   delete:             {"ids": [N, ...]} (1 to kMaxInboxIds) | {"package": ID[, "up_to": N]}
// Ids are whole numbers from 1 to 2^31 - 1. A delete of a package without up_to takes all
// of it.
struct InboxRequest {
  std::vector<int64_t> ids;  // the one id of a mark, the ids of a delete
  std::string package;
  int64_t upTo = 0;
};
// The body of `action`'s route; none for anything but the form above.
std::optional<InboxRequest> ParseInboxRequest(InboxAction action, std::string_view body);

// A change of the inbox as an event of the live stream, without an id so that a client's
// Last-Event-ID stays that of the notifications: "event: KIND\ndata: JSON\n\n". Pages that
// listen only for notifications never see it.
std::string InboxStreamEvent(const std::string& kind, const Json::Value& data);

// ---- The runner's side: the message carries what InboxRequest holds ("id", "ids",
// "package", "up_to"), checked again here. ----

// {"user", "change": {"kind", "data"}} when something was done (change: what the user's
// streams are told), {"missing": true} for an id that is not the user's, {"refused": true}
// for a message that cannot be used, {"error": 100} when the store failed.
Json::Value AnswerInbox(InboxAction action, const std::string& user, const Json::Value& message);

// {"total": N, "packages": {ID: N, ...}} (only packages with unread ones), {"error": 100}.
Json::Value AnswerUnreadCounts(const std::string& user);

// The listed notifications (of the history or a stream) each with "read".
bool AddReadFlags(Json::Value* list);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_INBOX_H_
