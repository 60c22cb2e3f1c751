// End-to-end case of the bending magnet: examples/bend_drifts run by the
// program at 1 and 4 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "case_harness.hpp"

namespace linac {
namespace {

// out.dat, coord.dat, lost.dat and log.dat are identical byte for byte: each
// particle's push is the same arithmetic whatever thread runs it, and the
// losses are recorded in (step, slot) order. The magnet's gap removes the
// vertical tails, so lost.dat holds records of the magnet, and log.dat
// holds its body field B = beta gamma / (Q/A K R) with K = e/(m_u c).
// log.dat is compared without its two clock lines (task begin and end).
TEST(BendCases, ThreadIdentityOfTheBendExample) {
  const std::vector<std::string> files{"out.dat", "coord.dat", "lost.dat", "log.dat"};
  std::vector<std::string> out[2] = {testing::run_example("bend_drifts", 1, files),
                                     testing::run_example("bend_drifts", 4, files)};
  for (auto& o : out) o[3] = testing::without_stamps(o[3]);
  for (std::size_t f = 0; f < files.size(); ++f) {
    EXPECT_GT(out[0][f].size(), 0u) << files[f];
    EXPECT_TRUE(out[0][f] == out[1][f]) << files[f] << " differs between 1 and 4 threads";
  }
  std::istringstream lost(out[0][2]);
  int in_magnet = 0;
  for (std::string rec; std::getline(lost, rec);)
    if (rec.find(" bmag ") != std::string::npos) ++in_magnet;
  EXPECT_GT(in_magnet, 100);
  const std::string& log = out[0][3];
  const std::size_t at = log.find(" bf,G , p,MeV/c ,betgam");
  ASSERT_NE(at, std::string::npos);
  std::istringstream line(log.substr(at + 24));
  double bf = 0.0, p = 0.0, bg = 0.0;
  line >> bf >> p >> bg;
  const double gamma = 1000.0 / 931494.32 + 1.0;
  const double betgam = std::sqrt(gamma * gamma - 1.0);
  EXPECT_NEAR(bg, betgam, 1e-12);
  EXPECT_NEAR(bf, betgam / (8.0 / 40.0) / 0.0032184034535 / 100.0 * 1e4, 1e-9);
}

// The out.dat rows of examples/bend_drifts run with the magnet's step count
// set to nstep (the example has 60).
std::vector<std::string> bend_rows_with_steps(int nstep) {
  testing::TempDir dir;
  testing::copy_example("bend_drifts", dir.path());
  std::string lattice = testing::read_file(dir / "sclinac.dat");
  const std::string fine = "0.0 0.0 0.0 0.0 60";
  const std::size_t at = lattice.find(fine);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) lattice.replace(at, fine.size(), "0.0 0.0 0.0 0.0 " + std::to_string(nstep));
  testing::write_file(dir / "sclinac.dat", lattice);
  const int rc = testing::run_program(dir.path());
  EXPECT_EQ(rc, 0) << "nstep " << nstep << ": " << testing::read_file(dir / "screen.txt");
  return testing::read_lines(dir / "out.dat");
}

// Columns of an out.dat row (1-based, as the file's documentation counts).
double column(const std::string& row, int c) {
  std::istringstream in(row);
  std::string w;
  for (int k = 1; k <= c; ++k) in >> w;
  return std::stod(w);
}

// A magnet integrated in few steps (one step over the whole 45 deg, 100 cm
// radius magnet with its straight parts) gives the beam of the fine count:
// every step is cut into time steps no longer than the fringe depth and
// R/10. Before, 1 and 3 steps stopped the run, 2 lost the whole beam and 5
// lost 30 % more particles than 60. Tolerances: the counts 10 to 60 spread by
// 0.1 % in the losses and 0.3 % in the rms sizes after the magnet; a coarse
// step moves each particle's crossing of the fringes, which the gap (a cut
// in y, in the tails) and the outer edge turn into losses of single
// particles: losses within 1 %, rms sizes and phase within 3 %.
TEST(BendCases, FewStepsGiveTheBeamOfTheFineCount) {
  const std::vector<std::string> fine = bend_rows_with_steps(60);
  ASSERT_EQ(fine.size(), 6u);  // header, entry, drift, bmag, drift, end
  for (const int nstep : {1, 2, 3, 5}) {
    const std::vector<std::string> coarse = bend_rows_with_steps(nstep);
    ASSERT_EQ(coarse.size(), fine.size()) << nstep;
    // Counts within 1 % of the magnet's losses (about 2800 of 20000).
    const double count_tol = 0.01 * column(fine[3], 34);
    EXPECT_GT(count_tol, 10.0);
    for (const std::size_t row : {3u, 4u}) {  // the magnet and the drift after it
      for (const int c : {34, 35})  // lost in the line, live
        EXPECT_NEAR(column(coarse[row], c), column(fine[row], c), count_tol)
            << nstep << " row " << row << " column " << c;
      for (const int c : {6, 7, 10}) {  // x_rms, y_rms, phi_rms
        const double v = column(fine[row], c);
        EXPECT_NEAR(column(coarse[row], c), v, 0.03 * v) << nstep << " row " << row << " column " << c;
      }
    }
  }
}

}  // namespace
}  // namespace linac
