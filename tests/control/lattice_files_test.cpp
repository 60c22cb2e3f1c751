// The files a lattice will read are found when the lattice is read: a line
// behind an RFQ whose file is missing stops the run before the RFQ runs
// (no row of it in out.dat), naming the file, the line and the directory
// looked in; a file that no line of the run reads is not asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/input_fixture.hpp"

namespace linac {
namespace {

using testing::read_file;
using testing::TaskRun;

// Protons at 50 keV/u, 350 MHz, 50 particles; TABLE_DIR = tables/. `tran`
// and `index` add members, `more` adds groups.
std::string velmo(const std::string& tran, const std::string& index, const std::string& more) {
  return "&TRAN QDESIGN=1, ADESIGN=1, WIN=50.0D3, FREQB=350.0D6, NQTOT=1, NPAT=50, QQ=1, AMASS=1,\n"
         "  EPSNX=0.02, ALPHX=0, BETX=2, EPSNY=0.02, ALPHY=0, BETY=2, EPSNZ=100, ALPHZ=0, BETZ=100, DF_4D=180,\n"
         "  TABLE_DIR='tables/'" +
         (tran.empty() ? "" : ", " + tran) + " /\n&INDEX IGRAPH=0, ISRF=1, IFLAG_DIS=1" +
         (index.empty() ? "" : ", " + index) + " /\n" + more;
}

// The first six cells of the example's cell file (a fall cell, a
// transition and four regular cells), `token` appended to cell `cell`.
std::string rfq_cells(const std::string& token, int cell = 4) {
  const std::string all =
      read_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / ".." / "examples" / "rfq_buncher" / "rfq.#01");
  std::string out;
  std::size_t at = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::size_t end = all.find('\n', at);
    out += all.substr(at, end - at) + (i == cell ? token : "") + "\n";
    at = end + 1;
  }
  return out;
}

// A short RFQ (line 3) in front of the line under test (line 4).
std::string lattice(const std::string& line) {
  return "1 prmtr harm=1\n1 prmtr iflag_t=1\n6 rfq 60.0 0.0 0.3 -150.0 1.0 10 1 1\n" + line +
         "\n1 drift 1.0 1.0 1.0\nstop\n";
}

struct Made {
  std::string name;  // under the task directory
  std::string text;
};

TEST(LatticeFiles, AMissingFileStopsTheRunBeforeTheRfqRuns) {
  struct Case {
    const char* line;      // line 4
    const char* keyword;
    const char* missing;   // as the message names it
    const char* where;     // the directory's note in the message
    std::vector<Made> files = {};
    std::string index = {};
    std::string more = {};
    std::string token = {};  // appended to RFQ cell 4
  };
  const std::string in_table_dir = "/tables (TABLE_DIR = 'tables/' of velmo.dat)";
  const std::string not_table_dir = " (the working directory; this table is not looked for in TABLE_DIR)";
  const std::string rz_line = "8 mhb 1000 0 10 2 0 5 3 1 2 20";
  const Case cases[] = {
      // An RF table, of a cavity (IFLAG_CAV = 1) and of a buncher.
      {"1 cav 10 1 1 0 40", "cav", "tables/eh_MWS.#01", "", {{"fi_in.dat", "-30\n"}}, "IFLAG_CAV=1"},
      {"2 bunch 10 1 1 0 20", "bunch", "tables/eh_MWS.#02", ""},
      // A static table; the second 2-D table of a comb line.
      {"3 einz 1.0 10.0 1.0 20", "einz", "tables/eh_EMS.#03", ""},
      {"6 comb 1.0 10.0 2.0 20 a& 7 b 1.0", "comb", "tables/eh_EMS.#07", "", {{"tables/eh_EMS.#06", ""}}},
      // The on-axis table of a table-model solenoid.
      {"4 sol 1000 30 30 2 0 20", "sol", "tables/solenoid.#04", "", {}, "ISOL=1"},
      // The stripper file.
      {"1 strip 0 0 0 0", "strip", "tables/stripper.#01", ""},
      // Tables of the working directory: one in TABLE_DIR is not the one read.
      {rz_line.c_str(), "mhb", "MHBrz.#08", "", {{"tables/MHBrz.#08", ""}}, "IFLAG_MHB=1"},
      {"9 ebfld 1 1 10 2", "ebfld", "eh_EMS.#09", "", {{"tables/eh_EMS.#09", ""}}},
      // The table an RFQ cell names: the RFQ itself does not start.
      {"1 drift 1.0 1.0 1.0", "rfq", "tables/eh_EMS.#05", "", {}, {}, {}, " eh_EM.#05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TaskRun run(velmo("", c.index, c.more), lattice(c.line));
    std::filesystem::create_directory(run.dir / "tables");
    run.file("tables/rfq.#01", rfq_cells(c.token));
    for (const Made& f : c.files) run.file(f.name, f.text);
    EXPECT_NE(run.go(), 0);
    const std::string screen = run.screen.str();
    EXPECT_NE(screen.find(" file " + std::string(c.missing) + " not found or not readable"), std::string::npos)
        << screen;
    const std::string file = std::filesystem::path(c.missing).filename().string();
    const bool working = std::string(c.missing).find('/') == std::string::npos;
    const int line = std::string(c.keyword) == "rfq" ? 3 : 4;
    const std::string origin = " sclinac.dat line " + std::to_string(line) + " (" + c.keyword + ") reads " + file +
                               " from the directory " + run.dir.path().string() +
                               (working ? not_table_dir : in_table_dir);
    EXPECT_NE(screen.find(origin), std::string::npos) << origin << "\n" << screen;
    if (std::string(c.keyword) == "rfq") {
      EXPECT_NE(screen.find(" cell 4 of the RFQ (line 4 of tables/rfq.#01) names its table by eh_EM.#05"),
                std::string::npos)
          << screen;
    }
    for (const std::string& row : run.lines_of("out.dat")) EXPECT_EQ(row.find(" rfq "), std::string::npos) << row;
  }
}

// The same lattice runs through the RFQ once its file is there: the file
// looked for is the one the line reads (TABLE_DIR here).
TEST(LatticeFiles, TheFileInItsDirectoryLetsTheRunGoOn) {
  TaskRun run(velmo("", "", ""), lattice("1 strip 0 0 0 0"));
  std::filesystem::create_directory(run.dir / "tables");
  run.file("tables/rfq.#01", rfq_cells(""));
  run.file("tables/stripper.#01", "1\n1\n1.0\n0\n40.0\n");
  EXPECT_EQ(run.go(), 0) << run.screen.str();
  int rfq_rows = 0;
  for (const std::string& row : run.lines_of("out.dat")) rfq_rows += row.find(" rfq ") != std::string::npos;
  EXPECT_GE(rfq_rows, 1);
}

// Lines that read no file on the road the run takes need none: a cav line
// with IFLAG_CAV = 0, a strip line passed over (IFLAG_HALO = 1), a sol
// line of the matrix model (ISOL = 0), an mhb4 line without field
// (IFLAG_MHB not 0), a line behind the stop line; and the error files of
// an error study that draws its errors.
TEST(LatticeFiles, LinesThatReadNoFileNeedNone) {
  struct Case {
    const char* line;
    std::string index;
    std::vector<Made> files = {};
    std::string more = {};
  };
  const Case cases[] = {
      {"1 cav 10 1 1 0 40", "IFLAG_CAV=0", {{"fi_in.dat", "-30\n"}}},
      {"1 strip 0 0 0 0", "IFLAG_HALO=1"},
      {"4 sol 1000 30 30 2 0 20", "ISOL=0"},
      {"7 mhb4 10 2 0 1 100 0 2 0 0 3 0 0 4 0 0 10", "IFLAG_MHB=1"},
      {"1 drift 1 1 1\nstop\n3 einz 1.0 10.0 1.0 20", ""},
      {"1 drift 1 1 1", "IFLAG_CORR=2, NRZ=1", {}, "&CORRECT IFLAG_VRAND=0 /\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TaskRun run(velmo("", c.index, c.more), std::string("1 drift 1.0 1.0 1.0\n") + c.line + "\nstop\n");
    for (const Made& f : c.files) run.file(f.name, f.text);
    EXPECT_EQ(run.go(), 0) << run.screen.str();
  }
}

// An error study that reads its errors (IFLAG_VRAND = -1) needs the file
// of every seed before the nominal pass.
TEST(LatticeFiles, ErrorFilesOfEverySeedAreFoundBeforeTheRun) {
  TaskRun run(velmo("", "IFLAG_CORR=2, NRZ=2, NRZ_MIN=3", "&CORRECT IFLAG_VRAND=-1 /\n"),
              "1 drift 1.0 1.0 1.0\nstop\n");
  run.file("vrand_003.dat", "");
  EXPECT_NE(run.go(), 0);
  const std::string screen = run.screen.str();
  EXPECT_NE(screen.find(" file vrand_004.dat not found or not readable"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" the error study reads the errors of seed 4 from vrand_004.dat in the working directory " +
                        run.dir.path().string() + " (IFLAG_VRAND = -1 of velmo.dat, seeds NRZ_MIN = 3 to 4)"),
            std::string::npos)
      << screen;
  EXPECT_TRUE(run.lines_of("out.dat").empty());
}

// A restart asks for the files of the lines it runs: not the stripper file
// of a strip line in front of its restart line, nor the table of an RFQ
// cell up to the one it resumes after; a cell behind it that names a
// missing table is refused.
TEST(LatticeFiles, ARestartNeedsTheFilesOfTheLinesItRunsOnly) {
  auto lattice_with = [](const char* scrch) {
    return std::string("1 prmtr harm=1\n1 prmtr iflag_t=1\n1 strip 0 0 0 0\n") + scrch +
           "\n6 rfq 60.0 0.0 0.3 -150.0 1.0 10 1 1\n1 drift 1.0 1.0 1.0\nstop\n";
  };
  TaskRun save(velmo("", "", ""), lattice_with("-5 scrch 4"));
  std::filesystem::create_directory(save.dir / "tables");
  save.file("tables/rfq.#01", rfq_cells(""));
  save.file("tables/stripper.#01", "1\n1\n1.0\n0\n50.0\n");
  ASSERT_EQ(save.go(), 0) << save.screen.str();
  for (const int cell : {4, 5}) {
    SCOPED_TRACE(cell);
    TaskRun restart(velmo("", "", ""), lattice_with("5 scrch 4"));
    std::filesystem::create_directory(restart.dir / "tables");
    restart.file("tables/rfq.#01", rfq_cells(" eh_EM.#05", cell));
    std::filesystem::copy_file(save.dir / "scratch.#05", restart.dir / "scratch.#05");
    const int status = restart.go();
    const std::string screen = restart.screen.str();
    if (cell == 4) {
      EXPECT_EQ(status, 0) << screen;
    } else {
      EXPECT_NE(status, 0);
      EXPECT_NE(screen.find(" file tables/eh_EMS.#05 not found or not readable"), std::string::npos) << screen;
      EXPECT_NE(screen.find(" cell 5 of the RFQ (line 5 of tables/rfq.#01)"), std::string::npos) << screen;
    }
  }
}

}  // namespace
}  // namespace linac
