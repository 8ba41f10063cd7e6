// A module whose handlers misbehave on purpose, to show what the host does about it.
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

#include "webapi/webapi.h"

namespace {

void Echo(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["user"] = request->GetLoginUserName();
  data["value"] = request->GetParam("value", Json::Value("absent"));
  // Looked up during the call, so the answer shows the account the handler runs under; an id
  // without a passwd entry gives "?".
  const passwd* pw = getpwuid(geteuid());
  data["euid"] = pw != nullptr ? pw->pw_name : "?";
  response->SetSuccess(data);
}

void Throws(WEXO::APIRequest*, WEXO::APIResponse*) {
  throw std::runtime_error("secret detail of the failure");
}

// Leaves the response unset, so IsSet() stays false.
void Silent(WEXO::APIRequest*, WEXO::APIResponse*) {}

void TwoErrors(WEXO::APIRequest*, WEXO::APIResponse* response) {
  response->SetError(17001, Json::Value());
  // Replaces the first code: ErrorCode() is now 17002 and ErrorCalls() is 2.
  response->SetError(17002, Json::Value());
}

void StaysRoot(WEXO::APIRequest*, WEXO::APIResponse* response) {
  // The -1 arguments leave the real and saved ids alone; only the effective ids are to become 0.
  // The user id goes first because regaining root gives the right to change the group. Success
  // therefore means that root was still within reach.
  if (setresuid(-1, 0, -1) != 0 || setresgid(-1, 0, -1) != 0) {
    response->SetError(1, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

const APITableRow kTable[] = {
    {"Test.Probe", 1, "echo", Echo},
    {"Test.Probe", 2, "echo", Echo},
    {"Test.Probe", 1, "throws", Throws},
    {"Test.Probe", 1, "silent", Silent},
    {"Test.Probe", 1, "two_errors", TwoErrors},
    {"Test.Probe", 1, "stays_root", StaysRoot},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableRow* GetAPITable() {
  return kTable;
}
