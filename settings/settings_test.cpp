// The privilege scope: its ids, restored on every way out, and failures logged. Those log lines
// name the file the scope is used in, as these tests check: hence this file keeps the old name.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "pn_test.h"
#include "settings/RunAs.h"
#include "settings_fixture.h"

namespace {

using settings_test::InChild;

struct Ids {
  uid_t uid;
  gid_t gid;
};
Ids Effective() { return {::geteuid(), ::getegid()}; }

TEST(RunAs, RunsTheBlockWithTheIdsAndRestoresOnEveryWayOut) {
  ASSERT_TRUE(ResetCredentialsByName("system", true));
  const Ids system = Effective();
  bool ran = false;
  IF_RUN_AS(0, 0) {
    ran = true;
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(::geteuid(), system.uid);
  EXPECT_EQ(::getegid(), system.gid);

  // A user target from another user: the block must not run as root, and the group of the
  // user on entry comes back although the user did not change.
  const uid_t alice = pn_test::Uid("alice");
  const gid_t bob = pn_test::Gid("bob");
  ASSERT_TRUE(ResetCredentialsByName("alice", true));
  IF_RUN_AS(alice, bob) {
    EXPECT_EQ(::geteuid(), alice);
    EXPECT_EQ(::getegid(), bob);
  }
  EXPECT_EQ(::geteuid(), alice);
  EXPECT_EQ(::getegid(), pn_test::Gid("alice"));

  auto leaveEarly = [&]() -> int {
    IF_RUN_AS(0, 0) { return 1; }
    return 0;
  };
  EXPECT_EQ(leaveEarly(), 1);
  EXPECT_EQ(::geteuid(), alice);
  EXPECT_EQ(::getegid(), pn_test::Gid("alice"));

  EXPECT_THROW(
      {
        IF_RUN_AS(0, 0) { throw std::runtime_error("out");
}
}  // namespace
,
      std::runtime_error);
EXPECT_EQ(::geteuid(), alice);
EXPECT_EQ(::getegid(), pn_test::Gid("alice"));

uid_t ruid, euid, suid;
ASSERT_EQ(::getresuid(&ruid, &euid, &suid), 0);
EXPECT_EQ(ruid, 0u);
EXPECT_EQ(suid, 0u);
ResetCredentialsByName("root", true);
}

TEST(RunAs, AFailedSwitchSkipsTheBlockAndLogsAtAuthErr) {
  pn_test::Syslog syslog;
  const uid_t alice = pn_test::Uid("alice");
  const gid_t aliceGid = pn_test::Gid("alice");
  const int status = InChild([&] {
    // No way back to root: real and saved ids are alice's too.
    if (::setresgid(aliceGid, aliceGid, aliceGid) != 0 || ::setresuid(alice, alice, alice) != 0) {
      return 10;
    }
    int ran = 0;
    IF_RUN_AS(0, 0) { ran = 1; }
    if (ran) return 11;
    return ::geteuid() == alice && ::getegid() == aliceGid ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_ERR);
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "ERROR: IF_RUN_AS(0, 0)")) << lines[0].message;
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "settings_test.cpp");
}

TEST(RunAs, AFailedRestoreLogsAtAuthCritWithTheRecordedIds) {
  pn_test::Syslog syslog;
  const uid_t alice = pn_test::Uid("alice");
  const gid_t aliceGid = pn_test::Gid("alice");
  const uid_t system = pn_test::Uid("system");
  const gid_t systemGid = pn_test::Gid("system");
  const int status = InChild([&] {
    if (!ResetCredentialsByName("system", true)) return 10;
    IF_RUN_AS(0, 0) {
      // The block gives up every way back to root; leaving cannot restore "system".
      if (::setresgid(aliceGid, aliceGid, aliceGid) != 0 || ::setresuid(alice, alice, alice) != 0) {
        return 11;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_CRIT);
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "ERROR: ~IF_RUN_AS(" + std::to_string(system) + ", " +
                                               std::to_string(systemGid) + ")"))
      << lines[0].message;
  EXPECT_EQ(pn_test::PrefixFile(lines[0]), "settings_test.cpp");
}

}  // namespace
