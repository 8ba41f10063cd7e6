// The base64 codec: both alphabets written, and the URL-safe reader that takes one text per
// byte string.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "wlibc/base64.h"

namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.standard, wlibc::Base64Encode(c.bytes)) << c.standard;
    EXPECT_EQ(c.url, wlibc::Base64UrlEncode(c.bytes)) << c.url;
    EXPECT_EQ(c.bytes, wlibc::Base64UrlDecode(c.url)) << c.url;
  }
}

TEST(Base64, UrlReaderTakesOneTextPerByteString) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"Zg=", std::nullopt},    // padding that is not to a multiple of 4
      {"Zm9vYg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"=", std::nullopt},
      {"Zh", std::nullopt},     // bits over in the last character
      {"Zm9", std::nullopt},
      {"Z", std::nullopt},      // no byte ends in one character
      {"Zm+v", std::nullopt},   // the standard alphabet's characters
      {"Zm/v", std::nullopt},
      {"Zm 8", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(bytes, wlibc::Base64UrlDecode(text)) << text;
}

}  // namespace
