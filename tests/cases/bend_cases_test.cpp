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

// Runs examples/bend_drifts in dir with the magnet's line items after the
// keyword replaced by `items` (the example has
// "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0 60"); the program's status.
int run_bend_example_with_items(const testing::TempDir& dir, const std::string& items) {
  testing::copy_example("bend_drifts", dir.path());
  std::string lattice = testing::read_file(dir / "sclinac.dat");
  const std::string example = "98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0 60";
  const std::size_t at = lattice.find(example);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) lattice.replace(at, example.size(), items);
  testing::write_file(dir / "sclinac.dat", lattice);
  return testing::run_program(dir.path());
}

// The out.dat rows of that run.
std::vector<std::string> bend_rows_with_items(const std::string& items) {
  testing::TempDir dir;
  const int rc = run_bend_example_with_items(dir, items);
  EXPECT_EQ(rc, 0) << items << ": " << testing::read_file(dir / "screen.txt");
  return testing::read_lines(dir / "out.dat");
}

// Columns of an out.dat row (1-based, as the file's documentation counts).
double column(const std::string& row, int c) {
  std::istringstream in(row);
  std::string w;
  for (int k = 1; k <= c; ++k) in >> w;
  return std::stod(w);
}

// A magnet integrated in few steps (down to one step over the whole magnet
// with its straight parts) gives the beam of a fine count: every step
// longer than the sub-step length g/2 (at most R/10) is cut into time steps
// no longer than it, and each particle is carried along its path by them
// before it is set onto the step's plane. Tolerances from the spread of
// fine counts: 60 and 240 steps of the example agree to 1e-4 in x_rms,
// y_rms, phi_rms and Xmax and lose the same particles; 30 steps (2.7 g),
// each cut into time steps of at most g/2, agree with them to 2e-5. The
// coarse counts must be as good as the fine ones: rms sizes, phase and
// Xmax within 5e-4 and losses within 1 particle. W% (column 5) is the mean
// energy change, which a pure magnetic field leaves at 0 but which
// fourth-order time steps and the choice of lost particles move by some
// 1e-5 %: within 3e-4 %. The 30-step row holds the cut: single time steps
// of 2.7 g across edges that rise within one gap would move W% by 2e-3 %,
// x_rms by 7e-4 and lose 2 particles fewer.
TEST(BendCases, FewStepsGiveTheBeamOfTheFineCount) {
  struct Case {
    const char* magnet;  // L R angle g w e1 e2 c1 c2, without the step count
    std::vector<int> coarse;
    int fine;
  };
  const Case cases[] = {
      {"98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0", {1, 2, 3, 5, 30}, 60},
      // 90 deg with turned edges; the fine count has steps of g/2.5.
      {"177.0796327 100.0 90.0 1.2 10.0 10.0 -15.0 0.0 0.0", {1}, 360},
  };
  for (const Case& c : cases) {
    const std::string items = c.magnet;
    const std::vector<std::string> fine = bend_rows_with_items(items + " " + std::to_string(c.fine));
    ASSERT_EQ(fine.size(), 6u) << items;  // header, entry, drift, bmag, drift, end
    EXPECT_GT(column(fine[3], 34), 1000.0) << items;  // the gap cuts the vertical tails
    for (const int nstep : c.coarse) {
      const std::vector<std::string> coarse =
          bend_rows_with_items(items + " " + std::to_string(nstep));
      ASSERT_EQ(coarse.size(), fine.size()) << items << " " << nstep;
      for (const std::size_t row : {3u, 4u}) {  // the magnet and the drift after it
        const std::string at = items + ", " + std::to_string(nstep) + " steps, row " +
                               std::to_string(row) + " column ";
        for (const int col : {34, 35})  // lost in the line, live
          EXPECT_NEAR(column(coarse[row], col), column(fine[row], col), 1.0) << at << col;
        for (const int col : {6, 7, 8, 10}) {  // x_rms, y_rms, Xmax, phi_rms
          const double v = column(fine[row], col);
          EXPECT_NEAR(column(coarse[row], col), v, 5e-4 * v) << at << col;
        }
        EXPECT_NEAR(column(coarse[row], 5), column(fine[row], 5), 3e-4) << at << 5;
      }
    }
  }
}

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
