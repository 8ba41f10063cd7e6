// Running programs: the exit status, arguments passed verbatim with no shell, /dev/null as
// standard input, and runs from several threads at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc_fixture.h"

namespace {

using ::testing::ElementsAre;
using wlibc_test::DirEntries;
using wlibc_test::ReadText;
using wlibc_test::TempDirTest;

// Captures what the process and its children write to standard output.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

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
  EnterDir();
  const char* args[] = {
      "$(touch injected)", "a;touch b", "`touch c`", "*", "x y", "", "'q'", "\"d\"", "> e"};
  std::string out = Path("out");
  {
    StdoutCapture capture(out);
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
    EXPECT_EQ(WLIBCExec("/usr/bin/readlink", "/proc/self/fd/0", nullptr), 0);
  }
  EXPECT_EQ(ReadText(out), "/dev/null\n");
}

TEST(Exec, RunsFromSeveralThreadsAtOnce) {
  std::vector<int> results(8, -2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      std::string script = "exit " + std::to_string(i + 10);
      for (int round = 0; round < 5 && results[i] != -1; ++round) {
        int status = WLIBCExec("/bin/sh", "-c", script.c_str(), nullptr);
        results[i] = status == static_cast<int>(i + 10) ? status : -1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], static_cast<int>(i + 10));
}

}  // namespace
