#include "frame/Handler.h"
#include "frame/Handlers.h"

void Device_v1_list(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void Device_v1_unpair(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
