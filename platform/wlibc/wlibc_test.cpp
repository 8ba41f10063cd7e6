// Tests of the core utility library, on real files and real processes in a private directory.
#include "wlibc/wlibc.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wlibc/wlibc_internal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks the library through its public functions, and its line parser and file calls through the
// inner header. Files are written and read back with plain streams, so the library's work is
// judged by a second route. KeyValueFileTest and FileCallsTest build on TempDirTest: the first
// adds a settings file, the second swaps fsync and rename for traced versions that can be told to
// fail. Tables and lists handed out as raw pointers go into Table and List, which free them.
// Changed process state, such as effective ids or standard output, is put back by destructors or
// TearDown.
constexpr const char* kFormat = "%s=\"%s\"\n";

// Releases a table or list on every path.
struct TableFree {
  void operator()(WLIBC_SZHASH* table) const { WLIBCSzHashFree(table); }
};
struct ListFree {
  void operator()(WLIBC_SZLIST* list) const { WLIBCSzListFree(list); }
};
using Table = std::unique_ptr<WLIBC_SZHASH, TableFree>;
using List = std::unique_ptr<WLIBC_SZLIST, ListFree>;

// The setter wants the address of a table pointer, so it gets a copy while the unique_ptr keeps
// ownership. Pairs go in one by one: the order in the braces becomes the table's order, and a
// repeated key would keep its first place with its last value.
Table MakeTable(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Table table(WLIBCSzHashAlloc(16));
  PWLIBC_SZHASH raw = table.get();
  for (const auto& [key, value] : pairs) {
    EXPECT_EQ(WLIBCSzHashSetValue(&raw, key.c_str(), value.c_str()), 0) << key;
  }
  return table;
}

// The null list pointer makes the enumeration create a list, which List frees once the texts are
// copied. A failed enumeration returns a negative count, so the loop is skipped and the result is
// empty.
std::vector<std::string> Keys(PWLIBC_SZHASH table) {
  PWLIBC_SZLIST raw = nullptr;
  int count = WLIBCSzHashEnumKey(table, &raw);
  List list(raw);
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(WLIBCSzListGet(list.get(), i));
  return keys;
}

// The marker text tells a missing key from one with an empty value, and keeps a null pointer out
// of the string constructor.
std::string Value(PWLIBC_SZHASH table, const char* key) {
  const char* value = WLIBCSzHashGetValue(table, key);
  return value == nullptr ? "<absent>" : value;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A failed ASSERT returns from this helper only; the calling test goes on with the failure
// recorded.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A directory that cannot be opened gives an empty list. The names are sorted because readdir
// promises no order, and the callers compare whole listings.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A private directory for one test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wlibc_test.XXXXXX";
    // mkdtemp replaces the six X in the string itself, so dir_ takes the pattern only after the
    // call has succeeded.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    // Going back comes first, so that the process does not stand in a directory that is about to
    // be deleted.
    if (chdir_back_) {
      ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    // FTW_DEPTH reports the content of a directory before the directory, so each remove finds it
    // empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(
        dir_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The flag is set last, after the change of directory has succeeded, so TearDown never returns
  // to a path that was not recorded.
  void EnterDir() {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    chdir_back_ = true;
  }

  std::string dir_;
  std::string old_cwd_;
  bool chdir_back_ = false;
};

// Runs with the given effective ids for its lifetime (the process must be root).
class EffectiveIds {
 public:
  // The group changes first, because without root's effective id the process may no longer take a
  // foreign group. The -1 arguments leave the real and saved ids alone, and those remaining ids
  // are what lets the destructor become root again.
  EffectiveIds(uid_t uid, gid_t gid) {
    EXPECT_EQ(setresgid(-1, gid, -1), 0);
    EXPECT_EQ(setresuid(-1, uid, -1), 0);
  }
  // Undoes the constructor in reverse: root's user id comes back first, so the group change runs
  // with full rights.
  ~EffectiveIds() {
    EXPECT_EQ(setresuid(-1, 0, -1), 0);
    EXPECT_EQ(setresgid(-1, 0, -1), 0);
  }
};

// The kernel takes bare numbers, so no such account has to exist. The two values differ, so that a
// mix-up of owner and group would show.
constexpr uid_t kOtherUid = 12345;
constexpr gid_t kOtherGid = 23456;

// ---- Parsing ----

struct ParseCase {
  const char* line;
  bool isKey;
  const char* key;
  const char* value;
};

// Each case is one line without a newline. The key ends at the first "=" while the value runs from
// the first to the last double quote of the whole line, so the two can overlap: k"q="v" has its
// first quote at index 1, which gives the key k"q and the value q="v. In k"a"=v both quotes stand
// before the "=", and the value is still a.
TEST(ParseKeyValueText, ClassifiesLines) {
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
    // Empty input has no lines at all, so there is no element to compare for this case.
    if (*c.line == '\0') {
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    // Fatal on purpose, since the checks below index the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].isKey, c.isKey);
    EXPECT_EQ(lines[0].key, c.key);
    EXPECT_EQ(lines[0].value, c.value);
  }
}

// A newline ends a line rather than separating two: "\n\nb\n" has three newlines and gives three
// lines, two of them empty. A quoted text broken by a newline becomes two lines with one double
// quote each, so neither is a key line.
TEST(ParseKeyValueText, SplitsLinesAtNewlines) {
  auto texts = [](std::string_view input) {
    std::vector<std::string> out;
    for (const auto& line : wlibc::ParseKeyValueText(input)) out.emplace_back(line.text);
    return out;
  };
  EXPECT_THAT(texts(""), IsEmpty());
  EXPECT_THAT(texts("a=\"1\""), ElementsAre("a=\"1\""));  // a last line without newline
  EXPECT_THAT(texts("a=\"1\"\n"), ElementsAre("a=\"1\""));
  EXPECT_THAT(texts("\n\nb\n"), ElementsAre("", "", "b"));
  EXPECT_THAT(texts("a=\"x\ny\"\n"), ElementsAre("a=\"x", "y\""));  // no value spans lines
}

// ---- Reading one key ----

class KeyValueFileTest : public TempDirTest {
 protected:
  // The base SetUp must run first, because Path needs dir_. The content covers one rule per line:
  // a repeated key, a trailing blank in a key, an empty value, a value without its closing quote,
  // and a last line without a newline.
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = Path("settings");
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

// The result is the value's length plus one, so "enu" gives 4 and an empty value gives 1. That
// leaves 0 free to mean that the key was not found.
TEST_F(KeyValueFileTest, GetKeyValueFindsEachKey) {
  struct Case {
    const char* key;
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
    // The filler shows that a missing key still stores an empty string: without the terminator the
    // comparison below would meet x.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(WLIBCFileGetKeyValue(file_.c_str(), c.key, buf, sizeof buf, 0), c.result);
    EXPECT_STREQ(buf, c.value);
  }
}

// The value has 12 characters, so 13 is the exact fit with its NUL and 14 leaves one byte spare.
// Size 1 has room for the NUL alone, and size 5 keeps "mail".
TEST_F(KeyValueFileTest, GetKeyValueCutsToTheBuffer) {
  for (int size : {1, 2, 5, 13, 14}) {
    SCOPED_TRACE(size);
    char buf[32];
    memset(buf, 'x', sizeof buf);
    int result = WLIBCFileGetKeyValue(file_.c_str(), "my tag ", buf, size, 0);
    EXPECT_GT(result, 0);
    EXPECT_EQ(std::string(buf), std::string("mail,desktop").substr(0, size - 1));
    // Bytes from the given size onwards must still hold the filler, which catches a terminator
    // written one place too far.
    for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'x') << "written at " << i;
  }
}

// Refusals are negative, whereas a key that a readable file lacks gives 0, so callers can tell the
// two apart. A buffer of size 0 is refused because not even the terminator would fit.
TEST_F(KeyValueFileTest, GetKeyValueRefusesBadCalls) {
  char buf[16];
  EXPECT_LT(WLIBCFileGetKeyValue(Path("missing").c_str(), "k", buf, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(dir_.c_str(), "k", buf, sizeof buf, 0), 0);  // a directory
  EXPECT_LT(WLIBCFileGetKeyValue(nullptr, "k", buf, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(file_.c_str(), nullptr, buf, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(file_.c_str(), "k", nullptr, sizeof buf, 0), 0);
  EXPECT_LT(WLIBCFileGetKeyValue(file_.c_str(), "k", buf, 0, 0), 0);
}

// ---- Reading all keys ----

TEST_F(KeyValueFileTest, GetKeysFillsATableInFileOrder) {
  PWLIBC_SZHASH raw = nullptr;
  // The file has eight key lines, but the result counts distinct keys, so the two dup lines make
  // it 7. In the order below dup keeps the place of its first line, with the value of its second.
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, &raw, "="), 7);
  Table table(raw);
  EXPECT_THAT(Keys(table.get()),
              ElementsAre("maillang", "url", "quoted", "my tag ", "dup", "empty", "last"));
  EXPECT_EQ(Value(table.get(), "quoted"), "say \"hi\" now");
  EXPECT_EQ(Value(table.get(), "dup"), "second");
  EXPECT_EQ(Value(table.get(), "empty"), "");
  EXPECT_EQ(Value(table.get(), "broken"), "<absent>");
}

// The result counts the keys read from the file, not the size of the table: the two given entries
// and the seven read ones share maillang, so the table ends with eight. A null separator is
// accepted just like "=".
TEST_F(KeyValueFileTest, GetKeysAddsToAGivenTable) {
  Table table = MakeTable({{"mine", "1"}, {"maillang", "old"}});
  PWLIBC_SZHASH raw = table.get();
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, &raw, nullptr), 7);
  EXPECT_EQ(raw, table.get());
  EXPECT_EQ(Value(raw, "mine"), "1");
  EXPECT_EQ(Value(raw, "maillang"), "enu");
}

// After a failure the caller's pointer is still null, so there is no table to free. A separator
// other than "=" is refused.
TEST_F(KeyValueFileTest, GetKeysFails) {
  PWLIBC_SZHASH raw = nullptr;
  EXPECT_EQ(WLIBCFileGetKeys(Path("missing").c_str(), 0, &raw, "="), -1);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, &raw, ":"), -1);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(WLIBCFileGetKeys(file_.c_str(), 0, nullptr, "="), -1);
  EXPECT_EQ(WLIBCFileGetKeys(nullptr, 0, &raw, "="), -1);
}

TEST_F(TempDirTest, GetKeysOfAFileWithoutKeyLines) {
  WriteText(Path("f"), "# nothing\n\n");
  PWLIBC_SZHASH raw = nullptr;
  // Zero is a valid count here; failure would be -1.
  EXPECT_EQ(WLIBCFileGetKeys(Path("f").c_str(), 0, &raw, "="), 0);
  Table table(raw);
  EXPECT_EQ(WLIBCSzHashCount(table.get()), 0);
}

// ---- Rewriting ----

TEST_F(TempDirTest, SetKeysKeepsOtherLinesAndOrder) {
  std::string file = Path("filter");
  WriteText(file,
            "# filters\n"
            "\n"
            "b=\"old\"\n"
            "keep=\"as is\"   # note\n"
            "gone=\"x\"\n"
            "a=\"1\"\n"
            "b=\"older\"\n"
            "keep=\"twice\"\n"
            "not a key line\n"
            "tail without newline");
  // The table's order differs from the file's and from the alphabet. b sits on two lines of the
  // file: the first takes the new value in place and the second is dropped. gone is in both
  // tables, and removal wins. The empty key is skipped. new2 and new1 have no line yet, so they
  // are appended in table order, after the unfinished last line has been given its newline.
  Table keys = MakeTable({{"new2", "n2"},
                          {"a", "A"},
                          {"b", "mail,desktop"},
                          {"", "none"},
                          {"new1", "n1"},
                          {"gone", "back?"}});
  Table removed = MakeTable({{"gone", ""}});
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), removed.get(), kFormat), 0);
  EXPECT_EQ(ReadText(file),
            "# filters\n"
            "\n"
            "b=\"mail,desktop\"\n"
            "keep=\"as is\"   # note\n"
            "a=\"A\"\n"
            "keep=\"twice\"\n"
            "not a key line\n"
            "tail without newline\n"
            "new2=\"n2\"\n"
            "new1=\"n1\"\n");
  // No temporary file left; the writers' lock file stays.
  EXPECT_THAT(DirEntries(dir_), ElementsAre("filter", "filter.lock"));
}

// Each pair is written and then read through both readers. The key %s and the value %d%n show that
// keys and values are copied as text and never interpreted as a format.
TEST_F(TempDirTest, SetKeysWritesWhatReadsBack) {
  std::string file = Path("f");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"url", "http://h/?a=b=c"},
      {"quote", "\"in\" \"quotes\""},
      {"my tag ", "mail"},
      {" lead", ""},
      {"%s", "%d%n"},
  };
  Table keys = MakeTable(pairs);
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), 0);
  PWLIBC_SZHASH raw = nullptr;
  ASSERT_EQ(WLIBCFileGetKeys(file.c_str(), 0, &raw, "="), static_cast<int>(pairs.size()));
  Table back(raw);
  for (const auto& [key, value] : pairs) {
    EXPECT_EQ(Value(back.get(), key.c_str()), value) << key;
    char buf[64] = {};
    // This stays above 0 even for the empty value of " lead", since the result is the length plus
    // one.
    EXPECT_GT(WLIBCFileGetKeyValue(file.c_str(), key.c_str(), buf, sizeof buf, 0), 0) << key;
    EXPECT_EQ(std::string(buf), value);
  }
}

TEST_F(TempDirTest, SetKeysCreatesAMissingFile) {
  std::string file = Path("new.settings");
  Table keys = MakeTable({{"TestMail", "mail"}});
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), 0);
  EXPECT_EQ(ReadText(file), "TestMail=\"mail\"\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permission and set-id bits, so the mode
  // has to match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The parent directory does not exist and is not created on the way, so the write fails.
  EXPECT_EQ(WLIBCFileSetKeys(Path("no/such/dir").c_str(), keys.get(), nullptr, kFormat), -1);
}

// A format needs exactly two plain %s; %% is allowed and comes out as one percent sign. Other
// conversions, a width, a third %s or a lone % at the end are refused. The quotes are not
// required: %s=%s is accepted and writes a=2.
TEST_F(TempDirTest, SetKeysChecksTheFormat) {
  std::string file = Path("f");
  const std::string before = "a=\"1\"\n";
  Table keys = MakeTable({{"a", "2"}});
  struct Case {
    const char* format;
    int result;
    const char* after;
  } cases[] = {
      {"%s=\"%s\"\n", 0, "a=\"2\"\n"},
      {"%s=%s\n", 0, "a=2\n"},
      {"100%% %s=\"%s\"\n", 0, "100% a=\"2\"\n"},
      {"%s\n", -1, nullptr},
      {"%s=\"%s\"%s\n", -1, nullptr},
      {"%s=\"%d\"\n", -1, nullptr},
      {"%n%s=\"%s\"\n", -1, nullptr},
      {"%5s=\"%s\"\n", -1, nullptr},
      {"%s=\"%s\"%", -1, nullptr},
      {"", -1, nullptr},
      {nullptr, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format == nullptr ? "NULL" : c.format);
    // The file is written afresh for each case, because an accepted format changes it; a refused
    // one must leave these exact bytes.
    WriteText(file, before);
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, c.format), c.result);
    EXPECT_EQ(ReadText(file), c.after == nullptr ? before : c.after);
  }
}

// Every bad pair would come back as something else. The line x=y="v" reads as key x, k"q="v" reads
// with the value q="v, and a newline would split the line in two.
TEST_F(TempDirTest, SetKeysRefusesTextThatWouldNotReadBack) {
  std::string file = Path("f");
  const std::string before = "a=\"1\"\n";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"x=y", "v"}, {"k\"q", "v"}, {"line\nbreak", "v"}, {"k", "two\nlines"}};
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key + "/" + value);
    WriteText(file, before);
    // The valid change to a stands before the bad pair, so an unchanged file shows that the call
    // writes all of the pairs or none.
    Table keys = MakeTable({{"a", "2"}, {key, value}});
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
    EXPECT_EQ(ReadText(file), before);
  }
}

// A null table of keys means that nothing is to be set, so the call can serve for removal alone.
// The last call fails for its missing file name.
TEST_F(TempDirTest, SetKeysWithoutKeysOnlyRemoves) {
  std::string file = Path("f");
  WriteText(file, "a=\"1\"\nb=\"2\"\n");
  Table removed = MakeTable({{"a", ""}});
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), nullptr, removed.get(), kFormat), 0);
  EXPECT_EQ(ReadText(file), "b=\"2\"\n");
  EXPECT_EQ(WLIBCFileSetKeys(nullptr, nullptr, nullptr, kFormat), -1);
}

// The rewritten file is a new inode, so owner, group and mode do not carry over by themselves and
// must be given to it. Handing a file to another account takes root.
TEST_F(TempDirTest, SetKeysKeepsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string file = Path("f");
  WriteText(file, "a=\"1\"\n");
  ASSERT_EQ(chown(file.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  Table keys = MakeTable({{"a", "2"}});
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), 0);
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, kOtherUid);
  EXPECT_EQ(after.st_gid, kOtherGid);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(ReadText(file), "a=\"2\"\n");
}

TEST_F(TempDirTest, FailedRewriteLeavesTheFileUnchanged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // reachable for the other account
  Table keys = MakeTable({{"a", "2"}});
  const std::string before = "# mine\na=\"1\"\n";

  // The directory is not writable: no temporary file can be made.
  std::string locked = Path("locked");
  // Root owns this directory with mode 0755, so the other account can enter it but cannot create a
  // name in it.
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string file = locked + "/f";
  WriteText(file, before);
  // The file belongs to the other account, so only the directory stands in the way of the write.
  ASSERT_EQ(chown(file.c_str(), kOtherUid, kOtherGid), 0);
  {
    // The inner block ends the changed ids before the checks below, which then read as root again.
    EffectiveIds other(kOtherUid, kOtherGid);
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
  }
  EXPECT_EQ(ReadText(file), before);
  // The listing also shows that no lock file could be created here.
  EXPECT_THAT(DirEntries(locked), ElementsAre("f"));

  // The directory is writable, but the owner (root) cannot be given to the new file, and the
  // process could not write the file itself: the temporary file is made, then removed.
  std::string open = Path("open");
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chown(open.c_str(), kOtherUid, kOtherGid), 0);
  file = open + "/f";
  // Written while the process is root, so the file belongs to root although its directory belongs
  // to the other account.
  WriteText(file, before);
  {
    EffectiveIds other(kOtherUid, kOtherGid);
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
  }
  EXPECT_EQ(ReadText(file), before);
  // This directory is writable, so the lock file could be made, and it stays after the failure;
  // the temporary file must not.
  EXPECT_THAT(DirEntries(open), ElementsAre("f", "f.lock"));

  // An unreadable target is not rewritten from scratch.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  {
    EffectiveIds other(kOtherUid, kOtherGid);
    // If an unreadable file were taken for a missing one, the write would start from nothing and
    // lose the comment line.
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
  }
  EXPECT_EQ(ReadText(file), before);
  EXPECT_THAT(DirEntries(open), ElementsAre("f", "f.lock"));
}

// Only what a killed writer of the file left goes: its marked temporary names, never a file
// that a person named beside it, however much it looks like mkstemp's.
TEST_F(TempDirTest, ReplaceRemovesOnlyTheTemporariesOfItsOwnWriters) {
  const std::string file = Path("f");
  WriteText(file, "old");
  // A name counts as the writer's own when it is a dot, the file's name, the mark and exactly six
  // letters or digits.
  const std::vector<std::string> stale = {".f.wexo-tmp.Ab3dE9", ".f.wexo-tmp.000000"};
  // Most of these miss the pattern by a single point: five or seven characters at the end, a
  // hyphen among them, another file's name, or no leading dot.
  const std::vector<std::string> kept = {
      "f.backup", ".f.2024q1", "f.Ab3dE9",
      ".f.Ab3dE9",  // an earlier version's temporary name: also a name a person may choose
      ".f.wexo-tmp.Ab3dE", ".f.wexo-tmp.Ab3dE9x", ".f.wexo-tmp.Ab-dE9", ".g.wexo-tmp.Ab3dE9",
      "f.wexo-tmp.Ab3dE9", "f.lock"};
  for (const std::string& name : stale) WriteText(Path(name), "stale");
  for (const std::string& name : kept) WriteText(Path(name), "kept");
  ASSERT_EQ(WLIBCFileReplace(file.c_str(), "new", 3, 0644), 0);
  EXPECT_EQ(ReadText(file), "new");
  std::vector<std::string> expected = kept;
  expected.push_back("f");
  std::sort(expected.begin(), expected.end());
  // The whole listing is compared, so both a name wrongly removed and a name left over would fail.
  EXPECT_EQ(DirEntries(dir_), expected);
  for (const std::string& name : kept) EXPECT_EQ(ReadText(Path(name)), "kept") << name;
}

// The size limit is inclusive: a file of exactly the maximum is read, and one byte more gives
// EFBIG. A symbolic link is followed to its regular file, while a fifo and a directory are refused
// with EINVAL.
TEST_F(TempDirTest, ReadSmallTakesRegularFilesUpToTheLimitAndWaitsOnNothing) {
  WriteText(Path("text"), std::string("a\0b", 3));
  WriteText(Path("empty"), "");
  WriteText(Path("limit"), std::string(WLIBC_SMALL_FILE_MAX, 'x'));
  WriteText(Path("over"), std::string(WLIBC_SMALL_FILE_MAX + 1, 'x'));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("text", Path("link").c_str()), 0);
  struct Case {
    const char* name;
    size_t size;  // when read
    int error;    // errno when refused, 0 when read
  } cases[] = {
      {"text", 3, 0},      {"empty", 0, 0},     {"limit", WLIBC_SMALL_FILE_MAX, 0},
      {"link", 3, 0},      {"over", 0, EFBIG},  {"fifo", 0, EINVAL},
      {"dir", 0, EINVAL},  {"missing", 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that none of the files has, so the size of the empty file must really have
    // been stored as 0.
    size_t size = 12345;
    errno = 0;
    // The returned buffer belongs to the caller and is released with free, on the early continue
    // as well.
    std::unique_ptr<char, decltype(&free)> bytes(WLIBCFileReadSmall(Path(c.name).c_str(), &size),
                                                 &free);
    if (c.error != 0) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, c.size);
    // One NUL follows the content and is not counted in the size, so text can be used as a C
    // string even when the file is empty.
    EXPECT_EQ(bytes.get()[size], '\0');
    // The string is built from pointer and size, because the three bytes of "text" have a NUL in
    // the middle.
    EXPECT_EQ(std::string(bytes.get(), size), ReadText(Path(c.name)));
  }
  size_t size = 0;
  EXPECT_EQ(WLIBCFileReadSmall(nullptr, &size), nullptr);
  EXPECT_EQ(WLIBCFileReadSmall(Path("text").c_str(), nullptr), nullptr);
}

// The calls of the atomic write, seen and failed through the library's seam.
std::vector<std::string> gFileTrace;
int gFailFsync = 0;   // errno for the fsync of a file that is not a directory, 0: none
int gFailRename = 0;  // errno for every rename, 0: none

// Resolves an open descriptor to its path through /proc, so that the trace can name files.
// readlink adds no NUL, which is why the string is built from the returned length.
std::string PathOfFd(int fd) {
  char path[4096];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return length < 0 ? "?" : std::string(path, static_cast<size_t>(length));
}

// Records the call before it may fail, so failed calls appear in the trace too. Directories are
// exempt from the forced error, which therefore hits the new file's content and not the later sync
// of its directory.
int TracedFsync(int fd) {
  gFileTrace.push_back("fsync " + PathOfFd(fd));
  struct stat info;
  if (gFailFsync != 0 && fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) {
    errno = gFailFsync;
    return -1;
  }
  return fsync(fd);
}

// Traces and fails like TracedFsync, but the forced error applies to each rename without
// exception.
int TracedRename(const char* from, const char* to) {
  gFileTrace.push_back(std::string("rename ") + from + " " + to);
  if (gFailRename != 0) {
    errno = gFailRename;
    return -1;
  }
  return rename(from, to);
}

class FileCallsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The trace and the error switches are globals, so what an earlier test left in them must go
    // before the tracers are installed.
    gFileTrace.clear();
    gFailFsync = 0;
    gFailRename = 0;
    wlibc::FileCalls calls;
    calls.fsync = TracedFsync;
    calls.rename = TracedRename;
    wlibc::SetFileCalls(&calls);
  }
  void TearDown() override {
    // The replacement holds for the whole process; without this, later tests would run through the
    // tracers as well.
    wlibc::SetFileCalls(nullptr);
    TempDirTest::TearDown();
  }
};

// The order is what makes the write atomic across a crash: the content reaches the disk before the
// target's name points to it, so that name does not come to stand for a half-written file.
TEST_F(FileCallsTest, TheTemporaryIsSyncedBeforeItIsRenamedOverTheTarget) {
  const std::string file = Path("f");
  WriteText(file, "old");
  ASSERT_EQ(WLIBCFileReplace(file.c_str(), "new", 3, 0644), 0);
  // Fatal, because the checks below index three entries: sync of the temporary, rename, sync of
  // the directory.
  ASSERT_EQ(gFileTrace.size(), 3u) << testing::PrintToString(gFileTrace);
  const std::string renamed = "rename " + Path(".f.wexo-tmp.");
  ASSERT_EQ(gFileTrace[1].compare(0, renamed.size(), renamed), 0) << gFileTrace[1];
  // "rename " has 7 characters, so the source path starts at index 7 and ends before the next
  // space. The temporary's name has a random end, so it is taken from the trace and then used to
  // check the first entry.
  const std::string temp = gFileTrace[1].substr(7, gFileTrace[1].find(' ', 7) - 7);
  EXPECT_EQ(gFileTrace[0], "fsync " + temp);
  EXPECT_EQ(gFileTrace[1], "rename " + temp + " " + file);
  EXPECT_EQ(gFileTrace[2], "fsync " + dir_);  // the rename made durable
  EXPECT_EQ(ReadText(file), "new");
}

// A failing fsync or rename is a failed write: the target is as it was, nothing is left.
TEST_F(FileCallsTest, AFailedSyncOrRenameFailsTheWriteAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    int fsyncErrno;
    // EXDEV is there to show that a refused rename fails the write, with no fallback to copying
    // over the target.
    int renameErrno;
  } cases[] = {{"fsync fails", EIO, 0}, {"rename fails", 0, EIO}, {"rename refused", 0, EXDEV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path("f");
    WriteText(file, "a=\"1\"\n");
    gFailFsync = c.fsyncErrno;
    gFailRename = c.renameErrno;
    errno = 0;
    EXPECT_EQ(WLIBCFileReplace(file.c_str(), "new", 3, 0644), -1);
    // One of the two numbers is 0 in each case, so the sum is the errno that was forced; cleaning
    // up must not overwrite it.
    EXPECT_EQ(errno, c.fsyncErrno + c.renameErrno);
    EXPECT_EQ(ReadText(file), "a=\"1\"\n");
    // A plain replace leaves no lock file, whereas the key rewrite below leaves one even when it
    // fails.
    EXPECT_THAT(DirEntries(dir_), ElementsAre("f"));

    Table keys = MakeTable({{"a", "2"}});
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
    EXPECT_EQ(ReadText(file), "a=\"1\"\n");
    EXPECT_THAT(DirEntries(dir_), ElementsAre("f", "f.lock"));
    // Without this, the next round would find the lock file in its first listing.
    ASSERT_EQ(unlink(Path("f.lock").c_str()), 0);
  }
}

// Only existence counts: an empty file and a directory are both reported, and a null path counts
// as missing.
TEST_F(TempDirTest, FileExist) {
  WriteText(Path("f"), "");
  EXPECT_NE(WLIBCFileExist(Path("f").c_str()), 0);
  EXPECT_NE(WLIBCFileExist(dir_.c_str()), 0);
  EXPECT_EQ(WLIBCFileExist(Path("missing").c_str()), 0);
  EXPECT_EQ(WLIBCFileExist(nullptr), 0);
}

// ---- Tables and lists ----

TEST(SzHash, SetReplacesAndKeepsInsertionOrder) {
  Table table(WLIBCSzHashAlloc(1));  // the size is a hint: the table grows
  ASSERT_NE(table, nullptr);
  PWLIBC_SZHASH raw = table.get();
  std::vector<std::string> expected;
  // Keys go in from 999 down to 0, so a table that enumerated in ascending order would not pass
  // for one that keeps insertion order.
  for (int i = 999; i >= 0; --i) {
    std::string key = "%K" + std::to_string(i) + "%";
    ASSERT_EQ(WLIBCSzHashSetValue(&raw, key.c_str(), "v"), 0);
    expected.push_back(key);
  }
  const char* kept = WLIBCSzHashGetValue(raw, "%K999%");
  ASSERT_EQ(WLIBCSzHashSetValue(&raw, "%K500%", "second"), 0);
  ASSERT_EQ(WLIBCSzHashSetValue(&raw, "", "empty key"), 0);
  expected.push_back("");
  // A thousand numbered keys and the empty one; setting %K500% again replaced its value and added
  // no entry.
  EXPECT_EQ(WLIBCSzHashCount(raw), 1001);
  EXPECT_EQ(Value(raw, "%K500%"), "second");
  EXPECT_EQ(Value(raw, ""), "empty key");
  EXPECT_STREQ(kept, "v");  // other keys' values stay where they were
  EXPECT_THAT(Keys(raw), ElementsAreArray(expected));

  // kept points into the entry removed here, so it must not be read after this call. The second
  // removal finds nothing and reports -1.
  EXPECT_EQ(WLIBCSzHashRemove(raw, "%K999%"), 0);
  EXPECT_EQ(WLIBCSzHashRemove(raw, "%K999%"), -1);
  EXPECT_EQ(Value(raw, "%K999%"), "<absent>");
  ASSERT_EQ(WLIBCSzHashSetValue(&raw, "%K999%", "again"), 0);  // back, at the end
  // %K999% was inserted first, so its old place is the front; setting it again after the removal
  // counts as a new entry and puts it last.
  expected.erase(expected.begin());
  expected.push_back("%K999%");
  EXPECT_THAT(Keys(raw), ElementsAreArray(expected));
}

// A given list is emptied and refilled, not appended to, so the stale text must be gone. The
// pointer stays the same, which means the caller keeps its list and its ownership.
TEST(SzHash, EnumKeyReplacesTheListContent) {
  Table table = MakeTable({{"b", "1"}, {"a", "2"}});
  List list(WLIBCSzListAlloc(4));
  PWLIBC_SZLIST raw = list.get();
  ASSERT_EQ(WLIBCSzListPush(&raw, "stale"), 0);
  EXPECT_EQ(WLIBCSzHashEnumKey(table.get(), &raw), 2);
  EXPECT_EQ(raw, list.get());
  EXPECT_EQ(WLIBCSzListCount(raw), 2);
  EXPECT_STREQ(WLIBCSzListGet(raw, 0), "b");
  EXPECT_STREQ(WLIBCSzListGet(raw, 1), "a");
  EXPECT_EQ(WLIBCSzListGet(raw, 2), nullptr);
  Table empty(WLIBCSzHashAlloc(0));
  // An empty table is a success with 0 keys, and it still clears the two texts of the previous
  // call.
  EXPECT_EQ(WLIBCSzHashEnumKey(empty.get(), &raw), 0);
  EXPECT_EQ(WLIBCSzListCount(raw), 0);
}

TEST(SzList, PushAndGetByIndex) {
  List list(WLIBCSzListAlloc(1));
  PWLIBC_SZLIST raw = list.get();
  ASSERT_EQ(WLIBCSzListPush(&raw, "first"), 0);
  const char* first = WLIBCSzListGet(raw, 0);
  // With "first" at index 0 and the numbers 1 to 499 after it, each number sits at its own index
  // and the list has 500 texts.
  for (int i = 1; i < 500; ++i) ASSERT_EQ(WLIBCSzListPush(&raw, std::to_string(i).c_str()), 0);
  EXPECT_EQ(WLIBCSzListCount(raw), 500);
  // Compares addresses, not characters, so a text that had moved would fail even with the same
  // content.
  EXPECT_EQ(WLIBCSzListGet(raw, 0), first);  // pushing keeps earlier texts in place
  EXPECT_STREQ(WLIBCSzListGet(raw, 499), "499");
  EXPECT_EQ(WLIBCSzListGet(raw, 500), nullptr);
  EXPECT_EQ(WLIBCSzListGet(raw, -1), nullptr);
}

// Bad arguments give a negative result, a null pointer or a count of 0, depending on what the
// function returns. The setter and the push do not create a container from a null pointer, whereas
// the enumeration does make its list.
TEST(SzHash, NullArgumentsFailCleanly) {
  Table table = MakeTable({{"k", "v"}});
  PWLIBC_SZHASH raw = table.get();
  PWLIBC_SZHASH none = nullptr;
  EXPECT_LT(WLIBCSzHashSetValue(nullptr, "k", "v"), 0);
  EXPECT_LT(WLIBCSzHashSetValue(&none, "k", "v"), 0);
  EXPECT_LT(WLIBCSzHashSetValue(&raw, nullptr, "v"), 0);
  EXPECT_LT(WLIBCSzHashSetValue(&raw, "k", nullptr), 0);
  EXPECT_EQ(Value(raw, "k"), "v");
  EXPECT_EQ(WLIBCSzHashGetValue(nullptr, "k"), nullptr);
  EXPECT_EQ(WLIBCSzHashGetValue(raw, nullptr), nullptr);
  EXPECT_LT(WLIBCSzHashRemove(nullptr, "k"), 0);
  EXPECT_LT(WLIBCSzHashRemove(raw, nullptr), 0);
  EXPECT_EQ(WLIBCSzHashCount(nullptr), 0);
  PWLIBC_SZLIST list = nullptr;
  EXPECT_LT(WLIBCSzHashEnumKey(nullptr, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_LT(WLIBCSzHashEnumKey(raw, nullptr), 0);
  EXPECT_EQ(WLIBCSzHashEnumKey(raw, &list), 1);  // a list is made when none is given
  // The new list belongs to the caller from here on; list remains a plain copy of the pointer for
  // the push below.
  List made(list);
  EXPECT_LT(WLIBCSzListPush(nullptr, "t"), 0);
  PWLIBC_SZLIST noList = nullptr;
  EXPECT_LT(WLIBCSzListPush(&noList, "t"), 0);
  EXPECT_LT(WLIBCSzListPush(&list, nullptr), 0);
  EXPECT_EQ(WLIBCSzListGet(nullptr, 0), nullptr);
  EXPECT_EQ(WLIBCSzListCount(nullptr), 0);
  // Freeing null is allowed, so cleanup code needs no check of its own.
  WLIBCSzHashFree(nullptr);
  WLIBCSzListFree(nullptr);
}

// ---- Replacement ----

struct ReplaceCase {
  const char* text;
  const char* key;
  const char* value;
  size_t size;
  const char* expected;
  int count;
};

// The size includes the NUL, and the count covers each occurrence taken out, even if its value was
// cut. With size 9, %X%ab%X% has 8 bytes for text: 12345 and ab take 7, one byte of the second
// value fits, and the count is 2. With size 7 the first value fills all 6 bytes, so the second
// occurrence is lost and not counted.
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
    // The guard bytes lie beyond the size given to the call, so a write past the end shows up in
    // the loop below and stays inside the vector.
    std::vector<char> buffer(c.size + kGuard, '\x7f');
    // The starting text is cut to the size as well: %X%abcdef%X% with size 10 enters as %X%abcdef,
    // without its second key.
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

// The size bounds the reading too. Size 4 leaves three characters and a NUL, so the inserted XY
// pushes out everything after it, and the fifth byte stays as it was. In the second buffer size 5
// leaves four bytes, which hold a, one two-byte character and c, and no part of the other accent
// may remain.
TEST(StrReplace, CutsATextWithoutNulInsideTheSize) {
  char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(WLIBCStrReplace(buffer, "b", "XY", 4), 1);
  EXPECT_STREQ(buffer, "aXY");
  EXPECT_EQ(buffer[4], 'e');
  char accents[6] = {'a', '\xC3', '\xA9', 'b', '\xC3', '\xA9'};
  EXPECT_EQ(WLIBCStrReplace(accents, "b", "c", 5), 1);
  EXPECT_STREQ(accents, "a\xC3\xA9" "c");
}

// An empty key would match at every position, so it is refused like a null argument or a size of
// 0. The text must survive all of these calls.
TEST(StrReplace, RefusesBadArguments) {
  char buffer[16] = "text";
  EXPECT_LT(WLIBCStrReplace(buffer, "", "v", sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(nullptr, "k", "v", sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(buffer, nullptr, "v", sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(buffer, "t", nullptr, sizeof buffer), 0);
  EXPECT_LT(WLIBCStrReplace(buffer, "t", "v", 0), 0);
  EXPECT_STREQ(buffer, "text");
}

// ---- Programs ----

// Captures what the process and its children write to standard output.
class StdoutCapture {
 public:
  // Redirects descriptor 1 itself, since a child inherits descriptors and not the stdio buffer.
  // The flush comes first, or text already buffered would land in the file.
  explicit StdoutCapture(const std::string& path) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so child processes can write to it,
    // while the original descriptor is no longer needed.
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  // Flushes while descriptor 1 is still the file, so text buffered during the capture ends up
  // there; only then does the old output return.
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Exit statuses 0 to 255 pass through unchanged, and -1 is kept for a program that did not start
// or did not exit normally. So a program's own status 127 stays distinct from a missing program.
// The null pointer ends the argument list.
TEST(Exec, ReturnsTheExitStatus) {
  EXPECT_EQ(WLIBCExec("/bin/sh", "-c", "exit 0", nullptr), 0);
  EXPECT_EQ(WLIBCExec("/bin/sh", "-c", "exit 3", nullptr), 3);
  EXPECT_EQ(WLIBCExec("/bin/sh", "-c", "exit 255", nullptr), 255);
  EXPECT_EQ(WLIBCExec("/bin/sh", "-c", "exit 127", nullptr), 127);
  EXPECT_EQ(WLIBCExec("/bin/sh", "-c", "kill -9 $$", nullptr), -1);  // died by a signal
  EXPECT_EQ(WLIBCExec("/no/such/program", nullptr), -1);
  EXPECT_EQ(WLIBCExec("/", nullptr), -1);  // not executable
  EXPECT_EQ(WLIBCExec(nullptr), -1);
}

TEST_F(TempDirTest, ExecPassesArgumentsVerbatim) {
  // The working directory becomes the private one, so a file created by a shell that interpreted
  // an argument would appear in the listing below.
  EnterDir();
  // Each argument would change under a shell. The * for example would turn into "out", the one
  // file present when the program runs.
  const char* args[] = {
      "$(touch injected)", "a;touch b", "`touch c`", "*", "x y", "", "'q'", "\"d\"", "> e"};
  std::string out = Path("out");
  {
    // The inner block ends the capture, and with it the redirection, before the file is read.
    StdoutCapture capture(out);
    // printf repeats its format for each argument, which gives one bracketed line apiece. The
    // brackets make the empty argument visible as [].
    EXPECT_EQ(WLIBCExec("/usr/bin/printf", "[%s]\\n", args[0], args[1], args[2], args[3], args[4],
                        args[5], args[6], args[7], args[8], nullptr),
              0);
  }
  std::string expected;
  for (const char* arg : args) expected += std::string("[") + arg + "]\n";
  EXPECT_EQ(ReadText(out), expected);
  EXPECT_THAT(DirEntries(dir_), ElementsAre("out"));  // nothing ran, nothing was created
  // No search along PATH: a bare name is a path relative to the working directory.
  EXPECT_EQ(WLIBCExec("true", nullptr), -1);
}

TEST_F(TempDirTest, ExecGivesDevNullAsStandardInput) {
  std::string out = Path("out");
  {
    StdoutCapture capture(out);
    // The program reads the link of its own descriptor 0, so the output names what the child was
    // given as input.
    EXPECT_EQ(WLIBCExec("/usr/bin/readlink", "/proc/self/fd/0", nullptr), 0);
  }
  EXPECT_EQ(ReadText(out), "/dev/null\n");
}

TEST(Exec, RunsFromSeveralThreadsAtOnce) {
  // The start value -2 is neither an expected status nor the mark of a failure, so a thread that
  // never ran would be noticed.
  std::vector<int> results(8, -2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
    threads.emplace_back([&results, i] {
      // Statuses run from 10 to 17, one per thread, so a status collected from another thread's
      // child would not match.
      std::string script = "exit " + std::to_string(i + 10);
      // A mismatch stores -1 and ends the loop, so a later good round cannot hide it.
      for (int round = 0; round < 5 && results[i] != -1; ++round) {
        int status = WLIBCExec("/bin/sh", "-c", script.c_str(), nullptr);
        results[i] = status == static_cast<int>(i + 10) ? status : -1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], static_cast<int>(i + 10));
}

// ---- Error state ----

TEST(ErrorState, IsPerThreadWithItsLocation) {
  // The state outlives a test on the same thread, so it is cleared before the first check.
  WLIBCErrClear();
  EXPECT_EQ(WLIBCErrGet(), 0);
  WLIBCErrSetEx(WLIBC_ERR_OUT_OF_MEMORY, "Filter.cpp", 42);
  const char* file = nullptr;
  int line = 0;
  EXPECT_EQ(WLIBCErrGetLocation(&file, &line), WLIBC_ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(file, "Filter.cpp");
  EXPECT_EQ(line, 42);
  // The new thread starts without an error although its parent has one. A null file name is
  // reported as an empty string, and the line pointer may be null when the caller does not want
  // it.
  std::thread([] {
    EXPECT_EQ(WLIBCErrGet(), 0);
    WLIBCErrSetEx(7, nullptr, 1);
    const char* otherFile = nullptr;
    EXPECT_EQ(WLIBCErrGetLocation(&otherFile, nullptr), 7);
    EXPECT_STREQ(otherFile, "");
  }).join();
  // The 7 set by the other thread has not touched this thread's error.
  EXPECT_EQ(WLIBCErrGet(), WLIBC_ERR_OUT_OF_MEMORY);
  WLIBCErrClear();
  // Clearing resets the location with the code, and the file name becomes an empty string, not
  // null.
  EXPECT_EQ(WLIBCErrGetLocation(&file, &line), 0);
  EXPECT_STREQ(file, "");
  EXPECT_EQ(line, 0);
}

}  // namespace
