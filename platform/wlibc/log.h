// The platform's one logging helper: every line goes to syslog with the "%s:%d " prefix of the
// source file's name and line, as the module's lines have it, so that a line leads to its code.
// Header-only: the host, the runner, the workers, the service and the delivery process all
// take it without a library of their own.
#pragma once

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace wlibc {

// The file name without its directories, as log lines show it.
constexpr const char* LogFileName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// Logs "<file>:<line> " + format at `priority`. errno is kept, for a "%m" in the format and
// for the caller after it.
__attribute__((format(printf, 4, 5))) inline void LogLine(int priority, const char* file, int line,
                                                          const char* format, ...) {
  const int savedErrno = errno;
  std::string text(LogFileName(file));
  text += ':';
  text += std::to_string(line);
  text += ' ';
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  errno = savedErrno;
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length > 0) {
    const size_t prefix = text.size();
    text.resize(prefix + static_cast<size_t>(length) + 1);
    errno = savedErrno;
    std::vsnprintf(&text[prefix], static_cast<size_t>(length) + 1, format, args);
    text.resize(prefix + static_cast<size_t>(length));
  }
  va_end(args);
  syslog(priority, "%s", text.c_str());
  errno = savedErrno;
}

}  // namespace wlibc

// Logs at `priority` from the calling line: WEXO_LOG(LOG_ERR, "cannot open %s: %m", path).
#define WEXO_LOG(priority, ...) ::wlibc::LogLine((priority), __FILE__, __LINE__, __VA_ARGS__)
