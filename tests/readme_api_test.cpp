// The README's API table against the module's registration table (as the host takes it
// through GetAPITable) and against the parameters the command-line host knows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/pn_test.h"
#include "webapi/method_docs.h"

namespace {

using Key = std::tuple<std::string, int, std::string>;  // API, version, method

// Names keep the order of the README cell, and the test compares them as vectors, so a reordered
// parameter list counts as a difference.
struct ReadmeRow {
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

// Strips spaces and backticks from both ends only: " `a b` " gives "a b". A text of nothing else
// returns early, because substr would throw on npos.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" `");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" `") - first + 1);
}

// "`a`, `b`" -> {"a", "b"}; "–" (none) -> {}.
std::vector<std::string> Names(const std::string& cell) {
  std::vector<std::string> names;
  // The dash has to be caught before the split, which would take it for a parameter's name. A
  // blank cell is not the same: it yields one empty name.
  if (Trim(cell) == "–") return names;
  std::stringstream in(cell);
  for (std::string name; std::getline(in, name, ',');) names.push_back(Trim(name));
  return names;
}

// The rows of the table under "## The module's web API": | API | version | method | required |
// optional | answer |.
std::multimap<Key, ReadmeRow> ReadmeTable() {
  std::ifstream in(PN_SOURCE_DIR "/README.md");
  EXPECT_TRUE(in.good()) << "README.md cannot be read";
  std::multimap<Key, ReadmeRow> rows;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    // Each "## " heading opens or closes the section; a "### " heading does not match, so
    // subsections stay inside it.
    if (line.rfind("## ", 0) == 0) inSection = line == "## The module's web API";
    // The column titles and the dashes below them have no backtick after "| ", so this skips them
    // too.
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Without the leading "|" dropped, cells[0] would be an empty cell and every index below would
    // be off by one.
    std::stringstream cellsIn(line.substr(1));
    for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(cell);
    EXPECT_GE(cells.size(), 6u) << line;
    if (cells.size() < 6) continue;
    // A multimap keeps a method listed twice as two rows, which the test then sees as a count of
    // 2. A version that is no number makes stoi throw.
    rows.emplace(Key{Trim(cells[0]), std::stoi(Trim(cells[1])), Trim(cells[2])},
                 ReadmeRow{Names(cells[3]), Names(cells[4])});
  }
  return rows;
}

std::string Name(const Key& key) {
  return std::get<0>(key) + " " + std::to_string(std::get<1>(key)) + " " + std::get<2>(key);
}

TEST(ReadmeApiTable, ListsEveryRegisteredMethodOnceWithItsParameters) {
  const std::multimap<Key, ReadmeRow> readme = ReadmeTable();
  std::map<Key, int> registered;
  // The table has no length; a row with a null api ends it.
  for (const APITableRow* row = pn_test::Module::Get().Table(); row->api != nullptr; ++row) {
    ++registered[Key{row->api, row->version, row->method}];
  }
  ASSERT_FALSE(registered.empty());

  for (const auto& [key, count] : registered) {
    EXPECT_EQ(readme.count(key), 1u) << Name(key) << " is registered; the README lists it "
                                     << readme.count(key) << " times";
  }
  for (const auto& [key, row] : readme) {
    EXPECT_EQ(registered.count(key), 1u) << Name(key) << " is in the README but not registered";
    const wexo::webapi::MethodDoc* doc =
        wexo::webapi::FindMethodDoc(std::get<0>(key), std::get<1>(key), std::get<2>(key));
    ASSERT_NE(doc, nullptr) << Name(key) << " has no parameters in the host's table";
    EXPECT_EQ(row.required, doc->required) << Name(key) << ": required parameters";
    EXPECT_EQ(row.optional, doc->optional) << Name(key) << ": optional parameters";
  }
  // The loops above start from registered methods and README rows, so an entry of the host's table
  // that belongs to neither shows up only in this count.
  EXPECT_EQ(wexo::webapi::MethodDocs().size(), registered.size())
      << "the host's parameter table and the registration table differ";
}

}  // namespace
