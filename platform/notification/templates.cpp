// Message templates (to be built): every call fails for now.
#include "notification/notification.h"

extern "C" {
int WEXOMailGetReplacePattens(PWLIBC_SZHASH*) { return -1; }
int WEXOJsonStringToHash(const char*, PWLIBC_SZHASH*) { return -1; }
int WEXOMailReadByTag(const char*, const char*, char*, int, char**, PWLIBC_SZHASH*, const char*) {
  return -1;
}
int WEXOMailReadByTagAndConvertRealEx(const char*, const char*, char*, int, char**,
                                      PWLIBC_SZHASH*, const char*) {
  return -1;
}
}
