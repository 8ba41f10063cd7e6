// The token store on its own, over a real file in the sandbox: what a reload keeps, how often
// a use is written, a file that does not read, and a write that fails.
#include "webapi/http/tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pn_test.h"
#include "webapi/http/channel.h"

namespace {

using wexo::http::TokenEntry;
using wexo::http::TokenScope;
using wexo::http::TokenStore;

std::string Make(TokenStore& store, const std::string& user, const std::string& name,
                 std::time_t now = 1000) {
  std::string token;
  TokenEntry entry;
  EXPECT_EQ(store.Create(user, name, TokenScope::kRead, now, &token, &entry),
            TokenStore::Made::kMade);
  return token;
}

// The last use of the token as the file holds it.
int64_t LastUseInFile(const std::string& path, const std::string& token) {
  Json::Value root;
  EXPECT_TRUE(wexo::http::ParseJsonText(pn_test::ReadFile(path), &root));
  for (const Json::Value& entry : root["tokens"]) {
    if (entry["hash"].asString() == wexo::http::Sha256Hex(token)) {
      return entry["last_used"].asInt64();
    }
  }
  ADD_FAILURE() << "no such token in the file";
  return -1;
}

TEST(TokenStore, AReloadKeepsTheTokensAndNeverGivesAnIdAgain) {
  const std::string path = pn_test::TempPath("store/tokens.json");
  TokenStore store(path);
  ASSERT_TRUE(store.Load());  // no file yet: no tokens
  const std::string first = Make(store, "alice", "one");
  const std::string second = Make(store, "alice", "two");
  ASSERT_EQ(store.List("alice").size(), 2u);
  EXPECT_EQ(store.Revoke("alice", store.List("alice")[1].id), TokenStore::Revoked::kRevoked);
  EXPECT_EQ(store.Revoke("bob", store.List("alice")[0].id), TokenStore::Revoked::kMissing);

  TokenStore again(path);
  ASSERT_TRUE(again.Load());
  ASSERT_TRUE(again.Find(first));
  EXPECT_EQ(again.Find(first)->name, "one");
  EXPECT_FALSE(again.Find(second));
  Make(again, "alice", "three");
  const auto listed = again.List("alice");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, 3);  // the revoked token's id stays unused
  EXPECT_EQ(pn_test::Stat(path).mode, 0600u);
}

// A use shows at once, and reaches the file once a minute however often the token is used.
TEST(TokenStore, AUseIsWrittenAtMostOnceAMinute) {
  const std::string path = pn_test::TempPath("uses/tokens.json");
  TokenStore store(path);
  const std::string token = Make(store, "alice", "script");
  ASSERT_TRUE(store.Use(token, 2000));
  EXPECT_EQ(LastUseInFile(path, token), 2000);
  for (std::time_t now = 2010; now < 2000 + TokenStore::kLastUseGrain; now += 10) {
    EXPECT_EQ(store.Use(token, now)->lastUsed, now);
  }
  EXPECT_EQ(LastUseInFile(path, token), 2000);
  store.Use(token, 2000 + TokenStore::kLastUseGrain);
  EXPECT_EQ(LastUseInFile(path, token), 2000 + TokenStore::kLastUseGrain);
  EXPECT_FALSE(store.Use(token.substr(0, token.size() - 1) + "x", 3000));
  EXPECT_FALSE(store.Use("", 3000));
}

TEST(TokenStore, AFileThatDoesNotReadIsNoTokensAndABadEntryIsLeftOut) {
  const std::string path = pn_test::TempPath("bad/tokens.json");
  TokenStore store(path);
  const std::string kept = Make(store, "alice", "kept");
  const std::string dropped = Make(store, "alice", "dropped");
  std::string text = pn_test::ReadFile(path);
  const std::string hash = wexo::http::Sha256Hex(dropped);
  text.replace(text.find(hash), hash.size(), "short");
  pn_test::WriteFile(path, text, "root", 0600);
  TokenStore reread(path);
  EXPECT_TRUE(reread.Load());
  EXPECT_TRUE(reread.Find(kept));
  EXPECT_FALSE(reread.Find(dropped));

  pn_test::WriteFile(path, "{\"tokens\": [", "root", 0600);
  TokenStore broken(path);
  EXPECT_FALSE(broken.Load());
  EXPECT_FALSE(broken.Find(kept));
}

// A token that cannot be stored is not made: nothing stands that a restart would forget.
TEST(TokenStore, ATokenThatCannotBeWrittenIsNotMade) {
  TokenStore store("/proc/self/no/tokens.json");
  std::string token;
  TokenEntry entry;
  EXPECT_EQ(store.Create("alice", "x", TokenScope::kAll, 1000, &token, &entry),
            TokenStore::Made::kFailed);
  EXPECT_TRUE(token.empty());
  EXPECT_TRUE(store.List("alice").empty());
}

}  // namespace
