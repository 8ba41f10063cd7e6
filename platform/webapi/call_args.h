// The command-line host's "call" arguments, read apart from the process, so that the reader is
// a pure function of the argument texts.
#ifndef WEXO_PLATFORM_WEBAPI_CALL_ARGS_H_
#define WEXO_PLATFORM_WEBAPI_CALL_ARGS_H_

#include <json/value.h>

#include <string>
#include <vector>

namespace wexo::webapi {

struct CallArgs {
  std::string user;                  // --user NAME
  std::vector<std::string> modules;  // --module PATH...
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// [--user NAME] [--module PATH]... [--] API VERSION METHOD [name=text | name:=json]...
// False, with *problem set to the line a usage error shows, for anything else.
bool ParseCallArgs(const std::vector<std::string>& args, CallArgs* out, std::string* problem);

}  // namespace wexo::webapi

#endif  // WEXO_PLATFORM_WEBAPI_CALL_ARGS_H_
