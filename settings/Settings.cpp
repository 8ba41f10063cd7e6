#include "frame/Handler.h"
#include "frame/Handlers.h"

void Settings_v1_get(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void Settings_v1_set(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
