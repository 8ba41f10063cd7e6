// pn_test::Module: the module as the host loads it, and the handler calls with the host's
// credentials around them.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "accounts/accounts.h"
#include "pn_test.h"

namespace pn_test {
namespace {

// Call puts this before its api argument, so "Settings" is looked up as
// "WEXO.Core.PersonalNotification.Settings".
constexpr char kApiPrefix[] = "WEXO.Core.PersonalNotification.";
constexpr char kModuleFile[] = "/lib/WEXO.Core.PersonalNotification.so";

// The groups the test process started with, to return to after each call.
std::vector<gid_t> StartGroups() {
  // With size 0 getgroups only reports how many groups there are; the second call fetches them.
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) groups.resize(static_cast<size_t>(::getgroups(count, groups.data())));
  return groups;
}

// The order matters: the effective uid goes back to 0 first, because changing the group ids and
// the group list needs root's privilege. An id of -1 is left as it is, and that first step works
// only while the real or saved uid is still 0.
void BecomeRoot(const std::vector<gid_t>& groups) {
  if (::setresuid(-1, 0, -1) != 0 || ::setresgid(0, 0, 0) != 0 ||
      ::setgroups(groups.size(), groups.data()) != 0 || ::setresuid(0, 0, 0) != 0) {
    ADD_FAILURE() << "cannot return to root";
  }
}

}  // namespace

Module& Module::Get() {
  // Loaded once, on first use, and shared by every later call in the process.
  static Module module;
  return module;
}

// Each failure here leaves table_ null, which Call checks before it walks the table. RTLD_NOW
// makes an unresolved symbol fail at load, not in the middle of a handler.
Module::Module() : path_(BuildDir() + kModuleFile) {
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    ADD_FAILURE() << "cannot load " << path_ << ": " << ::dlerror();
    return;
  }
  auto getTable = reinterpret_cast<GetAPITableFunc>(::dlsym(handle_, "GetAPITable"));
  if (getTable == nullptr) {
    ADD_FAILURE() << path_ << " exports no GetAPITable";
    return;
  }
  table_ = getTable();
  if (table_ == nullptr) ADD_FAILURE() << "GetAPITable of " << path_ << " returned no table";
}

Reply Module::Call(const std::string& user, const std::string& api, const std::string& method,
                   const Json::Value& params) {
  Reply reply;
  if (table_ == nullptr) {
    ADD_FAILURE() << "no module table (" << path_ << ")";
    return reply;
  }
  const std::string fullApi = kApiPrefix + api;
  // The table ends with a row whose api is null. Both api and method must match, and the first
  // such row wins.
  const APITableRow* row = table_;
  while (row->api != nullptr && (fullApi != row->api || method != row->method)) ++row;
  if (row->api == nullptr || row->handler == nullptr) {
    ADD_FAILURE() << "no row " << fullApi << " " << method;
    return reply;
  }

  // Taken once, before the first switch to "system"; BecomeRoot puts this same list back after
  // each handler.
  static const std::vector<gid_t> startGroups = StartGroups();
  const uid_t systemUid = Uid("system");
  const gid_t systemGid = Gid("system");
  if (!ResetCredentialsByName("system", true)) {
    ADD_FAILURE() << "cannot rest as system";
    return reply;
  }

  WEXO::APIRequest request(user, params);
  WEXO::APIResponse response;
  // Exceptions stop here so that the credentials are still recorded and root is still restored.
  try {
    row->handler(&request, &response);
  } catch (const std::exception& e) {
    ADD_FAILURE() << api << " " << method << " threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << api << " " << method << " threw";
  }
  // Read before BecomeRoot overwrites them; the comparison waits until the process is root again.
  const uid_t leftUid = ::geteuid();
  const gid_t leftGid = ::getegid();
  reply.leftAs = EffectiveAccount();
  BecomeRoot(startGroups);

  if (leftUid != systemUid || leftGid != systemGid) {
    ADD_FAILURE() << api << " " << method << " left euid " << leftUid << " (" << reply.leftAs
                  << ") egid " << leftGid << ", not system's " << systemUid << "/" << systemGid;
  }
  // This failure does not end the call: the reply is still filled from the unset response.
  if (!response.IsSet()) ADD_FAILURE() << api << " " << method << " answered nothing";
  reply.success = response.IsSuccess();
  reply.code = response.IsSuccess() ? 0 : response.ErrorCode();
  reply.errorCalls = response.ErrorCalls();
  reply.data = response.Data();
  return reply;
}

}  // namespace pn_test
