// Password check through PAM, service "wexo-webapi". Needs the real uid 0 of the runner.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_PAM_LOGIN_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_PAM_LOGIN_H_

#include <string>

namespace wexo::http {

// True when PAM authenticates the account with the password and its account management
// accepts it. Runs with effective root and returns to "system" on every path. PAM's own
// failure delay is turned off: the HTTP process delays failed logins itself, so that one
// bad password does not stall every other user's requests in the runner.
bool PamAuthenticate(const std::string& account, const std::string& password);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_PAM_LOGIN_H_
