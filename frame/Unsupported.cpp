// iOS and windows pair, unpair, stat and update are registered but not served: each answers
// 101 with null data and reads nothing of the request.
#include "frame/Handler.h"
#include "frame/Handlers.h"

namespace {

void NotAvailable(WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }

}  // namespace

// iOS pair / unpair / stat / update: always 101.
void iOS_v1_pair(WEXO::APIRequest*, WEXO::APIResponse* response) { NotAvailable(response); }
void iOS_v1_unpair(WEXO::APIRequest*, WEXO::APIResponse* response) { NotAvailable(response); }
void iOS_v1_stat(WEXO::APIRequest*, WEXO::APIResponse* response) { NotAvailable(response); }
void iOS_v1_update(WEXO::APIRequest*, WEXO::APIResponse* response) { NotAvailable(response); }

// windows pair / unpair / stat / update: always 101.
void windows_v1_pair(WEXO::APIRequest*, WEXO::APIResponse* response) { NotAvailable(response); }
void windows_v1_unpair(WEXO::APIRequest*, WEXO::APIResponse* response) {
  NotAvailable(response);
}
void windows_v1_stat(WEXO::APIRequest*, WEXO::APIResponse* response) { NotAvailable(response); }
void windows_v1_update(WEXO::APIRequest*, WEXO::APIResponse* response) {
  NotAvailable(response);
}
