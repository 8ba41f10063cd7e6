// The web API host's interface to the modules it loads: one request, one response, and the
// registration table that a module hands the host through GetAPITable.
#ifndef WEXO_PLATFORM_WEBAPI_WEBAPI_H_
#define WEXO_PLATFORM_WEBAPI_WEBAPI_H_

#include <json/value.h>

#include <cstdint>
#include <string>

namespace WEXO {

// One incoming request. The host owns it for the length of one handler call.
class APIRequest {
 public:
  APIRequest(std::string loginUserName, Json::Value params);

  // The logged-in user who sent the request, or "" when there is none.
  std::string GetLoginUserName() const;
  // True when the request carries the parameter.
  bool HasParam(const std::string& name) const;
  // The parameter's value with the JSON type the request gave it, or a copy of defaultValue.
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

 private:
  std::string loginUserName_;
  Json::Value params_;  // always an object
};

// The answer to one request. The host reads it after the handler returns.
class APIResponse {
 public:
  void SetSuccess(const Json::Value& data);
  // As above, taking the value over instead of copying it (a large answer).
  void SetSuccess(Json::Value&& data);
  // Several calls keep the last code.
  void SetError(int code, const Json::Value& data);

  bool IsSet() const { return state_ != State::kUnset; }
  bool IsSuccess() const { return state_ == State::kSuccess; }
  int ErrorCode() const { return errorCode_; }
  // How many times SetError was called (only Device unpair may call it more than once).
  int ErrorCalls() const { return errorCalls_; }
  const Json::Value& Data() const { return data_; }
  // The data, moved out: for the host once it has read the answer.
  Json::Value TakeData();

 private:
  enum class State { kUnset, kSuccess, kError };
  State state_ = State::kUnset;
  int errorCode_ = 0;
  int errorCalls_ = 0;
  Json::Value data_;
};

}  // namespace WEXO

extern "C" {

typedef void (*APIHandler)(WEXO::APIRequest*, WEXO::APIResponse*);

// One row of a module's registration table; a row of zeros ends the table.
struct APITableRow {
  const char* api;
  int32_t version;
  const char* method;
  APIHandler handler;
};

// Exported by every module: its table, the same address on every call.
typedef const APITableRow* (*GetAPITableFunc)();

}  // extern "C"

#endif  // WEXO_PLATFORM_WEBAPI_WEBAPI_H_
