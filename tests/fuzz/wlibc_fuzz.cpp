// libFuzzer entry: the key/value parser, the rewrite of a key/value text and the in-place
// replacement, on arbitrary bytes.
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// The value of each key as a reader sees it (the last line wins).
std::map<std::string, std::string> Effective(std::string_view text) {
  std::map<std::string, std::string> values;
  for (const wlibc::KeyValueLine& line : wlibc::ParseKeyValueText(text)) {
    if (line.isKey) values[std::string(line.key)] = std::string(line.value);
  }
  return values;
}

void ParseAndRewrite(std::string_view text) {
  std::vector<std::string_view> plain;
  for (const wlibc::KeyValueLine& line : wlibc::ParseKeyValueText(text)) {
    Check(line.text.find('\n') == std::string_view::npos);
    if (!line.isKey) {
      plain.push_back(line.text);
      continue;
    }
    Check(!line.key.empty() && line.key.find('=') == std::string_view::npos);
    Check(line.key.data() == line.text.data());
    Check(line.value.data() >= line.text.data() &&
          line.value.data() + line.value.size() <= line.text.data() + line.text.size());
  }

  // Set some keys, remove some, leave the rest; a reader must then see exactly that.
  std::map<std::string, std::string> expected = Effective(text);
  PWLIBC_SZHASH keys = WLIBCSzHashAlloc(16);
  PWLIBC_SZHASH removed = WLIBCSzHashAlloc(16);
  int i = 0;
  for (auto it = expected.begin(); it != expected.end(); ++i) {
    // Keys that the rewrite refuses are left as they are.
    if (it->first.find_first_of(std::string("\0\"", 2)) != std::string::npos) {
      ++it;
      continue;
    }
    if (i % 3 == 0) {
      WLIBCSzHashSetValue(&removed, it->first.c_str(), "");
      it = expected.erase(it);
    } else {
      if (i % 3 == 1) {
        it->second = it->second.substr(0, it->second.find('\0')) + "\"new=";
        WLIBCSzHashSetValue(&keys, it->first.c_str(), it->second.c_str());
      }
      ++it;
    }
  }
  if (WLIBCSzHashGetValue(removed, "added key") == nullptr) {
    WLIBCSzHashSetValue(&keys, "added key", "v");
    expected["added key"] = "v";
  }
  std::string out;
  Check(wlibc::RenderKeyValueText(text, keys, removed, "%s=\"%s\"\n", &out));
  Check(Effective(out) == expected);
  std::vector<std::string_view> plainAfter;
  for (const wlibc::KeyValueLine& line : wlibc::ParseKeyValueText(out)) {
    if (!line.isKey) plainAfter.push_back(line.text);
  }
  Check(plainAfter == plain);
  WLIBCSzHashFree(keys);
  WLIBCSzHashFree(removed);
}

// First byte: buffer size; then key, value and text separated by NULs.
void Replace(const uint8_t* data, size_t size) {
  if (size < 1) return;
  size_t bufferSize = data[0] + 1u;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t first = rest.find('\0');
  if (first == std::string::npos) return;
  size_t second = rest.find('\0', first + 1);
  if (second == std::string::npos) return;
  std::string key = rest.substr(0, first);
  std::string value = rest.substr(first + 1, second - first - 1);
  std::string body = rest.substr(second + 1);
  std::vector<char> buffer(bufferSize);
  memcpy(buffer.data(), body.data(), std::min(body.size(), bufferSize));
  int count = WLIBCStrReplace(buffer.data(), key.c_str(), value.c_str(), bufferSize);
  Check(count < 0 || strnlen(buffer.data(), bufferSize) < bufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAndRewrite(std::string_view(reinterpret_cast<const char*>(data), size));
  Replace(data, size);
  return 0;
}
