// libFuzzer entry: the filter file parser on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/FilterText.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Json::Value parsed = pn::ParseFilterText(bytes);
  Check(parsed.isNull() || (parsed.isObject() && !parsed.empty()));
  for (const std::string& tag : parsed.getMemberNames()) {
    // A tag is the start of one line, up to its first "=".
    Check(tag.find_first_of("=\n") == std::string::npos);
    Check(bytes.compare(0, tag.size() + 1, tag + "=") == 0 ||
          bytes.find("\n" + tag + "=") != std::string::npos);
    const Json::Value& targets = parsed[tag];
    Check(targets.size() == 4 && targets["warnPercent"] == -1);
    for (const char* target : {"mail", "mobile", "desktop"}) Check(targets[target].isBool());
  }
  return 0;
}
