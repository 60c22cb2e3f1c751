// The rows of the result files that a restarted run writes as the whole
// run did from its save line on: the rows of a line number and behind, the
// nominal pass of out.dat and coord.dat, the trace blocks of log.dat.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace linac::testing {

// The lines of a result file from the row of line n on (a row begins
// with its line number in four columns).
inline std::vector<std::string> from_row(const std::vector<std::string>& file, int n) {
  const std::string head = fmt::format("{:4d} ", n);
  for (auto l = file.begin(); l != file.end(); ++l)
    if (l->rfind(head, 0) == 0) return std::vector<std::string>(l, file.end());
  return {};
}

// An out.dat entry row: where a pass begins (an error study appends its
// seeds behind the nominal pass, each from its own entry row).
inline bool is_entry_row(const std::string& l) { return l.find("  entry ") != std::string::npos; }

// The out.dat rows in front of the first entry row among them.
inline std::vector<std::string> before_entry(std::vector<std::string> rows) {
  rows.erase(std::find_if(rows.begin(), rows.end(), is_entry_row), rows.end());
  return rows;
}

// The out.dat rows of the nominal pass from the row of line n on.
inline std::vector<std::string> nominal_rows_from(const std::vector<std::string>& out, int n) {
  return before_entry(from_row(out, n));
}

// The lines of coord.dat up to its second header: the nominal pass's (an
// error study writes each seed's particles behind a header of their own).
inline std::vector<std::string> nominal_coord(const std::vector<std::string>& coord) {
  std::vector<std::string> rows;
  for (std::size_t k = 0; k < coord.size(); ++k) {
    if (k > 0 && coord[k] == coord[0]) break;
    rows.push_back(coord[k]);
  }
  return rows;
}

// The rows of a file whose first `width` columns hold a line number of n
// or more (wtmp.dat: 5, lost.dat: 4); headings are left out.
inline std::vector<std::string> rows_from(const std::vector<std::string>& file, int n, std::size_t width) {
  std::vector<std::string> rows;
  for (const std::string& l : file) {
    if (l.size() < width) continue;
    const std::string head = l.substr(0, width);
    const std::size_t digit = head.find_first_not_of(' ');
    if (digit == std::string::npos || head.find_first_not_of("0123456789", digit) != std::string::npos) continue;
    if (std::stoi(head) >= n) rows.push_back(l);
  }
  return rows;
}

// The lines of log.dat from its first trace block up to the end stamp.
inline std::vector<std::string> trace_blocks(const std::vector<std::string>& log) {
  const auto first = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find("!* beam parameter for trace=") != std::string::npos;
  });
  const auto end = std::find_if(first, log.end(), [](const std::string& l) {
    return l.find("Task end at") != std::string::npos;
  });
  return std::vector<std::string>(first, end);
}

}  // namespace linac::testing
