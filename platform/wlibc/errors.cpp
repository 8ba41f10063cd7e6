// The per-thread error state of the core utility library.
#include <string.h>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

namespace wlibc {

// The macros expand here, so the recorded location is this line and not the caller's.
void NoteOutOfMemory() { WLIBCErrSetEx(WLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__); }

}  // namespace wlibc

extern "C" {

namespace {
struct ErrorState {
  int code = 0;
  int line = 0;
  char file[256] = "";
};
thread_local ErrorState gError;
}  // namespace

void WLIBCErrSetEx(int code, const char* file, int line) {
  gError.code = code;
  gError.line = line;
  const char* from = file != nullptr ? file : "";
  // Keeps at most 255 bytes, leaving room for the terminator; a longer path loses its end.
  size_t length = strnlen(from, sizeof gError.file - 1);
  memcpy(gError.file, from, length);
  gError.file[length] = '\0';
}

int WLIBCErrGet(void) { return gError.code; }

int WLIBCErrGetLocation(const char** file, int* line) {
  // Points into this thread's own state, so a later set or clear on the thread changes the text.
  if (file != nullptr) *file = gError.file;
  if (line != nullptr) *line = gError.line;
  return gError.code;
}

void WLIBCErrClear(void) { gError = ErrorState(); }

}  // extern "C"
