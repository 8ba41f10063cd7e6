#include "event/EventHandler.h"

int EventHandler::ConvertEventListToReal(_tag_wexo_nevent_**) { return 0; }
int EventHandler::ConvertToReal(_tag_wexo_nevent_*) { return 0; }
