// wexo-webapi: the command-line host.
//
//   wexo-webapi call [--user NAME] [--module PATH]... API VERSION METHOD [PARAM]...
//   wexo-webapi serve [--listen ADDR:PORT] [--module PATH]...
//
// PARAM is name=text (a JSON string) or name:=json (any JSON value).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "webapi/host.h"
#include "webapi/http/serve.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitErrorResponse = 1;
constexpr int kExitUsage = 2;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "wexo-webapi: " << problem << "\n";
  std::cerr << "usage: wexo-webapi call [--user NAME] [--module PATH]... API VERSION METHOD "
               "[name=text | name:=json]...\n"
               "       wexo-webapi serve [--listen ADDR:PORT] [--module PATH]...\n";
  return kExitUsage;
}

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, nullptr);
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit throws
    return false;
  }
}

// "name=text" or "name:=json" into params; false for anything else.
bool AddParam(const std::string& arg, Json::Value* params, std::string* problem) {
  const size_t equals = arg.find('=');
  if (equals == std::string::npos || equals == 0) {
    *problem = "parameter must be name=text or name:=json: " + arg;
    return false;
  }
  const bool isJson = arg[equals - 1] == ':';
  const std::string name = arg.substr(0, isJson ? equals - 1 : equals);
  const std::string text = arg.substr(equals + 1);
  if (name.empty()) {
    *problem = "parameter without a name: " + arg;
    return false;
  }
  if (!isJson) {
    (*params)[name] = text;
    return true;
  }
  Json::Value value;
  if (!ParseJson(text, &value)) {
    *problem = "not JSON: " + arg;
    return false;
  }
  (*params)[name] = value;
  return true;
}

bool ParseVersion(const std::string& text, int* version) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *version = static_cast<int>(value);
  return true;
}

int Call(int argc, char** argv) {
  std::string user;
  std::vector<std::string> modules;
  int i = 0;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--user" || arg == "--module") {
      if (i + 1 >= argc) return Usage(arg + " needs a value");
      (arg == "--user" ? user : modules.emplace_back()) = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      break;
    }
  }
  if (argc - i < 3) return Usage("API, VERSION and METHOD are required");
  const std::string api = argv[i];
  int version = 0;
  if (!ParseVersion(argv[i + 1], &version)) return Usage("VERSION must be a number");
  const std::string method = argv[i + 2];
  Json::Value params(Json::objectValue);
  for (int p = i + 3; p < argc; ++p) {
    std::string problem;
    if (!AddParam(argv[p], &params, &problem)) return Usage(problem);
  }

  // The login user name is taken on trust, as the appliance's own local tools do: root only.
  if (::getuid() != 0) {
    std::cerr << "wexo-webapi: only root may run call\n";
    return kExitUsage;
  }
  if (modules.empty()) modules.push_back(wexo::webapi::DefaultModulePath());

  wexo::webapi::ModuleHost host;
  for (const std::string& path : modules) {
    std::string error;
    if (!host.Load(path, &error)) {
      std::cerr << "wexo-webapi: cannot load " << path << ": " << error << "\n";
      return kExitUsage;
    }
  }
  if (!host.RestAsSystem()) {
    std::cerr << "wexo-webapi: cannot switch to the account \"system\"\n";
    return kExitUsage;
  }

  const wexo::webapi::CallResult result = host.Call(user, api, version, method, params);
  if (result.status == wexo::webapi::CallResult::Status::kNoRow) {
    std::cerr << "wexo-webapi: no method " << api << " " << version << " " << method << "\n";
  }
  std::cout << wexo::webapi::ClientText(result.ToJson()) << std::endl;
  switch (result.status) {
    case wexo::webapi::CallResult::Status::kSuccess:
      return kExitSuccess;
    case wexo::webapi::CallResult::Status::kError:
      return kExitErrorResponse;
    case wexo::webapi::CallResult::Status::kNoRow:
      break;
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (command == "call") return Call(argc - 2, argv + 2);
  if (command == "serve") return wexo::http::RunServe(argc - 2, argv + 2);
  return Usage("unknown command " + command);
}
