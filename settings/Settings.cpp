// WEXO.Core.PersonalNotification.Settings v1: the login user's own notification settings, per
// package.
#include "frame/Handler.h"
#include "frame/Handlers.h"
#include "settings/SettingsHandler.h"

// get: package -> the package's settings object.
void Settings_v1_get(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  SettingsHandler handler(request->GetLoginUserName());
  Json::Value params;
  std::string package;
  if (!pn::RequireTextParam(request, response, params, "package", package)) return;

  Json::Value result;
  if (handler.Get(package, result)) {
    response->SetSuccess(result);
  } else {
    pn::AnswerError(response, pn::kErrorSettingsStore);
  }
}

// set: email_enable, mobile_enable, package [, email_provider, email_recipient] -> null. The
// parameters become the package's whole entry.
void Settings_v1_set(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  SettingsHandler handler(request->GetLoginUserName());
  Json::Value params;
  std::string package;
  if (!pn::RequireParam(request, response, params, "email_enable") ||
      !pn::RequireParam(request, response, params, "mobile_enable") ||
      !pn::RequireTextParam(request, response, params, "package", package)) {
    return;
  }
  pn::OptionalParam(request, params, "email_provider");
  pn::OptionalParam(request, params, "email_recipient");

  if (handler.Set(package, params)) {
    response->SetSuccess(Json::Value());
  } else {
    pn::AnswerError(response, pn::kErrorSettingsStore);
  }
}
