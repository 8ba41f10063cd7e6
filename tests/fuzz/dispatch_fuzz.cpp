// Fuzz entry: any API, version, method, login user and JSON parameters, dispatched through the
// module's table as the host dispatches them. After every call the process must rest as
// "system" again (the support checks ids and groups), and an answer carries one of the
// module's codes.
//
// Input: byte 0 picks the row whose API is asked for (or, at 0xff, takes the API up to the
// first NUL of the rest); byte 1 the login user; byte 2 the version (most values: the row's);
// byte 3 the method (most values: the row's, else another row's); the rest is the parameters:
// a JSON object as it is, any other JSON value as "settings" and "list", other bytes as the
// text of "package", "uuid" and "tag".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "frame/JsonText.h"
#include "fuzz_module.h"

namespace {

const char* const kUsers[] = {"alice", "admin",  "",         "bob",    "system",
                              "root",  "nosuch", "../alice", "al\nice"};

std::vector<const APITableRow*> Rows() {
  std::vector<const APITableRow*> rows;
  for (const APITableRow* row = pn_fuzz::Module::Get().Table(); row->api != nullptr; ++row) {
    rows.push_back(row);
  }
  return rows;
}

Json::Value Params(const std::string& bytes) {
  Json::Value value;
  if (pn::fromString(value, bytes)) {
    if (value.isObject()) return value;
    Json::Value params(Json::objectValue);
    params["settings"] = value;
    params["list"] = value;
    return params;
  }
  Json::Value params(Json::objectValue);
  for (const char* name : {"package", "uuid", "tag"}) params[name] = bytes;
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const APITableRow*> rows = Rows();
  static const std::set<int> kCodes = {101, 105, 114, 117, 17001};
  if (size < 4) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const APITableRow& picked = *rows[data[0] % rows.size()];
  std::string api = picked.api;
  if (data[0] == 0xff) {
    const size_t nul = rest.find('\0');
    api = rest.substr(0, nul);
    rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  }
  const std::string user = kUsers[data[1] % (sizeof(kUsers) / sizeof(kUsers[0]))];
  const int version = data[2] < 250 ? picked.version : data[2] - 252;
  const std::string method = data[3] < 200 ? picked.method : rows[data[3] % rows.size()]->method;

  for (const APITableRow* row : rows) {
    if (api != row->api || method != row->method || version != row->version) continue;
    const pn_fuzz::Answer answer = pn_fuzz::Module::Get().Call(*row, user, Params(rest));
    pn_fuzz::Check(answer.success || kCodes.count(answer.code) == 1, "one of the module's codes");
    break;
  }
  return 0;
}
