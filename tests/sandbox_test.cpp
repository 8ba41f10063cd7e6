// The sandbox that every test runs in, and the test support on top of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "pn_test.h"

namespace {

using pn_test::Exists;
using pn_test::J;
using pn_test::ReadFile;
using pn_test::Stat;
using ::testing::Contains;
using ::testing::ElementsAre;

TEST(SandboxAccounts, ExistWithTheirGroupsAndPreferenceDirs) {
  struct Case {
    const char* name;
    bool administrator;
  };
  // "admin" is the one administrator here; the other three show that membership is not given to
  // everybody.
  for (const Case& c :
       {Case{"system", false}, Case{"admin", true}, Case{"alice", false}, Case{"bob", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(pn_test::Uid(c.name), 0u);
    EXPECT_EQ(WEXOUserIsAdministrator(c.name), c.administrator);
    char dir[256];
    ASSERT_GT(WEXOUserPreferenceDirGet(c.name, dir, sizeof(dir)), 0);
    EXPECT_EQ(std::string(dir), std::string("/usr/wexo/etc/preference/") + c.name);
    const pn_test::FileInfo info = Stat(dir);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.owner, c.name);
    EXPECT_EQ(info.mode, 0700u);
  }
  // The shared group and the account's own group must have different IDs, or the two could not be
  // told apart by ownership.
  EXPECT_NE(pn_test::Gid("administrators"), pn_test::Gid("admin"));
}

// Each run starts a nested sandbox and reads the /etc/shadow that was built for it, so the
// accounts of the sandbox around the test do not matter.
TEST(SandboxAccounts, PasswordsAreLockedUnlessOneIsGiven) {
  for (const std::string user : {"admin", "alice", "bob"}) {
    // The variable is removed first, since a password set for the outer sandbox would otherwise be
    // inherited and unlock the accounts.
    const pn_test::RunResult locked =
        pn_test::Run({"/usr/bin/env", "-u", "WEXO_SANDBOX_PASSWORD", PN_SANDBOX_SCRIPT, "--build",
                      pn_test::BuildDir(), "--", "grep", "^" + user + ":", "/etc/shadow"});
    ASSERT_EQ(locked.status, 0) << locked.err;
    // A hash field that starts with "!" matches no password. For "admin" the first 5 + 2
    // characters must be "admin:!".
    EXPECT_EQ(locked.out.substr(0, user.size() + 2), user + ":!") << locked.out;
  }

  // The space in the password shows that it arrives as one value and is not split on the way.
  const pn_test::RunResult given =
      pn_test::Run({"/usr/bin/env", "WEXO_SANDBOX_PASSWORD=pass word", PN_SANDBOX_SCRIPT, "--build",
                    pn_test::BuildDir(), "--", "grep", "^bob:", "/etc/shadow"});
  ASSERT_EQ(given.status, 0) << given.err;
  // bob:$6$SALT$HASH:...
  const std::string hash = given.out.substr(4, given.out.find(':', 4) - 4);
  // "$6$" marks a SHA-512 crypt hash, the kind that "openssl passwd -6" makes below.
  ASSERT_EQ(hash.substr(0, 3), "$6$") << given.out;
  // The salt runs from behind "$6$" to the next "$".
  const std::string salt = hash.substr(3, hash.find('$', 3) - 3);
  // The hash cannot be compared with a fixed text unless the salt is known, so the password is
  // hashed again with the salt just read. Equal output proves that this password was set; openssl
  // ends its line with a newline.
  const pn_test::RunResult again =
      pn_test::Run({"openssl", "passwd", "-6", "-salt", salt, "pass word"});
  EXPECT_EQ(again.out, hash + "\n");
}

TEST(Sandbox, NestedSandboxReturnsTheCommandsStatus) {
  const pn_test::RunResult run = pn_test::Run({PN_SANDBOX_SCRIPT, "--build", pn_test::BuildDir(),
                                               "--", "sh", "-c", "echo $WEXO_SANDBOX; exit 7"});
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.out, "1\n");
}

// The sandbox's process becomes its command, so a signal sent to the sandbox alone (not to
// its process group) reaches it.
TEST(Sandbox, SignalsToTheSandboxReachTheCommand) {
  // With --foreground, timeout signals its direct child alone, after one second. The shell sleeps
  // in the background and waits, because a trap runs at once during "wait" but only after a
  // foreground command has ended. The trap kills the sleep, which would otherwise outlive the
  // shell by up to a minute.
  const pn_test::RunResult run =
      pn_test::Run({"timeout", "--foreground", "-s", "TERM", "1", PN_SANDBOX_SCRIPT, "--build",
                    pn_test::BuildDir(), "--", "sh", "-c",
                    "trap 'echo got TERM; kill $!; exit 3' TERM; sleep 60 & wait"});
  EXPECT_EQ(run.out, "got TERM\n") << run.err;
  // The trap's own status 3 is therefore not visible here; the printed line is the proof that the
  // trap ran.
  EXPECT_EQ(run.status, 124);  // timeout's own status for a command it had to stop
}

TEST(Sandbox, NetGivesOnlyALoopbackThatIsUp) {
  const pn_test::RunResult run = pn_test::Run(
      {PN_SANDBOX_SCRIPT, "--build", pn_test::BuildDir(), "--net", "--", "ip", "-o", "link"});
  ASSERT_EQ(run.status, 0) << run.err;
  // "ip -o" prints one line per interface, so the first newline must also be the last character.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;  // one interface
  EXPECT_NE(run.out.find(": lo: <LOOPBACK,UP"), std::string::npos) << run.out;
}

TEST(SandboxLayout, ModesDoNotDependOnTheCallersUmask) {
  // The strict umask is set in the shell that becomes the sandbox, so it is in force while the
  // sandbox lays out its files.
  const std::string script = std::string("umask 077; exec ") + PN_SANDBOX_SCRIPT + " --build " +
                             pn_test::BuildDir() +
                             " -- sh -c 'umask; stat -c %a /var/packages/NoUi/INFO "
                             "/usr/wexo/wexoman/webman/texts/enu/notification_templates "
                             "/usr/wexo/bin /var/log/wexo/syslog'";
  const pn_test::RunResult run = pn_test::Run({"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.err;
  // The first line shows that the command still has the caller's umask; the other four are the
  // modes of the paths in the order given to stat. Under umask 077 plainly created files would
  // have 600 and folders 700.
  EXPECT_EQ(run.out, "0077\n644\n644\n755\n644\n");
}

TEST(SandboxLayout, SystemFoldersAndSampleTexts) {
  const pn_test::FileInfo notification = Stat("/usr/wexo/etc/notification");
  EXPECT_EQ(notification.owner, "root");
  EXPECT_EQ(notification.mode, 0755u);
  // is_empty throws when the path does not exist, so this also fails the test for a missing
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty("/usr/wexo/etc/notification"));
  const pn_test::FileInfo store = Stat("/usr/wexo/var/notification");
  EXPECT_EQ(store.owner, "system");
  EXPECT_EQ(store.mode, 0755u);
  EXPECT_EQ(::access("/usr/wexo/bin/notification_utils", X_OK), 0);
  EXPECT_EQ(ReadFile("/etc/wexoinfo.conf"), "maillang=\"enu\"\n");

  const Json::Value enu = J(ReadFile("/usr/wexo/wexoman/webman/texts/enu/notification_templates"));
  EXPECT_EQ(enu["TestMail"]["title"].asString(), "Test message from %HOSTNAME%");
  EXPECT_EQ(enu["DiskFull"]["level"].asString(), "Important");
  EXPECT_EQ(pn_test::Text(enu["SystemUpdated"]["targets"]), R"(["desktop"])");
  const Json::Value ger = J(ReadFile("/usr/wexo/wexoman/webman/texts/ger/notification_templates"));
  EXPECT_EQ(ger["TestMail"]["message"].asString(), "Dies ist eine Testnachricht von %HOSTNAME%.");

  EXPECT_EQ(ReadFile("/var/packages/BackupCenter/INFO"),
            "displayname=\"Backup Center\"\nqoruidir=\"ui\"\n");
  EXPECT_EQ(ReadFile("/var/packages/MediaShelf/INFO"),
            "displayname=\"Media Shelf\"\nqoruidir=\"webui\"\n");
  EXPECT_EQ(ReadFile("/var/packages/NoUi/INFO"), "displayname=\"No UI\"\n");
  EXPECT_TRUE(std::filesystem::is_empty("/var/packages/BackupCenter/etc"));
  EXPECT_TRUE(std::filesystem::is_empty("/var/packages/MediaShelf/etc"));
  const Json::Value backup =
      J(ReadFile("/var/packages/BackupCenter/target/ui/texts/ger/notification_templates"));
  EXPECT_EQ(backup["BackupFailed"]["title"].asString(), "Sicherung fehlgeschlagen");
  EXPECT_TRUE(Exists("/var/packages/MediaShelf/target/webui/texts/enu/notification_templates"));
  // This package has English texts only, while BackupCenter above has German ones too, so both
  // cases are there for tests to use.
  EXPECT_FALSE(Exists("/var/packages/MediaShelf/target/webui/texts/ger"));

  // The module generates these; none may be there beforehand.
  for (const char* root : {"/usr/wexo", "/var/packages"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name, "notification_category") << entry.path();
      EXPECT_NE(name, "notification_filter.settings") << entry.path();
    }
  }
}

// The link reads like "mnt:[NUMBER]", and equal texts mean the same namespace. readlink writes no
// terminator; the zeroed buffer and the byte held back supply it. The result is empty when the
// link cannot be read.
std::string MountNamespace(const std::string& pid) {
  char link[256] = {0};
  return ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof(link) - 1) > 0 ? link : "";
}

// The nearest ancestor outside our mount namespace (the sandbox's own launcher), as
// "/proc/PID/root": the machine's files as the machine sees them.
std::string MachineRoot() {
  const std::string own = MountNamespace("self");
  std::string pid = std::to_string(::getppid());
  // The walk goes from parent to parent and gives up at PID 1, or at 0, which stands for no
  // visible parent.
  while (pid != "0" && pid != "1") {
    const std::string ns = MountNamespace(pid);
    // An unreadable link says nothing about the namespace, so such a process is passed over and
    // the walk goes on above it.
    if (!ns.empty() && ns != own) return "/proc/" + pid + "/root";
    // Field 4 of /proc/PID/stat is the parent; the name before it is in parentheses.
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    // The name may itself contain ")" or spaces, so the last ")" is the one to look for. From "12
    // (a) b) S 7 ..." the text after it is "S 7 ...", which gives state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) break;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    fields >> state >> pid;
  }
  return "";
}

// What the sandbox changes stays in its mount namespace: the machine does not see it.
TEST(SandboxPrivacy, FilesWrittenInsideDoNotReachTheMachine) {
  const std::string machine = MachineRoot();
  ASSERT_FALSE(machine.empty()) << "no launcher outside the sandbox's mount namespace";
  // Without this check a root that cannot be entered would make every "does not exist" below true
  // for the wrong reason.
  ASSERT_TRUE(Exists(machine + "/etc/passwd"));

  const char* tmpdir = std::getenv("TMPDIR");
  ASSERT_NE(tmpdir, nullptr);
  // The PID keeps the probe apart from those of test processes running at the same time.
  const std::string name = "/wexo-sandbox-probe-" + std::to_string(::getpid());
  // TMPDIR is private: /tmp itself when the sandbox has a /tmp of its own, else a folder
  // of its staging tmpfs (the machine keeps /tmp when the build lies under it).
  std::vector<std::string> dirs = {"/etc", "/var", "/var/packages", "/usr/wexo", tmpdir};
  // HOME is probed only if it is a real folder other than "/".
  const char* home = std::getenv("HOME");
  if (home != nullptr && std::string(home) != "/" && std::filesystem::is_directory(home)) {
    dirs.push_back(home);  // browsers keep profiles there
  }
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    pn_test::WriteFile(dir + name, "probe");
    // The file must be visible inside first; only then does its absence on the machine's side mean
    // anything.
    EXPECT_TRUE(Exists(dir + name));
    EXPECT_FALSE(Exists(machine + dir + name));
    pn_test::RemoveTree(dir + name);
  }
  EXPECT_STREQ(std::getenv("WEXO_SANDBOX"), "1");
}

TEST(SandboxSyslog, TakesLinesWithTheirPriorityInOrder) {
  pn_test::Syslog log;
  syslog(LOG_ERR, "sandbox_test.cpp:%d first line", 10);
  syslog(LOG_AUTH | LOG_ERR, "sandbox_test.cpp:%d second %s", 20, "line");
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  // A priority is facility * 8 + severity. Without a facility syslog uses LOG_USER: 1 * 8 + 3
  // (LOG_ERR) = 11.
  EXPECT_EQ(lines[0].priority, 11);
  EXPECT_EQ(lines[0].message, "sandbox_test.cpp:10 first line");
  // MessageIs compares the text behind the "file:line " prefix, whereas the message above is
  // compared with it.
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "first line"));
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "sandbox_test.cpp");
  // LOG_AUTH is facility 4, so 4 * 8 + 3 = 35.
  EXPECT_EQ(lines[1].priority, 35);
  EXPECT_THAT(pn_test::Messages(lines), ElementsAre("first line", "second line"));
  // Take hands out each line once; a second call starts from nothing.
  EXPECT_TRUE(log.Take().empty());
}

TEST(SandboxSyslog, ManyLinesBeforeTakeDoNotBlockTheLogger) {
  pn_test::Syslog log;
  // Nothing calls Take during this loop, and syslog runs in the same thread, so a capture that let
  // its socket fill up would hang the test here.
  for (int i = 0; i < 500; ++i) syslog(LOG_ERR, "x.cpp:%d line %d", i, i);
  const std::vector<pn_test::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 500u);
  // The last line is checked as well as the count, which shows that the order held to the end.
  EXPECT_TRUE(pn_test::MessageIs(lines[499], "line 499"));
}

TEST(SandboxSyslog, ChildProcessesAreCapturedAndTheDaemonLogsAfterwards) {
  {
    // The block bounds the capture: its end destroys the Syslog object, and only then do lines go
    // to the daemon again.
    pn_test::Syslog log;
    // logger is a process of its own, so the capture has to work for the whole sandbox and not
    // just for syslog calls made in this process.
    ASSERT_EQ(pn_test::Run({"logger", "-p", "user.err", "from a child"}).status, 0);
    EXPECT_THAT(pn_test::Messages(log.Take()), Contains("from a child"));
  }
  // Back with the sandbox's daemon, which appends to /var/log/wexo/syslog.
  syslog(LOG_ERR, "sandbox_test.cpp:%d after the capture", 1);
  // The daemon writes in its own time, so the file is polled every 5 ms for up to 10 seconds. A
  // timeout fails nothing by itself; the expectations below then fail and show the log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile("/var/log/wexo/syslog").find("after the capture") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string daemonLog = ReadFile("/var/log/wexo/syslog");
  EXPECT_NE(daemonLog.find("<11>"), std::string::npos) << daemonLog;
  EXPECT_NE(daemonLog.find("sandbox_test.cpp:1 after the capture"), std::string::npos);
  // A captured line must not reach the daemon as well.
  EXPECT_EQ(daemonLog.find("from a child"), std::string::npos);
}

// Tests may rest as "system" the way the module does; the helpers still act as root.
TEST(SandboxSupport, HelpersWorkWhileRestingAsSystem) {
  ASSERT_TRUE(ResetCredentialsByName("system", true));
  {
    // The capture starts and ends while the effective account is "system", so both its set-up and
    // its clean-up are covered.
    pn_test::Syslog log;
    syslog(LOG_ERR, "sandbox_test.cpp:%d as system", 1);
    EXPECT_THAT(pn_test::Messages(log.Take()), ElementsAre("as system"));
  }
  EXPECT_EQ(pn_test::EffectiveAccount(), "system");
  const std::string file = "/usr/wexo/etc/notification/probe";
  // Giving a file to alice needs root, so the helper has to raise its rights for the call.
  pn_test::WriteFile(file, "x", "alice", 0600);
  EXPECT_EQ(ReadFile(file), "x");
  EXPECT_EQ(Stat(file).owner, "alice");
  EXPECT_EQ(Stat(file).mode, 0600u);
  pn_test::RemoveTree(file);
  EXPECT_FALSE(Exists(file));
  // The helpers must also put back the account and group they found, or the code under test would
  // go on as root unnoticed.
  EXPECT_EQ(pn_test::EffectiveAccount(), "system");
  EXPECT_EQ(::getegid(), pn_test::Gid("system"));
  // The credentials belong to the whole process; later tests in it expect to start as root.
  ASSERT_TRUE(ResetCredentialsByName("root", true));
}

TEST(SandboxModule, LoadsTheTableAndCallsAsTheHostDoes) {
  pn_test::Module& module = pn_test::Module::Get();
  // The loop below reads through this pointer, so a module that did not load has to end the test
  // here.
  ASSERT_NE(module.Table(), nullptr) << module.Path();
  int rows = 0;
  for (const APITableRow* row = module.Table(); row->api != nullptr; ++row, ++rows) {
    EXPECT_EQ(std::string(row->api).rfind("WEXO.Core.PersonalNotification.", 0), 0u);
    EXPECT_NE(row->handler, nullptr) << row->api << " " << row->method;
  }
  EXPECT_GT(rows, 0);

  // iOS pairing is registered and always refused.
  const pn_test::Reply reply = module.Call("alice", "iOS", "pair", J(R"({"package": "qor"})"));
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.code, 101);
  // The handler must report its error exactly once.
  EXPECT_EQ(reply.errorCalls, 1);
  // leftAs is the account the handler ended as; the two checks after it show that the test process
  // is root again once Call has returned.
  EXPECT_EQ(reply.leftAs, "system");
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
}

}  // namespace
