// The inbox routes' readers, the stream's text of a change, and the runner's answers.
#include "webapi/http/inbox.h"

#include <set>

#include "notification/inbox.h"
#include "webapi/http/channel.h"
#include "webapi/http/live.h"

namespace wexo::http {
namespace {

// The highest id accepted, 2147483647. It also serves as the bound of a package deletion that
// names none.
constexpr int64_t kMaxId = INT32_MAX;

// Accepts whole numbers from 1 to kMaxId. The type is tested because isInt64() alone would also
// accept 5.0; a missing member arrives as null and fails the same test.
std::optional<int64_t> IdOf(const Json::Value& value) {
  // A whole number beyond 64 bits' signed range is no id either (and would not convert).
  if ((value.type() != Json::intValue && value.type() != Json::uintValue) || !value.isInt64()) {
    return std::nullopt;
  }
  const int64_t id = value.asInt64();
  if (id < 1 || id > kMaxId) return std::nullopt;
  return id;
}

// Only the members listed; anything else is a body meant for another route.
bool HasOnly(const Json::Value& object, std::initializer_list<const char*> names) {
  for (const std::string& name : object.getMemberNames()) {
    bool known = false;
    for (const char* allowed : names) known = known || name == allowed;
    if (!known) return false;
  }
  return true;
}

// Builds an answer that is a bare marker, such as {"missing": true}.
Json::Value Flag(const char* name) {
  Json::Value answer(Json::objectValue);
  answer[name] = true;
  return answer;
}

Json::Value IdsJson(const std::vector<int64_t>& ids) {
  Json::Value list(Json::arrayValue);
  for (int64_t id : ids) list.append(static_cast<Json::Int64>(id));
  return list;
}

// The answer to a successful change: whose it is, and under "change" the kind and data that
// InboxStreamEvent() takes.
Json::Value Changed(const std::string& user, const char* kind, Json::Value data) {
  Json::Value answer(Json::objectValue);
  answer["user"] = user;
  answer["change"]["kind"] = kind;
  answer["change"]["data"] = std::move(data);
  return answer;
}

// The message's fields as the HTTP process sent them, read as a body would be.
std::optional<InboxRequest> RequestOf(InboxAction action, const Json::Value& message) {
  // Only these four members are copied, because the reader refuses a body with any other and the
  // message may hold more. Going through the same reader applies the same checks on this side.
  Json::Value body(Json::objectValue);
  for (const char* name : {"id", "ids", "package", "up_to"}) {
    if (message.isMember(name)) body[name] = message[name];
  }
  return ParseInboxRequest(action, CompactJson(body));
}

}  // namespace

// Fills only the fields that `action` uses and refuses unknown members, so a body sent to the
// wrong route fails instead of being half understood.
std::optional<InboxRequest> ParseInboxRequest(InboxAction action, std::string_view body) {
  Json::Value value;
  if (!ParseJsonText(body, &value) || !value.isObject()) return std::nullopt;
  InboxRequest out;
  // Succeeds with out.package left empty when the member is absent or empty; any other text has to
  // pass NamesPackage(). Each action decides whether empty will do.
  const auto package = [&]() -> bool {
    if (!value.isMember("package")) return true;
    if (!value["package"].isString()) return false;
    out.package = value["package"].asString();
    return out.package.empty() || NamesPackage(out.package);
  };
  switch (action) {
    case InboxAction::kMarkRead:
    case InboxAction::kMarkUnread: {
      if (!HasOnly(value, {"id"})) return std::nullopt;
      const auto id = IdOf(value["id"]);
      if (!id) return std::nullopt;
      out.ids.push_back(*id);
      return out;
    }
    case InboxAction::kMarkAllRead: {
      if (!HasOnly(value, {"up_to", "package"}) || !package()) return std::nullopt;
      // The bound is compulsory here, unlike in a deletion: an empty object is refused.
      const auto upTo = IdOf(value["up_to"]);
      if (!upTo) return std::nullopt;
      out.upTo = *upTo;
      return out;
    }
    case InboxAction::kDelete: {
      // A deletion has two shapes, by ids or by package, and they do not mix: {"ids": [3],
      // "package": "x"} is refused.
      if (value.isMember("ids")) {
        if (!HasOnly(value, {"ids"})) return std::nullopt;
        const Json::Value& ids = value["ids"];
        if (!ids.isArray() || ids.empty() || ids.size() > kMaxInboxIds) return std::nullopt;
        for (const Json::Value& item : ids) {
          const auto id = IdOf(item);
          // One unusable id refuses the whole list, so nothing is deleted in part because of a bad
          // entry.
          if (!id) return std::nullopt;
          out.ids.push_back(*id);
        }
        return out;
      }
      // A package is required: {"up_to": 9} alone is refused rather than taken for every package.
      // package() has to run before out.package is tested, since it fills it.
      if (!HasOnly(value, {"package", "up_to"}) || !package() || out.package.empty()) {
        return std::nullopt;
      }
      out.upTo = kMaxId;
      if (value.isMember("up_to")) {
        const auto upTo = IdOf(value["up_to"]);
        if (!upTo) return std::nullopt;
        out.upTo = *upTo;
      }
      return out;
    }
  }
  return std::nullopt;
}

std::string InboxStreamEvent(const std::string& kind, const Json::Value& data) {
  // Compact JSON holds no line end: the data is one line. The kind is the host's own word.
  return "event: " + kind + "\ndata: " + CompactJson(data) + "\n\n";
}

// Gives one of four answers: "refused" for a message that does not parse or has no user, "missing"
// when nothing of the user's matched, an internal error, or the change made.
Json::Value AnswerInbox(InboxAction action, const std::string& user, const Json::Value& message) {
  const std::optional<InboxRequest> request = RequestOf(action, message);
  if (!request || user.empty()) return Flag("refused");
  Json::Value data(Json::objectValue);
  switch (action) {
    case InboxAction::kMarkRead:
    case InboxAction::kMarkUnread: {
      const bool read = action == InboxAction::kMarkRead;
      // ids[0] exists, since the reader returns exactly one id for these two actions.
      switch (notification::MarkEvent(user, request->ids[0], read)) {
        case notification::InboxResult::kNotFound: return Flag("missing");
        case notification::InboxResult::kFailed: return InternalErrorAnswer();
        case notification::InboxResult::kDone: break;
      }
      data["ids"] = IdsJson(request->ids);
      data["read"] = read;
      // Marking as unread is reported under the kind "read" too; the "read" flag in the data tells
      // the two apart.
      return Changed(user, "read", data);
    }
    case InboxAction::kMarkAllRead: {
      const int64_t count = notification::MarkAllRead(user, request->package, request->upTo);
      // A negative count signals failure. Zero is a success and is still answered as a change.
      if (count < 0) return InternalErrorAnswer();
      data["package"] = request->package;
      data["up_to"] = static_cast<Json::Int64>(request->upTo);
      data["read"] = true;
      data["count"] = static_cast<Json::Int64>(count);
      return Changed(user, "read", data);
    }
    case InboxAction::kDelete: {
      // Non-empty ids mean the first shape of a deletion; the reader refuses an empty list, so
      // without ids the request names a package.
      if (!request->ids.empty()) {
        std::vector<int64_t> deleted;
        if (!notification::DeleteEvents(user, request->ids, &deleted)) return InternalErrorAnswer();
        // None of them the user's: unknown and another user's alike.
        if (deleted.empty()) return Flag("missing");
        // Lists what was deleted, not what was asked for: if only 4 of [3, 4, 5] was, the answer
        // carries [4].
        data["ids"] = IdsJson(deleted);
        return Changed(user, "deleted", data);
      }
      const int64_t count =
          notification::DeletePackageEvents(user, request->package, request->upTo);
      if (count < 0) return InternalErrorAnswer();
      data["package"] = request->package;
      data["up_to"] = static_cast<Json::Int64>(request->upTo);
      data["count"] = static_cast<Json::Int64>(count);
      return Changed(user, "deleted", data);
    }
  }
  return InternalErrorAnswer();
}

Json::Value AnswerUnreadCounts(const std::string& user) {
  notification::UnreadCounts counts;
  if (!notification::CountUnread(user, &counts)) return InternalErrorAnswer();
  Json::Value answer(Json::objectValue);
  answer["total"] = static_cast<Json::Int64>(counts.total);
  // Set beforehand so that a user with nothing unread gets an empty object and not a missing
  // member.
  answer["packages"] = Json::Value(Json::objectValue);
  for (const auto& [package, n] : counts.packages) {
    answer["packages"][package] = static_cast<Json::Int64>(n);
  }
  return answer;
}

// Collects the ids, looks them all up with one call and then marks each item. When the lookup
// fails the list has not been given any flags.
bool AddReadFlags(Json::Value* list) {
  std::vector<int64_t> ids;
  for (const Json::Value& item : *list) ids.push_back(item["id"].asInt64());
  std::set<int64_t> unread;
  if (!notification::UnreadAmong(ids, &unread)) return false;
  // What the lookup did not return counts as read: for ids 7 and 8 with 8 unread, 7 gets true and
  // 8 gets false.
  for (Json::Value& item : *list) item["read"] = unread.count(item["id"].asInt64()) == 0;
  return true;
}

}  // namespace wexo::http
