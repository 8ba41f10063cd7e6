/*
 * Gives each outermost scope a new number from a counter shared by all threads, while nested
 * scopes keep the thread's current number and do not reset it.
 */
#include "wlibc/file_check_scope.h"

#include <atomic>

namespace wlibc {
namespace {

std::atomic<uint64_t> gLastScope{0};
thread_local uint64_t tCurrentScope = 0;

}  // namespace

FileCheckScope::FileCheckScope() : outermost_(tCurrentScope == 0) {
  if (outermost_) tCurrentScope = gLastScope.fetch_add(1, std::memory_order_relaxed) + 1;
}

FileCheckScope::~FileCheckScope() {
  if (outermost_) tCurrentScope = 0;
}

uint64_t CurrentFileCheckScope() { return tCurrentScope; }

}  // namespace wlibc
