// Test support: the module as the host loads it, syslog capture, files and accounts of the
// sandbox. Every test binary runs inside sandbox/wexo-sandbox as root.
//
// Sandbox layout the tests rely on:
//   accounts   "system" (the module's resting account), "admin" (group "administrators"),
//              "alice", "bob"; each with /usr/wexo/etc/preference/<name> (owner, 0700)
//   system     /etc/wexoinfo.conf (maillang="enu"),
//              /usr/wexo/wexoman/webman/texts/{enu,ger}/notification_templates (with "TestMail"),
//              /usr/wexo/etc/notification/ (root, 0755, no filter file yet),
//              /usr/wexo/bin/notification_utils, /usr/wexo/var/notification/ (system, 0755)
//   packages   /var/packages/BackupCenter  (displayname "Backup Center", qoruidir "ui",
//                                          texts enu + ger, etc/ present)
//              /var/packages/MediaShelf    (displayname "Media Shelf", qoruidir "webui", enu)
//              /var/packages/NoUi          (INFO without qoruidir)
//   No category or filter file exists until the module has them generated.
#ifndef PN_TESTS_SUPPORT_PN_TEST_H_
#define PN_TESTS_SUPPORT_PN_TEST_H_

#include <sys/types.h>

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace pn_test {

// The answer of one call through the module's table.
struct Reply {
  bool success = false;
  int code = 0;              // the last error code set; 0 on success
  int errorCalls = 0;        // how many times SetError was called
  Json::Value data;          // success data or error data
  std::string leftAs;        // effective account after the handler returned
};

// The module library of the build, dlopen()ed and its table taken through GetAPITable, as the
// host does. Call() runs the handler with the process resting as "system" (as the host
// does), records the credentials the handler left, then returns the process to root so that
// the test can inspect any file; a handler that leaves other credentials than "system"'s, or
// throws, fails the test.
class Module {
 public:
  static Module& Get();
  const APITableRow* Table() const { return table_; }
  std::string Path() const { return path_; }

  // api is the last component: "Settings" -> "WEXO.Core.PersonalNotification.Settings".
  Reply Call(const std::string& user, const std::string& api, const std::string& method,
             const Json::Value& params = Json::Value(Json::objectValue));

 private:
  Module();
  void* handle_ = nullptr;
  const APITableRow* table_ = nullptr;
  std::string path_;
};

// Parses JSON text; a parse error fails the test. J(R"({"package": "qor"})").
Json::Value J(const std::string& text);
// Compact, deterministic text of a value, for messages and comparisons.
std::string Text(const Json::Value& value);

// One syslog line as it arrived at /dev/log.
struct LogLine {
  int priority = -1;     // e.g. 11 for LOG_USER|LOG_ERR, 35 for LOG_AUTH|LOG_ERR
  std::string message;   // the text after the header: "Settings.cpp:42 Lost parameter [package], err=Success"
};

// Binds this process's own socket at /dev/log (inside the sandbox) so that every line that the
// process or its children log afterwards can be taken, in order, synchronously.
class Syslog {
 public:
  Syslog();
  ~Syslog();
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;
  // The lines that arrived since the last Take() (or since construction).
  std::vector<LogLine> Take();

  struct State;

 private:
  int fd_ = -1;
  State* state_ = nullptr;  // the lines taken so far and the thread that takes them
};

// Whether a line's message, after its "file:line " prefix, equals `text`; and the prefix's
// file name.
bool MessageIs(const LogLine& line, const std::string& text);
std::string PrefixFile(const LogLine& line);
// Messages (after the "file:line " prefix) of all lines, for EXPECT_THAT(..., Contains(...)).
std::vector<std::string> Messages(const std::vector<LogLine>& lines);

// Root's effective credentials for the scope, then the previous ones again (supplementary
// groups untouched). The file helpers below and Syslog use it, so that they work whatever
// account the test rests in.
class AsRoot {
 public:
  AsRoot();
  ~AsRoot();
  AsRoot(const AsRoot&) = delete;
  AsRoot& operator=(const AsRoot&) = delete;

 private:
  uid_t euid_;
  gid_t egid_;
};

// Files, as root.
bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);  // "" when missing (use Exists to tell)
// Writes content (atomically not needed: test fixture), creating parent directories, then
// sets owner (account name) and mode.
void WriteFile(const std::string& path, const std::string& content,
               const std::string& owner = "root", mode_t mode = 0644);
void RemoveTree(const std::string& path);       // rm -rf
struct FileInfo {
  bool exists = false;
  std::string owner;   // account name of the owner
  mode_t mode = 0;     // permission bits
};
FileInfo Stat(const std::string& path);

uid_t Uid(const std::string& account);
gid_t Gid(const std::string& account);
// The account name of the current effective user id.
std::string EffectiveAccount();

// Runs a program (no shell) as it is, capturing its output.
struct RunResult {
  int status = -1;  // exit status, or -1 when it died or could not run
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv);

// Races two forked processes: in each of `rounds` rounds both are released at once to run
// act(who, round) (who is 0 or 1), and once both are done check(round) runs in this process.
// A child whose act returns false, or that dies, fails the test.
void RaceTwo(int rounds, const std::function<bool(int who, int round)>& act,
             const std::function<void(int round)>& check);

// Paths of the build: PN_BUILD_DIR (set by CTest) or the directory above the test binary's.
std::string BuildDir();

// `name` in the sandbox's private temporary folder (TMPDIR). /tmp itself is the machine's
// when the tree lies under it, and two trees' test runs would meet there.
std::string TempPath(const std::string& name);

}  // namespace pn_test

#endif  // PN_TESTS_SUPPORT_PN_TEST_H_
