// What the tests of the core utility library share: tables and lists that free themselves,
// file helpers, and a private directory per test.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "wlibc/wlibc.h"

namespace wlibc_test {

// Support code for tests of the library: owning handles over its C tables and lists, helpers that
// turn tables, files and directories into plain strings and vectors for comparison, and a fixture
// with a directory of its own. Tables and lists pass through Table and List, so they are freed
// even when a test returns early. TempDirTest fills dir_ in SetUp, Path builds names below it, and
// EnterDir notes the old working directory, to which TearDown returns before it deletes the tree.
inline constexpr const char* kFormat = "%s=\"%s\"\n";

// Releases a table or list on every path.
struct TableFree {
  void operator()(WLIBC_SZHASH* table) const { WLIBCSzHashFree(table); }
};
struct ListFree {
  void operator()(WLIBC_SZLIST* list) const { WLIBCSzListFree(list); }
};
using Table = std::unique_ptr<WLIBC_SZHASH, TableFree>;
using List = std::unique_ptr<WLIBC_SZLIST, ListFree>;

// The setter takes the address of a table pointer, so it gets a copy in raw while the unique_ptr
// stays the owner.
inline Table MakeTable(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Table table(WLIBCSzHashAlloc(16));
  PWLIBC_SZHASH raw = table.get();
  for (const auto& [key, value] : pairs) {
    EXPECT_EQ(WLIBCSzHashSetValue(&raw, key.c_str(), value.c_str()), 0) << key;
  }
  return table;
}

inline std::vector<std::string> Keys(PWLIBC_SZHASH table) {
  PWLIBC_SZLIST raw = nullptr;
  int count = WLIBCSzHashEnumKey(table, &raw);
  List list(raw);
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(WLIBCSzListGet(list.get(), i));
  return keys;
}

// A missing key yields a marker text, which keeps it apart from a key whose value is empty and
// avoids building a string from null.
inline std::string Value(PWLIBC_SZHASH table, const char* key) {
  const char* value = WLIBCSzHashGetValue(table, key);
  return value == nullptr ? "<absent>" : value;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<std::string> DirEntries(const std::string& dir) {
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
    // mkdtemp overwrites the six X in place, so it needs a writable string; dir_ is set only once
    // the directory exists.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    if (chdir_back_) {
      ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    // FTW_DEPTH visits children before their directory, which remove needs to find empty; FTW_PHYS
    // removes a symbolic link itself and does not follow it.
    nftw(
        dir_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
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

}  // namespace wlibc_test
