/*
 * Formats a message in two passes, one to measure and one to write, and sends it to syslog behind
 * "%s" so that percent signs in it stay plain text.
 */
#include "frame/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace pn {

void LogLine(int priority, const char* file, int line, const char* format, ...) {
  const int savedErrno = errno;
  std::string text(BaseName(file));
  text += ':';
  text += std::to_string(line);
  text += ' ';

  va_list args;
  va_start(args, format);
  va_list sizing;
  // vsnprintf uses up the va_list it is given, so measuring needs its own copy.
  va_copy(sizing, args);
  // Building the prefix may have changed errno, which "%m" reads.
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

}  // namespace pn
