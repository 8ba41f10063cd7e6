// Fuzz entry: the command-line host's "call" arguments, the input's NUL-separated pieces. A
// call that reads is written back as arguments and must read the same again.
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webapi/call_args.h"

namespace {

// Aborts rather than asserts, so a broken rule stops the fuzzer in builds with NDEBUG too.
void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;  // texts as they are, whatever their bytes
  return Json::writeString(builder, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wexo::webapi::CallArgs;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // The bound includes the size itself, so empty input gives one empty argument and a trailing NUL
  // gives a last empty one: "a" and a NUL become "a" and "". After the last piece, start is size +
  // 1 and the loop ends.
  for (size_t start = 0; start <= bytes.size();) {
    const size_t nul = bytes.find('\0', start);
    const size_t end = nul == std::string::npos ? bytes.size() : nul;
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  CallArgs call;
  std::string problem;
  if (!wexo::webapi::ParseCallArgs(args, &call, &problem)) {
    // A refusal is a valid outcome, but it must say why.
    Check(!problem.empty());
    return 0;
  }
  // API, version and method take three arguments and each parameter at least one more, so five
  // arguments can yield at most two parameters.
  Check(call.params.isObject() && call.params.size() + 3 <= args.size());

  std::vector<std::string> again = {"--user", call.user};
  for (const std::string& module : call.modules) again.insert(again.end(), {"--module", module});
  again.insert(again.end(), {"--", call.api, std::to_string(call.version), call.method});
  for (const std::string& name : call.params.getMemberNames()) {
    // Writing the value as JSON keeps its type: the text 5 goes out with quotes, the number 5
    // without.
    again.push_back(name + ":=" + Compact(call.params[name]));
  }
  CallArgs reread;
  Check(wexo::webapi::ParseCallArgs(again, &reread, &problem));
  Check(reread.user == call.user && reread.modules == call.modules && reread.api == call.api &&
        reread.version == call.version && reread.method == call.method &&
        reread.params == call.params);
  return 0;
}
