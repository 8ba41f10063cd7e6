// In-place text replacement of the core utility library.
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

using wlibc::NoteOutOfMemory;

namespace {

// The length of text's first `cut` bytes without a last UTF-8 sequence that the cut leaves
// incomplete. Bytes that are no UTF-8 are kept as they are.
size_t CharacterBoundary(const char* text, size_t cut) {
  size_t start = cut;
  for (int back = 0; back < 3 && start > 0 &&
                     (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80;
       ++back) {
    --start;
  }
  if (start == 0) return cut;
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  const size_t needed = lead >= 0xF0 && lead <= 0xF7   ? 4
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xC0 && lead <= 0xDF ? 2
                                                       : 1;
  return cut - (start - 1) < needed ? start - 1 : cut;
}

}  // namespace

extern "C" {

int WLIBCStrReplace(char* text, const char* key, const char* value, size_t size) {
  if (text == nullptr || key == nullptr || value == nullptr || size == 0 || *key == '\0') {
    return -1;
  }
  size_t length = strnlen(text, size);
  if (length == size) {
    length = CharacterBoundary(text, size - 1);
    text[length] = '\0';
  }
  const size_t keyLength = strlen(key);
  const size_t valueLength = strlen(value);
  const size_t limit = size - 1;  // room for characters, the NUL aside
  char* first = static_cast<char*>(memmem(text, length, key, keyLength));
  if (first == nullptr) return 0;
  int count = 0;

  if (valueLength <= keyLength) {
    // The text only shrinks: one pass in place, writing behind the reading position.
    size_t read = 0;
    size_t write = 0;
    char* match = first;
    while (match != nullptr) {
      size_t at = static_cast<size_t>(match - text);
      memmove(text + write, text + read, at - read);
      write += at - read;
      memcpy(text + write, value, valueLength);
      write += valueLength;
      read = at + keyLength;
      ++count;
      match = static_cast<char*>(memmem(text + read, length - read, key, keyLength));
    }
    memmove(text + write, text + read, length - read);
    write += length - read;
    text[write] = '\0';
    return count;
  }

  // The text grows: build the result (cut at limit) aside, then copy it back.
  thread_local std::string scratch;
  try {
    scratch.clear();
    scratch.reserve(std::min(limit, length + 64));
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
  auto append = [&](const char* from, size_t n) {
    size_t room = limit - scratch.size();
    scratch.append(from, std::min(n, room));
  };
  size_t read = 0;
  char* match = first;
  try {
    while (match != nullptr && scratch.size() < limit) {
      size_t at = static_cast<size_t>(match - text);
      append(text + read, at - read);
      if (scratch.size() >= limit) break;
      append(value, valueLength);
      ++count;
      read = at + keyLength;
      match = static_cast<char*>(memmem(text + read, length - read, key, keyLength));
    }
    if (match == nullptr) append(text + read, length - read);
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
  // A full buffer may end inside a character that did not fit: it ends before that one.
  const size_t kept =
      scratch.size() == limit ? CharacterBoundary(scratch.data(), limit) : scratch.size();
  memcpy(text, scratch.data(), kept);
  text[kept] = '\0';
  return count;
}

}  // extern "C"
