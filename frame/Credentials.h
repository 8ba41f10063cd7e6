// Credential switches of the store: every scope that switches ends as "system", the module's
// resting account, on every path out (return or exception).
#ifndef PN_FRAME_CREDENTIALS_H_
#define PN_FRAME_CREDENTIALS_H_

#include "accounts/accounts.h"

namespace pn {

class SystemWhenDone {
 public:
  // Switches to `account` at once.
  explicit SystemWhenDone(const char* account) { SwitchTo(account); }
  SystemWhenDone(const SystemWhenDone&) = delete;
  SystemWhenDone& operator=(const SystemWhenDone&) = delete;
  ~SystemWhenDone() { ResetCredentialsByName("system", true); }

  void SwitchTo(const char* account) { ResetCredentialsByName(account, true); }
  void SwitchTo(const std::string& account) { ResetCredentialsByName(account, true); }
};

}  // namespace pn

#endif  // PN_FRAME_CREDENTIALS_H_
