// Relations inside one run of a corpus case that need a run of their own:
// what a transfer-matrix section's determinants must be, and that a static
// magnetic element leaves every particle's energy as it was. Each is one
// test over the corpus cases; which case it applies to is read from the
// case's own sclinac.dat and velmo.dat (a case it does not reach is
// skipped, saying why). The bookkeeping of every run (run_bookkeeping.hpp)
// is judged where the net makes its runs (corpus_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/constants.hpp"
#include "corpus/corpus_case.hpp"
#include "corpus/run_bookkeeping.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

namespace fs = std::filesystem;
namespace rf = testing::run_files;
using testing::read_file;

using corpus::case_name;
using corpus::corpus_cases;
using corpus::corpus_dir;

// A scratch copy of a case's inputs (corpus::CaseDir) run once on one
// thread: the exit status of the run, -1 when the tables could not be made.
int run_once(const corpus::CaseDir& dir) { return dir.tables_status == 0 ? dir.run(1) : -1; }

// The lines a run runs: from the line it starts at (an encor line or a
// restart line with a positive number: the lines in front of it are read,
// not run).
std::size_t first_run_line(const std::vector<rf::LatticeLine>& lattice) {
  for (std::size_t k = 0; k < lattice.size(); ++k)
    if ((lattice[k].keyword == "encor" || lattice[k].keyword == "scrch") && lattice[k].label > 0) return k;
  return 0;
}

// ---------------------------------------------------------------------------
// Matrices. A section's symplectic matrix (matrix.dat) is the measured
// matrix in the coordinates (x, bg x', y, bg y', omega t, W/(m_u c^2)) with
// the design particle's beta gamma bg at the section's entrance and exit,
// in which a transfer map keeps the area of each plane: det = 1 for the
// design's charge-to-mass ratio, with RF or without. A state of another
// Q/A enters at the design's speed but gains its own energy in RF: its
// (x, x') block has det bg_in / bg_out,state (Liouville in x, p_x = m c bg
// x'), so det1 = det2 = bg_out,design / bg_out,state after the design's
// scaling; its longitudinal pair (t, W) is canonical for it as well, and
// det3 = 1. bg_out,state comes from the exit energy matrix.dat lists for
// the state in its thin-lens block (its own undisplaced test particle),
// bg_out,design from the design energy wtmp.dat gives the matrx line.
//
// The bound: matrix.dat prints every element F10.4, four decimals; a
// determinant off its value by more than 1e-3 changes the product of a
// block's elements of order 1 in its third decimal, which the printed
// matrix shows: the printed matrix is then not the section's map, and
// its periodic Twiss parameters are not the lattice's. The central
// differences of steps well below the apertures (the corpus's sections)
// keep det within 1e-6 of its value.
constexpr double kDetBound = 1e-3;
constexpr const char* kDetNotice = " WARNING --> det";

double beta_gamma(double W_kev_per_u) {
  const double g = 1.0 + W_kev_per_u / kAmuKev;
  return std::sqrt(g * g - 1.0);
}

class Matrices : public ::testing::TestWithParam<std::string> {};

TEST_P(Matrices, EverySectionsDeterminantsAreWhatItsAccelerationGives) {
  const std::string name = GetParam();
  const auto lattice = rf::read_lattice(corpus_dir() / name / "sclinac.dat");
  std::vector<int> matrx_lines;
  for (std::size_t k = first_run_line(lattice); k < lattice.size(); ++k)
    if (lattice[k].keyword == "matrx") matrx_lines.push_back(lattice[k].n);
  if (matrx_lines.empty()) GTEST_SKIP() << name << " runs no matrx line";

  const corpus::CaseDir run(name);
  ASSERT_EQ(run_once(run), 0) << run.screen();
  const auto sections = rf::read_matrix(run.work / "matrix.dat");
  const auto wtmp = rf::read_wtmp(run.work / "wtmp.dat");
  std::map<int, double> design_out;  // keV/u at the exit of each line
  for (const rf::WtmpRow& w : wtmp) design_out[w.n] = w.W_out;
  const auto log = rf::file_lines(run.work / "log.dat");
  const auto log_notices = static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [](const std::string& l) { return l.rfind(kDetNotice, 0) == 0; }));
  ASSERT_FALSE(sections.empty()) << name << ": matrix.dat holds no section";
  // The sections follow the matrx lines in the order the passes run them.
  std::size_t noticed_sections = 0;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const int line = matrx_lines[s % matrx_lines.size()];
    ASSERT_EQ(design_out.count(line), 1u) << name << ": wtmp.dat has no row of matrx line " << line;
    const double bg_design = beta_gamma(design_out[line]);
    bool noticed = false;
    for (const rf::MatrixState& st : sections[s].states) {
      ASSERT_TRUE(st.has_det) << name << ": matrix.dat line " << st.file_line << " holds no det1,det2,det3";
      const double transverse = bg_design / beta_gamma(st.thin_lens[2]);
      const double expected[3] = {transverse, transverse, 1.0};
      const bool notice = std::any_of(st.lines.begin(), st.lines.end(),
                                      [](const std::string& l) { return l.rfind(kDetNotice, 0) == 0; });
      for (int k = 0; k < 3; ++k) {
        const double off = std::abs(st.det[static_cast<std::size_t>(k)] - expected[k]);
        if (off <= kDetBound) continue;
        noticed = noticed || notice;
        EXPECT_TRUE(notice) << name << ": matrix.dat line " << st.file_line << " (section of matrx line " << line
                            << ", charge " << st.charge << "): det" << k + 1 << " = "
                            << fmt::format("{:.7f}", st.det[static_cast<std::size_t>(k)])
                            << " where the section's acceleration gives " << fmt::format("{:.7f}", expected[k])
                            << " (bound " << kDetBound
                            << "), and the block holds no notice beginning '" << kDetNotice << "'";
      }
    }
    if (noticed) ++noticed_sections;
  }
  EXPECT_GE(log_notices, noticed_sections)
      << name << ": log.dat holds " << log_notices << " notice(s) beginning '" << kDetNotice << "' for "
      << noticed_sections << " section(s) whose determinants matrix.dat marks";
}

INSTANTIATE_TEST_SUITE_P(CorpusRelation, Matrices, ::testing::ValuesIn(corpus_cases()), case_name);

// ---------------------------------------------------------------------------
// Energy. A static magnetic field does no work: quad, mult, m5, sol, sol3d
// and bmag (with or without their tables and fringes) leave every
// particle's kinetic energy as it was. The run is the case's own with an
// ascii dump of mode 2 (every slot, W - W0 in MeV/u, E15.6) in front of and
// behind each such line; the design energy W0 is the same at both (the
// line does not change it), so each slot's W - W0 must be the same, for
// every slot live at both places.
//
// Rounding: each value is printed with six significant digits, so it is
// known to half a unit of its sixth digit; the program computes W from the
// particle's beta as (1/sqrt(1 - beta^2) - 1) m_u c^2, within a few units
// of 2^-52 of gamma m_u c^2: 1e-11 MeV/u covers four units for any gamma up
// to 11 (10 GeV/u), far above the corpus's energies.
//
// A line does not take part where something else acts on the energy
// inside it: space charge in force (a beam with current and prmtr scur not
// switched off), or a superimposed field of an ebfld line in force.

constexpr double kComputedRounding = 1e-11;  // MeV/u

bool static_magnet(const std::string& keyword) {
  static const std::set<std::string> k = {"quad", "mult", "m5", "sol", "sol3d", "bmag"};
  return k.count(keyword) != 0;
}

// Half a unit of the last of the six digits of an E15.6 text.
double e156_rounding(const std::string& text) {
  const std::size_t e = text.find_first_of("Ee");
  const int exponent = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  return 0.5 * std::pow(10.0, exponent - 6);
}

struct DumpSlot {
  double Q = 0, A = 0, dW = 0, tolerance = 0;
  int status = 0;
};

// ascii mode 2 rows: (2F8.2,7E15.6,I3) behind the state count, the charges
// and a heading.
std::vector<DumpSlot> read_dump(const fs::path& p) {
  std::vector<DumpSlot> out;
  for (const std::string& l : rf::file_lines(p)) {
    if (l.size() < 16 + 7 * 15 + 3) continue;
    const double Q = rf::number(rf::field(l, 0, 8)), A = rf::number(rf::field(l, 8, 8));
    if (std::isnan(Q) || std::isnan(A)) continue;
    const std::string dw = rf::trim(rf::field(l, 16 + 5 * 15, 15));
    out.push_back({Q, A, rf::number(dw), e156_rounding(dw), std::atoi(l.substr(16 + 7 * 15).c_str())});
  }
  return out;
}

// The lines of a lattice where no space charge and no superimposed field
// acts, from the line the run starts at.
std::vector<const rf::LatticeLine*> quiet_magnets(const std::vector<rf::LatticeLine>& lattice, const rf::Velmo& v) {
  // Before a prmtr scur line, space charge is on wherever a current is.
  double currents = 0.0;
  for (std::size_t k = 0; k < 6; ++k) currents += std::abs(v.get("CURRENT", k));
  double scur = currents;
  // A superimposed field acts from its ebfld line while prmtr iflag_ebfld
  // leaves it on; iflag_ebfld=1 switches a loaded field on again.
  bool loaded = false, on = false;
  std::vector<const rf::LatticeLine*> out;
  const std::size_t start = first_run_line(lattice);
  for (std::size_t k = 0; k < lattice.size(); ++k) {
    const rf::LatticeLine& l = lattice[k];
    if (l.keyword == "ebfld") loaded = on = true;
    if (const auto p = rf::prmtr_of(l); p && !p->values.empty()) {
      if (p->name == "scur") scur = p->values[0];
      if (p->name == "current")
        for (double c : p->values) currents += std::abs(c);
      if (p->name == "iflag_ebfld") on = p->values[0] != 0.0;
    }
    const bool space_charge = scur >= 1e-6 && currents > 0.0;
    if (k >= start && static_magnet(l.keyword) && !space_charge && !(loaded && on)) out.push_back(&l);
  }
  return out;
}

class StaticMagnets : public ::testing::TestWithParam<std::string> {};

TEST_P(StaticMagnets, LeaveEveryParticlesEnergyAsItWas) {
  const std::string name = GetParam();
  const fs::path src = corpus_dir() / name;
  const auto file = rf::file_lines(src / "sclinac.dat");
  const auto lattice = rf::read_lattice(file);
  const auto magnets = quiet_magnets(lattice, rf::read_velmo(src / "velmo.dat"));
  if (magnets.empty()) GTEST_SKIP() << name << " runs no static magnetic line without space charge";

  // Dump numbers the case's own ascii lines do not use.
  std::set<int> used;
  for (const rf::LatticeLine& l : lattice)
    if (l.keyword == "ascii") used.insert(l.label);
  int next = 999;
  auto take = [&] {
    while (used.count(next) != 0) --next;
    return next--;
  };
  struct Dumps {
    const rf::LatticeLine* line;
    int in_front, behind;
  };
  std::vector<Dumps> dumps;
  std::map<int, std::pair<int, int>> at_file_line;  // sclinac.dat line -> dumps
  for (const rf::LatticeLine* m : magnets) {
    const int a = take(), b = take();
    dumps.push_back({m, a, b});
    at_file_line[m->file_line] = {a, b};
  }
  ASSERT_GE(next, 0) << name << ": more magnets than free ascii numbers";
  std::string text;
  int k = 0;
  for (const std::string& l : file) {
    ++k;
    const auto d = at_file_line.find(k);
    if (d != at_file_line.end()) text += fmt::format("{} ascii 2\n", d->second.first);
    text += l + "\n";
    if (d != at_file_line.end()) text += fmt::format("{} ascii 2\n", d->second.second);
  }
  const corpus::CaseDir run(name, text);
  ASSERT_EQ(run_once(run), 0) << run.screen();
  if (read_file(run.work / "out.dat").find("  entry ") == std::string::npos)
    GTEST_SKIP() << name << ": the run reads its beam and runs no pass";

  std::size_t compared = 0;
  for (const Dumps& d : dumps) {
    const std::string where = fmt::format("{}: sclinac.dat line {} ('{}')", name, d.line->file_line, rf::trim(d.line->text));
    const auto before = read_dump(run.work / fmt::format("ascii.#{:03d}", d.in_front));
    const auto after = read_dump(run.work / fmt::format("ascii.#{:03d}", d.behind));
    ASSERT_FALSE(before.empty()) << where << ": no dump in front of it";
    ASSERT_EQ(before.size(), after.size()) << where << ": the slots in front of it and behind it differ";
    std::size_t failures = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      const DumpSlot& a = before[i];
      const DumpSlot& b = after[i];
      if (a.status < 0 || b.status < 0) continue;  // lost in front of it or inside it
      ++compared;
      const double tol = a.tolerance + b.tolerance + kComputedRounding;
      if (std::abs(b.dW - a.dW) > tol && failures++ < 5)
        ADD_FAILURE() << where << ": slot " << i + 1 << " (Q " << a.Q << ", A " << a.A << ") enters with W - W0 = "
                      << fmt::format("{:.6e}", a.dW) << " MeV/u and leaves with " << fmt::format("{:.6e}", b.dW)
                      << " (rounding " << fmt::format("{:.1e}", tol) << ")";
    }
  }
  EXPECT_GT(compared, 0u) << name << ": no particle lived through any of the magnets";
}

INSTANTIATE_TEST_SUITE_P(CorpusRelation, StaticMagnets, ::testing::ValuesIn(corpus_cases()), case_name);

}  // namespace
}  // namespace linac
