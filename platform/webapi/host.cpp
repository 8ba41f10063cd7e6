/*
 * Loads modules into the process, keeps their row tables and passes a request to the first row
 * whose API, method and version all match. Load and Call take the same mutex, so the tables stay
 * still during a search and one host runs one handler at a time. The process switches to the
 * system account before the first handler, and after a handler its ids are compared with those
 * recorded at the switch. A handler that answers nothing, reports an error or throws still ends as
 * a CallResult, which ToJson turns into the client's answer.
 */
#include "webapi/host.h"

#include <dlfcn.h>
#include <json/writer.h>
#include <limits.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "accounts/accounts.h"
#include "webapi/utf8.h"
#include "wlibc/file_check_scope.h"
#include "wlibc/log.h"

namespace wexo::webapi {
namespace {

constexpr char kRestingAccount[] = "system";

CallResult Fail(CallResult::Status status, int code) {
  CallResult result;
  result.status = status;
  result.code = code;
  return result;
}

}  // namespace

Json::Value CallResult::ToJson() const {
  Json::Value out(Json::objectValue);
  if (status == Status::kSuccess) {
    out["success"] = true;
    out["data"] = data;
  } else {
    out["success"] = false;
    out["error"]["code"] = code;
  }
  return out;
}

ModuleHost::~ModuleHost() {
  // The handlers' code lives in these modules, so no row may be called once they are closed.
  for (void* handle : handles_) ::dlclose(handle);
}

bool ModuleHost::Load(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a request; RTLD_LOCAL
  // keeps modules that export the same names apart.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error) *error = ::dlerror();
    return false;
  }
  auto getTable = reinterpret_cast<GetAPITableFunc>(::dlsym(handle, "GetAPITable"));
  const APITableRow* table = getTable != nullptr ? getTable() : nullptr;
  if (table == nullptr) {
    if (error) *error = path + ": no GetAPITable table";
    ::dlclose(handle);
    return false;
  }
  handles_.push_back(handle);
  tables_.push_back(table);
  return true;
}

bool ModuleHost::RestAsSystem() {
  // mutex_ is not taken here, because Call already holds it and a std::mutex must not be locked
  // twice by one thread. The ids are read after the switch, as the mark that Call compares with.
  restingAsSystem_ = ResetCredentialsByName(kRestingAccount, true);
  if (restingAsSystem_) {
    systemUid_ = ::geteuid();
    systemGid_ = ::getegid();
  }
  return restingAsSystem_;
}

CallResult ModuleHost::Call(const std::string& loginUser, const std::string& api, int version,
                            const std::string& method, const Json::Value& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!restingAsSystem_ && !RestAsSystem()) {
    WEXO_LOG(LOG_ERR, "cannot rest as %s", kRestingAccount);
    return Fail(CallResult::Status::kError, kErrorInternal);
  }

  // The most specific miss wins: a known API and method with another version is 104.
  const APITableRow* match = nullptr;
  // With rows A get 1 and A set 1, a call for A get 2 sets 104 at the first row; the second, whose
  // method differs, leaves it, since only 102 gives way to 103.
  int miss = kErrorNoSuchApi;
  for (const APITableRow* table : tables_) {
    for (const APITableRow* row = table; row->api != nullptr && match == nullptr; ++row) {
      if (api != row->api) continue;
      if (method != row->method) {
        if (miss == kErrorNoSuchApi) miss = kErrorNoSuchMethod;
        continue;
      }
      if (row->version != version) {
        miss = kErrorNoSuchVersion;
        continue;
      }
      match = row;
    }
  }
  if (match == nullptr || match->handler == nullptr) {
    return Fail(CallResult::Status::kNoRow, miss);
  }

  CallResult result;
  // Files the handler's caches read are looked at once in the call.
  wlibc::FileCheckScope files;
  try {
    WEXO::APIRequest request(loginUser, params);
    WEXO::APIResponse response;
    match->handler(&request, &response);
    if (!response.IsSet()) {
      WEXO_LOG(LOG_ERR, "%s %s answered nothing", api.c_str(), method.c_str());
      result = Fail(CallResult::Status::kError, kErrorInternal);
    } else if (response.IsSuccess()) {
      result.status = CallResult::Status::kSuccess;
      result.code = 0;
      result.data = response.TakeData();
      // Stored bytes (a file edited by hand) may be no UTF-8: a client gets U+FFFD for them.
      utf8::RepairValue(result.data);
    } else {
      result.status = CallResult::Status::kError;
      result.code = response.ErrorCode();
    }
  } catch (const std::exception& e) {
    WEXO_LOG(LOG_ERR, "%s %s threw: %s", api.c_str(), method.c_str(), e.what());
    // The exception's text stays in the log; the client sees only the code.
    result = Fail(CallResult::Status::kError, kErrorInternal);
  } catch (...) {
    WEXO_LOG(LOG_ERR, "%s %s threw", api.c_str(), method.c_str());
    result = Fail(CallResult::Status::kError, kErrorInternal);
  }

  // A handler must leave the process resting as "system"; one that did not is logged and
  // mended, so that no request runs with another's credentials.
  if (::geteuid() != systemUid_ || ::getegid() != systemGid_) {
    WEXO_LOG(LOG_ERR, "%s %s left euid %d egid %d", api.c_str(), method.c_str(),
             static_cast<int>(::geteuid()), static_cast<int>(::getegid()));
    // If this switch fails, restingAsSystem_ turns false and the next Call tries again before it
    // runs a handler.
    RestAsSystem();
  }
  return result;
}

std::string ClientText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  writer["precision"] = 16;
  if (!utf8::IsValidValue(value)) {  // e.g. stored text read straight from the service
    // value is const, so a repair needs a copy; valid text is written without one.
    Json::Value repaired = value;
    utf8::RepairValue(repaired);
    return Json::writeString(writer, repaired);
  }
  return Json::writeString(writer, value);
}

std::string DefaultModulePath() {
  char self[PATH_MAX] = {0};
  // readlink adds no terminating zero, so the returned length marks the end.
  // /opt/build/bin/wexo-webapi gives the directory /opt/build/bin; when the link cannot be read,
  // the path starts from the working directory.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  // build/bin/wexo-webapi -> build/lib/<module>
  return dir + "/../lib/" PN_DEFAULT_MODULE;
}

}  // namespace wexo::webapi
