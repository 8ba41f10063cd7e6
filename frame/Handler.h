// The frame every handler follows: the login user first, then each parameter with its
// presence check, then one answer. Helpers take the caller's file and line for their log
// lines, so the lines name the handler's own unit.
#ifndef PN_FRAME_HANDLER_H_
#define PN_FRAME_HANDLER_H_

#include <json/value.h>

#include <string>

#include "webapi/webapi.h"

namespace pn {

// Error codes the module answers with; error data is always null.
enum ErrorCode {
  kErrorFailed = 101,          // not available, or the operation behind the method failed
  kErrorAccessDenied = 105,    // the login user may not do this
  kErrorLostParameter = 114,   // a required parameter is missing, or no login user
  kErrorSettingsStore = 117,   // the per-user settings store failed
  kErrorDeviceOperation = 17001,
};

// Answers error `code` with null data.
void AnswerError(WEXO::APIResponse* response, int code);

// For the methods that need a login user: false after error 114 and the line
// "GetLoginUserName failed." when the name is empty.
bool CheckLoginUser(const std::string& user, WEXO::APIResponse* response,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE());

// A required parameter of any JSON type: stored in params[name] and true when present;
// otherwise error 114, the line "Lost parameter [name], err=%m", and false.
bool RequireParam(WEXO::APIRequest* request, WEXO::APIResponse* response, Json::Value& params,
                  const char* name, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());

// An optional parameter of any JSON type: stored in params[name] and true when present; false,
// params untouched, when absent.
bool OptionalParam(WEXO::APIRequest* request, Json::Value& params, const char* name);

// The module's one rule for parameters read as text: a string is itself; a number or a
// boolean takes JsonCpp's text of it; null, arrays and objects name nothing.
bool ParamText(const Json::Value& value, std::string& text);

// A required text parameter: as RequireParam, and a value that ParamText refuses is answered
// like a missing parameter. On success params[name] holds the value and text its text.
bool RequireTextParam(WEXO::APIRequest* request, WEXO::APIResponse* response,
                      Json::Value& params, const char* name, std::string& text,
                      const char* file = __builtin_FILE(), int line = __builtin_LINE());

// An optional text parameter: absent is fine (false, nothing stored). Present but refused by
// ParamText: error 114 with the "Lost parameter" line, *refused set, false.
bool OptionalTextParam(WEXO::APIRequest* request, WEXO::APIResponse* response,
                       Json::Value& params, const char* name, std::string& text,
                       bool* refused, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE());

// The text of any JSON value, for values that become message texts: a string is itself,
// null is "", anything else is its compact JSON text.
std::string ValueText(const Json::Value& value);

}  // namespace pn

#endif  // PN_FRAME_HANDLER_H_
