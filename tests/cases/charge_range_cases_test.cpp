// The charge-state range of the statistics changed along the lattice (prmtr
// nqtot0, nqtot1, nqtot, iflag_qq), through the program as a user runs it:
// out.dat's loss column counts the particles of the range that a line
// loses, which lost.dat lists one row each, whether or not the range
// changed in front of the line and whether or not that line loses any;
// the live count of the last row is coord.dat's; and a run restarted from
// the beam the run saved, in front of the line behind the change or behind
// it, writes from its save line on what the whole run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/case_harness.hpp"
#include "support/restart_rows.hpp"

namespace linac {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

using Lines = std::vector<std::string>;

// Argon 7+, 8+, 9+ (charge states 1, 2, 3) at 1 MeV/u through the drift
// channel example, 80 particles per state, without plots.
std::string argon_velmo() {
  return testing::with_edits(
      read_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / ".." / "examples" / "drift_channel" / "velmo.dat"),
      {{"NPAT = 12000, 12000, 12000", "NPAT = 80, 80, 80"}, {"IGRAPH = 1", "IGRAPH = 0"}});
}

// The charge state of a charge number of the velmo.dat above.
int state_of_charge(double q) { return static_cast<int>(q + 0.5) - 6; }

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// One out.dat row of the nominal pass: line, keyword, loss and live counts
// (columns 1, 2, 34, 35).
struct OutRow {
  int line = 0;
  std::string name;
  double lost = 0.0, live = 0.0;
};

std::vector<OutRow> out_rows(const Lines& out) {
  std::vector<OutRow> rows;
  for (const std::string& l : out) {
    if (l.find(" end of seed") != std::string::npos) break;
    const std::vector<std::string> f = fields(l);
    if (f.size() != 35 || f[0] == "n_el") continue;
    rows.push_back({std::stoi(f[0]), f[1], std::stod(f[33]), std::stod(f[34])});
  }
  return rows;
}

// The lost.dat rows per line and charge state.
std::map<std::pair<int, int>, int> losses_by_line_and_state(const Lines& lost) {
  std::map<std::pair<int, int>, int> n;
  for (const std::string& l : lost) {
    const std::vector<std::string> f = fields(l);
    if (f.size() < 4 || f[0] == "n_el") continue;
    ++n[{std::stoi(f[0]), state_of_charge(std::stod(f[2]))}];
  }
  return n;
}

// coord.dat's live particles (reference included) per charge state.
std::map<int, int> coord_particles(const Lines& coord) {
  std::map<int, int> n;
  for (const std::string& l : coord) {
    const std::vector<std::string> f = fields(l);
    if (f.size() != 8 || f[0] == "Nseed") continue;
    ++n[std::stoi(f[1])];
  }
  return n;
}

// A lattice of drifts and prmtr lines that change the range; {} stands
// where the save line goes, and in each drift's place the range of the
// statistics (first and last state) that holds there.
struct RangeCase {
  const char* what;
  std::vector<std::string> lines;        // "{} scrch" once
  std::vector<std::pair<int, int>> ranges;  // per drift, in lattice order
  int behind = 0;                           // the element line of the drift behind the change
  bool narrow = false;                      // that drift loses particles
  int moved = 3;                            // the charge states moved behind the change (NQTOT)
};

// The drift behind a range change: wide, or narrow enough to lose
// particles of every state.
constexpr const char* kWide = "drift 10.0 3.0 3.0";
constexpr const char* kNarrow = "drift 10.0 0.35 0.35";

// Each change with the line behind it losing (narrow) or not (wide), and
// the save line straight behind the change or behind that line; a narrow
// drift closes every lattice.
std::vector<RangeCase> range_cases() {
  struct Change {
    const char* what;
    std::vector<std::string> head;  // in front of the change, drifts included
    std::vector<std::pair<int, int>> head_ranges;
    std::vector<std::string> change;
    std::pair<int, int> behind;  // the range behind the change
    int moved = 3;               // NQTOT behind the change
  };
  const std::vector<Change> changes = {
      {"nqtot0 up", {"1 drift 10.0 3.0 3.0"}, {{1, 3}}, {"1 prmtr nqtot0=2"}, {2, 3}},
      {"nqtot0 down",
       {"1 drift 10.0 3.0 3.0", "1 prmtr nqtot0=3", "2 drift 10.0 0.5 0.5"},
       {{1, 3}, {3, 3}},
       {"1 prmtr nqtot0=1"},
       {1, 3}},
      {"nqtot1 down", {"1 drift 10.0 3.0 3.0"}, {{1, 3}}, {"1 prmtr nqtot1=1"}, {1, 1}},
      {"nqtot1 up",
       {"1 drift 10.0 3.0 3.0", "1 prmtr nqtot1=2", "2 drift 10.0 0.5 0.5"},
       {{1, 3}, {1, 2}},
       {"1 prmtr nqtot1=3"},
       {1, 3}},
      {"nqtot0 and nqtot1 together", {"1 drift 10.0 3.0 3.0"}, {{1, 3}}, {"1 prmtr nqtot0=2", "1 prmtr nqtot1=2"},
       {2, 2}},
      {"nqtot down", {"1 drift 10.0 3.0 3.0", "1 prmtr nqtot0=3"}, {{1, 3}}, {"1 prmtr nqtot=2"}, {1, 2}, 2},
      // nqtot keeps the last state iflag_qq set below it: the whole range
      // comes back with iflag_qq.
      {"nqtot up",
       {"1 drift 10.0 3.0 3.0", "1 prmtr nqtot=2", "2 drift 10.0 0.5 0.5"},
       {{1, 3}, {1, 2}},
       {"1 prmtr nqtot=3", "1 prmtr iflag_qq=0"},
       {1, 3}},
      {"iflag_qq down", {"1 drift 10.0 3.0 3.0"}, {{1, 3}}, {"1 prmtr iflag_qq=2"}, {1, 2}},
  };
  std::vector<RangeCase> cases;
  for (const Change& ch : changes) {
    for (const bool narrow : {false, true}) {
      for (const bool save_behind_line : {false, true}) {
        RangeCase c;
        c.what = ch.what;
        c.lines = ch.head;
        c.ranges = ch.head_ranges;
        c.lines.insert(c.lines.end(), ch.change.begin(), ch.change.end());
        if (!save_behind_line) c.lines.emplace_back("{} scrch");
        c.lines.push_back(std::string("3 ") + (narrow ? kNarrow : kWide));
        c.behind = static_cast<int>(c.lines.size());
        c.narrow = narrow;
        c.moved = ch.moved;
        if (save_behind_line) c.lines.emplace_back("{} scrch");
        c.lines.emplace_back("4 drift 10.0 0.3 0.3");
        c.ranges.push_back(ch.behind);
        c.ranges.push_back(ch.behind);
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

std::string lattice_text(const RangeCase& c, int save) {
  std::string text;
  for (const std::string& l : c.lines)
    text += (l == "{} scrch" ? fmt::format("{} scrch", save) : l) + "\n";
  return text + "stop\n";
}

// The element line of the save line.
int save_line_of(const RangeCase& c) {
  const auto at = std::find(c.lines.begin(), c.lines.end(), "{} scrch");
  return static_cast<int>(at - c.lines.begin()) + 1;
}

std::string case_label(const RangeCase& c) {
  std::string label = c.what;
  for (const std::string& l : c.lines) label += " | " + l;
  return label;
}

// out.dat's loss column against lost.dat, line by line: every drift counts
// the lost.dat rows of its line in the states of its range, and lines that
// move nothing repeat the row in front; the last row's live count is
// coord.dat's over the last range.
void expect_losses_counted(const RangeCase& c, const TempDir& d) {
  const std::vector<OutRow> rows = out_rows(read_lines(d / "out.dat"));
  const auto lost = losses_by_line_and_state(read_lines(d / "lost.dat"));
  ASSERT_EQ(rows.size(), c.lines.size() + 1);  // the entry row and one per line
  EXPECT_EQ(rows[0].lost, 0.0);
  std::size_t drift = 0;
  std::pair<int, int> range{1, 3};
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const OutRow& r = rows[k];
    SCOPED_TRACE(fmt::format("out.dat row of line {} ({})", r.line, r.name));
    ASSERT_EQ(r.line, static_cast<int>(k));
    EXPECT_GE(r.lost, 0.0);
    if (r.name != "drift") {
      EXPECT_EQ(r.lost, rows[k - 1].lost);
      EXPECT_EQ(r.live, rows[k - 1].live);
      continue;
    }
    ASSERT_LT(drift, c.ranges.size());
    range = c.ranges[drift++];
    int in_range = 0;
    for (int iq = range.first; iq <= range.second; ++iq) {
      const auto it = lost.find({r.line, iq});
      in_range += it == lost.end() ? 0 : it->second;
    }
    EXPECT_EQ(r.lost, static_cast<double>(in_range));
  }
  EXPECT_EQ(drift, c.ranges.size());
  const std::map<int, int> live = coord_particles(read_lines(d / "coord.dat"));
  int in_range = 0;
  for (int iq = range.first; iq <= range.second; ++iq) in_range += live.count(iq) ? live.at(iq) : 0;
  EXPECT_EQ(rows.back().live, static_cast<double>(in_range));
}

// A change of the range, with or without losses in the line behind it,
// counts no particle as lost or found: the loss column is lost.dat's count
// of the range's states (the narrow lines lose particles of states inside
// and outside the range, which tells the two apart); and the beam the run
// saves, in front of that line or behind it, restarts: from the save line
// on out.dat, wtmp.dat, lost.dat and coord.dat are the whole run's.
TEST(ChargeRange, ARangeChangeCountsNoParticleAsLostAndItsSaveRestarts) {
  const std::string velmo = argon_velmo();
  for (const RangeCase& c : range_cases()) {
    SCOPED_TRACE(case_label(c));
    TempDir whole, again;
    for (const TempDir* d : {&whole, &again}) write_file(*d / "velmo.dat", velmo);
    write_file(whole / "sclinac.dat", lattice_text(c, -5));
    write_file(again / "sclinac.dat", lattice_text(c, 5));
    ASSERT_EQ(run_program(whole.path(), 1), 0) << read_file(whole / "screen.txt");
    expect_losses_counted(c, whole);

    // The closing narrow drift loses particles of every state it moves, and
    // so does the line behind the change when it is narrow; a wide one
    // loses none.
    const auto lost = losses_by_line_and_state(read_lines(whole / "lost.dat"));
    const int last = static_cast<int>(c.lines.size());
    for (int iq = 1; iq <= c.moved; ++iq) {
      EXPECT_GT(lost.count({last, iq}), 0u) << "state " << iq;
      EXPECT_EQ(lost.count({c.behind, iq}) > 0, c.narrow) << "state " << iq;
    }

    std::filesystem::copy_file(whole / "scratch.#05", again / "scratch.#05");
    ASSERT_EQ(run_program(again.path(), 1), 0) << read_file(again / "screen.txt");
    const int n = save_line_of(c);
    const Lines out = testing::nominal_rows_from(read_lines(whole / "out.dat"), n);
    ASSERT_EQ(out.size(), c.lines.size() - static_cast<std::size_t>(n) + 2);  // to the end of the pass
    EXPECT_EQ(testing::nominal_rows_from(read_lines(again / "out.dat"), n), out);
    EXPECT_EQ(testing::rows_from(read_lines(again / "wtmp.dat"), n, 5), testing::rows_from(read_lines(whole / "wtmp.dat"), n, 5));
    EXPECT_EQ(testing::rows_from(read_lines(again / "lost.dat"), n, 4), testing::rows_from(read_lines(whole / "lost.dat"), n, 4));
    EXPECT_EQ(read_file(again / "coord.dat"), read_file(whole / "coord.dat"));
  }
}

}  // namespace
}  // namespace linac
