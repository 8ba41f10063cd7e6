#include "frame/Handler.h"
#include "frame/Handlers.h"

void Event_v1_list(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void Event_v1_fire(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
