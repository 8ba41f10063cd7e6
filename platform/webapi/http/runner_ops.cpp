/*
 * Defines the operations that can be asked of the runner, and the functions that do the work of
 * many of them. ParseRunnerRequest checks a message against the kOps table and returns it with a
 * pointer to its row, from which the name, the need for a session and the work function are read.
 * The work functions share one signature so that the table can hold them, and most pass the user
 * and request on to the part that builds the answer. The rest are helpers that recognise keys and
 * calls and list the installed packages.
 */
#include "webapi/http/runner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "webapi/http/delivery_times.h"
#include "webapi/http/inbox.h"
#include "webapi/http/live.h"
#include "webapi/http/operations.h"
#include "webapi/http/pam_login.h"
#include "webapi/http/push.h"
#include "webapi/http/search.h"
#include "webapi/http/supervisor.h"

namespace wexo::http {

namespace {

constexpr char kPackagesRoot[] = "/var/packages";
constexpr char kFireApi[] = "WEXO.Core.PersonalNotification.Event";

using Type = OpSpec::Type;

// The first character may not be a dot, which rules out "." and "..", and a slash is not accepted
// anywhere. An accepted name therefore stays one level below the packages root when ListPackages
// joins the two.
bool IsPackageId(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '+';
  });
}

// --- what the workers do ----------------------------------------------------------------

Json::Value WorkCall(webapi::ModuleHost& host, const std::string& user,
                     const Json::Value& request) {
  // A call without params reaches the module host with an empty object, not null.
  const Json::Value params = request.isMember("params") ? request["params"]
                                                        : Json::Value(Json::objectValue);
  const webapi::CallResult result =
      host.Call(user, request["api"].asString(), request["version"].asInt(),
                request["method"].asString(), params);
  Json::Value answer(Json::objectValue);
  answer["result"] = result.ToJson();
  return answer;
}

Json::Value WorkPackages(webapi::ModuleHost&, const std::string&, const Json::Value&) {
  Json::Value answer(Json::objectValue);
  answer["packages"] = ListPackages(kPackagesRoot);
  return answer;
}

Json::Value WorkLogin(webapi::ModuleHost&, const std::string&, const Json::Value& request) {
  Json::Value answer(Json::objectValue);
  // Both values are strings by now, because the login row of kOps requires them. A wrong password
  // is an ordinary answer with ok false, not an error.
  answer["ok"] = PamAuthenticate(request["account"].asString(), request["passwd"].asString());
  return answer;
}

Json::Value WorkNotifications(webapi::ModuleHost&, const std::string& user,
                              const Json::Value& request) {
  return AnswerHistory(user, request);
}

Json::Value WorkLive(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerLive(user, request);
}

Json::Value WorkMarkRead(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerInbox(InboxAction::kMarkRead, user, request);
}

Json::Value WorkMarkUnread(webapi::ModuleHost&, const std::string& user,
                           const Json::Value& request) {
  return AnswerInbox(InboxAction::kMarkUnread, user, request);
}

Json::Value WorkMarkAllRead(webapi::ModuleHost&, const std::string& user,
                            const Json::Value& request) {
  return AnswerInbox(InboxAction::kMarkAllRead, user, request);
}

Json::Value WorkDelete(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerInbox(InboxAction::kDelete, user, request);
}

Json::Value WorkUnread(webapi::ModuleHost&, const std::string& user, const Json::Value&) {
  return AnswerUnreadCounts(user);
}

Json::Value WorkSearch(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerSearch(user, request);
}

Json::Value WorkDeliveryOverview(webapi::ModuleHost&, const std::string& user, const Json::Value&) {
  return AnswerDeliveryOverview(user);
}

Json::Value WorkDeliveryRetry(webapi::ModuleHost&, const std::string& user,
                              const Json::Value& request) {
  return AnswerDeliveryRetry(user, request);
}

Json::Value WorkTestMail(webapi::ModuleHost&, const std::string& user, const Json::Value& request) {
  return AnswerTestMail(user, request);
}

// Each row gives the op's name, whether it needs a caller, its work function, and its fields with
// their type and whether they are required. A null function means that no function here does the
// work: the token ops, for one, are answered by Supervisor::ServeTokens. Fields that a row leaves
// out are not checked, so a work function that reads one must test it itself.
const OpSpec kOps[] = {
    {"login", false, WorkLogin,
     {{"account", Type::kString, true},
      {"passwd", Type::kString, true},
      {"address", Type::kString, true}}},
    {"session", true, nullptr, {}},
    {"sessions", false, nullptr, {{"sids", Type::kArray, true}}},
    {"logout", true, nullptr, {}},
    {"call", true, WorkCall,
     {{"api", Type::kString, true},
      {"version", Type::kInt, true},
      {"method", Type::kString, true},
      {"params", Type::kObject, false}}},
    {"packages", true, WorkPackages, {}},
    {"notifications", true, WorkNotifications,
     {{"package", Type::kString, false}, {"before", Type::kInt, false}, {"limit", Type::kInt, false}}},
    {"live", true, WorkLive, {{"after", Type::kInt, true}, {"limit", Type::kInt, false}}},
    {"push_key", true, WorkPushKey, {}},
    {"push_devices", true, WorkPushDevices, {}},
    {"push_subscribe", true, WorkPushSubscribe, {{"subscription", Type::kObject, true}}},
    {"mark_read", true, WorkMarkRead, {{"id", Type::kInt, true}}},
    {"mark_unread", true, WorkMarkUnread, {{"id", Type::kInt, true}}},
    {"mark_all_read", true, WorkMarkAllRead,
     {{"up_to", Type::kInt, true}, {"package", Type::kString, false}}},
    {"delete", true, WorkDelete,
     {{"ids", Type::kArray, false}, {"package", Type::kString, false}, {"up_to", Type::kInt, false}}},
    {"unread", true, WorkUnread, {}},
    {"search", true, WorkSearch,
     {{"q", Type::kString, true},
      {"package", Type::kString, false},
      {"before", Type::kInt, false},
      {"limit", Type::kInt, false},
      {"level", Type::kString, false},
      {"read", Type::kString, false}}},
    {"metrics", false, nullptr, {}},
    {"health", false, nullptr, {}},
    {"delivery_overview", true, WorkDeliveryOverview, {}},
    {"delivery_retry", true, WorkDeliveryRetry, {{"id", Type::kInt, true}}},
    {"test_mail", true, WorkTestMail,
     {{"relay", Type::kString, true}, {"to", Type::kString, true}}},
    {"tokens", true, nullptr, {}},
    {"token_create", true, nullptr, {{"name", Type::kString, true}, {"scope", Type::kString, true}}},
    {"token_revoke", true, nullptr, {{"id", Type::kInt, true}}},
    {"delivery_times", true, WorkDeliveryTimes, {}},
    {"delivery_times_set", true, WorkSetDeliveryTimes, {{"settings", Type::kObject, true}}},
};

bool HasType(const Json::Value& value, Type type) {
  switch (type) {
    case Type::kString: return value.isString();
    // JsonCpp's isInt takes only values that fit a 32-bit int, so 2147483648 is refused here. A
    // real number without a fraction, such as 3.0, passes.
    case Type::kInt: return value.isInt();
    case Type::kObject: return value.isObject();
    case Type::kArray: return value.isArray();
  }
  return false;
}

}  // namespace

std::string RunnerRequest::Name() const { return op->name; }
bool RunnerRequest::NeedsSession() const { return op->session; }

// Returns a request only if the body is a JSON object, names a known op and has fields of the
// right types. Callers may then read the required fields without checking them; on success op is
// not null, which Name and NeedsSession rely on.
std::optional<RunnerRequest> ParseRunnerRequest(std::string_view body) {
  RunnerRequest request;
  if (!ParseJsonText(body, &request.message) || !request.message.isObject() ||
      !request.message["op"].isString()) {
    return std::nullopt;
  }
  const std::string op = request.message["op"].asString();
  for (const OpSpec& spec : kOps) {
    // The pointer goes into the static table, so it stays valid however long the request is kept
    // or copied.
    if (op == spec.name) request.op = &spec;
  }
  if (request.op == nullptr) return std::nullopt;
  // A copy, because the caller's fields are added to it below and the table is shared by all
  // requests.
  std::vector<OpSpec::Field> fields = request.op->fields;
  if (request.op->session) {
    // A session names its caller, or a token does (with the client's address, which the
    // throttle counts), never both.
    if (request.message.isMember("sid") == request.message.isMember("bearer")) {
      return std::nullopt;
    }
    // None of these is required here: the check above has already made sure of exactly one of sid
    // and bearer, and this loop only has to look at their types.
    fields.push_back({"sid", Type::kString, false});
    fields.push_back({"csrf", Type::kString, false});
    fields.push_back({"bearer", Type::kString, false});
    fields.push_back({"address", Type::kString, false});
  }
  for (const OpSpec::Field& field : fields) {
    const bool present = request.message.isMember(field.name);
    // A field that is present must have its type even when it is optional: "limit": null is
    // refused, while a message without limit passes. A missing field fails only when it is
    // required.
    if (present ? !HasType(request.message[field.name], field.type) : field.required) {
      return std::nullopt;
    }
  }
  return request;
}

// Exactly kAnswerKeyBytes lowercase hex digits; uppercase ones are refused, so a key has one
// spelling.
bool IsAnswerKey(const std::string& key) {
  return key.size() == kAnswerKeyBytes && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Each value's type is tested before it is read, since JsonCpp throws on some conversions. A
// missing member reads as null and makes the result false.
bool IsFireCall(const Json::Value& request) {
  return request["api"].isString() && request["api"].asString() == kFireApi &&
         request["version"].isInt() && request["version"].asInt() == 1 &&
         request["method"].isString() && request["method"].asString() == "fire";
}

// Finds the first line whose text before "=" is exactly the key, and returns what stands between
// its first and last quote. With the key displayname, the line displayname="My "big" app" gives My
// "big" app, and a line that begins displayname_enu= is passed over. The result is empty when no
// line matches.
std::string KeyValueFromText(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.compare(0, equals, key) != 0 || equals != key.size())
      continue;
    const size_t first = line.find('"', equals);
    const size_t last = line.rfind('"');
    // With no quote, or only one, there is no quoted value; the first matching line decides, and
    // later ones are not tried.
    if (first == std::string::npos || last == first) return "";
    return line.substr(first + 1, last - first - 1);
  }
  return "";
}

// Lists the directories below root that have a readable INFO file, after a fixed entry for the
// system itself. A root that cannot be opened gives the system entry alone, not an error.
Json::Value ListPackages(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> found;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string id = entry->d_name;
      if (!IsPackageId(id)) continue;
      struct stat info;
      const std::string path = root + "/" + id;
      // With lstat a symbolic link is judged as a link, so one that points to a directory is left
      // out.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      std::ifstream file(path + "/INFO");
      if (!file) continue;
      std::ostringstream text;
      text << file.rdbuf();
      std::string name = KeyValueFromText(text.str(), "displayname");
      // A package without a display name is shown under its id.
      found.emplace_back(id, name.empty() ? id : name);
    }
    ::closedir(dir);
  }
  // readdir promises no order; sorting the pairs orders the list by id and keeps it the same
  // between calls.
  std::sort(found.begin(), found.end());
  Json::Value packages(Json::arrayValue);
  Json::Value system(Json::objectValue);
  system["id"] = "qor";
  system["name"] = "Qorbox";
  packages.append(system);
  for (const auto& [id, name] : found) {
    // The system entry above already has this id, and the list must not show it twice.
    if (id == "qor") continue;
    Json::Value package(Json::objectValue);
    package["id"] = id;
    package["name"] = name;
    packages.append(package);
  }
  return packages;
}

}  // namespace wexo::http
