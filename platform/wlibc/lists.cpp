// String tables and lists of the core utility library.


#include <algorithm>
#include <deque>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

using wlibc::NoteOutOfMemory;

namespace {

// A size hint is only a hint: a silly one must not reserve gigabytes.
constexpr int kMaxReserve = 1 << 16;

// Both bounds matter: a negative hint becomes 0, since casting -1 to size_t would ask for an
// enormous reservation, and a hint of 100000 is cut to 65536.
size_t ReserveFor(int size) { return static_cast<size_t>(std::clamp(size, 0, kMaxReserve)); }

}  // namespace

extern "C" {

PWLIBC_SZHASH WLIBCSzHashAlloc(int size) {
  try {
    auto* table = new _tag_WLIBC_SZHASH;
    // The inner try keeps a failed reserve from reaching the outer handler, which would return
    // NULL and lose the pointer to the table just made. Only a failed new ends there.
    try {
      table->index.reserve(ReserveFor(size));
    } catch (const std::bad_alloc&) {
      // The hint could not be honoured; the table still grows as needed.
    }
    return table;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return nullptr;
  }
}

void WLIBCSzHashFree(PWLIBC_SZHASH table) { delete table; }

int WLIBCSzHashSetValue(PWLIBC_SZHASH* table, const char* key, const char* value) {
  if (table == nullptr || *table == nullptr || key == nullptr || value == nullptr) return -1;
  PWLIBC_SZHASH t = *table;
  try {
    auto found = t->index.find(std::string_view(key));
    if (found != t->index.end()) {
      // The copy is made before the entry is touched, so running out of memory leaves the old
      // value in place. The swap cannot fail, and the old text dies with copy on return, which
      // ends pointers handed out for this key.
      std::string copy(value);
      found->second->second.swap(copy);
      return 0;
    }
    t->entries.emplace_back(key, value);
    auto last = std::prev(t->entries.end());
    try {
      // The index key is a view of the text stored in the entry, not of the caller's key, which
      // may be gone after the call. List nodes never move, so view and iterator hold until the
      // entry is erased.
      t->index.emplace(std::string_view(last->first), last);
    } catch (...) {
      // An entry without an index slot would be enumerated but neither found nor counted, so it is
      // taken back before the error goes on.
      t->entries.pop_back();
      throw;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
}

const char* WLIBCSzHashGetValue(PWLIBC_SZHASH table, const char* key) {
  if (table == nullptr || key == nullptr) return nullptr;
  auto found = table->index.find(std::string_view(key));
  return found == table->index.end() ? nullptr : found->second->second.c_str();
}

int WLIBCSzHashRemove(PWLIBC_SZHASH table, const char* key) {
  if (table == nullptr || key == nullptr) return -1;
  auto found = table->index.find(std::string_view(key));
  if (found == table->index.end()) return -1;
  auto entry = found->second;
  // The index slot goes first because its key views the entry's text; erasing the entry first
  // would leave the map holding a dangling view. The list iterator is copied out beforehand, as
  // found is invalid after this erase.
  table->index.erase(found);
  table->entries.erase(entry);
  return 0;
}

int WLIBCSzHashCount(PWLIBC_SZHASH table) {
  return table == nullptr ? 0 : static_cast<int>(table->index.size());
}

int WLIBCSzHashEnumKey(PWLIBC_SZHASH table, PWLIBC_SZLIST* list) {
  if (table == nullptr || list == nullptr) return -1;
  try {
    // Keys are gathered in a local deque and a missing list is made only after that, so an
    // allocation failure at either step leaves *list as it was. The swap then hands the old texts
    // to keys, which frees them on return.
    std::deque<std::string> keys;
    for (const auto& entry : table->entries) keys.push_back(entry.first);
    if (*list == nullptr) *list = new _tag_WLIBC_SZLIST;
    (*list)->texts.swap(keys);
    return static_cast<int>((*list)->texts.size());
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
}

PWLIBC_SZLIST WLIBCSzListAlloc(int size) {
  (void)size;  // a deque grows in blocks; there is nothing worth reserving
  try {
    return new _tag_WLIBC_SZLIST;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return nullptr;
  }
}

void WLIBCSzListFree(PWLIBC_SZLIST list) { delete list; }

int WLIBCSzListPush(PWLIBC_SZLIST* list, const char* text) {
  if (list == nullptr || *list == nullptr || text == nullptr) return -1;
  // Appending to a deque moves no existing element, so pointers from WLIBCSzListGet survive a
  // push.
  try {
    (*list)->texts.emplace_back(text);
    return 0;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
}

const char* WLIBCSzListGet(PWLIBC_SZLIST list, int index) {
  // The sign is tested before the cast, so the comparison with the unsigned size only sees indexes
  // from 0 up.
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->texts.size()) {
    return nullptr;
  }
  return list->texts[static_cast<size_t>(index)].c_str();
}

int WLIBCSzListCount(PWLIBC_SZLIST list) {
  return list == nullptr ? 0 : static_cast<int>(list->texts.size());
}

}  // extern "C"
