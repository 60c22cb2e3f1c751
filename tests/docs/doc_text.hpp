// Reading the user's documents in tests: the repository's files, the
// markdown tables under a heading, the text of a section with its line
// ends made blanks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace linac::testing::doc {

inline std::filesystem::path repo_root() { return std::filesystem::path(LINAC_TEST_DATA_DIR).parent_path(); }

inline std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A cell without its code quotes: `NPAT(1..6)` -> NPAT(1..6).
inline std::string plain(const std::string& cell) {
  std::string s;
  for (char c : cell)
    if (c != '`') s += c;
  return trim(s);
}

// One markdown table: the header cells and the rows of cells.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

inline std::vector<std::string> split_row(const std::string& line) {
  std::vector<std::string> cells;
  std::string t = trim(line);
  if (t.size() < 2 || t.front() != '|' || t.back() != '|') return cells;
  t = t.substr(1, t.size() - 2);
  std::string cell;
  for (char c : t) {
    if (c == '|') {
      cells.push_back(trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.push_back(trim(cell));
  return cells;
}

// The first table after the heading line `heading` (exact text), before the
// next heading of the same or a higher level.
inline Table table_after(const std::string& doc, const std::string& heading) {
  std::istringstream in(doc);
  std::string line;
  bool found = false;
  const std::size_t level = heading.find(' ');
  Table t;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (!found) {
      found = line == heading;
      continue;
    }
    if (!in_table && line.rfind('#', 0) == 0 && line.find(' ') <= level) break;
    const auto cells = split_row(line);
    if (cells.empty()) {
      if (in_table) break;
      continue;
    }
    if (!in_table) {
      t.header = cells;
      in_table = true;
      continue;
    }
    if (!cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos) continue;
    t.rows.push_back(cells);
  }
  EXPECT_TRUE(found) << "heading '" << heading << "' not found";
  EXPECT_FALSE(t.rows.empty()) << "no table under '" << heading << "'";
  return t;
}

inline const std::string& inputs_doc() {
  static const std::string doc = read_file(repo_root() / "docs" / "inputs.md");
  return doc;
}

inline const std::string& outputs_doc() {
  static const std::string doc = read_file(repo_root() / "docs" / "outputs.md");
  return doc;
}

// Text with every run of blanks and line ends made one blank, so that a
// sentence reads the same however its paragraph is wrapped.
inline std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// The text of a section: from the heading line `heading` (exact) to the next
// heading of the same or a higher level, flat.

inline std::string section_text(const std::string& doc, const std::string& heading) {
  std::istringstream in(doc);
  std::string line, out;
  bool found = false;
  const std::size_t level = heading.find(' ');
  while (std::getline(in, line)) {
    if (!found) {
      found = line == heading;
      continue;
    }
    if (line.rfind('#', 0) == 0 && line.find(' ') <= level) break;
    out += line;
    out += ' ';
  }
  EXPECT_TRUE(found) << "heading '" << heading << "' not found";
  return flat(out);
}

}  // namespace linac::testing::doc
