// Fuzz entry: WEXOJsonStringToHash on arbitrary text (up to the first NUL, as a C string
// ends). A JSON object gives one "%NAME%" pair per member over whatever the table held; any
// other text leaves the table as it was.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "notification/notification.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Table {
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(16);
  ~Table() { WLIBCSzHashFree(table); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string json = text.substr(0, text.find('\0'));
  Table table;
  Check(WLIBCSzHashSetValue(&table.table, "%kept%", "before") == 0);

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  Json::Value parsed;
  bool isObject = false;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    isObject = reader->parse(json.data(), json.data() + json.size(), &parsed, nullptr) &&
               parsed.isObject();
  } catch (const std::exception&) {
  }

  const int result = WEXOJsonStringToHash(json.c_str(), &table.table);
  if (!isObject) {
    Check(result < 0 && WLIBCSzHashCount(table.table) == 1);
    return 0;
  }
  Check(result == 0);
  for (const std::string& name : parsed.getMemberNames()) {
    const std::string key = "%" + name + "%";
    // A name holding NUL is cut there as a C string key; it still names a pair.
    const char* value = WLIBCSzHashGetValue(table.table, key.c_str());
    Check(value != nullptr);
    if (parsed[name].isString() && key.find('\0') == std::string::npos) {
      const std::string expected = parsed[name].asString();
      Check(expected.find('\0') != std::string::npos || expected == value);
    }
  }
  Check(WLIBCSzHashCount(table.table) <= static_cast<int>(parsed.size()) + 1);
  return 0;
}
