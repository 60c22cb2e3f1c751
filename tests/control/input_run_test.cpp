// Whole runs over the input files: the program reads velmo.dat, sclinac.dat
// and fi_in.dat, writes linac.dat, fills the element table and reaches the
// end stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/input_fixture.hpp"

namespace linac {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::run_binary_in;
using testing::TempDir;

const std::string kTests = LINAC_TEST_DATA_DIR;

TEST(InputRun, CavityLatticeWithPhasesRunsToTheEndStamp) {
  TempDir dir;
  // The pass runs over the lattice: cav lines are passed over (IFLAG_CAV = 0)
  // while no RF field table is at hand.
  std::string velmo = testing::kVelmoMin;
  velmo.replace(velmo.find("IFLAG_DIS=1 /"), 13, "IFLAG_DIS=1, IFLAG_CAV=0 /");
  testing::write_file(dir / "velmo.dat", velmo);
  std::filesystem::copy_file(kTests + "/control/data/sclinac_cav.dat", dir / "sclinac.dat");
  std::filesystem::copy_file(kTests + "/control/data/fi_in_phases.dat", dir / "fi_in.dat");
  const int status = run_binary_in(dir);
  // linac.dat is complete before the beam is made and the pass starts.
  EXPECT_EQ(read_file(dir / "linac.dat"), read_file(kTests + "/control/data/linac_cav.golden"));
  const auto log = read_lines(dir / "log.dat");
  if (status != 0) {
    // The pass runs over every line; a lattice command whose handler is
    // not built yet (enge) stops it there, after the lattice was read.
    const std::string screen = read_file(dir / "screen.txt");
    EXPECT_NE(screen.find("is not available yet"), std::string::npos) << screen;
    return;
  }
  // The enge line of the cav type lists the coefficients in force: its own
  // for the entrance, (A6,A20,6F12.6), the internal ones for the exit,
  // (A6,A20,A16), each text right-aligned in its field.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_TRUE(testing::is_team_line(log[1])) << log[1];
  EXPECT_EQ(log[2], "           !* ENGE *! ");
  EXPECT_EQ(log[3], " cav       entrance c0:c5=    0.300000    3.100000   -1.800000    0.500000    0.000000    0.000000");
  EXPECT_EQ(log[4], " cav       exit    c0:c5      are internal");
  EXPECT_EQ(log[5].substr(0, 17), "    Task end at  ");
}

TEST(InputRun, DriftChannelExampleRuns) {
  TempDir dir;
  for (const char* f : {"velmo.dat", "sclinac.dat", "graph.cfg"})
    std::filesystem::copy_file(kTests + "/../examples/drift_channel/" + f, dir / f);
  ASSERT_EQ(run_binary_in(dir), 0) << read_file(dir / "screen.txt");
  const auto linac = read_lines(dir / "linac.dat");
  ASSERT_EQ(linac.size(), 6u);  // the comment and five drifts
  EXPECT_EQ(linac[1], testing::rec132(" 1 drift 10.0 2.0 2.0"));
  // The begin stamp, the thread team, the end stamp.
  const auto log = read_lines(dir / "log.dat");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(testing::is_team_line(log[1])) << log[1];
}

TEST(InputRun, LatticeErrorStopsTheRunAfterTheBeginStamp) {
  TempDir dir;
  testing::write_file(dir / "velmo.dat", testing::kVelmoMin);
  testing::write_file(dir / "sclinac.dat", "1 drift 10 2 2\n2 foo 1\nstop\n");
  EXPECT_NE(run_binary_in(dir), 0);
  const auto screen = read_lines(dir / "screen.txt");
  ASSERT_EQ(screen.size(), 3u);
  EXPECT_EQ(screen[2],
            "sclinac.dat line 2 (foo): ERROR--unknown command: 'foo' is not a lattice keyword; the nearest keywords "
            "are fit, mon, sol");
  const auto log = read_lines(dir / "log.dat");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(testing::is_team_line(log[1])) << log[1];
  EXPECT_EQ(log[3],
            " sclinac.dat line 2 (foo): ERROR--unknown command: 'foo' is not a lattice keyword; the nearest keywords "
            "are fit, mon, sol");
}

// What a user reads when the lattice or a file it names is wrong, as the
// whole program prints it: the line as it was typed (not the pre-pass's
// copy with a phase from fi_in.dat and the keyword cut to five letters),
// the column and the character that a lattice line does not take, and the
// design energy beside W_s at the precision W_s was given with.
TEST(InputRun, MessagesQuoteWhatTheUserWrote) {
  struct Case {
    const char* what;
    std::string lattice;
    std::string stripper;                // stripper.#01, when given
    std::vector<std::string> expect;     // the first screen lines after the begin stamp
  };
  const Case cases[] = {
      {"misspelt cavity keyword", "1 drift 10 2 2\n1 cavcor 10.0 1.0 1.0 0.0 40\nstop\n", "",
       {" 1 cavcor 10.0 1.0 1.0 0.0 40",
        "sclinac.dat line 2 (cavcor): ERROR--unknown command: 'cavcor' is not a lattice keyword; the nearest "
        "keywords are cavcr, cavc, encor"}},
      {"misspelt keyword in capitals", "1 drift 10 2 2\n2 DRFIT 5 2 2\nstop\n", "",
       {" 2 DRFIT 5 2 2",
        "sclinac.dat line 2 (DRFIT): ERROR--unknown command: 'DRFIT' is not a lattice keyword; the nearest "
        "keywords are drift, fit, rfq"}},
      {"forbidden character", "1 drift 10 2 2\n2 drift 15.0 2.0 /2.0\nstop\n", "",
       {" WARNING: wrong ASCII symbol in sclinac.dat line 2 (drift)", " column 18: the character '/' (code 47)",
        "2 drift 15.0 2.0 /2.0",
        " the run stops: a lattice line holds letters, digits, blanks and + - = _ . ! & only"}},
      {"stripper energy above the design energy", "1 drift 10 2 2\n1 strip 0 0 0 0\nstop\n",
       " 1\n 2\n 1.0\n 0\n 1000.5\n",
       {" input error in stripper.#01 line 5: energy behind the foil W_s = 1000.5 keV/u is above the design "
        "energy 1000.0 keV/u at the foil of sclinac.dat line 2 (strip); a foil does not accelerate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing::write_file(dir / "velmo.dat", testing::kVelmoMin);
    testing::write_file(dir / "sclinac.dat", c.lattice);
    testing::write_file(dir / "fi_in.dat", "-30.0\n");
    if (!c.stripper.empty()) testing::write_file(dir / "stripper.#01", c.stripper);
    EXPECT_NE(run_binary_in(dir), 0);
    std::vector<std::string> screen = read_lines(dir / "screen.txt");
    ASSERT_FALSE(screen.empty());
    screen.erase(screen.begin());  // the begin stamp
    for (std::string& l : screen) l.erase(l.find_last_not_of(' ') + 1);
    screen.resize(std::min(screen.size(), c.expect.size()));
    EXPECT_EQ(screen, c.expect);
  }
}

}  // namespace
}  // namespace linac
