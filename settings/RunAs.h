// The privilege scope: IF_RUN_AS(uid, gid) { ... } runs its block with those effective ids
// and restores the ids it found when the block is left in any way (end, return, exception).
// The block is skipped when the switch fails. Real and saved ids are never touched, so the
// process can always come back.
#ifndef PN_SETTINGS_RUNAS_H_
#define PN_SETTINGS_RUNAS_H_

#include <sys/types.h>

namespace pn {

class RunAsScope {
 public:
  // Switches to (uid, gid); file and line are those of the use, for the log lines.
  RunAsScope(uid_t uid, gid_t gid, const char* file, int line, const char* name = "IF_RUN_AS");
  ~RunAsScope();
  RunAsScope(const RunAsScope&) = delete;
  RunAsScope& operator=(const RunAsScope&) = delete;

  // Whether the switch succeeded (and the guarded block runs).
  bool Switched() const { return switched_; }

 private:
  void Restore();

  uid_t savedUid_;
  gid_t savedGid_;
  const char* file_;
  int line_;
  const char* name_;
  bool switched_ = false;
};

}  // namespace pn

#define PN_RUN_AS_CONCAT_(a, b) a##b
#define PN_RUN_AS_NAME_(line) PN_RUN_AS_CONCAT_(pnRunAsScope, line)

// The scope record lives for the whole if/else statement, i.e. for the guarded block.
#define IF_RUN_AS(uid, gid)                                                                        \
  if (::pn::RunAsScope PN_RUN_AS_NAME_(__LINE__){static_cast<uid_t>(uid), static_cast<gid_t>(gid), \
                                                 __FILE__, __LINE__};                              \
      !PN_RUN_AS_NAME_(__LINE__).Switched()) {                                                     \
  } else

#endif  // PN_SETTINGS_RUNAS_H_
