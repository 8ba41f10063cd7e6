// Credential switches of the store: every scope that switches ends as "system", the module's
// resting account, on every path out (return or exception).
#ifndef PN_FRAME_CREDENTIALS_H_
#define PN_FRAME_CREDENTIALS_H_

#include <string>

#include "accounts/accounts.h"

namespace pn {

// Scopes nest: one that is left returns the process to the account of the scope around it,
// and the outermost to "system". A scope that asks for the account its enclosing scope already
// holds switches nothing, so that one scope around a loop of store calls switches once for all
// of them. Inside a scope, switch only through a scope: a bare ResetCredentialsByName would
// leave the scopes believing in an account the process no longer has. Single-threaded, as the
// credentials are the whole process's.
class SystemWhenDone {
 public:
  // Switches to `account` at once.
  explicit SystemWhenDone(const std::string& account) : outer_(innermost_) {
    innermost_ = this;
    SwitchTo(account);
  }
  SystemWhenDone(const SystemWhenDone&) = delete;
  SystemWhenDone& operator=(const SystemWhenDone&) = delete;
  ~SystemWhenDone() {
    innermost_ = outer_;
    if (outer_ == nullptr) {
      ResetCredentialsByName("system", true);
    } else if (switched_) {
      outer_->held_ = ResetCredentialsByName(outer_->account_, true);
    }
  }

  void SwitchTo(const std::string& account) {
    // Once this scope has switched, only its own record tells what the process has.
    const SystemWhenDone* holder = switched_ ? this : outer_;
    if (holder != nullptr && holder->held_ && holder->account_ == account) {
      account_ = account;
      held_ = true;
      return;
    }
    account_ = account;
    held_ = ResetCredentialsByName(account, true);
    switched_ = true;
  }

 private:
  static inline SystemWhenDone* innermost_ = nullptr;
  SystemWhenDone* const outer_;
  std::string account_;
  bool held_ = false;      // the process has account_'s credentials
  bool switched_ = false;  // this scope changed them, so its end must give the outer's back
};

}  // namespace pn

#endif  // PN_FRAME_CREDENTIALS_H_
