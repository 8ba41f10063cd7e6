// A module for the HTTP host's tests: it shows what reached a handler, can take its time
// and can kill the worker that runs it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// Test.Echo 1 hold {"dir"}: marks itself running with a file of its own in that directory,
// waits until "release" appears there, then answers {"seen": the calls running as it
// started, itself included}, so that a test can tell how many ran at once.
void Hold(WEXO::APIRequest* request, WEXO::APIResponse* response) {
  const std::string dir = request->GetParam("dir", Json::Value("")).asString();
  const std::string mine = dir + "/running." + std::to_string(::getpid());
  const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return response->SetError(100, Json::Value());
  ::close(fd);
  int seen = 0;
  if (DIR* entries = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(entries)) {
      seen += std::string(entry->d_name).rfind("running.", 0) == 0 ? 1 : 0;
    }
    ::closedir(entries);
  }
  const std::string release = dir + "/release";
  while (::access(release.c_str(), F_OK) != 0) ::usleep(2000);
  ::unlink(mine.c_str());
  Json::Value data(Json::objectValue);
  data["seen"] = seen;
  response->SetSuccess(data);
}

const APITableRow kTable[] = {
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 1, "count", Count},
    {"Test.Echo", 1, "crash", Crash},
    {"Test.Echo", 1, "sleep", Sleep},
    {"Test.Echo", 1, "hold", Hold},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableRow* GetAPITable() {
  return kTable;
}
