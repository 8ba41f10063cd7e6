// Linked into every program of a sanitizer build (PN_SANITIZE): the process ends with root's
// effective ids again, as it began. LeakSanitizer's check at exit traces the process's own
// threads, which a process resting as "system" with real id root may not do; without this
// every such program would end in "LeakSanitizer has encountered a fatal error".
#include <unistd.h>

#include <cstdlib>

namespace {

void EndAsRoot() {
  // Best effort: a process that dropped root for good has matching ids and needs nothing.
  if (::geteuid() != 0 && ::setresuid(-1, 0, -1) != 0) return;
  if (::getegid() != 0 && ::setresgid(-1, 0, -1) != 0) return;
}

// Runs after the sanitizer's own start-up, so this handler runs before its leak check.
__attribute__((constructor)) void RegisterEndAsRoot() { std::atexit(EndAsRoot); }

}  // namespace
