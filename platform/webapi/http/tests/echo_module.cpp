// A module for the HTTP host's tests: it shows what reached a handler, can take its time
// and can kill the worker that runs it.
#include <unistd.h>

#include <cstdlib>

#include "webapi/webapi.h"

namespace {

int gCalls = 0;  // handler calls in this worker, "count" excepted

const char* const kEchoed[] = {"package", "count", "flag", "text", "obj", "list", "user"};

// Test.Echo 1 echo: {"user": login user, "params": the known parameters it was given}
void Echo(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  ++gCalls;
  Json::Value data(Json::objectValue);
  data["user"] = request->GetLoginUserName();
  data["params"] = Json::Value(Json::objectValue);
  for (const char* name : kEchoed) {
    if (request->HasParam(name)) data["params"][name] = request->GetParam(name, Json::Value());
  }
  response->SetSuccess(data);
}

// Test.Echo 1 count: {"calls": handler calls so far}
void Count(WEXO::APIRequest*, WEXO::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["calls"] = gCalls;
  response->SetSuccess(data);
}

// Test.Echo 1 crash: the worker dies mid-request.
void Crash(WEXO::APIRequest*, WEXO::APIResponse*) {
  ++gCalls;
  std::_Exit(9);
}

// Test.Echo 1 sleep {"ms"}: answers after that many milliseconds.
void Sleep(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  ::usleep(static_cast<useconds_t>(request->GetParam("ms", Json::Value(0)).asInt()) * 1000);
  response->SetSuccess(Json::Value(Json::objectValue));
}

const APITableRow kTable[] = {
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 1, "count", Count},
    {"Test.Echo", 1, "crash", Crash},
    {"Test.Echo", 1, "sleep", Sleep},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableRow* GetAPITable() {
  return kTable;
}
