/*
 * Reads the words from left to right: options, then API, VERSION and METHOD, then parameters
 * gathered into one JSON object. The first fault stops the reading with a message in *problem, and
 * *out may then be half filled, so it is of use only after true. UTF-8 is checked twice, on the
 * raw words and again on the finished parameters, since a JSON escape can make bad text out of a
 * plain ASCII word.
 */
#include "webapi/call_args.h"

#include <json/reader.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>

#include "webapi/utf8.h"

namespace wexo::webapi {
namespace {

constexpr char kNotUtf8[] = "arguments must be valid UTF-8";

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  // Without this, the text 1 2 would parse as 1 and the rest would be dropped.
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
  // The first equals sign splits the word, so a=b=c gives the name a and the text b=c. A colon
  // right before it marks JSON and belongs to neither part: n:=5 has the sign at 2 and the name
  // substr(0, 1). A name given twice keeps its last value.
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
  // strtol reports overflow through errno and leaves it alone on success, so an old value has to
  // be cleared first. The range test counts where long has 64 bits: 4294967297 fits there, and the
  // cast would make it 1.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *version = static_cast<int>(value);
  return true;
}

}  // namespace

bool ParseCallArgs(const std::vector<std::string>& args, CallArgs* out, std::string* problem) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--user" || arg == "--module") {
      if (i + 1 >= args.size()) {
        *problem = arg + " needs a value";
        return false;
      }
      (arg == "--user" ? out->user : out->modules.emplace_back()) = args[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.rfind("--", 0) == 0) {
      *problem = "unknown option " + arg;
      return false;
    } else {
      break;
    }
  }
  // i stops at args.size() at the latest, so the subtraction cannot wrap.
  if (args.size() - i < 3) {
    *problem = "API, VERSION and METHOD are required";
    return false;
  }
  out->api = args[i];
  if (!ParseVersion(args[i + 1], &out->version)) {
    *problem = "VERSION must be a number";
    return false;
  }
  // Text that is no UTF-8 would reach clients as it came: refused like any malformed word,
  // as raw bytes or as a JSON escape ("\udc00").
  for (const std::string& arg : args) {
    if (!utf8::IsValid(arg)) {
      *problem = kNotUtf8;
      return false;
    }
  }
  out->method = args[i + 2];
  for (size_t p = i + 3; p < args.size(); ++p) {
    if (!AddParam(args[p], &out->params, problem)) return false;
  }
  if (!utf8::IsValidValue(out->params)) {
    *problem = kNotUtf8;
    return false;
  }
  return true;
}

}  // namespace wexo::webapi
