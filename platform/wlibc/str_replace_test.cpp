// The in-place replacement of a key in a text: within the buffer, never splitting a UTF-8
// sequence, and refusing bad arguments.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wlibc/wlibc.h"

namespace {

struct ReplaceCase {
  const char* text;
  const char* key;
  const char* value;
  size_t size;
  const char* expected;
  int count;
};

TEST(StrReplace, ReplacesWithinTheBuffer) {
  const ReplaceCase cases[] = {
      {"Hello %NAME%!", "%NAME%", "World", 64, "Hello World!", 1},
      {"%A%-%A%-%A%", "%A%", "xyz12", 64, "xyz12-xyz12-xyz12", 3},
      {"aaXXbbXXcc", "XX", "", 64, "aabbcc", 2},
      {"aaXXbbXXcc", "XX", "Y", 64, "aaYbbYcc", 2},
      {"%A%", "%A%", "%A%%A%", 64, "%A%%A%", 1},  // inserted text is not searched again
      {"aa", "a", "aa", 64, "aaaa", 2},
      {"aaa", "aa", "b", 64, "ba", 1},  // left to right, no overlap
      {"no key here", "%X%", "v", 64, "no key here", 0},
      {"", "%X%", "v", 64, "", 0},
      {"ab%X%cd", "%X%", "123456", 8, "ab12345", 1},         // the value is cut
      {"%X%%X%", "%X%", "123456", 7, "123456", 1},           // no room for the second one
      {"%X%ab%X%", "%X%", "12345", 9, "12345ab1", 2},        // the second one cut
      {"%X%abcdef%X%", "%X%", "12345", 10, "12345abcd", 1},  // the second one dropped
      {"%X%", "%X%", "long value", 1, "", 0},
      {"x%X%", "%X%", "abcd", 6, "xabcd", 1},  // exactly fits
      // A cut never splits a UTF-8 sequence: the one that does not fit goes whole.
      {"ab%X%", "%X%", "\xC3\xA9\xE2\x82\xAC", 6, "ab\xC3\xA9", 1},
      {"%X%", "%X%", "\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC", 1},
      {"a%X%", "%X%", "\xF0\x9F\x98\x80", 6, "a\xF0\x9F\x98\x80", 1},  // exactly fits
      {"a%X%", "%X%", "\xF0\x9F\x98\x80", 5, "a", 1},
      {"%X%", "%X%", "\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9", 1},
      {"%X%", "%X%", "\xFF\xFF\xFF\xFF\xFF", 4, "\xFF\xFF\xFF", 1},  // no UTF-8: cut as is
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    constexpr size_t kGuard = 16;
    std::vector<char> buffer(c.size + kGuard, '\x7f');
    size_t length = std::min(strlen(c.text), c.size - 1);
    memcpy(buffer.data(), c.text, length);
    buffer[length] = '\0';
    EXPECT_EQ(WLIBCStrReplace(buffer.data(), c.key, c.value, c.size), c.count);
    EXPECT_STREQ(buffer.data(), c.expected);
    for (size_t i = c.size; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], '\x7f') << "written past the size at " << i;
    }
  }
}

TEST(StrReplace, CutsATextWithoutNulInsideTheSize) {
  char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(WLIBCStrReplace(buffer, "b", "XY", 4), 1);
  EXPECT_STREQ(buffer, "aXY");
  EXPECT_EQ(buffer[4], 'e');
  char accents[6] = {'a', '\xC3', '\xA9', 'b', '\xC3', '\xA9'};
  EXPECT_EQ(WLIBCStrReplace(accents, "b", "c", 5), 1);
  EXPECT_STREQ(accents, "a\xC3\xA9" "c");
}

TEST(StrReplace, RefusesBadArguments) {
  char buffer[16] = "text";
  EXPECT_LT(WLIBCStrReplace(buffer, "", "v", sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(nullptr, "k", "v", sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(buffer, nullptr, "v", sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(buffer, "t", nullptr, sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(buffer, "t", "v", 0), 0);
  EXPECT_STREQ(buffer, "text");
}

}  // namespace
