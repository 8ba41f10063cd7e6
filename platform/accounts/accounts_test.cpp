// The account facilities with the sandbox's real accounts and real credential switches.
#include "accounts/accounts.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pn_test.h"
#include "wlibc/file_check_scope.h"

namespace {

using pn_test::Gid;
using pn_test::Uid;
using pn_test::WriteFile;

struct AllIds {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
};
AllIds Ids() {
  AllIds ids{};
  getresuid(&ids.ruid, &ids.euid, &ids.suid);
  getresgid(&ids.rgid, &ids.egid, &ids.sgid);
  return ids;
}
bool InSupplementaryGroups(gid_t gid) {
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(groups.size()), groups.data());
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

TEST(ResetCredentialsByName, SwitchesEffectiveIdsOnlyFromAnyAccount) {
  const AllIds start = Ids();
  // From root to a user, from that user to another (through root), and back to root.
  for (const std::string account : {"alice", "bob", "system", "admin", "root"}) {
    SCOPED_TRACE(account);
    // Going from alice to bob works only because the real or saved id still allows effective root;
    // the checks on ruid and suid below guard that.
    ASSERT_TRUE(ResetCredentialsByName(account, true));
    const AllIds now = Ids();
    EXPECT_EQ(now.euid, Uid(account));
    EXPECT_EQ(now.egid, Gid(account));
    EXPECT_EQ(now.ruid, start.ruid);
    EXPECT_EQ(now.suid, start.suid);
    EXPECT_EQ(now.rgid, start.rgid);
    EXPECT_EQ(now.sgid, start.sgid);
    // This must be true for admin alone. Root follows admin in the list, so groups left over from
    // admin would show there.
    EXPECT_EQ(InSupplementaryGroups(Gid("administrators")), account == "admin");
  }
}

TEST(ResetCredentialsByName, AnUnknownNameChangesNothingAndIsLogged) {
  pn_test::Syslog syslog;  // bound as root
  // Starting as alice and not as root shows that the lookup comes before the switch to root:
  // otherwise the effective id would be 0 after the failure.
  ASSERT_TRUE(ResetCredentialsByName("alice", true));
  for (const std::string name : {"nosuchuser", "", "../alice"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ResetCredentialsByName(name, true));
    EXPECT_EQ(::geteuid(), Uid("alice"));
    EXPECT_EQ(::getegid(), Gid("alice"));
    const std::vector<pn_test::LogLine> lines = syslog.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    EXPECT_THAT(lines[0].message, testing::HasSubstr("no such account"));
  }
  // Back to root for whatever runs next in this process.
  ResetCredentialsByName("root", true);
}

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(groups.size()), groups.data());
  return groups;
}

// Whoever the scope starts as, it ends as exactly that again: effective ids and groups, with
// the real and saved ids never touched; an unknown account changes nothing.
TEST(ScopedAccount, GivesTheAccountsRightsForTheScopeAndThenExactlyTheOnesBefore) {
  for (const std::string start : {"system", "root", "admin"}) {
    SCOPED_TRACE(start);
    // system makes Restore climb to root and back down, root starts with those rights, and admin
    // brings a group that must vanish inside the scope and return after it.
    ASSERT_TRUE(ResetCredentialsByName(start, true));
    const AllIds before = Ids();
    const std::vector<gid_t> groupsBefore = Groups();
    {
      ScopedAccount alice("alice");
      ASSERT_TRUE(alice.ok());
      EXPECT_EQ(::geteuid(), Uid("alice"));
      EXPECT_EQ(::getegid(), Gid("alice"));
      EXPECT_FALSE(InSupplementaryGroups(Gid("administrators")));
      {
        // A scope inside a scope must give back alice, the ids it found, and not those of the
        // outermost start.
        ScopedAccount root("root");
        ASSERT_TRUE(root.ok());
        EXPECT_EQ(::geteuid(), 0u);
      }
      EXPECT_EQ(::geteuid(), Uid("alice"));
      // This object lives to the end of the block and is destroyed before alice. Its switch
      // failed, so its destructor must restore nothing.
      ScopedAccount unknown("nosuchuser");
      EXPECT_FALSE(unknown.ok());
      EXPECT_EQ(::geteuid(), Uid("alice"));
    }
    const AllIds after = Ids();
    EXPECT_EQ(after.euid, before.euid);
    EXPECT_EQ(after.egid, before.egid);
    EXPECT_EQ(after.ruid, before.ruid);
    EXPECT_EQ(after.suid, before.suid);
    EXPECT_EQ(Groups(), groupsBefore);
  }
  ResetCredentialsByName("root", true);
}

TEST(WEXOUserPreferenceDirGet, OnlyForExistingAccountsAndBuffersThatHoldThePath) {
  char buffer[64];
  EXPECT_EQ(WEXOUserPreferenceDirGet("alice", buffer, sizeof(buffer)),
            static_cast<int>(std::string("/usr/wexo/etc/preference/alice").size()));
  EXPECT_STREQ(buffer, "/usr/wexo/etc/preference/alice");
  for (const char* name : {"", ".", "..", "alice/..", "../alice", "nosuchuser"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(WEXOUserPreferenceDirGet(name, buffer, sizeof(buffer)), 0);
  }
  EXPECT_LT(WEXOUserPreferenceDirGet(nullptr, buffer, sizeof(buffer)), 0);
  // Ten bytes would hold just /usr/wexo, a plausible path to the wrong place; the function must
  // leave an empty string instead.
  char small[10];
  EXPECT_LT(WEXOUserPreferenceDirGet("alice", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
  // Checked before and after the call, so that the directory's absence shows that asking for a
  // path creates nothing.
  EXPECT_FALSE(pn_test::Exists("/usr/wexo/etc/preference/root"));
  EXPECT_GT(WEXOUserPreferenceDirGet("root", buffer, sizeof(buffer)), 0);
  EXPECT_FALSE(pn_test::Exists("/usr/wexo/etc/preference/root"));
}

TEST(WEXOUserIsAdministrator, MembersOfAdministratorsOnly) {
  EXPECT_TRUE(WEXOUserIsAdministrator("admin"));
  for (const std::string user : {"alice", "bob", "system", "", "nosuchuser"}) {
    SCOPED_TRACE(user);
    EXPECT_FALSE(WEXOUserIsAdministrator(user));
  }
}

// Lookups are remembered, but a change of the account files is seen at the next call.
TEST(Accounts, ChangesOfTheAccountFilesAreSeenAtOnce) {
  // Puts bob into the cache without the group, so the answer after usermod can be right only if
  // the entry was dropped. Needs bob outside the group at the start.
  ASSERT_FALSE(WEXOUserIsAdministrator("bob"));
  ASSERT_TRUE(ResetCredentialsByName("bob", true));
  ASSERT_TRUE(ResetCredentialsByName("root", true));
  ASSERT_EQ(pn_test::Run({"/usr/sbin/usermod", "-aG", "administrators", "bob"}).status, 0);
  EXPECT_TRUE(WEXOUserIsAdministrator("bob"));
  // The switch uses the same cache, so the new group must reach the process as well.
  ASSERT_TRUE(ResetCredentialsByName("bob", true));
  EXPECT_TRUE(InSupplementaryGroups(Gid("administrators")));
  ASSERT_TRUE(ResetCredentialsByName("root", true));

  ASSERT_EQ(pn_test::Run({"/usr/sbin/useradd", "-M", "-N", "carol"}).status, 0);
  EXPECT_TRUE(ResetCredentialsByName("carol", true));
  EXPECT_EQ(geteuid(), Uid("carol"));
  ASSERT_TRUE(ResetCredentialsByName("root", true));
  ASSERT_EQ(pn_test::Run({"/usr/sbin/userdel", "carol"}).status, 0);
  // The name was cached by the switch above; a stale entry would still switch to the deleted
  // account's id.
  EXPECT_FALSE(ResetCredentialsByName("carol", true));
}

// Within one request the account files are looked at once; the next request sees a change.
TEST(Accounts, InsideAFileCheckScopeTheAccountFilesAreLookedAtOnce) {
  {
    wlibc::FileCheckScope request;
    // This first lookup takes the stamps for the scope. bob must not be a member yet, whatever
    // earlier tests did to the account files.
    ASSERT_FALSE(WEXOUserIsAdministrator("bob"));
    ASSERT_EQ(pn_test::Run({"/usr/sbin/usermod", "-aG", "administrators", "bob"}).status, 0);
    // The old answer is the expected one: usermod has changed /etc/group, but this scope has
    // already done its check.
    EXPECT_FALSE(WEXOUserIsAdministrator("bob"));
  }
  // Opened after the first scope has ended, so its first lookup compares the stamps again, finds
  // /etc/group changed and drops bob's entry.
  wlibc::FileCheckScope next;
  EXPECT_TRUE(WEXOUserIsAdministrator("bob"));
}

TEST(WexoSettings, LoadsTheUsersSettingsObject) {
  const std::string file = "/usr/wexo/etc/preference/alice/usersettings";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool loads;
  } cases[] = {
      {"object", R"({"Personal": {"lang": "ger"}})", true},
      {"missing", nullptr, false},
      {"not JSON", "{\"Personal\":", false},
      {"trailing garbage", R"({"Personal": {}} x)", false},
      {"array", R"([{"Personal": {}}])", false},
      {"text", R"("ger")", false},
      {"nested deeper than the reader goes", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    if (c.content) WriteFile(file, c.content, "alice", 0600);
    // Built at run time because of its length. 5000 open arrays make the reader throw instead of
    // returning false, and ParseUserJsonSettings has to turn that into 0.
    if (std::string(c.name) == "nested deeper than the reader goes") {
      WriteFile(file, "{\"Personal\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
                "alice", 0600);
    }
    // A string can never be a loaded result, since only objects load, so finding it again proves
    // that out was not written.
    Json::Value out = "untouched";
    EXPECT_EQ(WexoSettings("alice").loadUserJsonSettings(out) != 0, c.loads);
    if (c.loads) {
      EXPECT_EQ(out["Personal"]["lang"], "ger");
    } else {
      EXPECT_EQ(out, "untouched");
    }
  }
  // As the owner only: another user cannot read it.
  WriteFile(file, R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  // Root may read anyone's 0600 file, so the refusal shows only under another account's effective
  // ids.
  ASSERT_TRUE(ResetCredentialsByName("bob", true));
  Json::Value out;
  EXPECT_EQ(WexoSettings("alice").loadUserJsonSettings(out), 0);
  ResetCredentialsByName("root", true);
  // Fails at the directory lookup, before any file is opened.
  EXPECT_EQ(WexoSettings("nosuchuser").loadUserJsonSettings(out), 0);
}

}  // namespace
