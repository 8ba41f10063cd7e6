// The template side of the notification service: parsing, language fallback, cutting to fit,
// the second text, the two kinds of key matching and the values of an event.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "notification/notification.h"
#include "notification/templates.h"
#include "wlibc/file_check_scope.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::ParseTemplates;
using wexo::notification::Templates;

// Passed as textDir, so the English file is /var/tmp/texts/enu/notification_templates.
constexpr char kDir[] = "/var/tmp/texts";

// Asks the system the same way as StandardPairs, so the expected texts hold on whatever machine
// runs the tests. The size less one leaves the last byte zero, which ends the string even when a
// long name is cut.
std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

// Owns a hash table for one test and frees it at scope end. Get turns a missing key into a marker
// text, which tells it from a key with an empty value.
struct TableOwner {
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(16);
  ~TableOwner() { WLIBCSzHashFree(table); }
  void Set(const char* key, const char* value) {
    // A failed ASSERT returns from Set only; the calling test goes on with the pair missing.
    ASSERT_EQ(0, WLIBCSzHashSetValue(&table, key, value));
  }
  std::string Get(const char* key) const {
    const char* value = WLIBCSzHashGetValue(table, key);
    return value != nullptr ? value : "<absent>";
  }
};

// Writes an English and a German file before each test. Parsed files are cached for the whole
// process, so SetUp drops them first; otherwise an entry left by an earlier test could answer for
// the same path.
class Templates_ : public ::testing::Test {
 protected:
  void SetUp() override {
    wexo::notification::ClearTemplateCache();
    pn_test::WriteFile(std::string(kDir) + "/enu/notification_templates", R"({
      "BackupFailed": {"level": "Important", "title": "Backup failed on %HOSTNAME%",
                       "message": "Backup task %TASK% on %HOSTNAME% failed: %REASON%"},
      "BackupDone": {"title": "Backup done", "message": "Backup task %TASK% finished."},
      "Plain": {"message": "No patterns here."}
    })");
    // German has just one of the three English tags, so asking for another one shows the fallback
    // for a tag rather than for a file.
    pn_test::WriteFile(std::string(kDir) + "/ger/notification_templates", R"({
      "BackupFailed": {"title": "Sicherung fehlgeschlagen",
                       "message": "Sicherungsaufgabe %TASK% fehlgeschlagen: %REASON%"}
    })");
  }
  // The slot holds a strdup copy or nullptr, and free takes both.
  void TearDown() override { std::free(second_); }

  // Passes second_ on every call, so a successful read frees the title of the one before. The
  // result is the message's length in bytes, or -1; the default size is that of buf_.
  int Read(const char* lang, const char* tag, PWLIBC_SZHASH* table = nullptr, int size = 512,
           bool ex = false) {
    return ex ? WEXOMailReadByTagAndConvertRealEx(lang, tag, buf_, size, &second_, table, kDir)
              : WEXOMailReadByTag(lang, tag, buf_, size, &second_, table, kDir);
  }

  char buf_[512] = {};
  char* second_ = nullptr;
};

TEST(TemplateParse, KeepsOnlyObjectsWithATextMessage) {
  const std::string text = R"({
    "Good": {"level": "Important", "title": "T", "message": "M %X%", "targets": ["mail"]},
    "NoTitle": {"message": "only a message"},
    "NumberTitle": {"title": 5, "message": "m"},
    "NoMessage": {"title": "t"},
    "NumberMessage": {"message": 3},
    "NotObject": "text",
    "Array": [1, 2]
  })";
  Templates parsed;
  ASSERT_TRUE(ParseTemplates(text.data(), text.size(), &parsed));
  // Good, NoTitle and NumberTitle stay: a title of the wrong type costs the title, a message of
  // the wrong type the whole tag. The count comes first because operator[] below would add a
  // missing tag.
  ASSERT_EQ(3u, parsed.size());
  EXPECT_EQ("T", parsed["Good"].title);
  EXPECT_EQ("M %X%", parsed["Good"].message);
  EXPECT_EQ("", parsed["NoTitle"].title);
  EXPECT_EQ("", parsed["NumberTitle"].title);
}

TEST(TemplateParse, RefusesWhatIsNotAnObject) {
  // 5000 nested arrays pass the reader's nesting limit; it throws, and ParseJson turns that into
  // false. "[]" and a bare string do parse, but are refused because their root is no object.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& text : {std::string(""), std::string("[]"), std::string("\"x\""),
                                  std::string("{\"a\":"), std::string("{} trailing"), deep}) {
    Templates parsed;
    // ParseTemplates clears out before it parses, so this entry must be gone even though the parse
    // fails.
    parsed["stale"] = {};
    EXPECT_FALSE(ParseTemplates(text.data(), text.size(), &parsed)) << text.substr(0, 40);
    EXPECT_TRUE(parsed.empty());
  }
}

TEST_F(Templates_, LanguageFallsBackToEnglishPerFileAndPerTag) {
  struct Case {
    const char* lang;
    const char* tag;
    const char* message;
    const char* title;
  } cases[] = {
      {"ger", "BackupFailed", "Sicherungsaufgabe %TASK% fehlgeschlagen: %REASON%",
       "Sicherung fehlgeschlagen"},
      {"ger", "BackupDone", "Backup task %TASK% finished.", "Backup done"},  // tag missing
      {"fre", "BackupDone", "Backup task %TASK% finished.", "Backup done"},  // no file
      {"", "Plain", "No patterns here.", ""},
      {"../enu", "Plain", "No patterns here.", ""},  // names no language directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + "/" + c.tag);
    ASSERT_GE(Read(c.lang, c.tag), 0);
    EXPECT_STREQ(c.message, buf_);
    // A tag without a title still gives an allocated empty string, not nullptr.
    ASSERT_NE(nullptr, second_);
    EXPECT_STREQ(c.title, second_);
  }
}

TEST_F(Templates_, UnknownTagFailsAndLeavesBufferAndSlot) {
  std::strcpy(buf_, "before");
  // On the heap, since a successful read or TearDown frees what the slot holds.
  second_ = strdup("old title");
  EXPECT_LT(Read("ger", "NoSuchTag"), 0);
  EXPECT_STREQ("before", buf_);
  EXPECT_STREQ("old title", second_);
  EXPECT_LT(WEXOMailReadByTag("enu", "Plain", buf_, 512, &second_, nullptr, "/var/tmp/none"), 0);
  // Size 0 is refused before any file is looked at: there is no room even for the terminator.
  EXPECT_LT(WEXOMailReadByTag("enu", "Plain", buf_, 0, &second_, nullptr, kDir), 0);
}

TEST_F(Templates_, ReusedSecondTextSlotIsReplaced) {
  second_ = strdup("a text already in the slot");
  // Four strings pass through the slot: each read frees the one before it, and TearDown frees the
  // last.
  for (const char* tag : {"BackupDone", "BackupFailed", "BackupDone"}) {
    ASSERT_GE(Read("enu", tag), 0);
  }
  EXPECT_STREQ("Backup done", second_);  // the sanitizer's leak check sees the others freed
}

TEST_F(Templates_, MessageIsCutToFitAndAlwaysTerminated) {
  // The fill makes a write beyond the given size visible. Of 8 bytes, 7 hold text and buf_[7] the
  // terminator.
  memset(buf_, 'x', sizeof(buf_));
  EXPECT_EQ(7, Read("enu", "Plain", nullptr, 8));
  EXPECT_STREQ("No patt", buf_);
  EXPECT_EQ('x', buf_[8]);  // nothing written past size

  // The cache is not cleared here: the file's changed stamp is what makes the next read parse it
  // again.
  pn_test::WriteFile(std::string(kDir) + "/enu/notification_templates",
                     R"({"Umlaut": {"message": "Gr\u00fc\u00dfe"}})");
  // "Grüße" is G r 0xC3 0xBC 0xC3 0x9F e: a cut after 3 bytes would split the "ü".
  EXPECT_EQ(2, Read("enu", "Umlaut", nullptr, 4));
  EXPECT_STREQ("Gr", buf_);
  // Room for 4 bytes: the cut falls before 0xC3, which starts a character, so it stays. With 3 it
  // fell before 0xBC, a continuation byte, and moved back to 2.
  EXPECT_EQ(4, Read("enu", "Umlaut", nullptr, 5));
  EXPECT_STREQ("Gr\xC3\xBC", buf_);
}

TEST_F(Templates_, ReadByTagReplacesKeysAsTheyStand) {
  TableOwner table;
  table.Set("%TASK%", "nightly");
  table.Set("REASON", "why");  // literal too: it matches inside "%REASON%"
  ASSERT_GE(Read("enu", "BackupFailed", &table.table), 0);
  EXPECT_STREQ("Backup task nightly on %HOSTNAME% failed: %why%", buf_);
  EXPECT_STREQ("Backup failed on %HOSTNAME%", second_);

  // The expected text needs "%TASK%" to be enumerated before "TASK": were the bare key applied
  // first, the message would read "%x%".
  table.Set("TASK", "x");  // a bare key matches its literal text only
  ASSERT_GE(Read("enu", "BackupDone", &table.table), 0);
  EXPECT_STREQ("Backup task nightly finished.", buf_);
}

TEST_F(Templates_, ConvertRealExMatchesBareKeysAndFinishesTheText) {
  TableOwner table;
  table.Set("TASK", "nightly");
  table.Set("%REASON%", "disk full");
  // The last argument picks the entry that turns "TASK" into "%TASK%", leaves "%REASON%" as it is
  // and adds the host name.
  ASSERT_GE(Read("enu", "BackupFailed", &table.table, 512, true), 0);
  EXPECT_EQ("Backup task nightly on " + HostName() + " failed: disk full", std::string(buf_));
  EXPECT_EQ("Backup failed on " + HostName(), std::string(second_));

  // Table pairs are filled in first, which leaves no "%HOSTNAME%" for the standard pair to
  // replace.
  table.Set("%HOSTNAME%", "Backup Center");  // the table's own pair wins over the standard one
  ASSERT_GE(Read("enu", "BackupFailed", &table.table, 512, true), 0);
  EXPECT_STREQ("Backup task nightly on Backup Center failed: disk full", buf_);
}

TEST_F(Templates_, GrowingValuesStayBounded) {
  TableOwner table;
  // Each value doubles the text (2^24 copies at the end); the work and the result stay bounded.
  table.Set("%TASK%", "%K1%%K1%");
  // Each pair makes one pass over the text, so the chain resolves to the end only if "%K1%" is
  // enumerated before "%K2%" and so on up to "%K24%".
  for (int i = 1; i < 24; ++i) {
    const std::string key = "%K" + std::to_string(i) + "%";
    const std::string next = "%K" + std::to_string(i + 1) + "%";
    table.Set(key.c_str(), (next + next).c_str());
  }
  table.Set("%K24%", "0123456789abcdef");
  // FillPatterns cuts the text to 64 KiB after a pass that exceeds it; the 512-byte buffer then
  // takes 511 bytes and the terminator.
  ASSERT_EQ(511, Read("enu", "BackupDone", &table.table));
  EXPECT_EQ(511u, std::strlen(buf_));
  EXPECT_EQ(0, std::strncmp(buf_, "Backup task 0123456789abcdef", 28));
}

TEST_F(Templates_, RewrittenFileIsReadAgain) {
  ASSERT_GE(Read("enu", "Plain"), 0);
  EXPECT_STREQ("No patterns here.", buf_);
  pn_test::WriteFile(std::string(kDir) + "/enu/notification_templates",
                     R"({"Plain": {"message": "Changed."}})");
  ASSERT_GE(Read("enu", "Plain"), 0);
  EXPECT_STREQ("Changed.", buf_);
  // English is itself the fallback, so nothing is left to try. The cached copy does not answer
  // either, because stat fails before the cache is compared.
  pn_test::RemoveTree(std::string(kDir) + "/enu");
  EXPECT_LT(Read("enu", "Plain"), 0);
}

// A request looks at each file once: what it read first stands for the rest of it, a file
// missing at first stays missing, and the next request sees both changes.
TEST_F(Templates_, InsideAFileCheckScopeEachFileIsLookedAtOnce) {
  const std::string enu = std::string(kDir) + "/enu/notification_templates";
  const std::string fre = std::string(kDir) + "/fre/notification_templates";
  {
    // While the scope lasts, LoadTemplates returns an entry already checked in it without calling
    // stat.
    wlibc::FileCheckScope request;
    ASSERT_GE(Read("enu", "Plain"), 0);
    // The missing French file is remembered too, as an entry without templates, which is why the
    // file written below stays unseen in this scope.
    ASSERT_GE(Read("fre", "Plain"), 0);  // no French file: English
    pn_test::WriteFile(enu, R"({"Plain": {"message": "Changed, and longer than before."}})");
    pn_test::WriteFile(fre, R"({"Plain": {"message": "Rien."}})");
    {
      wlibc::FileCheckScope nested;  // part of the request, not a new one
      ASSERT_GE(Read("enu", "Plain"), 0);
      EXPECT_STREQ("No patterns here.", buf_);
    }
    ASSERT_GE(Read("fre", "Plain"), 0);
    EXPECT_STREQ("No patterns here.", buf_);
  }
  {
    // A new scope does not match the one noted in the entries, so both paths are checked on disk
    // again.
    wlibc::FileCheckScope next;
    ASSERT_GE(Read("fre", "Plain"), 0);
    EXPECT_STREQ("Rien.", buf_);
    ASSERT_GE(Read("enu", "Plain"), 0);
    EXPECT_STREQ("Changed, and longer than before.", buf_);
  }
  pn_test::WriteFile(enu, R"({"Plain": {"message": "Outside."}})");
  ASSERT_GE(Read("enu", "Plain"), 0);  // no scope: every read looks
  EXPECT_STREQ("Outside.", buf_);
}

TEST(TemplatePairs, JsonStringToHashAddsPercentSigns) {
  TableOwner table;
  table.Set("%KEEP%", "kept");
  ASSERT_EQ(0, WEXOJsonStringToHash(
                   R"({"TASK": "nightly", "COUNT": 3, "ok": true, "list": [1, "a"], "none": null})",
                   &table.table));
  EXPECT_EQ("nightly", table.Get("%TASK%"));
  EXPECT_EQ("3", table.Get("%COUNT%"));
  EXPECT_EQ("true", table.Get("%ok%"));
  EXPECT_EQ("[1,\"a\"]", table.Get("%list%"));
  EXPECT_EQ("null", table.Get("%none%"));
  EXPECT_EQ("<absent>", table.Get("TASK"));
  EXPECT_EQ("kept", table.Get("%KEEP%"));

  for (const char* bad : {"not json", "[1]", "\"text\"", "{\"a\": "}) {
    EXPECT_LT(WEXOJsonStringToHash(bad, &table.table), 0) << bad;
  }
  // "%KEEP%" and the five members: the refused texts added nothing, as the table is touched only
  // after the root proves to be an object.
  EXPECT_EQ(6, WLIBCSzHashCount(table.table));
  EXPECT_LT(WEXOJsonStringToHash(nullptr, &table.table), 0);
}

TEST(TemplatePairs, ReplacePattensAddsTheHostName) {
  TableOwner table;
  ASSERT_EQ(0, WEXOMailGetReplacePattens(&table.table));
  EXPECT_EQ(HostName(), table.Get("%HOSTNAME%"));
  // The pointer passed is valid but the handle behind it is null, a case checked apart from a null
  // pointer.
  PWLIBC_SZHASH none = nullptr;
  EXPECT_LT(WEXOMailGetReplacePattens(&none), 0);
}

}  // namespace
