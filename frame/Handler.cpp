/*
 * Checks request parameters and turns a refusal into one error answer and one log line.
 * OptionalTextParam tests presence and then relies on RequireTextParam, which gets its text
 * through ParamText. A helper that refuses has already set the error, so the handler must return
 * without answering again.
 */
#include "frame/Handler.h"

#include "frame/JsonText.h"
#include "frame/Log.h"

namespace pn {
namespace {

void LostParameter(WEXO::APIResponse* response, const char* name, const char* file, int line) {
  AnswerError(response, kErrorLostParameter);
  LogLine(LOG_ERR, file, line, "Lost parameter [%s], err=%m", name);
}

}  // namespace

void AnswerError(WEXO::APIResponse* response, int code) {
  response->SetError(code, Json::Value());
}

bool CheckLoginUser(const std::string& user, WEXO::APIResponse* response, const char* file,
                    int line) {
  if (!user.empty()) return true;
  AnswerError(response, kErrorLostParameter);
  LogLine(LOG_ERR, file, line, "GetLoginUserName failed.");
  return false;
}

bool RequireParam(WEXO::APIRequest* request, WEXO::APIResponse* response, Json::Value& params,
                  const char* name, const char* file, int line) {
  if (!request->HasParam(name)) {
    LostParameter(response, name, file, line);
    return false;
  }
  params[name] = request->GetParam(name, Json::Value());
  return true;
}

bool OptionalParam(WEXO::APIRequest* request, Json::Value& params, const char* name) {
  if (!request->HasParam(name)) return false;
  params[name] = request->GetParam(name, Json::Value());
  return true;
}

// The type test must come before asString, which in JsonCpp gives "" for null and throws for
// arrays and objects. A refused value leaves text as it was.
bool ParamText(const Json::Value& value, std::string& text) {
  if (value.isString() || value.isNumeric() || value.isBool()) {
    text = value.asString();
    return true;
  }
  return false;
}

bool RequireTextParam(WEXO::APIRequest* request, WEXO::APIResponse* response,
                      Json::Value& params, const char* name, std::string& text,
                      const char* file, int line) {
  if (!request->HasParam(name)) {
    LostParameter(response, name, file, line);
    return false;
  }
  // Kept in a local until its text is accepted, so a refused value never reaches params.
  Json::Value value = request->GetParam(name, Json::Value());
  if (!ParamText(value, text)) {
    LostParameter(response, name, file, line);
    return false;
  }
  params[name] = std::move(value);
  return true;
}

// False means either absent or refused, so a caller must look at *refused before it goes on
// without the parameter.
bool OptionalTextParam(WEXO::APIRequest* request, WEXO::APIResponse* response,
                       Json::Value& params, const char* name, std::string& text,
                       bool* refused, const char* file, int line) {
  *refused = false;
  if (!request->HasParam(name)) return false;
  *refused = !RequireTextParam(request, response, params, name, text, file, line);
  return !*refused;
}

std::string ValueText(const Json::Value& value) {
  // Strings skip toString, which would put them in quotes; null skips it too, as it would come out
  // as "null".
  if (value.isString()) return value.asString();
  if (value.isNull()) return std::string();
  return toString(value);
}

}  // namespace pn
