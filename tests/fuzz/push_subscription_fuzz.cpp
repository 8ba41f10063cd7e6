// Fuzz entry: what a browser sends to POST /webapi/push/subscribe and the key file beside the
// notification store, as the host's readers take them. Whatever they accept must be what the
// stored device's contract promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webapi/http/push.h"
#include "webapi/utf8.h"
#include "wlibc/base64.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsBase64UrlText(const std::string& text) {
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::http;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  if (const auto subscription = ParsePushSubscription(bytes)) {
    Check(subscription->endpoint.rfind("https://", 0) == 0);
    Check(subscription->endpoint.size() > 8 && subscription->endpoint.size() <= kMaxEndpointBytes);
    Check(subscription->endpoint.find_first_of("\"\\ ") == std::string::npos);
    Check(IsBase64UrlText(subscription->p256dh) && IsBase64UrlText(subscription->auth));
    const auto point = wlibc::Base64UrlDecode(subscription->p256dh);
    Check(point && point->size() == 65 && (*point)[0] == '\x04');
    const auto auth = wlibc::Base64UrlDecode(subscription->auth);
    Check(auth && auth->size() == 16);
    Check(!subscription->name.empty() && wexo::webapi::utf8::IsValid(subscription->name));
  }
  if (const auto key = VapidPublicKeyFromText(bytes)) {
    Check(IsBase64UrlText(*key));
    const auto point = wlibc::Base64UrlDecode(*key);
    Check(point && point->size() == 65);
  }
  if (const auto decoded = wlibc::Base64UrlDecode(bytes)) Check(decoded->size() <= bytes.size() * 3 / 4);
  return 0;
}
