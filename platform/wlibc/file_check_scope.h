// The span over which the caches of files (templates, the account database) may take a file as
// unchanged after one look at it: one request of a web API host. Outside any scope every use of
// a cached file checks the file again, as a long-lived process (the delivery process, the HTTP
// host's runner) must.
#pragma once

#include <cstdint>

namespace wlibc {

// While alive on a thread, caches check each file at most once on that thread: a file is seen
// as it was at its first check in the scope. A scope opened inside another is part of it.
class FileCheckScope {
 public:
  FileCheckScope();
  ~FileCheckScope();
  FileCheckScope(const FileCheckScope&) = delete;
  FileCheckScope& operator=(const FileCheckScope&) = delete;

 private:
  bool outermost_;
};

// The number of the scope open on this thread (each scope has its own), 0 outside any.
uint64_t CurrentFileCheckScope();

}  // namespace wlibc
