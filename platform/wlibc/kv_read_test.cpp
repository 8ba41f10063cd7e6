// The key-value file reader: how a line splits into key and value, one key read into a
// buffer, and all keys read into a table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"
#include "wlibc_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wlibc_test::Keys;
using wlibc_test::MakeTable;
using wlibc_test::Table;
using wlibc_test::TempDirTest;
using wlibc_test::Value;
using wlibc_test::WriteText;

// ---- Parsing ----

struct ParseCase {
  const char* line;
  bool isKey;
  // Key and value are compared on lines that are not keys too, where "" requires that the parser
  // left both empty.
  const char* key;
  const char* value;
};

TEST(ParseKeyValueText, ClassifiesLines) {
  // The parser does not check that the quotes follow the '='. In k"a"=v the '=' is at index 4 and
  // the quotes at 1 and 3, so the key is k"a" and the value a. The last quote of the line closes,
  // which keeps inner quotes in the value and drops a trailing note.
  const ParseCase cases[] = {
      {"maillang=\"enu\"", true, "maillang", "enu"},
      {"url=\"http://h/?a=b&c=d\"", true, "url", "http://h/?a=b&c=d"},
      {"say=\"he said \"hi\"\"", true, "say", "he said \"hi\""},
      {"my tag =\"mail\"", true, "my tag ", "mail"},
      {" lead=\"v\"", true, " lead", "v"},
      {"empty=\"\"", true, "empty", ""},
      {"k= \"v\" # note", true, "k", "v"},
      {"k\"q=\"v\"", true, "k\"q", "q=\"v"},  // the first double quote of the line opens
      {"# comment=\"x\"", true, "# comment", "x"},
      {"# plain comment", false, "", ""},
      {"", false, "", ""},
      {"=\"v\"", false, "", ""},  // empty key
      {"k=\"v", false, "", ""},   // one double quote
      {"k=v", false, "", ""},
      {"k\"a\"=v", true, "k\"a\"", "a"},
      {"noequals \"a\" \"b\"", false, "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto lines = wlibc::ParseKeyValueText(c.line);
    // An empty text holds no line at all, not one empty line, so this row must be settled before
    // lines[0] is touched.
    if (*c.line == '\0') {
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    // Fatal on purpose: with no line parsed, the lines[0] reads below would be out of range.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].isKey, c.isKey);
    EXPECT_EQ(lines[0].key, c.key);
    EXPECT_EQ(lines[0].value, c.value);
  }
}

TEST(ParseKeyValueText, SplitsLinesAtNewlines) {
  auto texts = [](std::string_view input) {
    std::vector<std::string> out;
    for (const auto& line : wlibc::ParseKeyValueText(input)) out.emplace_back(line.text);
    return out;
  };
  EXPECT_THAT(texts(""), IsEmpty());
  EXPECT_THAT(texts("a=\"1\""), ElementsAre("a=\"1\""));  // a last line without newline
  EXPECT_THAT(texts("a=\"1\"\n"), ElementsAre("a=\"1\""));
  // A newline ends a line and does not start another. After "b" the next start is 4, the size of
  // the text, so no fourth, empty line appears.
  EXPECT_THAT(texts("\n\nb\n"), ElementsAre("", "", "b"));
  EXPECT_THAT(texts("a=\"x\ny\"\n"), ElementsAre("a=\"x", "y\""));  // no value spans lines
}

// ---- Reading one key ----

class KeyValueFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = Path("settings");
    // Eight key lines hold seven distinct keys, because dup occurs twice. The broken line has a
    // single quote and is no key line. The last line lacks its newline but still counts.
    WriteText(file_,
              "# system settings\n"
              "\n"
              "maillang=\"enu\"\n"
              "url=\"http://h/?a=b\"\n"
              "quoted=\"say \"hi\" now\"\n"
              "my tag =\"mail,desktop\"\n"
              "dup=\"first\"\n"
              "empty=\"\"\n"
              "dup=\"second\"\n"
              "broken=\"no end\n"
              "last=\"no newline\"");
  }
  std::string file_;
};

TEST_F(KeyValueFileTest, GetKeyValueFindsEachKey) {
  struct Case {
    const char* key;
    // The length copied plus one for the terminator, so "enu" gives 4. That tells an empty value
    // (1) from a key that is absent (0).
    int result;
    const char* value;
  } cases[] = {
      {"maillang", 4, "enu"},
      {"url", 14, "http://h/?a=b"},
      {"quoted", 13, "say \"hi\" now"},
      {"my tag ", 13, "mail,desktop"},
      {"my tag", 0, ""},     // keys are not trimmed
      {"dup", 7, "second"},  // the later line wins
      {"empty", 1, ""},
      {"broken", 0, ""},
      {"last", 11, "no newline"},
      {"absent", 0, ""},
      {"", 0, ""},
      {"# system settings", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    char buf[64];
    // The fill proves that the call writes the terminator itself, also for an absent key, where it
    // sets only buf[0].
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(WLIBCFileGetKeyValue(file_.c_str(), c.key, buf, sizeof buf, 0), c.result);
    EXPECT_STREQ(buf, c.value);
  }
}

TEST_F(KeyValueFileTest, GetKeyValueCutsToTheBuffer) {
  // The value has 12 characters: size 1 leaves room for the terminator alone, 5 cuts to "mail", 13
  // fits exactly and 14 leaves a byte over.
  for (int size : {1, 2, 5, 13, 14}) {
    SCOPED_TRACE(size);
    char buf[32];
    memset(buf, 'x', sizeof buf);
    int result = WLIBCFileGetKeyValue(file_.c_str(), "my tag ", buf, size, 0);
    EXPECT_GT(result, 0);
    EXPECT_EQ(std::string(buf), std::string("mail,desktop").substr(0, size - 1));
    // The bytes from size on must still hold the fill, which shows that the terminator stays
    // inside the given size.
    for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'x') << "written at " << i;
  }
}

TEST_F(KeyValueFileTest, GetKeyValueRefusesBadCalls) {
  char buf[16];
  // A missing file is an error and gives a negative result, unlike a missing key, which gives 0.
  EXPECT_LT(WLIBCFileGetKeyValue(Path("missing").c_str(), "k", buf, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(dir_.c_str(), "k", buf, sizeof buf, 0), 0);  // a directory
  EXPECT_LT(WLIBCFileGetKeyValue(nullptr, "k", buf, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(file_.c_str(), nullptr, buf, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(file_.c_str(), "k", nullptr, sizeof buf, 0), 0);
  // Size 0 is refused because not even the terminator would fit.
  EXPECT_LT(WLIBCFileGetKeyValue(file_.c_str(), "k", buf, 0, 0), 0);
}

// ---- Reading all keys ----

TEST_F(KeyValueFileTest, GetKeysFillsATableInFileOrder) {
  PWLIBC_SZHASH raw = nullptr;
  // Distinct keys are counted, not key lines, so the second dup line adds nothing to the 7.
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, &raw, "="), 7);
  Table table(raw);
  // dup keeps the place of its first line although its value comes from the later one.
  EXPECT_THAT(Keys(table.get()),
              ElementsAre("maillang", "url", "quoted", "my tag ", "dup", "empty", "last"));
  EXPECT_EQ(Value(table.get(), "quoted"), "say \"hi\" now");
  EXPECT_EQ(Value(table.get(), "dup"), "second");
  EXPECT_EQ(Value(table.get(), "empty"), "");
  EXPECT_EQ(Value(table.get(), "broken"), "<absent>");
}

TEST_F(KeyValueFileTest, GetKeysAddsToAGivenTable) {
  Table table = MakeTable({{"mine", "1"}, {"maillang", "old"}});
  PWLIBC_SZHASH raw = table.get();
  // The result counts the keys found in the file, so "mine", which was in the table before, is not
  // part of the 7.
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, &raw, nullptr), 7);
  EXPECT_EQ(raw, table.get());
  EXPECT_EQ(Value(raw, "mine"), "1");
  EXPECT_EQ(Value(raw, "maillang"), "enu");
}

TEST_F(KeyValueFileTest, GetKeysFails) {
  PWLIBC_SZHASH raw = nullptr;
  // The file is read before a table is allocated, so this failure leaves the caller's null pointer
  // as it was.
  EXPECT_EQ(WLIBCFileGetKeys(Path("missing").c_str(), 0, &raw, "="), -1);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, &raw, ":"), -1);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, nullptr, "="), -1);
  EXPECT_EQ(WLIBCFileGetKeys(nullptr, 0, &raw, "="), -1);
}

// Finding no key line is a success: the result is 0 and the caller still receives an allocated,
// empty table.
TEST_F(TempDirTest, GetKeysOfAFileWithoutKeyLines) {
  WriteText(Path("f"), "# nothing\n\n");
  PWLIBC_SZHASH raw = nullptr;
  EXPECT_EQ(WLIBCFileGetKeys(Path("f").c_str(), 0, &raw, "="), 0);
  Table table(raw);
  EXPECT_EQ(WLIBCSzHashCount(table.get()), 0);
}

}  // namespace
