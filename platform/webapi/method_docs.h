// What the command-line host tells about the PersonalNotification module's methods: the
// parameters each one reads and what it answers. The README's API table is checked against
// this table and against the module's registration table.
#ifndef WEXO_PLATFORM_WEBAPI_METHOD_DOCS_H_
#define WEXO_PLATFORM_WEBAPI_METHOD_DOCS_H_

#include <string>
#include <vector>

namespace wexo::webapi {

struct MethodDoc {
  std::string api;
  int version = 0;
  std::string method;
  std::vector<std::string> required;  // in the order the method checks them
  std::vector<std::string> optional;
  std::string answer;                 // the success data, in short
};

// Every method of the module, one doc each, built once; the same vector on every call.
const std::vector<MethodDoc>& MethodDocs();

// The method's doc, or nullptr when the table has none.
const MethodDoc* FindMethodDoc(const std::string& api, int version, const std::string& method);

}  // namespace wexo::webapi

#endif  // WEXO_PLATFORM_WEBAPI_METHOD_DOCS_H_
