#include "webapi/http/pam_login.h"

#include <security/pam_appl.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "accounts/accounts.h"
#include "wlibc/log.h"

namespace wexo::http {
namespace {

constexpr char kService[] = "wexo-webapi";

struct Secret {
  const std::string* password;
};

// Answers every hidden prompt with the password; PAM frees the answers.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count),
                                                         sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  const Secret* secret = static_cast<const Secret*>(data);
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
      answers[i].resp = ::strdup(secret->password->c_str());
      if (answers[i].resp == nullptr) {
        for (int j = 0; j < i; ++j) std::free(answers[j].resp);
        std::free(answers);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

void NoDelay(int, unsigned, void*) {}

// Effective root for PAM's shadow access; "system" again whatever happens.
class RootForPam {
 public:
  RootForPam() : ok_(ResetCredentialsByName("root", true)) {}
  ~RootForPam() {
    if (!ResetCredentialsByName("system", true)) {
      WEXO_LOG(LOG_ERR, "cannot return to system");
      std::abort();  // never run a handler with root left behind
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

bool PamAuthenticate(const std::string& account, const std::string& password) {
  if (account.empty() || account.size() > 64 || password.size() > 512) return false;
  for (char c : account) {
    if (static_cast<unsigned char>(c) < 0x21 || c == '/' || c == ':') return false;
  }
  RootForPam root;
  if (!root.ok()) return false;

  Secret secret{&password};
  const pam_conv conversation{Converse, &secret};
  pam_handle_t* handle = nullptr;
  int status = pam_start(kService, account.c_str(), &conversation, &handle);
  if (status != PAM_SUCCESS) {
    WEXO_LOG(LOG_ERR, "pam_start failed: %d", status);
    return false;
  }
  pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoDelay));
  status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // A module may map the name it was given to another account: the session is only ever
  // for the account that was asked for.
  const void* user = nullptr;
  if (status == PAM_SUCCESS && (pam_get_item(handle, PAM_USER, &user) != PAM_SUCCESS ||
                                user == nullptr ||
                                account != static_cast<const char*>(user))) {
    status = PAM_AUTH_ERR;
  }
  pam_end(handle, status);
  return status == PAM_SUCCESS;
}

}  // namespace wexo::http
