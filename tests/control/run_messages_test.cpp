// What a run says when something a user did leads it astray: a beam lost
// in a lattice line is named by that line first (the statistics' message
// about velmo.dat belongs to a beam that starts too small); a design charge
// that no state of the beam has is said; a design particle stopped by a WIN
// written in keV/u names WIN, its value and its unit; a strip line that
// makes the design charge the mean of its charges, and a restart that takes
// the currents of its file, say so while the run goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/input_fixture.hpp"
#include "fieldtables/table_writers.hpp"

namespace linac {
namespace {

using testing::TaskRun;

// One charge state of 100 particles unless `tran` says otherwise.
std::string velmo(const std::string& tran, const std::string& index = {}) {
  return "&TRAN " + tran +
         ",\n  EPSNX=0.1, ALPHX=0, BETX=100, EPSNY=0.1, ALPHY=0, BETY=100, EPSNZ=100, ALPHZ=0, BETZ=100 /\n"
         "&INDEX IGRAPH=0, ISRF=3, IFLAG_DIS=1" +
         (index.empty() ? "" : ", " + index) + " /\n";
}
const std::string kProtons = "QDESIGN=1, ADESIGN=1, WIN=1.0D6, FREQB=1.0D8, NQTOT=1, NPAT=100, QQ=1, AMASS=1";
// U 28+ at 1.2 MeV/u in front of a foil that leaves 33+ and 34+ behind it.
const std::string kUranium = "QDESIGN=28, ADESIGN=238, WIN=1.2D6, FREQB=80.5D6, NQTOT=1, NPAT=100, QQ=28, AMASS=238";
const std::string kFoil = " 2\n 33 34\n 0.5 0.5\n 0 0\n 1190.0\n";

TEST(RunMessages, EachNamesTheCauseInOrder) {
  struct Case {
    const char* what;
    std::string velmo;
    std::string lattice;
    int status;                      // 0: the run ends normally
    std::vector<std::string> lines;  // screen lines, in this order (parts of them)
    std::vector<std::string> absent = {};
    std::function<void(TaskRun&)> make = {};
  };
  const std::string velmo_line = "STAT--> too low number of particles in VELMO";
  const std::string stops = " out.dat and lost.dat hold the run up to there; the run stops";
  const std::string notice =
      " NOTE: sclinac.dat line 3 (strip): the design charge QDESIGN is now 33.5, the mean of the foil's charges "
      "33, 34 (it was 73); the lines behind the foil are set for it until a prmtr Qdesign line behind the strip line "
      "sets the charge state the lattice is tuned for";
  const std::string no_design =
      " no particle of the beam has the design charge: QDESIGN = 33.5 (set by sclinac.dat line 3 (strip) to the "
      "mean of the foil's charges), ADESIGN = 238, while the beam's charge states are Q = 33, 34 (A = 238); the "
      "elements are set for the design particle";
  // A 90 deg bend 1 cm wide, set for 33.5+: 33+ and 34+ leave the design
  // path by R (1 - cos 90 deg) dp/p = 100 cm / 67 = 1.5 cm, beyond the
  // 0.5 cm half width.
  const std::string bend = "1 bmag 200.0 100.0 90.0 4.0 1.0 0 0 0 0 20\n";
  const std::string foil_lattice = "1 drift 10.0 2.0 2.0\n1 prmtr Qdesign=73\n1 strip 0 0 0 0\n1 drift 10.0 2.0 2.0\n";
  const Case cases[] = {
      {"a beam lost inside a line", velmo(kProtons), "1 drift 10 2 2\n1 drift 10 0.0001 0.0001 10\nstop\n", 1,
       {" the whole beam is lost in sclinac.dat line 2 (drift)", stops}, {velmo_line}},
      {"a beam that starts too small", velmo("QDESIGN=1, ADESIGN=1, WIN=1.0D6, FREQB=1.0D8, NQTOT=1, NPAT=1, QQ=1, "
                                             "AMASS=1"),
       "1 drift 10 2 2\nstop\n", 1,
       {velmo_line, " 2 particles in the beam at the lattice entrance; the statistics need at least 3", stops}},
      {"a bend set for the mean charge of a foil", velmo(kUranium), foil_lattice + bend + "stop\n", 1,
       {notice, " the whole beam is lost in sclinac.dat line 5 (bmag)", no_design, stops},
       {velmo_line},
       [](TaskRun& r) { r.file("stripper.#01", kFoil); }},
      // The design charge set behind the foil: no notice, and the bend
      // takes 34+ through.
      {"a foil with the design charge set behind it", velmo(kUranium),
       "1 drift 10.0 2.0 2.0\n1 strip 0 0 0 0\n1 prmtr Qdesign=34\n" + bend + "stop\n", 0, {}, {" NOTE:"},
       [](TaskRun& r) { r.file("stripper.#01", kFoil); }},
      // WIN = 30 eV/u meant as 30 keV/u: a retarding field of 100 V/cm over
      // 1 cm stops a deuteron of 0.03 keV/u (60 eV against 100 V).
      {"WIN in keV/u", velmo("QDESIGN=1, ADESIGN=2, WIN=30.0, FREQB=1.0D8, NQTOT=1, NPAT=100, QQ=1, AMASS=2"),
       "1 drift 5.0 1.0 1.0\n1 einz 1.0 10.0 1.5 20\nstop\n", 1,
       {" sclinac.dat line 2 (einz): the design particle cannot reach z = 1 cm of the element",
        " it entered this element with 0.03 keV/u; the lattice begins at the design energy WIN = 30 eV/u of "
        "velmo.dat (0.03 keV/u; WIN is in eV/u: 30 keV/u is WIN = 30D3)"},
       {},
       [](TaskRun& r) {
         Table3DLayout l = table_layout(2.0, 2.0, 5.0, {0, 0, 0});
         write_table3d(r.sim->units, "eh_EMS.#01", l, kKindE, analytic::uniform({0.0, 0.0, -100.0}, {0, 0, 0}));
       }},
      // A restart from a run whose prmtr current line set 0.5 mA.
      {"a restart with the currents of its file", velmo(kProtons),
       "1 drift 10 2 2\n1 prmtr current=0.5\n5 scrch\n1 drift 10 2 2\nstop\n", 0,
       {" NOTE: sclinac.dat line 3 (scrch): the restart takes the beam currents of scratch.#05, CURRENT = 0.5 mA, not "
        "those of velmo.dat (0 mA); a prmtr current line behind the restart line sets others"},
       {},
       [](TaskRun& r) {
         TaskRun save(velmo(kProtons), "1 drift 10 2 2\n1 prmtr current=0.5\n-5 scrch\n1 drift 10 2 2\nstop\n");
         ASSERT_EQ(save.go(), 0) << save.screen.str();
         std::filesystem::copy_file(save.dir / "scratch.#05", r.dir / "scratch.#05");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskRun run(c.velmo, c.lattice);
    if (c.make) c.make(run);
    EXPECT_EQ(run.go() != 0, c.status != 0);
    const std::string screen = run.screen.str();
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = screen.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << screen;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const std::string& line : c.absent) EXPECT_EQ(screen.find(line), std::string::npos) << line << "\n" << screen;
    // The messages of a stop and the notices stand in log.dat too.
    const std::string log = testing::read_file(run.dir / "log.dat");
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace linac
