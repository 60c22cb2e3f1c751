// End-to-end cases of the error study: the frames of the correction runs,
// and a seed pass without errors that repeats the nominal pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_harness.hpp"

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

namespace linac {
namespace {

// The out.dat rows of each pass (split at the " end of seed No." records).
std::vector<std::vector<std::string>> out_rows_per_pass(const std::vector<std::string>& out) {
  std::vector<std::vector<std::string>> passes(1);
  for (const auto& l : out) {
    if (l.find("end of seed No.") != std::string::npos) {
      passes.emplace_back();
      continue;
    }
    passes.back().push_back(l);
  }
  if (passes.back().empty()) passes.pop_back();
  return passes;
}

std::vector<std::string> fields(const std::string& row) {
  std::istringstream in(row);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// A seed pass without errors through every element kind that keeps values
// between passes repeats the nominal pass.
TEST(ErrorStudyCases, SeedWithoutErrorsRepeatsTheNominalPass) {
  testing::TempDir dir;
  copy_case("cases/error_study_passes", dir.path());
  ASSERT_EQ(testing::make_tables(dir.path()), 0) << testing::read_file(dir / "tables.txt");
  ASSERT_EQ(testing::run_program(dir.path()), 0) << testing::read_file(dir / "screen.txt");
  const auto passes = out_rows_per_pass(testing::read_lines(dir / "out.dat"));
  ASSERT_EQ(passes.size(), 2u) << "the nominal pass and one seed";
  ASSERT_EQ(passes[1].size(), passes[0].size());
  std::vector<std::string> kinds;
  std::size_t k = 0;
  for (; k < passes[0].size(); ++k) {
    const auto f = fields(passes[0][k]);
    if (f.size() > 1) kinds.push_back(f[1]);
    if (f.size() > 1 && f[1] == "strip") break;
    EXPECT_EQ(passes[1][k], passes[0][k]) << "row " << k;
  }
  for (const char* kind : {"rfq", "cav", "uds", "bmag", "filtr", "strip"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  ASSERT_LT(k, passes[0].size());
  const auto nominal = fields(passes[0][k]), seed = fields(passes[1][k]);
  ASSERT_GE(seed.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seed[i], nominal[i]) << "strip row, field " << i;
}

}  // namespace
}  // namespace linac
