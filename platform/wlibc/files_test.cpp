// Whole-file calls: the atomic replacement (its temporaries, and its fsync and rename seen and
// failed through the seam), the reader of small files, and the existence check.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"
#include "wlibc_fixture.h"

namespace {

using ::testing::ElementsAre;
using wlibc_test::DirEntries;
using wlibc_test::kFormat;
using wlibc_test::MakeTable;
using wlibc_test::ReadText;
using wlibc_test::Table;
using wlibc_test::TempDirTest;
using wlibc_test::WriteText;

// that a person named beside it, however much it looks like mkstemp's.
TEST_F(TempDirTest, ReplaceRemovesOnlyTheTemporariesOfItsOwnWriters) {
  const std::string file = Path("f");
  WriteText(file, "old");
  const std::vector<std::string> stale = {".f.wexo-tmp.Ab3dE9", ".f.wexo-tmp.000000"};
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
  EXPECT_EQ(DirEntries(dir_), expected);
  for (const std::string& name : kept) EXPECT_EQ(ReadText(Path(name)), "kept") << name;
}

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
    size_t size = 12345;
    errno = 0;
    std::unique_ptr<char, decltype(&free)> bytes(WLIBCFileReadSmall(Path(c.name).c_str(), &size),
                                                 &free);
    if (c.error != 0) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(bytes.get()[size], '\0');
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

std::string PathOfFd(int fd) {
  char path[4096];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return length < 0 ? "?" : std::string(path, static_cast<size_t>(length));
}

int TracedFsync(int fd) {
  gFileTrace.push_back("fsync " + PathOfFd(fd));
  struct stat info;
  if (gFailFsync != 0 && fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) {
    errno = gFailFsync;
    return -1;
  }
  return fsync(fd);
}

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
    gFileTrace.clear();
    gFailFsync = 0;
    gFailRename = 0;
    wlibc::FileCalls calls;
    calls.fsync = TracedFsync;
    calls.rename = TracedRename;
    wlibc::SetFileCalls(&calls);
  }
  void TearDown() override {
    wlibc::SetFileCalls(nullptr);
    TempDirTest::TearDown();
  }
};

TEST_F(FileCallsTest, TheTemporaryIsSyncedBeforeItIsRenamedOverTheTarget) {
  const std::string file = Path("f");
  WriteText(file, "old");
  ASSERT_EQ(WLIBCFileReplace(file.c_str(), "new", 3, 0644), 0);
  ASSERT_EQ(gFileTrace.size(), 3u) << testing::PrintToString(gFileTrace);
  const std::string renamed = "rename " + Path(".f.wexo-tmp.");
  ASSERT_EQ(gFileTrace[1].compare(0, renamed.size(), renamed), 0) << gFileTrace[1];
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
    EXPECT_EQ(errno, c.fsyncErrno + c.renameErrno);
    EXPECT_EQ(ReadText(file), "a=\"1\"\n");
    EXPECT_THAT(DirEntries(dir_), ElementsAre("f"));

    Table keys = MakeTable({{"a", "2"}});
    EXPECT_EQ(WLIBCFileSetKeys(file.c_str(), keys.get(), nullptr, kFormat), -1);
    EXPECT_EQ(ReadText(file), "a=\"1\"\n");
    EXPECT_THAT(DirEntries(dir_), ElementsAre("f", "f.lock"));
    ASSERT_EQ(unlink(Path("f.lock").c_str()), 0);
  }
}

TEST_F(TempDirTest, FileExist) {
  WriteText(Path("f"), "");
  EXPECT_NE(WLIBCFileExist(Path("f").c_str()), 0);
  EXPECT_NE(WLIBCFileExist(dir_.c_str()), 0);
  EXPECT_EQ(WLIBCFileExist(Path("missing").c_str()), 0);
  EXPECT_EQ(WLIBCFileExist(nullptr), 0);
}

}  // namespace
