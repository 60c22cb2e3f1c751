// The error-study example: its correction files do not depend on the
// number of threads, and its steering reduces the orbit at the monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_harness.hpp"

namespace linac {
namespace {

TEST(ErrorStudyExample, OutputsAreTheSameAtOneAndFourThreads) {
  const std::vector<std::string> files = {"co_monitor.dat", "ph_monitor.dat", "bp_monitor.dat", "out_wq.dat",
                                          "out_phq.dat",    "out.dat",        "log.dat",        "staterr.dat"};
  std::vector<std::string> out[2];
  for (int r = 0; r < 2; ++r) {
    testing::TempDir dir;
    testing::copy_example("error_study", dir.path());
    ASSERT_EQ(testing::make_tables(dir.path()), 0) << testing::read_file(dir / "tables.txt");
    ASSERT_EQ(testing::run_program(dir.path(), r == 0 ? 1 : 4), 0) << testing::read_file(dir / "screen.txt");
    for (const auto& f : files) out[r].push_back(testing::without_stamps(testing::read_file(dir / f)));
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    EXPECT_GT(out[0][f].size(), 0u) << files[f];
    EXPECT_TRUE(out[0][f] == out[1][f]) << files[f] << " differs between 1 and 4 threads";
  }
  // Every seed steers both FODO sections and retunes the corrector cavity:
  // the statistics over the four seeds list both sections' correctors.
  EXPECT_NE(out[0][2].find("rmsCorrStr,mrad"), std::string::npos);
  EXPECT_NE(out[0][1].find(" dTE00"), std::string::npos);
}

// Runs the example in dir without its align lines (no element errors),
// its velmo.dat changed by the edits.
void run_without_errors(const testing::TempDir& dir, const testing::TextEdits& edits = {}) {
  testing::copy_example("error_study", dir.path());
  std::string lattice = testing::read_file(dir / "sclinac.dat"), kept;
  std::istringstream in(lattice);
  for (std::string line; std::getline(in, line);)
    if (line.find(" align ") == std::string::npos) kept += line + "\n";
  testing::write_file(dir.path() / "sclinac.dat", kept);
  testing::write_file(dir.path() / "velmo.dat", testing::with_edits(testing::read_file(dir / "velmo.dat"), edits));
  ASSERT_EQ(testing::make_tables(dir.path()), 0) << testing::read_file(dir / "tables.txt");
  ASSERT_EQ(testing::run_program(dir.path()), 0) << testing::read_file(dir / "screen.txt");
}

// Per seed, the number of "... correction is bad" lines of log.dat.
std::vector<int> bad_lines_per_seed(const testing::TempDir& dir, int seeds) {
  std::vector<int> n(static_cast<std::size_t>(seeds), 0);
  for (const auto& l : testing::read_lines(dir / "log.dat")) {
    if (l.find("correction is bad") == std::string::npos) continue;
    const int seed = std::stoi(l.substr(10, 3));
    EXPECT_TRUE(seed >= 1 && seed <= seeds) << l;
    if (seed >= 1 && seed <= seeds) ++n[static_cast<std::size_t>(seed - 1)];
  }
  return n;
}

// Per seed, the elements of the final pass of the phcor line's section
// whose beam average in out_file (the last column) exceeds `limit`.
std::vector<int> lines_beyond(const testing::TempDir& dir, const char* out_file, double limit) {
  std::vector<int> n;
  std::vector<std::string> block;
  bool phcor = false;
  int count = 0;
  auto close_block = [&] {
    if (phcor)
      for (const auto& l : block) {
        std::string v = l.substr(l.size() - 15);
        std::replace(v.begin(), v.end(), 'D', 'E');
        if (std::abs(std::stod(v)) > limit) ++count;
      }
    block.clear();
    phcor = false;
  };
  for (const auto& l : testing::read_lines(dir / out_file)) {
    if (l.rfind(" name ", 0) == 0 || l.find("correction is done for seed") != std::string::npos) {
      close_block();
      if (l.find("correction is done for seed") != std::string::npos) {
        n.push_back(count);
        count = 0;
      }
      continue;
    }
    phcor = phcor || l.rfind(" phcor", 0) == 0;
    block.push_back(l);
  }
  return n;
}

TEST(ErrorStudyExample, QualityLinesMarkEachElementBeyondThreeTolerances) {
  // The final pass of the corrected section checks, after every element,
  // the beam average (phcor modes 2) against the design particle: a line
  // in log.dat for |dW/W| / 3 above 0.05 % or |phase| / 3 above 0.2 deg.
  // Without element errors the beam still leaves the corrector cavity
  // below the design energy (the RF curvature over its bunch; the
  // correction aims the test particle on the centroid, PARTEQ = 0) and its
  // phase slips along the section: the log lines are exactly the elements
  // whose out_wq.dat or out_phq.dat beam average lies beyond three
  // tolerances, in every seed.
  testing::TempDir dir;
  run_without_errors(dir);
  const std::vector<int> logged = bad_lines_per_seed(dir, 4);
  const std::vector<int> energy = lines_beyond(dir, "out_wq.dat", 3.0 * 0.05);
  const std::vector<int> phase = lines_beyond(dir, "out_phq.dat", 3.0 * 0.2);
  ASSERT_EQ(energy.size(), 4u);
  ASSERT_EQ(phase.size(), 4u);
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(logged[s], energy[s] + phase[s]) << "seed " << s + 1;
    EXPECT_GT(phase[s], 0) << "seed " << s + 1;
  }

  // A bunch a thousand times smaller in longitudinal emittance gains as
  // its centroid does: nothing slips, and no line is written.
  testing::TempDir cold;
  run_without_errors(cold, {{"EPSNZ = 1.0,", "EPSNZ = 0.001,"}});
  EXPECT_EQ(bad_lines_per_seed(cold, 4), std::vector<int>(4, 0));
}

}  // namespace
}  // namespace linac
