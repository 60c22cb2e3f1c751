// A phase chain (prmtr iflag_chain) keeps absolute phases over its
// elements. A lattice line that moves no beam, placed inside the chain,
// must not change anything the run computes: every element after it gives
// the same wtmp.dat and out.dat numbers as the run without it, and its own
// rows repeat the reference and the statistics of the line before. A line
// that restarted the reference at phase 0 shifted the next element's design
// particle against the beam's absolute phases: the drift's rms phase went
// from 35 to 130 deg, and a cavity's design energy gain changed sign.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/case_harness.hpp"

namespace linac {
namespace {

struct RunFiles {
  std::vector<std::string> out, wtmp;
};

// Runs the program on a copy of examples/<example> with the velmo.dat
// replacements and the lattice; tables: the example's make_tables.sh.
RunFiles run_lattice(const std::string& example, const std::vector<std::pair<std::string, std::string>>& edits,
                     const std::string& lattice, bool tables) {
  testing::TempDir dir;
  testing::copy_example(example, dir.path());
  if (tables) {
    const std::string cmd = "cd '" + dir.path().string() + "' && bash make_tables.sh '" LINAC_MAKE_FIELD_TABLE
                            "' > tables.txt 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << testing::read_file(dir / "tables.txt");
  }
  std::string velmo = testing::read_file(dir / "velmo.dat");
  for (const auto& [from, to] : edits) {
    const std::size_t at = velmo.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) velmo.replace(at, from.size(), to);
  }
  testing::write_file(dir / "velmo.dat", velmo);
  testing::write_file(dir / "sclinac.dat", lattice);
  RunFiles r;
  const int rc = testing::run_program(dir.path());
  EXPECT_EQ(rc, 0) << lattice << testing::read_file(dir / "screen.txt");
  r.out = testing::read_lines(dir / "out.dat");
  r.wtmp = testing::read_lines(dir / "wtmp.dat");
  return r;
}

// The numbers of a wtmp.dat row: element phase, exit phase, entrance and
// exit energy (the row's number and name dropped).
std::string wtmp_numbers(const std::string& row) {
  std::istringstream in(row);
  std::string n, name, rest, w;
  in >> n >> name;
  while (in >> w) rest += w + " ";
  return rest;
}

// An out.dat row from column 3 on (its number and name dropped).
std::string out_numbers(const std::string& row) { return row.size() > 11 ? row.substr(11) : row; }

// The run with `inserted` lines at lattice position p (1-based) against the
// run without them: rows before p and after the inserted ones equal, the
// inserted rows repeat the row before p. out.dat: a header and the entry
// row come before position 1; wtmp.dat starts at position 1.
void expect_line_changes_nothing(const RunFiles& base, const RunFiles& with, int p, int inserted,
                                 const std::string& what) {
  ASSERT_EQ(with.wtmp.size(), base.wtmp.size() + inserted) << what;
  ASSERT_EQ(with.out.size(), base.out.size() + inserted) << what;
  const auto wtmp_at = [](const RunFiles& r, int pos) { return wtmp_numbers(r.wtmp[pos - 1]); };
  const auto out_at = [](const RunFiles& r, int pos) { return out_numbers(r.out[pos + 1]); };
  const int positions = static_cast<int>(base.wtmp.size());
  for (int pos = 1; pos <= positions; ++pos) {
    const int pw = pos < p ? pos : pos + inserted;
    EXPECT_EQ(wtmp_at(with, pw), wtmp_at(base, pos)) << what << ": wtmp.dat, position " << pw;
    EXPECT_EQ(out_at(with, pw), out_at(base, pos)) << what << ": out.dat, position " << pw;
  }
  for (int pos = p; pos < p + inserted; ++pos) {
    EXPECT_EQ(wtmp_at(with, pos), wtmp_at(with, p - 1)) << what << ": wtmp.dat, inserted position " << pos;
    EXPECT_EQ(out_at(with, pos), out_at(with, p - 1)) << what << ": out.dat, inserted position " << pos;
  }
}

// Lines that move no beam (acting lines set so that they leave the beam as
// it is), one or two per case.
const char* const kStillLines[] = {
    "3 vary 1 2",
    "3 fit 1 2 0.0 0.0",
    "3 ascii 1",
    "1 prmtr delta2=3.0",
    "1 prmtr iflag_lev=0",
    "1 cdump",
    "1 slit 5.0 5.0",
    "0 corr 0 0 0",
    "1 shrt 0.0 0.0 0.0",
    "1 mon 0 0.1 0.1",
    "0 zero 0 0",
    "0 phcor 0 0 1 1",
    "1 swtch 1.0",
    "0 align drift 0 0 0 0 0 0 0",
    "0 enge quad 0 0 0 0 0 0",
    "-7 scrch",
    "1 tdstr 0.0 0.0 0.0 1",
    "1 fhide 0 0",
    "0 encor",
    "1 fblck",
    "1 fper",
    "1 trace",
    "1 updat 0 0 0 0 0 0\n1 matrx",
};

int line_count(const std::string& text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The field-free channel: Ar 8+ at 1 MeV/u, 80.5 MHz, a chain opened at
// 30 deg around two drifts, the line between them.
TEST(PhaseChain, LineThatMovesNoBeamLeavesTheDriftsOfTheChainAsWithoutIt) {
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"NQTOT = 3, NPAT = 12000, 12000, 12000", "NQTOT = 1, NPAT = 200"},
      {"QQ = 7.0, 8.0, 9.0", "QQ = 8.0"},
      {"IGRAPH = 1", "IGRAPH = 0"}};
  const auto lattice = [](const std::string& still) {
    return "1 drift 10.0 2.0 2.0\n1 prmtr iflag_chain=30\n2 drift 10.0 2.0 2.0\n" + still +
           "3 drift 10.0 2.0 2.0\n1 prmtr iflag_chain=0\n4 drift 10.0 2.0 2.0\nstop\n";
  };
  const RunFiles base = run_lattice("drift_channel", edits, lattice(""), false);
  ASSERT_EQ(base.wtmp.size(), 6u);
  // Inside the chain (positions 3 and 4) each drift carries the opening
  // phase, 30 deg, and the second starts where the first ended: equal
  // drifts add equal transit phases.
  double phase[2] = {}, exit_phase[2] = {};
  for (int k = 0; k < 2; ++k) {
    std::istringstream row(base.wtmp[static_cast<std::size_t>(2 + k)]);
    std::string n, name;
    row >> n >> name >> phase[k] >> exit_phase[k];
    EXPECT_NEAR(phase[k], 30.0 * kDegToRad, 1e-4) << "position " << 3 + k;
  }
  EXPECT_NEAR(exit_phase[1] - exit_phase[0], exit_phase[0] - 30.0 * kDegToRad, 2e-4);
  for (const char* still : kStillLines) {
    const std::string text = still;
    const RunFiles with = run_lattice("drift_channel", edits, lattice(text + "\n"), false);
    expect_line_changes_nothing(base, with, 4, line_count(text), text);
  }
}

// The cavity example's Gaussian gap: deuterons at 1 MeV/u, 100 MHz, a chain
// cav, drift, cav. The second gap's design particle starts at the chain's
// phase, so its gain (and every number after it) is that of the run
// without the line.
TEST(PhaseChain, LineThatMovesNoBeamLeavesTheCavityGainOfTheChainAsWithoutIt) {
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"NQTOT = 2, NPAT = 2500, 2500", "NQTOT = 1, NPAT = 300"}};
  const auto lattice = [](const std::string& still) {
    return "1 prmtr iflag_chain=0\n1 cav 10.0 1.0 1.0 0.0 40\n2 drift 15.0 2.0 -2.0\n" + still +
           "1 cav 10.0 1.0 1.0 0.0 40\n1 prmtr iflag_chain=0\n3 drift 10.0 2.0 -2.0\nstop\n";
  };
  const RunFiles base = run_lattice("cavity_linac", edits, lattice(""), true);
  ASSERT_EQ(base.wtmp.size(), 6u);
  for (const char* still : {"3 ascii 1", "3 vary 1 2", "1 prmtr delta2=3.0", "1 slit 5.0 5.0"}) {
    const RunFiles with = run_lattice("cavity_linac", edits, lattice(std::string(still) + "\n"), true);
    expect_line_changes_nothing(base, with, 4, 1, still);
  }
}

}  // namespace
}  // namespace linac
