#include "frame/Handler.h"
#include "frame/Handlers.h"

void android_v1_pair(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void android_v1_unpair(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void android_v1_stat(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
void android_v1_update(WEXO::APIRequest*, WEXO::APIResponse* response) { pn::AnswerError(response, pn::kErrorFailed); }
