// The module's one logging helper: every line goes to syslog with the "%s:%d " prefix of the
// source file's name and line. The platform's helper writes the line, so that the module's
// lines and the host's read alike.
#ifndef PN_FRAME_LOG_H_
#define PN_FRAME_LOG_H_

#include <syslog.h>

#include "wlibc/log.h"

namespace pn {

// Logs "<file>:<line> " + format at `priority`. errno is kept for a "%m" in the format.
using wlibc::LogLine;

}  // namespace pn

// Logs at LOG_ERR from the calling line.
#define PN_LOG(...) ::pn::LogLine(LOG_ERR, __FILE__, __LINE__, __VA_ARGS__)

#endif  // PN_FRAME_LOG_H_
