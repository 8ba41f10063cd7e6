#include "settings/RunAs.h"

#include <syslog.h>
#include <unistd.h>

#include "frame/Log.h"

namespace pn {
namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

}  // namespace

RunAsScope::RunAsScope(uid_t uid, gid_t gid, const char* file, int line, const char* name)
    : savedUid_(::geteuid()), savedGid_(::getegid()), file_(file), line_(line), name_(name) {
  const uid_t currentUid = ::geteuid();
  const gid_t currentGid = ::getegid();
  bool ok = true;
  if (currentUid != 0) ok = ::setresuid(kNoUid, 0, kNoUid) >= 0;
  if (ok && currentGid != gid) ok = ::setresgid(kNoGid, gid, kNoGid) == 0;
  // Compared with the id reached so far: after becoming root, a non-root target must still be
  // set, or the block would run as root.
  if (ok && ::geteuid() != uid) ok = ::setresuid(kNoUid, uid, kNoUid) == 0;
  switched_ = ok;
  if (!ok) {
    LogLine(LOG_AUTH | LOG_ERR, file_, line_, "ERROR: %s(%d, %d)", name_, static_cast<int>(uid),
            static_cast<int>(gid));
  }
}

RunAsScope::~RunAsScope() { Restore(); }

void RunAsScope::Restore() {
  const uid_t currentUid = ::geteuid();
  const gid_t currentGid = ::getegid();
  const bool gidToRestore = savedGid_ != kNoGid && savedGid_ != currentGid;
  if (currentUid == savedUid_ && (!gidToRestore || currentUid == 0)) {
    if (gidToRestore && ::setresgid(kNoGid, savedGid_, kNoGid) != 0) {
      LogLine(LOG_AUTH | LOG_CRIT, file_, line_, "ERROR: ~%s(%d, %d)", name_,
              static_cast<int>(savedUid_), static_cast<int>(savedGid_));
    }
    return;
  }
  // Root first, then the group, then the user: a non-root process may not set its group.
  bool ok = true;
  if (currentUid != 0) ok = ::setresuid(kNoUid, 0, kNoUid) >= 0;
  if (ok && gidToRestore) ok = ::setresgid(kNoGid, savedGid_, kNoGid) == 0;
  if (ok && savedUid_ != kNoUid && ::geteuid() != savedUid_) {
    ok = ::setresuid(kNoUid, savedUid_, kNoUid) == 0;
  }
  if (!ok) {
    LogLine(LOG_AUTH | LOG_CRIT, file_, line_, "ERROR: ~%s(%d, %d)", name_,
            static_cast<int>(savedUid_), static_cast<int>(savedGid_));
  }
}

}  // namespace pn
