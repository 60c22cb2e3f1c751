// End-to-end case of the bending magnet: examples/bend_drifts run by the
// program at 1 and 4 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/case_harness.hpp"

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

// Runs examples/bend_drifts in dir with the magnet's line items after the
// keyword replaced by `items` (the example has
// "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0 60") and, if npat > 0,
// with npat particles instead of the example's 20000; the program's status.
int run_bend_example_with_items(const testing::TempDir& dir, const std::string& items, int npat = 0) {
  testing::copy_example("bend_drifts", dir.path());
  auto replace = [&](const char* file, const std::string& from, const std::string& to) {
    std::string text = testing::read_file(dir / file);
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << file;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    testing::write_file(dir / file, text);
  };
  replace("sclinac.dat", "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0 60", items);
  if (npat > 0) replace("velmo.dat", "NPAT = 20000", "NPAT = " + std::to_string(npat));
  return testing::run_program(dir.path());
}

// Columns of an out.dat row (1-based, as the file's documentation counts).
double column(const std::string& row, int c) {
  std::istringstream in(row);
  std::string w;
  for (int k = 1; k <= c; ++k) in >> w;
  return std::stod(w);
}

// The out.dat rows and the coord.dat particles (each row's numbers, 1-based
// columns at [c - 1]: dt, dW, x, x', y, y' at 3..8) of a run of the example
// with the magnet's items and npat particles.
struct BendOutputs {
  std::vector<std::string> out;
  std::vector<std::vector<double>> coord;
};

BendOutputs bend_outputs_with_items(const std::string& items, int npat) {
  testing::TempDir dir;
  const int rc = run_bend_example_with_items(dir, items, npat);
  EXPECT_EQ(rc, 0) << items << ": " << testing::read_file(dir / "screen.txt");
  BendOutputs o{testing::read_lines(dir / "out.dat"), {}};
  const std::vector<std::string> coord = testing::read_lines(dir / "coord.dat");
  for (std::size_t k = 1; k < coord.size(); ++k) {  // after the header
    std::istringstream in(coord[k]);
    std::vector<double> row;
    for (double v = 0.0; in >> v;) row.push_back(v);
    EXPECT_EQ(row.size(), 8u) << "coord.dat line " << k + 1 << ": " << coord[k];
    if (row.size() == 8u) o.coord.push_back(row);
  }
  return o;
}

// A magnet integrated in few steps (down to one step over the whole magnet
// with its straight parts) gives the beam of a fine count: every step
// longer than the sub-step length g/2 (at most R/10) is cut into time steps
// no longer than it, and each particle is carried along its path by them
// before it is set onto the step's plane. Each row runs one coarse count
// and the fine count of its magnet on 5000 particles of the example's beam
// (the same particles in both). Tolerances from the spread of fine counts:
// 60 and 240 steps of the example agree to 1e-4 in x_rms, y_rms, phi_rms
// and Xmax and lose the same particles; each particle's x' agrees to
// 4e-4 of the beam's rms x' (8e-4 at 180 and 720 steps of the 90 deg
// magnet). The coarse counts must be as good as the fine ones: rms sizes,
// phase and Xmax within 5e-4 and losses within 1 particle, each particle's
// x' within 3e-3 of the rms x' (the documented agreement of counts, 1e-3
// of the rms divergence, times 3 for the farthest of 5000 particles). W%
// (column 5) is the mean energy change, which a pure magnetic field leaves
// at 0 but which fourth-order time steps and the choice of lost particles
// move by some 1e-5 %: within 3e-4 %. Single time steps of 3 g across
// edges that rise within one gap (the 30-step row's steps are 2.7 g) move
// particles' x' by 0.1 to 0.6 of the rms x'.
struct FewStepsCase {
  const char* label;
  const char* magnet;  // L R angle g w e1 e2 c1 c2, without the step count
  int coarse;
  int fine;
};

void PrintTo(const FewStepsCase& c, std::ostream* os) { *os << c.label; }

class FewStepsRun : public ::testing::TestWithParam<FewStepsCase> {};

// Pairs the particles of two coord.dat listings: both list the live
// particles in the order of their slots, so a particle lost in one count
// and not in the other is passed over. A particle is the same where its
// y and y' agree to 2e-3 cm and 0.05 mrad: the vertical plane, which the
// magnet's fringes barely focus, holds each particle apart from its
// neighbours in the listing by some 0.1 cm.
std::vector<std::pair<std::size_t, std::size_t>> pair_particles(const std::vector<std::vector<double>>& a,
                                                                const std::vector<std::vector<double>>& b) {
  auto same = [&](std::size_t i, std::size_t j) {
    return std::abs(a[i][6] - b[j][6]) <= 2e-3 && std::abs(a[i][7] - b[j][7]) <= 0.05;
  };
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (same(i, j))
      pairs.emplace_back(i++, j++);
    else if (j + 1 < b.size() && same(i, j + 1))
      ++j;
    else
      ++i;
  }
  return pairs;
}

TEST_P(FewStepsRun, GivesTheBeamOfTheFineCount) {
  const FewStepsCase& c = GetParam();
  constexpr int kParticles = 5000;
  const std::string items = c.magnet;
  const BendOutputs fine = bend_outputs_with_items(items + " " + std::to_string(c.fine), kParticles);
  const BendOutputs coarse = bend_outputs_with_items(items + " " + std::to_string(c.coarse), kParticles);
  ASSERT_EQ(fine.out.size(), 6u) << items;  // header, entry, drift, bmag, drift, end
  ASSERT_EQ(coarse.out.size(), fine.out.size()) << items;
  EXPECT_GT(column(fine.out[3], 34), 0.1 * kParticles) << items;  // the gap cuts the vertical tails
  for (const std::size_t row : {3u, 4u}) {  // the magnet and the drift after it
    const std::string at = "row " + std::to_string(row) + " column ";
    for (const int col : {34, 35})  // lost in the line, live
      EXPECT_NEAR(column(coarse.out[row], col), column(fine.out[row], col), 1.0) << at << col;
    for (const int col : {6, 7, 8, 10}) {  // x_rms, y_rms, Xmax, phi_rms
      const double v = column(fine.out[row], col);
      EXPECT_NEAR(column(coarse.out[row], col), v, 5e-4 * v) << at << col;
    }
    EXPECT_NEAR(column(coarse.out[row], 5), column(fine.out[row], 5), 3e-4) << at << 5;
  }
  // Each particle at the end of the line (x' in mrad, column 6).
  ASSERT_GT(fine.coord.size(), 3u);
  double sum = 0.0;
  for (const auto& p : fine.coord) sum += p[5] * p[5];
  const double xp_rms = std::sqrt(sum / static_cast<double>(fine.coord.size()));
  const auto pairs = pair_particles(coarse.coord, fine.coord);
  EXPECT_GE(pairs.size() + 1, fine.coord.size()) << "particles paired";
  int off = 0;
  for (const auto& [i, j] : pairs)
    if (std::abs(coarse.coord[i][5] - fine.coord[j][5]) > 3e-3 * xp_rms && ++off <= 5)
      ADD_FAILURE() << "particle " << j << ": x' " << coarse.coord[i][5] << " mrad, fine count "
                    << fine.coord[j][5] << " mrad, rms x' " << xp_rms << " mrad";
  EXPECT_EQ(off, 0) << "particles whose x' is off the fine count's";
}

const FewStepsCase kFewStepsCases[] = {
    {"45 deg, 1 step", "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0", 1, 60},
    {"45 deg, 2 steps", "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0", 2, 60},
    {"45 deg, 3 steps", "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0", 3, 60},
    {"45 deg, 5 steps", "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0", 5, 60},
    {"45 deg, 30 steps", "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0", 30, 60},
    // 90 deg with turned edges; the fine count has steps of g/2.5.
    {"90 deg, edges 10 and -15 deg, 1 step", "177.0796327 100.0 90.0 1.2 10.0 10.0 -15.0 0.0 0.0", 1, 360},
};

INSTANTIATE_TEST_SUITE_P(BendCases, FewStepsRun, ::testing::ValuesIn(kFewStepsCases),
                         [](const ::testing::TestParamInfo<FewStepsCase>& i) {
                           std::string n;
                           for (const char* p = i.param.label; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A design particle that cannot reach the exit plane (an arc of 350 or 359
// deg with 10 cm straight parts runs back over its own entrance: the exit
// plane lies across the entrance straight part, which the design particle
// crosses 2.5 and 18 cm after the entrance) stops the run with a message
// that names the lattice line and keyword, the step count and the items
// to change.
TEST(BendCases, UnreachableExitPlaneNamesTheLineAndTheSteps) {
  const struct {
    const char* items;
    const char* steps;
  } cases[] = {{"630.8652382 100.0 350.0 1.2 10.0 0.0 0.0 0.0 0.0 1", "integrated in 1 step (x10) of 630.865 cm"},
               {"646.5732015 100.0 359.0 1.2 10.0 0.0 0.0 0.0 0.0 7", "integrated in 7 steps (x10) of 92.3676 cm"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    EXPECT_NE(run_bend_example_with_items(dir, c.items), 0) << c.items;
    const std::string screen = testing::read_file(dir / "screen.txt");
    for (const char* part : {"sclinac.dat line 4 (bmag)", "cannot reach the exit plane", c.steps, "angle (x3)",
                             "more steps (x10)"})
      EXPECT_NE(screen.find(part), std::string::npos) << part << " in\n" << screen;
  }
}

// A line whose time steps overflow any integer (a 1000 m magnet
// of gap 1e-6 cm in one step, 2e11 time steps of g/2) stops when the magnet
// is read, before its set-up, naming sclinac.dat, the line and keyword, the
// count of time steps and the gap that does; so does one that would only
// run out of its time steps in the set-up (gap 1e-3 cm: 197,080).
TEST(BendCases, TooManyTimeStepsStopNamingTheLineAndTheGap) {
  struct Case {
    const char* items;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      {"100000.0 100.0 45.0 0.000001 10.0 0.0 0.0 0.0 0.0 1",
       {"sclinac.dat line 4 (bmag): 1 step (x10) of 100000 cm", "takes 200000000000 time steps",
        "more than the 50000 a magnet may take", "give a gap (x4) of at least 4 cm"}},
      {"98.5398163 100.0 45.0 0.001 10.0 0.0 0.0 0.0 0.0 1",
       {"sclinac.dat line 4 (bmag): 1 step (x10)", "takes 197080 time steps", "give a gap (x4) of at least 0.00395 cm"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    EXPECT_NE(run_bend_example_with_items(dir, c.items), 0) << c.items;
    const std::string screen = testing::read_file(dir / "screen.txt");
    for (const char* part : c.parts) EXPECT_NE(screen.find(part), std::string::npos) << part << " in\n" << screen;
    EXPECT_EQ(screen.find("-2147483648"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("time steps of the reference"), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace linac
