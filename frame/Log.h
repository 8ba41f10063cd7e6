// The module's one logging helper: every line goes to syslog with the "%s:%d " prefix of the
// source file's name and line.
#ifndef PN_FRAME_LOG_H_
#define PN_FRAME_LOG_H_

#include <syslog.h>

namespace pn {

// The file name without its directories, as log lines show it.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// Logs "<file>:<line> " + format at `priority`. errno is kept for a "%m" in the format.
void LogLine(int priority, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace pn

// Logs at LOG_ERR from the calling line.
#define PN_LOG(...) ::pn::LogLine(LOG_ERR, __FILE__, __LINE__, __VA_ARGS__)

#endif  // PN_FRAME_LOG_H_
