// pn_test: JSON, files, accounts and processes, as root inside the sandbox.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "pn_test.h"

namespace pn_test {

// Text after the value is an error too, so "{} x" fails. The caller then gets a null value and the
// test runs on.
Json::Value J(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << "\n" << errors;
    return Json::Value();
  }
  return value;
}

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The uid comes first because only root may then take gid 0. Real and saved ids stay untouched,
// and the way to root relies on one of them still being 0.
AsRoot::AsRoot() : euid_(::geteuid()), egid_(::getegid()) {
  if ((euid_ != 0 && ::setresuid(-1, 0, -1) != 0) || (egid_ != 0 && ::setresgid(-1, 0, -1) != 0)) {
    ADD_FAILURE() << "cannot become root: " << std::strerror(errno);
  }
}

AsRoot::~AsRoot() {
  // The reverse order: the gid while still root, the uid last. An id that was 0 at the start is
  // not set again, so nested scopes do nothing.
  if ((egid_ != 0 && ::setresgid(-1, egid_, -1) != 0) ||
      (euid_ != 0 && ::setresuid(-1, euid_, -1) != 0)) {
    ADD_FAILURE() << "cannot return to euid " << euid_ << " egid " << egid_ << ": "
                  << std::strerror(errno);
  }
}

bool Exists(const std::string& path) {
  AsRoot root;
  struct stat info;
  // lstat does not follow links, so a dangling symlink exists here, while Stat reports it as
  // missing.
  return ::lstat(path.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& path) {
  AsRoot root;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened for another reason gives "" as well.
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content, const std::string& owner,
               mode_t mode) {
  AsRoot root;
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Parents created here stay root's; only the file itself gets `owner` and `mode`.
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (error) {
    ADD_FAILURE() << "cannot create " << parent << ": " << error.message();
    return;
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream buffers, so a full disk may show only at the flush.
    if (!out.flush()) {
      ADD_FAILURE() << "cannot write " << path;
      return;
    }
  }
  const passwd* account = ::getpwnam(owner.c_str());
  if (account == nullptr) {
    ADD_FAILURE() << "no account " << owner << " to own " << path;
    return;
  }
  // The group becomes the owner's primary group. The mode is set last because chown can clear the
  // set-user-ID and set-group-ID bits.
  if (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "cannot set owner/mode of " << path << ": " << std::strerror(errno);
  }
}

void RemoveTree(const std::string& path) {
  AsRoot root;
  std::error_code error;
  // A path that does not exist is no error.
  std::filesystem::remove_all(path, error);
  if (error) ADD_FAILURE() << "cannot remove " << path << ": " << error.message();
}

FileInfo Stat(const std::string& path) {
  AsRoot root;
  FileInfo info;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  // Drops the file type but keeps the set-ID and sticky bits: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  const passwd* account = ::getpwuid(st.st_uid);
  // An owner without an account is given as its number.
  info.owner = account != nullptr ? account->pw_name : std::to_string(st.st_uid);
  return info;
}

uid_t Uid(const std::string& account) {
  const passwd* entry = ::getpwnam(account.c_str());
  if (entry == nullptr) {
    ADD_FAILURE() << "no account " << account;
    return static_cast<uid_t>(-1);
  }
  return entry->pw_uid;
}

gid_t Gid(const std::string& account) {
  // A group of that name wins; otherwise the name is taken as an account and its primary group is
  // used.
  if (const group* entry = ::getgrnam(account.c_str())) return entry->gr_gid;
  if (const passwd* entry = ::getpwnam(account.c_str())) return entry->pw_gid;
  ADD_FAILURE() << "no group or account " << account;
  return static_cast<gid_t>(-1);
}

std::string EffectiveAccount() {
  const uid_t uid = ::geteuid();
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

RunResult Run(const std::vector<std::string>& argv) {
  RunResult result;
  if (argv.empty()) return result;
  // The third pipe tells a failed exec from a program that exits with 127 itself. A successful
  // exec closes its write end, so the parent reads nothing; a failed one sends errno through it.
  int out[2], err[2], exec[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(exec, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // The pointers borrow from argv. They are collected before the fork so that the child has
  // nothing to allocate.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // A program that reads its input meets the end at once instead of waiting on the test's own
    // stdin.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::execvp(args[0], args.data());
    const int code = errno;
    ssize_t ignored = ::write(exec[1], &code, sizeof(code));
    (void)ignored;
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out[0]);
    ::close(err[0]);
    ::close(exec[0]);
    return result;
  }

  // Both pipes are drained together: reading one to its end first could block forever once the
  // program had filled the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[4096];
  // Ends when no process holds the write ends any more, so a background child that kept the output
  // open prolongs it.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative fd, which is how a finished pipe drops out. An interrupted read
      // leaves the pipe in place for the next pass.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t size = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (size > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(size));
      } else if (size == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int execError = 0;
  const bool execFailed = ::read(exec[0], &execError, sizeof(execError)) == sizeof(execError);
  ::close(exec[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal, or one that never started, keeps the -1.
  if (!execFailed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
}

std::string BuildDir() {
  if (const char* dir = std::getenv("PN_BUILD_DIR"); dir != nullptr && *dir != '\0') return dir;
  char self[PATH_MAX] = {0};
  // readlink adds no terminator, so the returned length bounds the path.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return ".";
  std::filesystem::path binary(std::string(self, static_cast<size_t>(length)));
  // Two levels up: /build/tests/some_test gives /build.
  return binary.parent_path().parent_path().string();
}

// The two children are forked once and live through all rounds. What act changes in memory stays
// in its child, so check can judge only by what both leave outside, such as files.
void RaceTwo(int rounds, const std::function<bool(int who, int round)>& act,
             const std::function<void(int round)>& check) {
  struct Child {
    pid_t pid = -1;
    int go = -1;    // this process writes a byte per round
    int done = -1;  // the child answers '1' (act succeeded) or '0'
  } children[2];
  for (int who = 0; who < 2; ++who) {
    int go[2], done[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[0]);
      // The first child's ends, which the second inherited: its reads must see their end.
      for (int other = 0; other < who; ++other) {
        ::close(children[other].go);
        ::close(children[other].done);
      }
      char byte;
      // The read ends with 0 when this process closes its end of `go`, and that is how a child
      // learns that the rounds are over. Its round count keeps step with the parent's, one byte
      // per round.
      for (int round = 0; ::read(go[0], &byte, 1) == 1; ++round) {
        const char answer = act(who, round) ? '1' : '0';
        if (::write(done[1], &answer, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    children[who] = {pid, go[1], done[0]};
  }
  for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
    // Both are released before either answer is awaited, so that the two acts can overlap.
    for (const Child& child : children) ASSERT_EQ(::write(child.go, "g", 1), 1);
    for (const Child& child : children) {
      char answer = 0;
      // The only write end of this pipe is in the child, so its death shows as an end of file
      // instead of a hang.
      ASSERT_EQ(::read(child.done, &answer, 1), 1) << "a racing process died";
      // Not fatal: a false answer fails the test, but check and the later rounds still run.
      EXPECT_EQ(answer, '1') << "round " << round;
    }
    check(round);
  }
  // `go` must be closed before the wait, or the child would stay in its read and waitpid would
  // never return.
  for (Child& child : children) {
    ::close(child.go);
    ::close(child.done);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
  }
}

}  // namespace pn_test
