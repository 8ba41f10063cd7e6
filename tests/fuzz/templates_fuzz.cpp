// libFuzzer entry for the template side: the "notification_templates" parser, and pattern
// filling with the cut to a display buffer, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "notification/templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::notification;
  const char* text = reinterpret_cast<const char*>(data);
  Templates templates;
  ParseTemplates(text, size, &templates);
  for (auto& [tag, parsed] : templates) {
    // The tag names and titles stand in for keys and values.
    std::string message = parsed.message;
    FillPatterns(message, {{tag, parsed.title}, {"%" + tag + "%", message}});
    const std::string cut = CutToFit(message, 511);
    if (cut.size() > 511) __builtin_trap();
  }
  return 0;
}
