// Inner units of the core utility library: what its files share, and what its tests, fuzzer and
// benchmark reach beneath the public header.
#ifndef WEXO_PLATFORM_WLIBC_WLIBC_INTERNAL_H_
#define WEXO_PLATFORM_WLIBC_WLIBC_INTERNAL_H_

#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wlibc/wlibc.h"

struct _tag_WLIBC_SZHASH {
  // Entries in insertion order; list nodes never move, so the index can view their keys and
  // value pointers handed out stay valid while other keys change.
  std::list<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, std::string>>::iterator>
      index;
};

struct _tag_WLIBC_SZLIST {
  // A deque keeps the address of every text when more are pushed.
  std::deque<std::string> texts;
};

namespace wlibc {

// Records an allocation failure in the calling thread's error state.
void NoteOutOfMemory();

// One line of a key/value file, without its newline. For a key line, `key` and `value` view
// into `text`; for any other line both are empty.
struct KeyValueLine {
  std::string_view text;
  bool isKey = false;
  std::string_view key;
  std::string_view value;
};

// Splits the bytes of a key/value file into lines (a last line without a newline counts; the
// text after a final newline is no line) and classifies each. A key line holds a "=" with a
// non-empty key before it, and at least two double quotes; its key is everything before the
// first "=" (blanks kept), its value everything between the first and the last double quote
// of the line. Pure: depends on the bytes alone.
std::vector<KeyValueLine> ParseKeyValueText(std::string_view text);

// The new content of a key/value file whose current bytes are `old`, as WLIBCFileSetKeys
// writes it (format already checked: two "%s"). False, with *out unspecified, when a key or
// value of `keys` cannot be written as a line. Pure, like the parser.
bool RenderKeyValueText(std::string_view old, PWLIBC_SZHASH keys, PWLIBC_SZHASH removed,
                        std::string_view format, std::string* out);

// The system calls of the atomic file write, replaceable so that a test can make one fail or
// watch their order; a null member is the system's own call. Set only while no write runs.
struct FileCalls {
  int (*fsync)(int fd) = nullptr;
  int (*rename)(const char* from, const char* to) = nullptr;
};
// Replaces the calls for the whole process; nullptr gives back the system's.
void SetFileCalls(const FileCalls* calls);

}  // namespace wlibc

#endif  // WEXO_PLATFORM_WLIBC_WLIBC_INTERNAL_H_
