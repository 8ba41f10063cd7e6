// Core utility library (to be built): stubs.
#include "wlibc/wlibc.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {
// NULL is what callers also get when memory is short, but no error code is recorded here.
PWLIBC_SZHASH WLIBCSzHashAlloc(int size) {  return nullptr; }
void WLIBCSzHashFree(PWLIBC_SZHASH table) {  }
// Nothing is stored, and -1 is the same answer as for a NULL argument.
int WLIBCSzHashSetValue(PWLIBC_SZHASH* table, const char* key, const char* value) {  return -1; }
const char* WLIBCSzHashGetValue(PWLIBC_SZHASH table, const char* key) {  return nullptr; }
int WLIBCSzHashRemove(PWLIBC_SZHASH table, const char* key) {  return -1; }
int WLIBCSzHashCount(PWLIBC_SZHASH table) {  return -1; }
int WLIBCSzHashEnumKey(PWLIBC_SZHASH table, PWLIBC_SZLIST* list) {  return -1; }
PWLIBC_SZLIST WLIBCSzListAlloc(int size) {  return nullptr; }
void WLIBCSzListFree(PWLIBC_SZLIST list) {  }
int WLIBCSzListPush(PWLIBC_SZLIST* list, const char* text) {  return -1; }
const char* WLIBCSzListGet(PWLIBC_SZLIST list, int index) {  return nullptr; }
int WLIBCSzListCount(PWLIBC_SZLIST list) {  return -1; }
int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags) {  return -1; }
// *table is not written, so a handle that was NULL before the call is still NULL after it.
int WLIBCFileGetKeys(const char* path, int flags, PWLIBC_SZHASH* table, const char* sep) {  return -1; }
int WLIBCFileSetKeys(const char* path, PWLIBC_SZHASH keys, PWLIBC_SZHASH removed, const char* format) {  return -1; }
int WLIBCFileExist(const char* path) {  return -1; }
// The variable arguments are never read and no process is started.
int WLIBCExec(const char* program, ...) {  return -1; }
// The buffer is left exactly as passed, with no NUL added.
int WLIBCStrReplace(char* text, const char* key, const char* value, size_t size) {  return -1; }
// The code is dropped, so WLIBCErrGet answers -1 whatever was passed here, and also after
// WLIBCErrClear.
void WLIBCErrSetEx(int code, const char* file, int line) {  }
int WLIBCErrGet(void) {  return -1; }
void WLIBCErrClear(void) {  }
}
