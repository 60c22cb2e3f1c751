// End-to-end cases of the error study: the frames of the correction runs,
// and a seed pass without errors that repeats the nominal pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "case_harness.hpp"

namespace linac {
namespace {

// Copies the case directory `from` into dir.
void copy_case(const std::string& from, const std::filesystem::path& dir) {
  const auto src = std::filesystem::path(LINAC_TEST_DATA_DIR) / from;
  for (const auto& e : std::filesystem::directory_iterator(src))
    std::filesystem::copy_file(e.path(), dir / e.path().filename());
}

// Every run of a corrected section starts where the section starts: the
// drift after the bending magnet has the nominal frame in every record.
TEST(ErrorStudyCases, CorrectionRunsKeepTheSectionFrame) {
  testing::TempDir dir;
  copy_case("cases/correction_frames", dir.path());
  ASSERT_EQ(testing::run_program(dir.path()), 0) << testing::read_file(dir / "screen.txt");
  std::set<std::string> frames;
  int records = 0;
  for (const auto& l : testing::read_lines(dir / "lost.dat")) {
    std::istringstream in(l);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 27 || f[0] != "9") continue;
    ++records;
    frames.insert(f[16] + " " + f[18] + " " + f[19]);
  }
  EXPECT_GT(records, 100);  // the narrow drift loses particles in every run
  EXPECT_EQ(frames, (std::set<std::string>{"-36.360 192.782 0.7071068"}));
}

}  // namespace
}  // namespace linac
