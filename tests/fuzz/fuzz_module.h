// Support of the fuzz entries that go through the module: the module loaded as the host loads
// it, handler calls with the host's credentials around them, and files of the sandbox. A fault
// (a handler that throws, answers nothing or leaves other credentials than "system"'s, or a
// failed Check) aborts the process, which is how an entry reports it.
#ifndef PN_TESTS_FUZZ_FUZZ_MODULE_H_
#define PN_TESTS_FUZZ_FUZZ_MODULE_H_

#include <json/value.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace pn_fuzz {

// Aborts with the message when ok is false.
void Check(bool ok, const char* what);

struct Answer {
  bool called = false;  // false when no row matched
  bool success = false;
  int code = 0;
  Json::Value data;
};

// The process must run as root inside the sandbox; anything else aborts at once, so that an
// entry never changes the machine's files.
class Module {
 public:
  static Module& Get();
  const APITableRow* Table() const { return table_; }

  // Runs the row's handler resting as "system", checks that it answered and left the process
  // as "system" (ids and groups), then returns to root.
  Answer Call(const APITableRow& row, const std::string& user, const Json::Value& params);
  // The row of "WEXO.Core.PersonalNotification." + api, version 1, method; aborts when none.
  Answer Call(const std::string& api, const std::string& method, const std::string& user,
              const Json::Value& params);

 private:
  Module();
  const APITableRow* table_ = nullptr;
};

// Files as root: the content, then owner (account name) and mode.
void WriteFile(const std::string& path, const std::string& bytes, const std::string& owner,
               mode_t mode);
std::string ReadFile(const std::string& path);  // "" when missing
bool Exists(const std::string& path);

// One SQL statement on the service's database, with text parameters ?1, ?2...; aborts on error.
void Sql(const std::string& statement, const std::vector<std::string>& texts = {});

}  // namespace pn_fuzz

#endif  // PN_TESTS_FUZZ_FUZZ_MODULE_H_
