// WEXO.Core.PersonalNotification.Filter v1: the system-wide notification filters of the system
// ("qor") and of the installed packages.
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "frame/Credentials.h"
#include "frame/Handler.h"
#include "frame/Handlers.h"
#include "frame/Log.h"
#include "settings/SettingsHandler.h"

namespace {

constexpr char kCatalogueLang[] = "enu";

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Appends the entry to the level's array when its tag has a filter line.
void ListEntry(Json::Value entry, const Json::Value& filters, const std::string& package,
               Json::Value& level) {
  if (!entry.isObject()) return;
  std::string tag;
  if (entry.isMember("name") && !pn::ParamText(entry["name"], tag)) return;
  if (!filters.isMember(tag)) return;
  const Json::Value& targets = filters[tag];
  for (const std::string& member : targets.getMemberNames()) entry[member] = targets[member];
  entry["pkg_name"] = package;
  level.append(std::move(entry));
}

void ListPackage(const Json::Value& catalogue, const Json::Value& filters,
                 const std::string& package, Json::Value& answer) {
  for (const std::string& levelName : catalogue.getMemberNames()) {
    const Json::Value& container = catalogue[levelName];
    Json::Value listed(Json::arrayValue);
    if (container.isArray()) {
      for (const Json::Value& entry : container) ListEntry(entry, filters, package, listed);
    } else if (container.isObject()) {
      for (const std::string& key : container.getMemberNames()) {
        ListEntry(container[key], filters, package, listed);
      }
    }
    if (listed.empty()) continue;
    Json::Value& level = answer[levelName];
    for (Json::Value& entry : listed) level.append(std::move(entry));
  }
}

// The entries of every piece of "packages" that names a package, in the pieces' order.
Json::Value ListPackages(SettingsHandler& handler, const std::string& packages) {
  Json::Value answer(Json::objectValue);
  // One switch to root for the whole list: the store's own scopes find it held and switch
  // nothing, so a list of many packages costs no more switches than one of a single package.
  pn::SystemWhenDone root("root");
  for (const std::string& package : SplitAtCommas(packages)) {
    if (package.empty()) continue;
    Json::Value catalogue;
    Json::Value filters;
    handler.GetCategoryAndFilter(package, kCatalogueLang, catalogue, filters);
    if (!catalogue.isObject() || catalogue.empty() || !filters.isObject() || filters.empty()) {
      continue;
    }
    ListPackage(catalogue, filters, package, answer);
  }
  return answer;
}

// The changes of "settings" as {package: {tag: {target: true}}}; parts of another JSON type
// than a request can mean are left out. A missing or empty tag still names its package, and
// the store refuses it with any other tag that cannot be a key of the file.
Json::Value GatherChanges(const Json::Value& settings) {
  Json::Value changes(Json::objectValue);
  for (const Json::Value& element : settings) {
    if (!element.isObject()) continue;
    std::string package;
    std::string tag;
    if (element.isMember("package") && !pn::ParamText(element["package"], package)) continue;
    if (element.isMember("name") && !pn::ParamText(element["name"], tag)) continue;
    const Json::Value& conf = element["conf"];
    if (!conf.isArray()) continue;
    for (const Json::Value& target : conf) {
      if (target.isString()) changes[package][tag][target.asString()] = true;
    }
  }
  return changes;
}

}  // namespace

// list: packages ("qor,BackupCenter") -> {level: [entry with its targets]}.
void Filter_v1_list(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  SettingsHandler handler(request->GetLoginUserName());
  Json::Value params;
  std::string packages;
  if (!pn::RequireTextParam(request, response, params, "packages", packages)) return;

  Json::Value answer = ListPackages(handler, packages);
  if (!answer.isMember("Important")) answer["Important"] = Json::Value(Json::arrayValue);
  if (!answer.isMember("Information")) answer["Information"] = Json::Value(Json::arrayValue);
  response->SetSuccess(std::move(answer));
}

// set: settings ([{"package", "name", "conf": [target...]}]) -> null. Administrators only: the
// filters are shared by every user.
void Filter_v1_set(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  SettingsHandler handler(user);
  if (!WEXOUserIsAdministrator(user)) {
    pn::AnswerError(response, pn::kErrorAccessDenied);
    PN_LOG("Filter set refused: [%s] is not an administrator", user.c_str());
    return;
  }
  Json::Value params;
  if (!pn::RequireParam(request, response, params, "settings")) return;
  if (!params["settings"].isArray()) {
    pn::AnswerError(response, pn::kErrorLostParameter);
    PN_LOG("Lost parameter [%s], err=%m", "settings");
    return;
  }

  const Json::Value changes = GatherChanges(params["settings"]);
  for (const std::string& package : changes.getMemberNames()) {
    if (!handler.SetFilter(package, changes[package])) {
      pn::AnswerError(response, pn::kErrorFailed);
      return;
    }
  }
  response->SetSuccess(Json::Value());
}
