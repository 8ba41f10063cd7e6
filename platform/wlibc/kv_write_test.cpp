// The key-value file writer: lines kept, keys replaced, added and removed, the format and the
// text checked, owner and mode kept, and a failed rewrite that changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc_fixture.h"

namespace {

using ::testing::ElementsAre;
using wlibc_test::DirEntries;
using wlibc_test::kFormat;
using wlibc_test::MakeTable;
using wlibc_test::ReadText;
using wlibc_test::Table;
using wlibc_test::TempDirTest;
using wlibc_test::Value;
using wlibc_test::WriteText;

// Runs with the given effective ids for its lifetime (the process must be root).
class EffectiveIds {
 public:
  // The group changes first, while the process still has root's right to do so. Only the effective
  // ids move (-1 leaves the real and saved ones), which is what lets the destructor return to
  // root.
  EffectiveIds(uid_t uid, gid_t gid) {
    EXPECT_EQ(setresgid(-1, gid, -1), 0);
    EXPECT_EQ(setresuid(-1, uid, -1), 0);
  }
  // Undone in the opposite order: the effective user becomes root first, so the group change runs
  // with root's rights again.
  ~EffectiveIds() {
    EXPECT_EQ(setresuid(-1, 0, -1), 0);
    EXPECT_EQ(setresgid(-1, 0, -1), 0);
  }
};

// These ids need no account on the machine, since chown and setresuid take bare numbers.
constexpr uid_t kOtherUid = 12345;
constexpr gid_t kOtherGid = 23456;

TEST_F(TempDirTest, SetKeysKeepsOtherLinesAndOrder) {
  std::string file = Path("filter");
  // The two b lines test that the first is replaced where it stands and the second dropped. The
  // two keep lines, in neither table, must both survive byte for byte.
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
  // The entry with the empty key is skipped without failing the call. new2 stands before new1 to
  // show that added keys follow the table's order, not the alphabet.
  Table keys = MakeTable({{"new2", "n2"},
                          {"a", "A"},
                          {"b", "mail,desktop"},
                          {"", "none"},
                          {"new1", "n1"},
                          {"gone", "back?"}});
  // Removal wins over setting: gone is in both tables, so its old line is dropped and "back?" is
  // not appended. Only the key matters here; the value is not looked at.
  Table removed = MakeTable({{"gone", ""}});
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), removed.get(), kFormat), 0);
  // The last old line gains a newline, without which new2 would be joined to it.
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

TEST_F(TempDirTest, SetKeysWritesWhatReadsBack) {
  std::string file = Path("f");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"url", "http://h/?a=b=c"},
      {"quote", "\"in\" \"quotes\""},
      {"my tag ", "mail"},
      {" lead", ""},
      {"%s", "%d%n"},
  };
  // Keys and values go into the output as plain text and are not scanned for conversions, so "%s"
  // and "%d%n" come back unchanged. Inner quotes survive because the reader takes the first and
  // the last quote of the line.
  Table keys = MakeTable(pairs);
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), 0);
  PWLIBC_SZHASH raw = nullptr;
  ASSERT_EQ(WLIBCFileGetKeys(file.c_str(), 0, &raw, "="), static_cast<int>(pairs.size()));
  Table back(raw);
  for (const auto& [key, value] : pairs) {
    EXPECT_EQ(Value(back.get(), key.c_str()), value) << key;
    char buf[64] = {};
    // For " lead" the result is 1, an empty value with its terminator; 0 would mean that the key
    // was not found.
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
  // The mode is exact whatever the umask, because the writer sets it with fchmod on the temporary
  // file.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // This fails at the lock file, which cannot be created in a directory that does not exist.
  EXPECT_EQ(WLIBCFileSetKeys(Path("no/such/dir").c_str(), keys.get(), nullptr, kFormat), -1);
}

TEST_F(TempDirTest, SetKeysChecksTheFormat) {
  std::string file = Path("f");
  const std::string before = "a=\"1\"\n";
  Table keys = MakeTable({{"a", "2"}});
  struct Case {
    const char* format;
    int result;
    // Null stands for a refused format, after which the file must still hold its earlier text.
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
    // Written anew for each case, since an accepted format changes the file.
    WriteText(file, before);
    // The format is checked before the lock is taken or the file read. "%5s" is refused because
    // only 's' or '%' may follow a '%', and a lone '%' at the end is refused too.
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, c.format), c.result);
    EXPECT_EQ(ReadText(file), c.after == nullptr ? before : c.after);
  }
}

TEST_F(TempDirTest, SetKeysRefusesTextThatWouldNotReadBack) {
  std::string file = Path("f");
  const std::string before = "a=\"1\"\n";
  // Written out, x=y="v" would read back as key x, and in k"q="v" the quote in the key would open
  // the value. A newline would split the pair over two lines.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"x=y", "v"}, {"k\"q", "v"}, {"line\nbreak", "v"}, {"k", "two\nlines"}};
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key + "/" + value);
    WriteText(file, before);
    // The good pair comes first to show that one bad entry refuses the whole write: all entries
    // are checked before any output is made.
    Table keys = MakeTable({{"a", "2"}, {key, value}});
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
    EXPECT_EQ(ReadText(file), before);
  }
}

TEST_F(TempDirTest, SetKeysWithoutKeysOnlyRemoves) {
  std::string file = Path("f");
  WriteText(file, "a=\"1\"\nb=\"2\"\n");
  Table removed = MakeTable({{"a", ""}});
  // A null keys table is valid and means that nothing is set, so b passes through unchanged.
  ASSERT_EQ(WLIBCFileSetKeys(file.c_str(), nullptr, removed.get(), kFormat), 0);
  EXPECT_EQ(ReadText(file), "b=\"2\"\n");
  EXPECT_EQ(WLIBCFileSetKeys(nullptr, nullptr, nullptr, kFormat), -1);
}

TEST_F(TempDirTest, SetKeysKeepsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string file = Path("f");
  WriteText(file, "a=\"1\"\n");
  ASSERT_EQ(chown(file.c_str(), kOtherUid, kOtherGid), 0);
  // 0640 differs from the 0644 of a new file and from the 0600 that mkostemp gives, so finding it
  // afterwards proves that it was copied from the old file.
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
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string file = locked + "/f";
  WriteText(file, before);
  // Owning the file is not enough: the write needs new names in the directory, and that belongs to
  // root.
  ASSERT_EQ(chown(file.c_str(), kOtherUid, kOtherGid), 0);
  {
    // The scope ends before the checks below, so they and the next set-up run as root again.
    EffectiveIds other(kOtherUid, kOtherGid);
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
  }
  EXPECT_EQ(ReadText(file), before);
  // There is no f.lock either, because creating the lock file is the writer's first step and
  // already fails here.
  EXPECT_THAT(DirEntries(locked), ElementsAre("f"));

  // The directory is writable, but the owner (root) cannot be given to the new file, and the
  // process could not write the file itself: the temporary file is made, then removed.
  std::string open = Path("open");
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // Now the other account may create the lock and the temporary file, while f itself, written next
  // as root, stays root's.
  ASSERT_EQ(chown(open.c_str(), kOtherUid, kOtherGid), 0);
  file = open + "/f";
  WriteText(file, before);
  {
    EffectiveIds other(kOtherUid, kOtherGid);
    // Both fchown calls fail for a process that is not root, and the access check with the
    // effective ids then denies writing f, so the rename is not reached.
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
  }
  EXPECT_EQ(ReadText(file), before);
  EXPECT_THAT(DirEntries(open), ElementsAre("f", "f.lock"));

  // An unreadable target is not rewritten from scratch.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  {
    EffectiveIds other(kOtherUid, kOtherGid);
    // The file is seen to exist, but reading it fails, and the call ends before a temporary file
    // is made. Taking it for empty would lose its comment line.
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
  }
  EXPECT_EQ(ReadText(file), before);
  EXPECT_THAT(DirEntries(open), ElementsAre("f", "f.lock"));
}

// Only what a killed writer of the file left goes: its marked temporary names, never a file
}  // namespace
