// libFuzzer entry: the key/value parser and the in-place replacement on arbitrary bytes.
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

// Feeds the same bytes to both units and aborts when a result breaks a promise. Parsed lines must
// hold no newline, keys must be non-empty, free of "=" and start their line, and values must view
// into the line. The rest of the input then drives one replacement, whose result must end inside
// its buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const wlibc::KeyValueLine& line : wlibc::ParseKeyValueText(text)) {
    if (line.text.find('\n') != std::string_view::npos) abort();
    if (!line.isKey) continue;
    if (line.key.empty() || line.key.find('=') != std::string_view::npos) abort();
    if (line.key.data() != line.text.data()) abort();
    if (line.value.data() < line.text.data() ||
        line.value.data() + line.value.size() > line.text.data() + line.text.size()) {
      abort();
    }
  }
  // First byte: buffer size; then key, value and text separated by NULs.
  if (size < 1) return 0;
  // The range is 1 to 256, so the buffer is never empty.
  size_t bufferSize = data[0] + 1u;
  std::string rest(text.substr(1));
  size_t first = rest.find('\0');
  if (first == std::string::npos) return 0;
  size_t second = rest.find('\0', first + 1);
  if (second == std::string::npos) return 0;
  std::string key = rest.substr(0, first);
  std::string value = rest.substr(first + 1, second - first - 1);
  std::string body = rest.substr(second + 1);
  std::vector<char> buffer(bufferSize);
  // A body that fills the buffer leaves it without a NUL, which is an input worth trying too.
  memcpy(buffer.data(), body.data(), std::min(body.size(), bufferSize));
  int count = WLIBCStrReplace(buffer.data(), key.c_str(), value.c_str(), bufferSize);
  if (count >= 0 && strnlen(buffer.data(), bufferSize) >= bufferSize) abort();
  return 0;
}
