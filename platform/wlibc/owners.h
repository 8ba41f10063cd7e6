// Scope owners of what the library allocates (string tables and lists) and of the texts its
// callers get to free(), so that every way out of a scope releases them. The library's calls
// may replace a table or list, so each is passed by address (&owner.table) and the owner
// frees whatever it holds at the end.
#pragma once

#include <cstdlib>

#include "wlibc/wlibc.h"

namespace wlibc {

struct SzHashOwner {
  explicit SzHashOwner(PWLIBC_SZHASH owned = nullptr) : table(owned) {}
  SzHashOwner(const SzHashOwner&) = delete;
  SzHashOwner& operator=(const SzHashOwner&) = delete;
  ~SzHashOwner() { WLIBCSzHashFree(table); }
  PWLIBC_SZHASH table;
};

struct SzListOwner {
  explicit SzListOwner(PWLIBC_SZLIST owned = nullptr) : list(owned) {}
  SzListOwner(const SzListOwner&) = delete;
  SzListOwner& operator=(const SzListOwner&) = delete;
  ~SzListOwner() { WLIBCSzListFree(list); }
  PWLIBC_SZLIST list;
};

// A text of malloc()'s, such as a template's second text.
struct MallocText {
  MallocText() = default;
  MallocText(const MallocText&) = delete;
  MallocText& operator=(const MallocText&) = delete;
  ~MallocText() { std::free(text); }
  char* text = nullptr;
};

}  // namespace wlibc
