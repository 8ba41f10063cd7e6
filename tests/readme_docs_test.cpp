// The README and docs/ against the tree: every relative link reaches a file and, when it names
// one, a heading of it; the README's layout table names every folder of the tree and only
// folders that exist, and its scripts row every script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = PN_SOURCE_DIR;

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path << " cannot be read";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The README and every page of docs/.
std::vector<fs::path> Documents() {
  std::vector<fs::path> documents{kSource / "README.md"};
  for (const fs::directory_entry& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

// The lines that render as text: fenced and indented code blocks left out.
std::vector<std::string> TextLines(const std::vector<std::string>& lines) {
  std::vector<std::string> text;
  bool fenced = false;
  bool previousBlank = true;
  bool indentedBlock = false;
  for (const std::string& line : lines) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    const bool blank = line.find_first_not_of(' ') == std::string::npos;
    const bool indented = line.rfind("    ", 0) == 0 && !blank;
    indentedBlock = indented && (previousBlank || indentedBlock);
    previousBlank = blank;
    if (!indentedBlock) text.push_back(line);
  }
  return text;
}

// A heading's anchor as the usual renderers make it: lower case, punctuation but "-" and "_"
// dropped, each space a "-".
std::string Slug(const std::string& heading) {
  std::string slug;
  for (const unsigned char c : heading) {
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') {
      slug += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      slug += '-';
    }
  }
  return slug;
}

// The anchors of a document's headings; a repeated heading gets "-1", "-2", ...
std::set<std::string> Anchors(const fs::path& path) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& line : TextLines(Lines(path))) {
    const size_t level = line.find_first_not_of('#');
    if (level == 0 || level == std::string::npos || line[level] != ' ') continue;
    const std::string slug = Slug(line.substr(level + 1));
    const int count = seen[slug]++;
    anchors.insert(count == 0 ? slug : slug + "-" + std::to_string(count));
  }
  return anchors;
}

// The targets of the "[text](target)" links on a line, outside `code`.
std::vector<std::string> LinkTargets(const std::string& line) {
  std::string text;
  bool code = false;
  for (const char c : line) {
    if (c == '`') code = !code;
    text += code ? ' ' : c;
  }
  std::vector<std::string> targets;
  for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
    const size_t end = text.find(')', at + 2);
    if (end != std::string::npos) targets.push_back(text.substr(at + 2, end - at - 2));
  }
  return targets;
}

TEST(Docs, EveryRelativeLinkReachesAFileAndItsHeading) {
  size_t links = 0;
  for (const fs::path& document : Documents()) {
    for (const std::string& line : TextLines(Lines(document))) {
      for (const std::string& target : LinkTargets(line)) {
        if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0 ||
            target.rfind("mailto:", 0) == 0) {
          continue;
        }
        ++links;
        const size_t hash = target.find('#');
        const std::string file = target.substr(0, hash);
        const fs::path path = file.empty() ? document : document.parent_path() / file;
        const std::string where = document.filename().string() + ": " + target;
        if (!fs::exists(path)) {
          ADD_FAILURE() << where << ": no such file";
          continue;
        }
        if (hash == std::string::npos) continue;
        EXPECT_EQ(Anchors(path).count(target.substr(hash + 1)), 1u) << where << ": no such heading";
      }
    }
  }
  EXPECT_GT(links, 0u) << "no relative link found: the reader of links is broken";
}

// The cells of a table row "| a | b |".
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
  return cells;
}

// The `quoted` names of a cell.
std::vector<std::string> Quoted(const std::string& cell) {
  std::vector<std::string> names;
  for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    names.push_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return names;
}

// The rows of the README's table under "## Layout": first cell, second cell.
std::map<std::string, std::string> LayoutRows() {
  std::map<std::string, std::string> rows;
  bool inSection = false;
  for (const std::string& line : Lines(kSource / "README.md")) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Layout";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    const std::vector<std::string> names = Quoted(cells[0]);
    if (cells.size() >= 2 && names.size() == 1) rows[names[0]] = cells[1];
  }
  return rows;
}

// What a build or a test run leaves in the tree (ignored by git) is no folder of the project.
bool IsProjectFolder(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return entry.is_directory() && name[0] != '.' && name.rfind("build", 0) != 0 &&
         name != "node_modules" && name != "artifacts" && name != "fuzz-artifacts";
}

TEST(ReadmeLayout, NamesEveryFolderOfTheTreeAndOnlyFoldersThatExist) {
  const std::map<std::string, std::string> rows = LayoutRows();
  ASSERT_FALSE(rows.empty()) << "no layout table under \"## Layout\"";
  for (const auto& [folder, what] : rows) {
    EXPECT_TRUE(fs::is_directory(kSource / folder))
        << folder << " is in the layout table but not in the tree";
  }
  // Every top-level folder, and every folder of platform/, has its row or rows of folders
  // within it (platform/ itself is told by its pieces).
  for (const fs::path& parent : {kSource, kSource / "platform"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
      if (!IsProjectFolder(entry)) continue;
      const std::string folder = fs::relative(entry.path(), kSource).string() + "/";
      const auto within = rows.lower_bound(folder);
      EXPECT_TRUE(within != rows.end() && within->first.rfind(folder, 0) == 0)
          << folder << " is in the tree but not in the layout table";
    }
  }
}

TEST(ReadmeLayout, ScriptsRowNamesEveryScriptAndOnlyScriptsThatExist) {
  const std::map<std::string, std::string> rows = LayoutRows();
  ASSERT_EQ(rows.count("scripts/"), 1u);
  const std::vector<std::string> named = Quoted(rows.at("scripts/"));
  const std::set<std::string> listed(named.begin(), named.end());
  std::set<std::string> present;
  for (const fs::directory_entry& entry : fs::directory_iterator(kSource / "scripts")) {
    if (entry.is_regular_file()) present.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, present) << "the layout table's scripts row and scripts/ differ";
}

}  // namespace
