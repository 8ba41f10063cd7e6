// libFuzzer entry for what Web Push reads from outside: a stored device info as a subscription
// (its base64url keys, the point it names, which the encryption then takes in) and a push
// service's Retry-After.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <json/reader.h>

#include "notification/notifyd/webpush.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace webpush = wexo::notifyd::webpush;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const int64_t wait = webpush::RetryAfterSeconds(text, 1700000000);
  Check(wait == -1 || wait >= 1);

  std::string bytes;
  if (webpush::Base64UrlDecode(text, &bytes)) {
    std::string again;
    Check(webpush::Base64UrlDecode(webpush::Base64UrlEncode(bytes), &again) && again == bytes);
  }

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value info;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &info, nullptr)) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  webpush::Subscription found;
  if (webpush::SubscriptionOf(info, &found) == webpush::SubscriptionKind::kWebPush) {
    Check(found.p256dh.size() == 65 && found.auth.size() == 16 && !found.endpoint.empty());
    std::string body;
    std::string error;
    // A point off the curve is refused, never used.
    if (webpush::Encrypt("{}", found, &body, &error)) Check(body.size() == 86 + 2 + 1 + 16);
  }
  return 0;
}
