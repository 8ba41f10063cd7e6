#include "frame/Handler.h"
#include "frame/Handlers.h"

void Filter_v1_list(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void Filter_v1_set(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
