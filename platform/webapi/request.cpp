/*
 * Keeps one request's user and parameters, and records one answer as a state, a code and data.
 * Each setter overwrites all three, so the last call decides the answer.
 */
#include "webapi/webapi.h"

#include <utility>

namespace WEXO {

// An array, string or null given as params becomes an empty object, which the member lookups rely
// on.
APIRequest::APIRequest(std::string loginUserName, Json::Value params)
    : loginUserName_(std::move(loginUserName)),
      params_(params.isObject() ? std::move(params) : Json::Value(Json::objectValue)) {}

std::string APIRequest::GetLoginUserName() const { return loginUserName_; }

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  // A parameter sent as null is found and returned as null, not replaced by the default.
  const Json::Value* found = params_.find(name.data(), name.data() + name.size());
  return found != nullptr ? *found : defaultValue;
}

void APIResponse::SetSuccess(const Json::Value& data) {
  state_ = State::kSuccess;
  errorCode_ = 0;
  data_ = data;
}

void APIResponse::SetSuccess(Json::Value&& data) {
  state_ = State::kSuccess;
  errorCode_ = 0;
  data_ = std::move(data);
}

Json::Value APIResponse::TakeData() { return std::move(data_); }

void APIResponse::SetError(int code, const Json::Value& data) {
  state_ = State::kError;
  errorCode_ = code;
  // SetSuccess does not reset this count.
  ++errorCalls_;
  data_ = data;
}

}  // namespace WEXO
