// The host library: loads modules, finds a table row by API, version and method, and
// dispatches one request at a time with the process resting as "system".
#ifndef WEXO_PLATFORM_WEBAPI_HOST_H_
#define WEXO_PLATFORM_WEBAPI_HOST_H_

#include <json/value.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace wexo::webapi {

// Codes the host answers on its own; module codes pass through unchanged.
enum HostError {
  kErrorInternal = 100,
  kErrorNoSuchApi = 102,
  kErrorNoSuchMethod = 103,
  kErrorNoSuchVersion = 104,
  kErrorNoSession = 106,
};

struct CallResult {
  enum class Status {
    kSuccess,    // the handler called SetSuccess
    kError,      // the handler (or the host) set an error code
    kNoRow,      // no row matched; `code` says why (102, 103 or 104)
  };
  Status status = Status::kError;
  int code = kErrorInternal;
  Json::Value data;

  // {"success":true,"data":...} or {"success":false,"error":{"code":...}}.
  Json::Value ToJson() const;
};

class ModuleHost {
 public:
  ModuleHost() = default;
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;
  ~ModuleHost();

  // dlopen()s the module and takes its table once. False with *error set on failure.
  bool Load(const std::string& path, std::string* error);

  // Switches the process to "system"; true when it rests there, false (logged by the switch)
  // when the account cannot be taken. Call() does so too before its first request.
  bool RestAsSystem();

  // Dispatches one request. Never throws; requests are serialised per process, since
  // handlers switch the credentials of the whole process.
  CallResult Call(const std::string& loginUser, const std::string& api, int version,
                  const std::string& method, const Json::Value& params);

  const std::vector<const APITableRow*>& Tables() const { return tables_; }

 private:
  std::mutex mutex_;
  std::vector<void*> handles_;
  std::vector<const APITableRow*> tables_;
  bool restingAsSystem_ = false;
  uid_t systemUid_ = 0;
  gid_t systemGid_ = 0;
};

// One line of JSON for a client: compact, UTF-8 as it is, and numbers with at most 16
// significant digits, so that a 2.1 that went in comes back as 2.1 (17 digits would show the
// binary value, 2.1000000000000001), each sequence that is no UTF-8 written as U+FFFD. Not for
// storage or for passing values between processes.
std::string ClientText(const Json::Value& value);

// The module that the build puts beside the host, for callers that name none.
std::string DefaultModulePath();

}  // namespace wexo::webapi

#endif  // WEXO_PLATFORM_WEBAPI_HOST_H_
