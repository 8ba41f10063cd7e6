// The UTF-8 check and repair, and the HTTP host's refusal of request text that is no UTF-8.
#include "webapi/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pn_test.h"
#include "webapi/http/request_parse.h"

namespace {

namespace utf8 = wexo::webapi::utf8;
using pn_test::J;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// The number of marks depends on how far a sequence could have been a character. E2 82 at the end
// is one cut character and gives one mark. E0 80 AF gives three, because 80 may not follow E0,
// which leaves 80 and AF as strays. In C3 C3 A9 only the first C3 is replaced, since the second
// forms a character with A9.
TEST(Utf8, ChecksAndRepairsEachIllFormedSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::string repaired;  // == text when valid
  } cases[] = {
      {"ascii and nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"stray continuation", "a\x80z", "a" + kBad + "z"},
      {"cut at the end", "ab\xE2\x82", "ab" + kBad},
      {"cut before ascii", "\xE2\x82z", kBad + "z"},
      {"overlong 2", "\xC0\xAF", kBad + kBad},
      {"overlong 3", "\xE0\x80\xAF", kBad + kBad + kBad},
      {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"bad lead", "\xFF\xFE", kBad + kBad},
      {"lead then lead", "\xC3\xC3\xA9", kBad + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected verdict comes from the table itself: a text that differs from its repaired form
    // must be invalid.
    EXPECT_EQ(utf8::IsValid(c.text), c.text == c.repaired);
    EXPECT_EQ(utf8::Repair(c.text), c.repaired);
    EXPECT_TRUE(utf8::IsValid(utf8::Repair(c.text)));
  }
}

TEST(Utf8, RepairsEveryStringAndNameOfAValue) {
  Json::Value value = J(R"({"ok": ["fine", 1, null], "nested": {"deep": "x"}})");
  EXPECT_TRUE(utf8::IsValidValue(value));
  // Nothing to repair must be reported as no change.
  EXPECT_FALSE(utf8::RepairValue(value));
  // Damage goes into three places: a string in a nested object, an array element and a member
  // name.
  value["nested"]["deep"] = "x\xFF";
  value["ok"].append("\xC3");
  value["n\xE2\x82"] = true;
  EXPECT_FALSE(utf8::IsValidValue(value));
  EXPECT_TRUE(utf8::RepairValue(value));
  EXPECT_TRUE(utf8::IsValidValue(value));
  EXPECT_EQ(value["nested"]["deep"], "x" + kBad);
  // The array began with three elements, so the appended one is at index 3.
  EXPECT_EQ(value["ok"][3], kBad);
  // The cut E2 82 in the name became one mark, and the member kept its value under the new name.
  EXPECT_EQ(value["n" + kBad], true);
  EXPECT_EQ(value["ok"][0], "fine");
}

// Bad text is refused whether it comes as a raw byte, a percent escape or a JSON escape, and even
// in a member such as "x" that is not one of the usual four. C3 A9 passes as one character, while
// C3 before "(" is a cut one.
TEST(Utf8, AnEntryRequestWithTextThatIsNoUtf8IsMalformed) {
  struct Case {
    const char* name;
    const char* type;
    std::string body;
    bool refused;
  } cases[] = {
      {"json", "application/json", R"({"api":"A","version":1,"method":"m","params":{"p":"é"}})",
       false},
      {"json bytes", "application/json",
       "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":{\"p\":\"\xC3(\"}}", true},
      {"json member ignored", "application/json",
       "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"x\":\"\xFF\"}", true},
      {"json escape", "application/json",
       R"({"api":"A","version":1,"method":"m","params":{"p":"\udc00"}})", true},
      {"form", "application/x-www-form-urlencoded", "api=A&version=1&method=m&p=%C3%A9", false},
      {"form value", "application/x-www-form-urlencoded", "api=A&version=1&method=m&p=%C3(",
       true},
      {"form name", "application/x-www-form-urlencoded", "api=A&version=1&method=m&%FF=1", true},
      {"form api", "", "api=%ED%A0%80&version=1&method=m", true},
      {"form json escape", "", "api=A&version=1&method=m&p=%22%5Cudc00%22", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code = 0;
    const auto entry = wexo::http::ParseEntry(c.type, c.body, &code);
    EXPECT_EQ(!entry.has_value(), c.refused);
    if (c.refused) {
      // The code is compared for refused entries only.
      EXPECT_EQ(code, wexo::http::kMalformed);
    }
  }
}

}  // namespace
