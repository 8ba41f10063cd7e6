// The android device API: pair, unpair, stat and update of the user's phone for one package.
// A device is identified by {"uuid": <uuid as the host delivered it>}.
#include <string>

#include "device/DeviceOperations.h"
#include "frame/Handler.h"
#include "frame/Handlers.h"
#include "frame/Log.h"

namespace {

const char kAndroid[] = "android";
const char* const kDataMembers[] = {"registration_id", "gcm", "app_version", "android_version",
                                    "name"};

Json::Value Identity(const Json::Value& params) {
  Json::Value identity(Json::objectValue);
  identity["uuid"] = params["uuid"];
  return identity;
}

// "uuid" is kept with the JSON type the host delivered, but it must name something: null,
// arrays and objects are refused like a missing parameter.
bool RequireUuid(WEXO::APIRequest* request, WEXO::APIResponse* response, Json::Value& params,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  std::string unused;
  return pn::RequireTextParam(request, response, params, "uuid", unused, file, line);
}

}  // namespace

// android pair: package, registration_id, uuid, gcm, app_version, android_version, name.
void android_v1_pair(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  if (!pn::CheckLoginUser(user, response)) return;
  Json::Value params;
  std::string package;
  if (!pn::RequireTextParam(request, response, params, "package", package) ||
      !pn::RequireParam(request, response, params, "registration_id") ||
      !RequireUuid(request, response, params) ||
      !pn::RequireParam(request, response, params, "gcm") ||
      !pn::RequireParam(request, response, params, "app_version") ||
      !pn::RequireParam(request, response, params, "android_version") ||
      !pn::RequireParam(request, response, params, "name")) {
    return;
  }
  Json::Value info(Json::objectValue);
  for (const char* member : kDataMembers) info[member] = params[member];
  if (device_pair(user, package, kAndroid, Identity(params), info) < 0) {
    pn::AnswerError(response, pn::kErrorDeviceOperation);
    return;
  }
  response->SetSuccess(Json::Value());
}

// android unpair: uuid, package. Succeeds even when the device was not paired.
void android_v1_unpair(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  if (!pn::CheckLoginUser(user, response)) return;
  Json::Value params;
  std::string package;
  if (!RequireUuid(request, response, params) ||
      !pn::RequireTextParam(request, response, params, "package", package)) {
    return;
  }
  if (device_unpair(user, package, Identity(params)) < 0) PN_LOG("Failed to unpair.");
  response->SetSuccess(Json::Value());
}

// android stat: uuid, package; {"is_paired": bool}.
void android_v1_stat(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  if (!pn::CheckLoginUser(user, response)) return;
  Json::Value params;
  std::string package;
  if (!RequireUuid(request, response, params) ||
      !pn::RequireTextParam(request, response, params, "package", package)) {
    return;
  }
  Json::Value result(Json::objectValue);
  result["is_paired"] = device_stat(user, package, Identity(params)) == 0;
  response->SetSuccess(result);
}

// android update: package, uuid, then any of registration_id, gcm, app_version,
// android_version, name; only the members given change.
void android_v1_update(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  if (!pn::CheckLoginUser(user, response)) return;
  Json::Value params;
  std::string package;
  if (!pn::RequireTextParam(request, response, params, "package", package) ||
      !RequireUuid(request, response, params)) {
    return;
  }
  for (const char* member : kDataMembers) pn::OptionalParam(request, params, member);
  const Json::Value identity = Identity(params);
  params.removeMember("uuid");
  params.removeMember("package");
  if (device_update(user, package, identity, params) < 0) {
    pn::AnswerError(response, pn::kErrorDeviceOperation);
    return;
  }
  response->SetSuccess(Json::Value());
}
