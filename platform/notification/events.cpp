// Event log (to be built): every call fails for now.
#include "notification/notification.h"

extern "C" {
int WEXOSendPersonalNotifiction(const char*, const char*, const char*, PWLIBC_SZHASH*) {
  return -1;
}
int WEXONeventLogList(const char*, const char*, WEXO_NEVENT**) { return -1; }
}
