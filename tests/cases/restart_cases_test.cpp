// Restarts against the whole run, through the program as a user runs it: a
// run restarted at its save line writes, from there on, what the run that
// saved the beam writes (wtmp.dat, out.dat, coord.dat, lost.dat and the
// ascii dumps wherever the save line stands, the outputs of the requests
// pending at the save line, out_q.dat with the saved charge-state range; a
// file of the second layout goes on with the chain's phase it holds); every
// prmtr parameter and keyword whose line leaves state for later lines is
// resumed or refused, generated from the program's tables; and a strip line that
// the beam would reach with space charge on is refused on every route by
// which space charge gets switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/case_harness.hpp"
#include "support/restart_rows.hpp"
#include "control/lattice_reader.hpp"
#include "control/restart_lines.hpp"
#include "fieldtables/table_writers.hpp"

namespace linac {
namespace {

using testing::from_row;
using testing::is_entry_row;
using testing::nominal_coord;
using testing::nominal_rows_from;
using testing::read_file;
using testing::rows_from;
using testing::trace_blocks;
using testing::read_lines;
using testing::run_program;
using testing::SavedRecords;
using testing::TempDir;
using testing::write_file;

using Lines = std::vector<std::string>;
using Edits = testing::TextEdits;

// velmo.dat of examples/<example> with each text replaced as given.
std::string example_velmo(const std::string& example, const Edits& edits) {
  return testing::with_edits(
      read_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / ".." / "examples" / example / "velmo.dat"), edits);
}

// Argon 8+, 9+ at 1 MeV/u, 5 mA each (the space-charge example with fewer
// particles); model 0 is 3-D, 1 is 2-D.
std::string sc_velmo(int model) {
  return example_velmo("space_charge_drift", {{"NPAT = 6000, 6000", "NPAT = 400, 400"},
                                              {"IFLAG_DIS = 1", fmt::format("IFLAG_DIS = 1, IFLAG2D = {}", model)}});
}

// Argon 7+, 8+, 9+ at 1 MeV/u through the drift channel example, without
// current and plots, n particles per state.
std::string channel_velmo(int n) {
  return example_velmo("drift_channel",
                       {{"NPAT = 12000, 12000, 12000", fmt::format("NPAT = {}, {}, {}", n, n, n)},
                        {"IGRAPH = 1", "IGRAPH = 0"}});
}

// Argon 8+ alone through the same channel, 300 particles, with the given
// current (mA).
std::string argon8_velmo(double current) {
  return example_velmo("drift_channel",
                       {{"NQTOT = 3, NPAT = 12000, 12000, 12000", "NQTOT = 1, NPAT = 300"},
                        {"QQ = 7.0, 8.0, 9.0, AMASS = 40.0, 40.0, 40.0, CURRENT = 0.0, 0.0, 0.0",
                         fmt::format("QQ = 8.0, AMASS = 40.0, CURRENT = {:.1f}", current)},
                        {"IGRAPH = 1", "IGRAPH = 0"}});
}

// The whole run, whose lattice saves the beam at its scrch line (number
// -5), and the run restarted there from its scratch.#05 (number 5).
struct WholeAndRestart {
  TempDir whole, again;
  int status_whole = -1, status_again = -1;

  // lattice holds {} where the scrch number goes; setup prepares both
  // directories (field tables).
  WholeAndRestart(const std::string& velmo, const std::string& lattice, void (*setup)(const TempDir&) = nullptr) {
    for (const TempDir* d : {&whole, &again}) {
      write_file(*d / "velmo.dat", velmo);
      if (setup) setup(*d);
    }
    write_file(whole / "sclinac.dat", fmt::format(fmt::runtime(lattice), -5));
    write_file(again / "sclinac.dat", fmt::format(fmt::runtime(lattice), 5));
    // One thread: the results do not depend on the team, and small runs
    // spend no processor time on idle threads.
    status_whole = run_program(whole.path(), 1);
    if (status_whole != 0 || !std::filesystem::exists(whole / "scratch.#05")) return;
    std::filesystem::copy_file(whole / "scratch.#05", again / "scratch.#05");
    status_again = run_program(again.path(), 1);
  }
  void expect_ran() const {
    ASSERT_EQ(status_whole, 0) << read_file(whole / "screen.txt");
    ASSERT_EQ(status_again, 0) << read_file(again / "screen.txt");
  }
};

// A quadrupole field table for the einz lines: E = g (x, -y), g = -200
// V/cm^2, over 2 x 2 x 15 cm; made once and copied.
void quad_table(const TempDir& d) {
  static const TempDir made;
  if (!std::filesystem::exists(made / "eh_EMS.#01")) {
    const std::string cmd = "cd '" + made.path().string() + "' && '" LINAC_MAKE_FIELD_TABLE
                            "' ems0 quad eh_EMS.#01 g=-200 xmax=2 ymax=2 zmax=15 > tables.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::filesystem::copy_file(made / "eh_EMS.#01", d / "eh_EMS.#01");
}

// Every request pending at the save line is served by the restarted run as
// by the whole run: its files are those of the whole run (equal where the
// whole run writes them only behind the save line; the whole run's file
// ends with the restart's where the request began in front of it, as the
// field-extraction line whose z and voltage run on across the save line).
// sc_warning.dat labels each grid report by whether an output request is
// pending; its reports come when the mesh class changes, which the first
// check of a restarted run always is, so the 3-D case (whose class changes
// behind the save line in the whole run too) compares it.
TEST(Restart, RequestsPendingAtTheSaveLineWriteWhatTheWholeRunWrites) {
  struct Case {
    const char* what;
    std::string velmo;
    const char* lattice;
    void (*setup)(const TempDir&);
    std::vector<const char*> equal, tail;
  };
  const Case cases[] = {
      {"3-D space-charge output",
       sc_velmo(0),
       "1 drift 20.0 1.5 1.5 20\n"
       "1 prmtr outSC=5 0.1 0.2 0.3 3\n"
       "{} scrch\n"
       "2 drift 20.0 0.3 -0.3 20\n"
       "3 drift 30.0 1.5 1.5 30\n"
       "stop\n",
       nullptr,
       {"denSC.dat", "uSC.dat", "ExSC.dat", "EySC.dat", "EzSC.dat"},
       {"sc_warning.dat"}},
      {"2-D space-charge output",
       sc_velmo(1),
       "1 drift 20.0 1.5 1.5 20\n"
       "1 prmtr outSC=3 0.1 0.2 0.0 -1\n"
       "{} scrch\n"
       "2 drift 20.0 1.5 1.5 20\n"
       "stop\n",
       nullptr,
       {"denSC.dat", "uSC.dat", "ExSC.dat", "EySC.dat"},
       {}},
      {"field extraction along a line",
       channel_velmo(100),
       "1 prmtr dev_field=0.1 0.05\n"
       "1 einz 1 30 1 10\n"
       "{} scrch\n"
       "1 einz 1 30 1 10\n"
       "stop\n",
       quad_table,
       {},
       {"dev_field.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WholeAndRestart run(c.velmo, c.lattice, c.setup);
    run.expect_ran();
    for (const char* f : c.equal) {
      ASSERT_TRUE(std::filesystem::exists(run.again / f)) << f;
      EXPECT_EQ(read_file(run.again / f), read_file(run.whole / f)) << f;
    }
    for (const char* f : c.tail) {
      ASSERT_TRUE(std::filesystem::exists(run.again / f)) << f;
      const std::string part = read_file(run.again / f);
      const std::string all = read_file(run.whole / f);
      EXPECT_FALSE(part.empty()) << f;
      ASSERT_LE(part.size(), all.size()) << f;
      EXPECT_EQ(all.substr(all.size() - part.size()), part) << f;
    }
  }
}

// The field extraction takes its mode from its prmtr line: a restarted
// lattice without that line there is refused, naming the file and the line.
TEST(Restart, APendingFieldExtractionNeedsItsLineInTheRestartedLattice) {
  const WholeAndRestart run(channel_velmo(100),
                            "1 prmtr dev_field=0.1 0.05\n1 einz 1 30 1 10\n{} scrch\n1 einz 1 30 1 10\nstop\n",
                            quad_table);
  run.expect_ran();
  write_file(run.again / "sclinac.dat", "1 drift 10.0 2.0 2.0\n1 einz 1 30 1 10\n5 scrch\n1 einz 1 30 1 10\nstop\n");
  EXPECT_NE(run_program(run.again.path()), 0);
  const std::string screen = read_file(run.again / "screen.txt");
  EXPECT_NE(screen.find(" beam-state file scratch.#05, record 2: the field extraction pending at its save "
                        "point was requested by sclinac.dat line 1 (drift)"),
            std::string::npos)
      << screen;
}

// The example's Gaussian gap table (eh_MWS.#01) and fi_in.dat: every cav
// line runs 30 degrees before the crest. The table is made once and copied.
void gap_table(const TempDir& d) {
  static const TempDir made;
  if (!std::filesystem::exists(made / "eh_MWS.#01")) {
    const std::string cmd = "cd '" + made.path().string() + "' && bash '" LINAC_TEST_DATA_DIR
                            "/../examples/cavity_linac/make_tables.sh' '" LINAC_MAKE_FIELD_TABLE "' > tables.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(made / "tables.txt");
  }
  std::filesystem::copy_file(made / "eh_MWS.#01", d / "eh_MWS.#01");
  write_file(d / "fi_in.dat", "-30.0\n-30.0\n-30.0\n");
}

// Two charge states 1, 2 of the stripper behind the foil of every strip line.
void stripper_file(const TempDir& d) { write_file(d / "stripper.#01", " 2\n 10 11\n 0.4 0.6\n 0 0\n 990\n"); }

// Deuterons (the cavity example's design particle) at 1 MeV/u, 100 MHz,
// one charge state of n particles; every cav line's amplitude is drawn
// within +-5 % (DEESRF), one uniform deviate per line.
std::string deuteron_velmo(int n) {
  return example_velmo("cavity_linac", {{"FREQB = 100.0D6,", "FREQB = 100.0D6, DEESRF = 0.05,"},
                                        {"NQTOT = 2, NPAT = 2500, 2500,", fmt::format("NQTOT = 1, NPAT = {},", n)},
                                        {"QQ = 1.0, 1.0, AMASS = 2.0, 2.0, CURRENT = 0.0, 0.0,",
                                         "QQ = 1.0, AMASS = 2.0, CURRENT = 0.0,"}});
}

// A file of the second layout holds the chain's exit phase among the
// phases of the element being run, but no element phase, frame or random
// stream. tests/cases/restart_layout2 holds one, saved inside a chain
// behind a cavity (README there): the restarted run's design particle
// starts at the chain's phase, so the second gap gives it the whole run's
// gain and every exit phase and energy of wtmp.dat from the save line on
// is the whole run's; the element phase the file does not hold reads 0 on
// the lines that carry the chain's (the save line and the drift behind
// it).
TEST(Restart, AFileOfTheSecondLayoutGoesOnWithTheChainsPhase) {
  const std::filesystem::path fixture = std::filesystem::path(LINAC_TEST_DATA_DIR) / "cases" / "restart_layout2";
  const std::string lattice = read_file(fixture / "sclinac_saving.dat");
  const std::size_t at = lattice.find("-1 scrch");
  ASSERT_NE(at, std::string::npos);
  TempDir whole, again;
  for (const TempDir* d : {&whole, &again}) {
    gap_table(*d);
    std::filesystem::copy_file(fixture / "velmo.dat", *d / "velmo.dat");
  }
  write_file(whole / "sclinac.dat", lattice);
  write_file(again / "sclinac.dat", std::string(lattice).replace(at, 8, "1 scrch"));
  std::filesystem::copy_file(fixture / "scratch.#01", again / "scratch.#01");
  ASSERT_EQ(run_program(whole.path()), 0) << read_file(whole / "screen.txt");
  ASSERT_EQ(run_program(again.path()), 0) << read_file(again / "screen.txt");
  const Lines w = rows_from(read_lines(whole / "wtmp.dat"), 4, 5);
  const Lines r = rows_from(read_lines(again / "wtmp.dat"), 4, 5);
  ASSERT_EQ(w.size(), 5u);  // scrch, drift, cav, prmtr, drift
  ASSERT_EQ(r.size(), w.size());
  // (I5,A9,4E15.5): line and name, then the element phase in columns
  // 15..29, the exit phase and the two energies behind it.
  for (std::size_t k = 0; k < w.size(); ++k) {
    SCOPED_TRACE(w[k]);
    EXPECT_EQ(r[k].substr(29), w[k].substr(29));
    EXPECT_EQ(r[k].substr(14, 15), k < 2 ? "    0.00000E+00" : w[k].substr(14, 15));
  }
  // The second gap's gain, as the whole run has it: 1036.7 to 1093.5 keV/u.
  EXPECT_EQ(w[2].substr(44), "    0.10367E+04    0.10935E+04");
}

// A file of the fourth layout holds the line settings and each particle's
// z but not the statistics the save line's rows showed: a run restarted
// from it takes those afresh from the saved beam, as the program that
// wrote it did. tests/cases/restart_layout4 holds one as that program
// wrote it, saved straight behind a switch to time mode and behind two
// losses, and the files that program wrote when it restarted from it
// (README there): the restart writes them again byte for byte (its entry
// and scrch rows in time mode, the ascii dump's zloss of the two losses
// from the file).
TEST(Restart, AFileOfTheFourthLayoutRestartsAsItDidWhenItWasWritten) {
  const std::filesystem::path fixture = std::filesystem::path(LINAC_TEST_DATA_DIR) / "cases" / "restart_layout4";
  const std::string file = read_file(fixture / "scratch.#01");
  ASSERT_GE(file.size(), 12u);
  ASSERT_EQ(file.substr(8, 4), std::string("\x04\0\0\0", 4));  // the layout mark's version
  std::string lattice = read_file(fixture / "sclinac_saving.dat");
  const std::size_t at = lattice.find("-1 scrch");
  ASSERT_NE(at, std::string::npos);
  TempDir again;
  gap_table(again);
  std::filesystem::copy_file(fixture / "velmo.dat", again / "velmo.dat");
  std::filesystem::copy_file(fixture / "scratch.#01", again / "scratch.#01");
  write_file(again / "sclinac.dat", lattice.replace(at, 8, "1 scrch"));
  ASSERT_EQ(run_program(again.path()), 0) << read_file(again / "screen.txt");
  for (const char* f : {"out.dat", "wtmp.dat", "coord.dat", "lost.dat", "ascii.#003"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(read_file(again / f), read_file(fixture / "restarted" / f));
  }
}

// The charge-state range of the statistics and the out_q.dat switch, both
// set in front of the save line, hold in the restarted run: out.dat and
// out_q.dat from the save line on are the whole run's (the range covers
// states 2 and 3 of three; a narrow drift behind the save line loses
// particles).
TEST(Restart, ChargeRangeAndOutQOfTheSavedRunHold) {
  const WholeAndRestart run(channel_velmo(300),
                            "1 prmtr nqtot0=2\n"
                            "1 prmtr nqtot1=3\n"
                            "1 prmtr outQ=1\n"
                            "1 drift 10.0 2.0 2.0\n"
                            "{} scrch\n"
                            "2 drift 10.0 0.3 0.3\n"
                            "3 drift 10.0 2.0 2.0\n"
                            "stop\n");
  run.expect_ran();
  const Lines whole = from_row(read_lines(run.whole / "out.dat"), 5);
  const Lines again = from_row(read_lines(run.again / "out.dat"), 5);
  ASSERT_EQ(whole.size(), 4u);  // lines 5 to 7 and the end of the pass
  EXPECT_EQ(again, whole);
  // Two lines per block, for states 2 and 3.
  ASSERT_TRUE(std::filesystem::exists(run.again / "out_q.dat"));
  const Lines q_whole = from_row(read_lines(run.whole / "out_q.dat"), 5);
  EXPECT_EQ(q_whole.size(), 6u);
  EXPECT_EQ(from_row(read_lines(run.again / "out_q.dat"), 5), q_whole);
}

// The statistics of the save line's rows that a restart file holds (record
// 8) are shown as the saving run's on the restarted run's entry and scrch
// rows. Right behind the element that took them the file holds the
// particles they were taken from, which give them again; wherever the save
// line stands each must fit the out.dat column it is shown in, and the
// live count the file's live particles, also behind a prmtr line that
// changed the charge-state range after they were taken. An altered value
// is refused naming the file, the record and the value; the files as
// written restart.
TEST(Restart, TheSavedStatisticsAreThoseOfTheSavedBeam) {
  // Record 8 of layout 5: six reals and eleven integers, then the out.dat
  // record of the save position (32 reals), ..., the live and lost counts.
  constexpr std::size_t kRow = 6 * 8 + 11 * 4;
  enum Value : std::size_t { exn_rms4 = 0, x_rms = 6, xc = 15, w_mean = 21, beta_x = 27 };
  struct Edit {
    std::size_t at;  // of the value in record 8 (end: from the end, the live count)
    double factor, add;
  };
  const std::string behind_drift = "1 drift 10.0 2.0 2.0\n{} scrch\n2 drift 10.0 2.0 2.0\nstop\n";
  const std::string behind_prmtr = "1 drift 10.0 2.0 2.0\n1 prmtr iflag_qq=2\n{} scrch\n2 drift 10.0 2.0 2.0\nstop\n";
  const std::string of_stats = "of the save line's statistics = ";
  const std::string particles_give = ", but the particles of the file, from which it was taken, give ";
  const std::string no_fit = ": the statistics of the save line's rows, which the restarted run's entry and scrch "
                             "rows show, do not fit them: ";
  struct Case {
    const char* what;
    const std::string& lattice;
    std::vector<Edit> edits;
    std::vector<std::string> expect;  // parts of the stop; none: the restart runs
  };
  const std::size_t live = std::string::npos;
  const Case cases[] = {
      {"as written, behind an element", behind_drift, {}, {}},
      {"as written, behind a prmtr line", behind_prmtr, {}, {}},
      {"x_rms times 10", behind_drift, {{kRow + 8 * x_rms, 10.0, 0.0}}, {"record 8: x_rms " + of_stats, particles_give}},
      {"Xc + 1 cm", behind_drift, {{kRow + 8 * xc, 1.0, 1.0}}, {"record 8: Xc " + of_stats, particles_give}},
      {"mean energy times 2", behind_drift, {{kRow + 8 * w_mean, 2.0, 0.0}},
       {"record 8: mean energy " + of_stats, particles_give}},
      {"emittance 1e300", behind_prmtr, {{kRow + 8 * exn_rms4, 0.0, 1e300}},
       {"record 8" + no_fit + "out.dat column 4*exn_rms[cm*mrad] = 1e+303 does not fit its field F12.5"}},
      {"Twiss beta 1e300", behind_prmtr, {{kRow + 8 * beta_x, 0.0, 1e300}},
       {"record 8" + no_fit + "out.dat column b_x[cm/mrad] = 1e+297 does not fit its field F12.5"}},
      {"mean energy 1e300", behind_drift, {{kRow + 8 * w_mean, 0.0, 1e300}},
       {"record 8: mean energy " + of_stats + "1e+300" + particles_give}},
      {"mean energy 1e300 behind a prmtr line", behind_prmtr, {{kRow + 8 * w_mean, 0.0, 1e300}},
       {"record 8" + no_fit + "out.dat column Energy[MeV/u] = 1e+300 does not fit its field F12.5"}},
      // 3 x 101 slots: 303 live particles at most in the file's states.
      {"live count + 300 behind a prmtr line", behind_prmtr, {{live, 1.0, 300.0}},
       {"record 8: live count of the save line's statistics (the file holds ",
        " live particles in the charge states 1 to 3, whose range a prmtr line in front of the save line changed) = "}},
  };
  // The whole run of each lattice, once: it saves the file the cases alter.
  const TempDir whole_drift, whole_prmtr;
  for (const auto& [whole, lattice] : {std::pair{&whole_drift, &behind_drift}, std::pair{&whole_prmtr, &behind_prmtr}}) {
    write_file(*whole / "velmo.dat", channel_velmo(100));
    write_file(*whole / "sclinac.dat", fmt::format(fmt::runtime(*lattice), -5));
    ASSERT_EQ(run_program(whole->path(), 1), 0) << read_file(*whole / "screen.txt");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir& whole = &c.lattice == &behind_drift ? whole_drift : whole_prmtr;
    const TempDir again;
    write_file(again / "velmo.dat", channel_velmo(100));
    write_file(again / "sclinac.dat", fmt::format(fmt::runtime(c.lattice), 5));
    SavedRecords file(read_file(whole / "scratch.#05"));
    for (const Edit& e : c.edits) {
      if (e.at == live) {
        const std::size_t at = file.rec[8].size() - 8;
        file.put_int(8, at, static_cast<std::int32_t>(file.int_at(8, at) * e.factor + e.add));
      } else {
        file.put_double(8, e.at, file.double_at(8, e.at) * e.factor + e.add);
      }
    }
    write_file(again / "scratch.#05", file.framed());
    const int status = run_program(again.path(), 1);
    const std::string screen = read_file(again / "screen.txt");
    if (c.expect.empty()) {
      EXPECT_EQ(status, 0) << screen;
      const int save_line = static_cast<int>(std::count(c.lattice.begin(), c.lattice.begin() + c.lattice.find("{}"), '\n')) + 1;
      EXPECT_EQ(from_row(read_lines(again / "out.dat"), save_line), from_row(read_lines(whole / "out.dat"), save_line));
      continue;
    }
    EXPECT_NE(status, 0);
    EXPECT_NE(screen.find(" beam-state file scratch.#05, record 8"), std::string::npos) << screen;
    for (const std::string& part : c.expect) EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
    EXPECT_FALSE(std::filesystem::exists(again / "out.dat") && read_lines(again / "out.dat").size() > 1)
        << "rows written before the refusal";
  }
}

// A charge state the file holds no beam particles of carries no charge in
// the restarted run, also where the file gives it a current (argon 7+ and
// 9+ at 1 and 2 mA, no 8+, in a Gaussian bunch, a generated beam that may
// leave a state empty): its reference particle alone would carry the
// state's whole bunch charge, 5 mA / 80.5 MHz = 62 pC against 10 pC per
// 7+ macro-particle, and push the others. The restart from such a file
// writes what the restart from the file as written, 0 mA on the empty
// state, writes.
TEST(Restart, AStateWithoutParticlesInTheFileCarriesNoCharge) {
  const std::string velmo = example_velmo("drift_channel", {{"NPAT = 12000, 12000, 12000", "NPAT = 100, 0, 100"},
                                                            {"CURRENT = 0.0, 0.0, 0.0", "CURRENT = 1.0, 0.0, 2.0"},
                                                            {"IGRAPH = 1", "IGRAPH = 0, NXGRD = 17, NYGRD = 17, NZGRD = 17"},
                                                            {"IFLAG_DIS = 1", "IFLAG_DIS = 53"}}) +
                            "&OTHER A_AXE = 0.2, B_AXE = 0.2, C_AXE = 10.0 /\n";
  const std::string lattice = "1 drift 10.0 2.0 2.0 2\n{} scrch\n2 drift 10.0 2.0 2.0 2\nstop\n";
  const WholeAndRestart run(velmo, lattice);
  run.expect_ran();
  // Records 12 and 13: CURRENT (mA) and the macro-particle charge (C) of
  // each state.
  SavedRecords file(read_file(run.whole / "scratch.#05"));
  ASSERT_EQ((std::vector{file.double_at(12, 0), file.double_at(12, 8), file.double_at(12, 16), file.double_at(13, 8)}),
            (std::vector{1.0, 0.0, 2.0, 0.0}));
  file.put_double(12, 8, 5.0);
  file.put_double(13, 8, 5e-3 / 80.5e6);
  const TempDir given;
  for (const char* name : {"velmo.dat", "sclinac.dat"}) write_file(given / name, read_file(run.again / name));
  write_file(given / "scratch.#05", file.framed());
  ASSERT_EQ(run_program(given.path(), 1), 0) << read_file(given / "screen.txt");
  for (const char* name : {"out.dat", "coord.dat", "wtmp.dat"})
    EXPECT_EQ(read_file(given / name), read_file(run.again / name)) << name;
}

// A strip line that the beam would reach with space charge on is refused
// before any particle moves, naming the line (counted among the element
// lines), what switched space charge on and the way to run the foil, on
// each route that switches space charge on; lattices that switch it off
// again before the foil, or on only behind it (the ways named), run.
TEST(StripWithSpaceCharge, RefusedOnEveryRouteBeforeTheBeamMoves) {
  const std::string stripper = " 2\n 10 11\n 0.4 0.6\n 0 0\n 990\n";
  const std::string no_current = argon8_velmo(0.0);
  const std::string with_current = argon8_velmo(5.0);
  struct Case {
    const char* what;
    std::string velmo;
    bool restart;  // from the beam a run with 5 mA saved as scratch.#07
    const char* lattice;
    const char* line;  // the line named; nullptr: the run goes through
    std::vector<std::string> why = {};  // what switched space charge on, the way out
  };
  const std::string behind =
      "; behind the foil a prmtr current line with one current per new charge state and prmtr scur=1 switch it on "
      "again";
  const Case cases[] = {
      {"CURRENT of velmo.dat", with_current, false,
       "1 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n3 drift 30.0 2.0 2.0\nstop\n", "line 2 (strip)",
       {" space charge is on from the first line: the CURRENT of velmo.dat sums to 5 mA, and a strip line is refused "
        "anywhere in such a run, a prmtr scur=0 in front of it too\n",
        " to run the foil: CURRENT = 0 in velmo.dat, the currents on a prmtr current line (one per charge state) and "
        "prmtr scur=1 where space charge starts, prmtr scur=0 in front of the strip line" + behind + "\n"}},
      {"current saved by a restart", no_current, true,
       "1 drift 10.0 2.0 2.0\n7 scrch\n2 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n3 drift 30.0 2.0 2.0\nstop\n",
       "line 4 (strip)",
       {" space charge is on from the scrch line: the beam state of scratch.#07 holds scur = 5 mA from the run that "
        "saved it, and it is still on here\n",
        " to run the foil: prmtr scur=0 between the scrch line and the strip line" + behind + "\n"}},
      // A restart goes on as the run it resumes: its scur line switches the
      // saved space charge off in front of the foil; with the CURRENT of
      // velmo.dat the run from the start would be refused, and so is the
      // restart.
      {"current saved by a restart, switched off", no_current, true,
       "1 drift 10.0 2.0 2.0\n7 scrch\n1 prmtr scur=0\n2 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n"
       "3 drift 30.0 2.0 2.0\nstop\n",
       nullptr},
      {"restart with the CURRENT of velmo.dat", with_current, true,
       "1 drift 10.0 2.0 2.0\n7 scrch\n1 prmtr scur=0\n2 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n"
       "3 drift 30.0 2.0 2.0\nstop\n",
       "line 5 (strip)",
       {" space charge is on from the first line: the CURRENT of velmo.dat sums to 5 mA, and a strip line is refused "
        "anywhere in such a run, a prmtr scur=0 in front of it too\n"}},
      {"prmtr current and scur", no_current, false,
       "1 drift 10.0 2.0 2.0\n1 prmtr current=5.0\n! space charge on\n\n1 prmtr scur=5.0\n"
       "2 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n3 drift 30.0 2.0 2.0\nstop\n",
       "line 7 (strip)",
       {" space charge is switched on by sclinac.dat line 5 (prmtr) and still on here\n",
        " to run the foil: prmtr scur=0 between that line and the strip line" + behind + "\n"}},
      {"prmtr scur alone", no_current, false,
       "1 prmtr scur=5.0\n1 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\nstop\n", "line 3 (strip)",
       {" space charge is switched on by sclinac.dat line 1 (prmtr) and still on here\n"}},
      {"scur switched off in front of the foil", no_current, false,
       "1 prmtr current=5.0\n1 prmtr scur=5.0\n1 drift 10.0 2.0 2.0\n1 prmtr scur=0.0\n"
       "1 strip 0 0 0 0.1\n2 drift 10.0 2.0 2.0\nstop\n",
       nullptr},
      {"current without scur", no_current, false,
       "1 prmtr current=5.0\n1 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n2 drift 10.0 2.0 2.0\nstop\n", nullptr},
      {"space charge behind the foil", no_current, false,
       "1 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n1 prmtr current=2.0 3.0\n1 prmtr scur=5.0\n"
       "2 drift 10.0 2.0 2.0\nstop\n",
       nullptr},
  };
  TempDir saved;
  write_file(saved / "velmo.dat", with_current);
  write_file(saved / "sclinac.dat", "1 drift 10.0 2.0 2.0\n-7 scrch\nstop\n");
  ASSERT_EQ(run_program(saved.path()), 0) << read_file(saved / "screen.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d / "velmo.dat", c.velmo);
    write_file(d / "sclinac.dat", c.lattice);
    write_file(d / "stripper.#01", stripper);
    if (c.restart) std::filesystem::copy_file(saved / "scratch.#07", d / "scratch.#07");
    const int status = run_program(d.path());
    const std::string screen = read_file(d / "screen.txt");
    if (c.line == nullptr) {
      EXPECT_EQ(status, 0) << screen;
      continue;
    }
    EXPECT_NE(status, 0);
    EXPECT_NE(screen.find(std::string(" Can not calculate stripper with space charge\n sclinac.dat ") + c.line),
              std::string::npos)
        << screen;
    for (const std::string& part : c.why) EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
    // Refused before the nominal pass: no out.dat row, not even the entry.
    EXPECT_EQ(read_file(d / "out.dat").find("entry"), std::string::npos);
  }
}


// The element line of the save line: the lattice lines (neither comments
// nor blank) up to and including the one that holds "{} scrch".
int save_line_of(const std::string& lattice) {
  int n = 0;
  std::size_t at = 0;
  while (at < lattice.size()) {
    const std::size_t end = lattice.find('\n', at);
    const std::string line = lattice.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? lattice.size() : end + 1;
    if (line.find_first_not_of(' ') == std::string::npos || line.find('!') != std::string::npos) continue;
    ++n;
    if (line.find("{} scrch") != std::string::npos) return n;
  }
  return 0;
}

// Lattice tails that read what the lines in front of the save line set:
// a cavity (design particle, harmonic, time mode, energy acceptance of the
// statistics), a narrow drift that loses particles and a dump of every
// slot (where each was lost, the test particles behind the beam); a bend
// (frame, path excess, fringe and set-up) with the same behind it; a
// drift with space charge.
constexpr const char* kCavTail = "1 cav 10.0 1.0 1.0 0.0 40\n2 drift 15.0 0.35 -0.35\n3 ascii 1\nstop\n";
constexpr const char* kBendTail =
    "2 bmag 98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0 60\n3 drift 30.0 0.2 0.2\n5 ascii 1\nstop\n";
constexpr const char* kDriftTail = "2 drift 10.0 0.3 0.3\n3 ascii 1\nstop\n";
constexpr const char* kScTail = "2 drift 20.0 0.3 -0.3 20\n3 ascii 1\nstop\n";
constexpr const char* kRfqTail = "46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n1 drift 5.0 1.0 1.0\n3 ascii 1\nstop\n";

std::string bend_velmo() { return example_velmo("bend_drifts", {{"NPAT = 20000", "NPAT = 300"}}); }
std::string small_sc_velmo() {
  return example_velmo("space_charge_drift", {{"NPAT = 6000, 6000", "NPAT = 150, 150"}, {"IFLAG_DIS = 1", "IFLAG_DIS = 1"}});
}
std::string rfq_velmo() { return example_velmo("rfq_buncher", {{"NPAT = 2000", "NPAT = 100"}}); }
void rfq_cells(const TempDir& d) {
  std::filesystem::copy_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / ".." / "examples" / "rfq_buncher" / "rfq.#01",
                             d / "rfq.#01");
}
// The gap table, and error seeds 1 and 2 of an error study without
// corrections behind the nominal pass.
std::string error_velmo() {
  return example_velmo("cavity_linac", {{"NQTOT = 2, NPAT = 2500, 2500,", "NQTOT = 1, NPAT = 100,"},
                                        {"QQ = 1.0, 1.0, AMASS = 2.0, 2.0, CURRENT = 0.0, 0.0,",
                                         "QQ = 1.0, AMASS = 2.0, CURRENT = 0.0,"},
                                        {"IFLAG_DIS = 1, IFLAG_CAV = 1", "IFLAG_DIS = 1, IFLAG_CAV = 1, IFLAG_CORR = 1, NRZ_MIN = 1, NRZ = 2"}}) +
         "&CORRECT\n  MONERR = 0, PARTEQ = 0.0, PARTCORR = 0.5, IFLAG_VRAND = 0\n/\n";
}

// eh_EMS.#01 for the ebfld lines: a uniform By of 500 G over |x|, |y| <= 4
// cm and 30 cm along the axis.
void ebfld_table(const TempDir& d) {
  auto s = make_sim();
  s->units.set_directory(d.path());
  write_table3d(s->units, "eh_EMS.#01", table_layout(4.0, 4.0, 30.0, {0, 0, 0}), kKindEB,
                analytic::uniform({0, 0, 0}, {0, 500.0, 0}));
}

// solenoid.#01 for the table-model sol lines: B0 sin^2(pi z / L) over 40
// cm, 81 samples of peak 1.
void solenoid_table(const TempDir& d) {
  auto s = make_sim();
  s->units.set_directory(d.path());
  std::vector<double> samples(81);
  for (int i = 0; i < 81; ++i) samples[static_cast<std::size_t>(i)] = analytic::smooth_solenoid_axis(1.0, 40.0, i * 0.5);
  write_solenoid_table(s->units, "solenoid.#01", samples);
}

// The plot windows' layout of the drift-channel example (IGRAPH = 1).
void plot_layout(const TempDir& d) {
  std::filesystem::copy_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / ".." / "examples" / "drift_channel" / "graph.cfg",
                             d / "graph.cfg");
}

// A file whose restart keeps the header lines of its own: the restart's
// rows are the last rows of the whole run's.
struct TailFile {
  const char* name;
  std::size_t header_lines;  // the restart's heading, which is the whole run's
  std::size_t rows = 0;      // the restart's rows behind it (0: not counted)
};

// One row of the generated test: the lattice sets the state with the
// line named (a prmtr parameter or a keyword) in front of its save line
// and reads it behind.
struct LineCase {
  const char* name;
  bool prmtr;
  std::string velmo;
  std::string lattice;  // {} where the save number goes
  void (*setup)(const TempDir&) = nullptr;
  std::vector<const char*> equal = {};     // compared whole
  std::vector<const char*> from_save = {}; // compared from the save line's row on (4-column line numbers)
  std::vector<TailFile> tail = {};
  const char* refusal = nullptr;           // the restart stops with this text
  int cell = 0;                            // the save line saves after this cell of the RFQ
  bool loses = false;                      // a line behind the save line loses particles
  bool trace = false;                      // log.dat's trace blocks (a prmtr trace line behind the save line)
  bool seeds = false;                      // an error study: coord.dat's nominal block only, lost.dat not (a
                                           // restart's seeds start from the saved beam)
};

std::vector<LineCase> line_cases() {
  const std::string d = deuteron_velmo(100);
  const std::string ch = channel_velmo(60);
  const std::string sc = small_sc_velmo();
  // The save line stands straight behind the line that sets the state, and
  // a drift in front of that line takes the statistics the save line's rows
  // repeat: taken before the line acted (before a new harmonic, charge-state
  // range or time mode), which the restart's rows show too.
  constexpr const char* kMove = "1 drift 5.0 3.0 3.0\n";
  auto cav = [&](const char* head) { return kMove + std::string(head) + "{} scrch\n" + kCavTail; };
  auto bend = [&](const char* head) { return kMove + std::string(head) + "{} scrch\n" + kBendTail; };
  auto drift = [&](const char* head) { return kMove + std::string(head) + "{} scrch\n" + kDriftTail; };
  auto spc = [&](const char* head) { return "1 drift 5.0 1.5 1.5 5\n" + std::string(head) + "{} scrch\n" + kScTail; };
  auto rfq = [](const char* head) {
    return std::string("1 prmtr harm=1\n1 prmtr iflag_t=1\n1 drift 1.0 1.0 1.0\n") + head + "{} scrch\n" + kRfqTail;
  };
  return {
      {"Qdesign", true, d, cav("1 prmtr Qdesign=2.0\n"), gap_table},
      {"Adesign", true, d, cav("1 prmtr Adesign=1.0\n"), gap_table},
      {"harm", true, d, cav("1 prmtr harm=2\n"), gap_table},
      {"scur", true, sc, spc("1 prmtr scur=0.0\n")},
      {"iflag2D", true, sc, spc("1 prmtr iflag2D=1\n")},
      {"iflag_qq", true, ch, drift("1 prmtr iflag_qq=2\n")},
      {"nqtot", true, ch, drift("1 prmtr nqtot=2\n")},
      {"nqtot0", true, ch, drift("1 prmtr nqtot0=2\n")},
      // The trace block behind the save line prints the moments of the
      // whole beam the last statistics took, over the range before the line.
      {"nqtot1", true, ch,
       kMove + std::string("1 prmtr nqtot1=2\n{} scrch\n1 prmtr trace=7\n") + kDriftTail, nullptr, {}, {}, {},
       nullptr, 0, false, true},
      {"outQ", true, ch, drift("1 prmtr outQ=1\n"), nullptr, {}, {"out_q.dat"}},
      {"iflag_t", true, d, cav("1 prmtr iflag_t=1\n"), gap_table},
      {"iflag_dudt", true, ch, "1 prmtr iflag_dudt=1\n{} scrch\n1 einz 1 30 1 10\n3 ascii 1\nstop\n", quad_table},
      {"iflag_ebfld", true, ch, drift("1 ebfld 1.0 1.0 30.0 3.0\n1 drift 10.0 2.0 2.0\n1 prmtr iflag_ebfld=0\n"),
       ebfld_table},
      {"iflag_chain", true, d,
       "1 drift 10.0 2.0 2.0\n1 prmtr iflag_chain=-20\n{} scrch\n1 cav 10.0 1.0 1.0 0.0 40\n"
       "2 drift 15.0 0.35 -0.35\n1 cav 10.0 1.0 1.0 0.0 40\n1 prmtr iflag_chain=0\n3 ascii 1\nstop\n",
       gap_table},
      {"iflag_lev", true, ch, "1 prmtr iflag_lev=1\n{} scrch\n" + std::string(kDriftTail), nullptr, {"emit_level.dat"}},
      {"iflag_log", true, bend_velmo(), bend("1 prmtr iflag_log=1\n")},
      {"zlhSC", true, sc, spc("1 prmtr zlhSC=2.0\n")},
      {"current", true, sc, spc("1 prmtr current=2.0 8.0\n1 prmtr scur=10.0\n")},
      {"delta2", true, bend_velmo(), bend("1 prmtr delta2=0.3\n")},
      {"gridSC", true, sc, spc("1 prmtr gridSC=17 17 17\n")},
      {"outSC", true, sc, "1 drift 20.0 1.5 1.5 20\n1 prmtr outSC=5 0.1 0.2 0.3 3\n{} scrch\n" + std::string(kScTail),
       nullptr,
       {"denSC.dat", "uSC.dat", "ExSC.dat", "EySC.dat", "EzSC.dat"}},
      {"AijRFQ", true, rfq_velmo(), rfq("1 prmtr AijRFQ=1 1 0 1 1 1\n"), rfq_cells},
      {"iflag_accep", true, d, cav("1 prmtr iflag_accep=1\n"), gap_table, {}, {}, {},
       "the acceptance output that sclinac.dat line 2 (prmtr) asks for"},
      {"dev_field", true, ch, "1 einz 1 30 1 10\n1 prmtr dev_field=0.1 0.05\n{} scrch\n1 einz 1 30 1 10\nstop\n",
       quad_table, {}, {}, {{"dev_field.dat", 0}}},
      {"delta1", true, bend_velmo(), bend("1 prmtr delta1=0.3\n")},
      {"aperRFQ", true, rfq_velmo(), rfq("1 prmtr aperRFQ=0.5\n"), rfq_cells},
      {"init_COSY", true, bend_velmo(), bend("1 prmtr init_COSY=1\n")},
      {"Cneutr", true, sc, spc("1 prmtr Cneutr=0.5\n")},
      {"mhb", true, ch, "1 prmtr mhb=16 0.1 0.1\n{} scrch\n2 drift 10.0 2.0 2.0\n3 ascii 1\n1 prmtr mhb=16\nstop\n"},
      {"write_ascii", true, example_velmo("drift_channel", {{"NPAT = 12000, 12000, 12000", "NPAT = 60, 60, 60"},
                                                             {"IGRAPH = 1", "IGRAPH = 0, IWRITE_DIS = 1"}}),
       drift("1 prmtr write_ascii=1\n"), nullptr, {"read_dis_ascii.out"}},
      {"iwrite_rms", true, example_velmo("drift_channel", {{"NPAT = 12000, 12000, 12000", "NPAT = 60, 60, 60"}}),
       drift("1 prmtr iwrite_rms=1\n"), plot_layout, {}, {}, {{"rms.dat", 2}}},
      // An error study draws the errors of every line it runs: the lines in
      // front of the save line draw none.
      {"align", false, error_velmo(), "1 align cav 0 0 0 2.0 2.0\n{} scrch\n" + std::string(kCavTail), gap_table, {},
       {"staterr.dat"}},
      {"enge", false, bend_velmo(), bend("1 enge bmag 0.3 3.0 -0.5 0.6 0.0 0.0\n")},
      {"strip", false, argon8_velmo(0.0), drift("1 drift 10.0 2.0 2.0\n1 strip 0 0 0 0.1\n"), stripper_file},
      {"cdump", false, error_velmo(),
       "1 drift 5.0 3.0 3.0\n1 cdump\n{} scrch\n1 cav 10.0 1.0 1.0 0.0 40\n1 cdump\n3 drift 10.0 2.0 2.0\nstop\n",
       gap_table, {}, {}, {},
       "the restart line lies inside the correction section that sclinac.dat line 2 (cdump) opens"},
      {"updat", false, ch, "1 updat 0.1 1.0 0.1 1.0 1.0 0.1\n{} scrch\n1 drift 10.0 2.0 2.0\n1 matrx\nstop\n",
       nullptr, {}, {}, {}, "the restart line lies inside the matrix section that sclinac.dat line 1 (updat) opens"},
      {"ebfld", false, ch, drift("1 ebfld 1.0 1.0 30.0 3.0\n"), ebfld_table},
      // An Enge quad or mult line sets where the Enge profile of the later
      // m5 and equad lenses sits (here at the exit, at the entrance).
      {"quad", false, ch, kMove + std::string("0 quad 2000.0 20.0 10.0 2.0 1 40\n{} scrch\n") +
                              "0 m5 20.0 10.0 2000.0 0 0 0 0 2.0 40\n" + kDriftTail},
      {"mult", false, ch, kMove + std::string("0 mult 20.0 10.0 2000.0 0 0 2.0 2 40\n{} scrch\n") +
                              "0 equad 50000.0 20.0 10.0 2.0 40\n" + kDriftTail},
      // A uds line of number 0 and a table sol line of number -1 run in the
      // table the last line of their type loaded.
      {"uds", false, ch, kMove + std::string("1 uds 30.0 1.0 1.0 0.0 10 0\n{} scrch\n") +
                             "0 uds 30.0 1.0 1.0 0.0 10 0\n" + kDriftTail, quad_table},
      {"sol", false, example_velmo("drift_channel", {{"NPAT = 12000, 12000, 12000", "NPAT = 60, 60, 60"},
                                                     {"IGRAPH = 1", "IGRAPH = 0, ISOL = 1"}}),
       kMove + std::string("1 sol 2000.0 40.0 0.0 5.0 0 40\n{} scrch\n") + "-1 sol 2000.0 40.0 0.0 5.0 0 40\n" +
           kDriftTail,
       solenoid_table},
  };
}

// The restart of the case's lattice against its whole run: from the save
// line on wtmp.dat, out.dat of the nominal pass, coord.dat, lost.dat, the
// ascii dumps and the case's files are the whole run's, or the restart
// stops with the case's refusal. A failed assertion ends this case only.
void expect_restart_as_whole(const LineCase* c) {
  SCOPED_TRACE(c->name);
  const int n = save_line_of(c->lattice);
  ASSERT_GT(n, 0);
  const WholeAndRestart run(c->velmo, c->lattice, c->setup);
  ASSERT_EQ(run.status_whole, 0) << read_file(run.whole / "screen.txt");
  const std::string screen = read_file(run.again / "screen.txt");
  if (c->refusal != nullptr) {
    EXPECT_NE(run.status_again, 0);
    EXPECT_NE(screen.find(c->refusal), std::string::npos) << screen;
    return;
  }
  ASSERT_EQ(run.status_again, 0) << screen;
  // A save inside an RFQ: the rows from the line behind the save line in
  // wtmp.dat, from the next cell's in out.dat; the restart's entry row
  // and save line's row repeat the cell's (behind the line number and
  // keyword), and the save line enters at the energy the whole run had
  // there.
  const int first = c->cell > 0 ? n + 1 : n;
  const Lines wtmp = rows_from(read_lines(run.whole / "wtmp.dat"), first, 5);
  ASSERT_FALSE(wtmp.empty());
  EXPECT_EQ(rows_from(read_lines(run.again / "wtmp.dat"), first, 5), wtmp);
  // out.dat of the nominal pass.
  // Behind a save inside an RFQ: the rows after the cell's in the whole
  // run, after the save line's in the restart.
  const auto behind_first = [](Lines rows) {
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
  };
  const Lines whole_out = read_lines(run.whole / "out.dat");
  const Lines again_out = read_lines(run.again / "out.dat");
  const Lines out =
      c->cell > 0 ? behind_first(nominal_rows_from(whole_out, c->cell)) : nominal_rows_from(whole_out, n);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(c->cell > 0 ? behind_first(nominal_rows_from(again_out, n)) : nominal_rows_from(again_out, n), out);
  if (c->cell > 0) {
    const Lines cell = from_row(read_lines(run.whole / "out.dat"), c->cell);
    const Lines again = from_row(read_lines(run.again / "out.dat"), n - 1);
    ASSERT_FALSE(cell.empty());
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again[0].substr(11), cell[0].substr(11));  // entry
    EXPECT_EQ(again[1].substr(11), cell[0].substr(11));  // save line
    const Lines w = rows_from(read_lines(run.whole / "wtmp.dat"), n, 5);
    const Lines r = rows_from(read_lines(run.again / "wtmp.dat"), n, 5);
    ASSERT_FALSE(w.empty());
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].substr(0, 59), w[0].substr(0, 59));
  }
  if (c->seeds) {
    EXPECT_EQ(nominal_coord(read_lines(run.again / "coord.dat")), nominal_coord(read_lines(run.whole / "coord.dat")));
  } else {
    EXPECT_EQ(read_file(run.again / "coord.dat"), read_file(run.whole / "coord.dat"));
  }
  const Lines lost = rows_from(read_lines(run.whole / "lost.dat"), n, 4);
  if (c->loses) {
    EXPECT_FALSE(lost.empty());
  }
  // lost.dat runs on from pass to pass without a mark between them: a
  // study's nominal losses are compared through out.dat's loss counts.
  if (!c->seeds) {
    EXPECT_EQ(rows_from(read_lines(run.again / "lost.dat"), n, 4), lost);
  }
  std::vector<std::string> files(c->equal.begin(), c->equal.end());
  for (const auto& f : std::filesystem::directory_iterator(run.whole.path()))
    if (f.path().filename().string().rfind("ascii.#", 0) == 0) files.push_back(f.path().filename().string());
  for (const std::string& f : files) {
    ASSERT_TRUE(std::filesystem::exists(run.again / f)) << f;
    EXPECT_EQ(read_file(run.again / f), read_file(run.whole / f)) << f;
  }
  for (const char* f : c->from_save) {
    const Lines rows = rows_from(read_lines(run.whole / f), n, 4);
    EXPECT_FALSE(rows.empty()) << f << read_file(run.whole / "screen.txt");
    EXPECT_EQ(rows_from(read_lines(run.again / f), n, 4), rows) << f;
  }
  if (c->trace) {
    const Lines blocks = trace_blocks(read_lines(run.whole / "log.dat"));
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(trace_blocks(read_lines(run.again / "log.dat")), blocks);
  }
  for (const TailFile& t : c->tail) {
    const Lines all = read_lines(run.whole / t.name);
    Lines part = read_lines(run.again / t.name);
    ASSERT_GT(part.size(), t.header_lines) << t.name;
    const auto head = static_cast<std::ptrdiff_t>(t.header_lines);
    ASSERT_GE(all.size(), t.header_lines) << t.name;
    EXPECT_EQ(Lines(part.begin(), part.begin() + head), Lines(all.begin(), all.begin() + head)) << t.name;
    part.erase(part.begin(), part.begin() + head);
    if (t.rows > 0) {
      EXPECT_EQ(part.size(), t.rows) << t.name;
    }
    ASSERT_LE(part.size(), all.size()) << t.name;
    EXPECT_EQ(Lines(all.end() - static_cast<std::ptrdiff_t>(part.size()), all.end()), part) << t.name;
  }
}

// Wherever the save line stands, the restarted run goes on as the whole
// run (expect_restart_as_whole). Each place needs its own part of the save
// point: the random stream (a cav line's amplitude draw, the stripper's
// charge states and scattering), the chain's reference phase and element
// phase (the second gap's gain and every phase the design particle
// carries), the element frame and the bend's path excess (lost.dat's lab
// coordinates and the zloss of the dump behind the magnet), the lost count
// of the line before (the save line's out.dat row), the statistics' phase
// origin inside a chain, a filtr line's energy acceptance (every
// statistics row behind it), where the particles lost in front of the save
// line were lost (the dump's zloss column), and inside an RFQ the phases,
// row and energy of the cell. A narrow line behind each save line loses
// particles, so lost.dat compares rows.
std::vector<LineCase> save_point_cases() {
  const std::string bmag = "2 bmag 98.5398163 100.0 45.0 1.2 10.0 0.0 0.0 0.0 0.0 60\n";
  return {
      {"after a cavity", false, deuteron_velmo(300),
       "1 drift 10.0 2.0 -2.0\n1 cav 10.0 1.0 1.0 0.0 40\n{} scrch\n2 drift 15.0 0.35 -0.35\n"
       "1 cav 10.0 1.0 1.0 0.0 40\n3 drift 10.0 2.0 -2.0\nstop\n",
       gap_table},
      {"inside a chain", false, deuteron_velmo(300),
       "1 prmtr iflag_chain=-20\n1 cav 10.0 1.0 1.0 0.0 40\n1 drift 10.0 2.0 2.0\n{} scrch\n"
       "2 drift 15.0 0.35 -0.35\n1 cav 10.0 1.0 1.0 0.0 40\n1 prmtr iflag_chain=0\n1 drift 5.0 2.0 2.0\nstop\n",
       gap_table},
      {"after a bend, its path excess in the dump behind", false,
       example_velmo("bend_drifts", {{"NPAT = 20000", "NPAT = 500"}}),
       "1 drift 20.0 3.0 3.0\n" + bmag + "{} scrch\n3 drift 30.0 0.2 0.2\n5 ascii 1\nstop\n"},
      {"with space charge", false, sc_velmo(0),
       "1 drift 20.0 1.5 1.5 20\n{} scrch\n2 drift 20.0 0.3 -0.3 20\n3 drift 30.0 1.5 1.5 30\nstop\n"},
      {"before a strip", false, argon8_velmo(0.0),
       "1 drift 10.0 2.0 2.0\n{} scrch\n1 strip 0 0 0 0.1\n2 drift 10.0 0.3 0.3\nstop\n", stripper_file},
      {"behind a filtr", false, deuteron_velmo(300),
       "1 drift 10.0 2.0 -2.0\n1 cav 10.0 1.0 1.0 0.0 40\n1 filtr 0.005 0 0\n{} scrch\n2 drift 15.0 2.0 -2.0\n"
       "1 cav 10.0 1.0 1.0 2.0 40\n3 drift 15.0 0.35 -0.35\n1 cav 10.0 2.0 1.0 0.0 40\nstop\n",
       gap_table},
      // The ebfld line's region and table reach the lines behind the save
      // line when a prmtr line switches the field on again there after one
      // in front switched it off.
      {"the superimposed field off in front and on again behind", false, channel_velmo(60),
       "1 drift 5.0 3.0 3.0\n1 ebfld 1.0 1.0 30.0 3.0\n1 drift 5.0 2.0 2.0\n1 prmtr iflag_ebfld=0\n"
       "1 drift 5.0 2.0 2.0\n{} scrch\n1 prmtr iflag_ebfld=1\n" +
           std::string(kDriftTail),
       ebfld_table},
      {"a dump behind losses", false, example_velmo("bend_drifts", {{"NPAT = 20000", "NPAT = 500"}}),
       "1 drift 20.0 3.0 3.0\n" + bmag + "1 drift 5.0 3.0 3.0\n{} scrch\n3 drift 30.0 0.2 0.2\n5 ascii 1\nstop\n"},
      {"inside an RFQ", false, rfq_velmo(),
       "1 prmtr harm=1\n1 prmtr iflag_t=1\n{} scrch 20\n46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n"
       "1 drift 5.0 0.05 0.05\nstop\n",
       rfq_cells, {}, {}, {}, nullptr, 20},
      // A field request pending at the save line goes on from the next
      // cell: the restart writes the heading again and then the whole
      // run's rows of cells 21 to 46 (20 steps: 21 step ends of field, 20
      // step middles of aperture per cell).
      {"inside an RFQ, the field of every cell requested", false, rfq_velmo(),
       "1 prmtr harm=1\n1 prmtr iflag_t=1\n1 prmtr dev_field=0.1 0.05 0\n{} scrch 20\n"
       "46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n1 drift 5.0 0.05 0.05\nstop\n",
       rfq_cells, {}, {}, {{"dev_field.dat", 2, 26 * 21}}, nullptr, 20},
      {"inside an RFQ, its apertures requested", false, rfq_velmo(),
       "1 prmtr harm=1\n1 prmtr iflag_t=1\n1 prmtr dev_field=0.1 0.05 -1\n{} scrch 20\n"
       "46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n1 drift 5.0 0.05 0.05\nstop\n",
       rfq_cells, {}, {}, {{"dev_aperture.dat", 2, 26 * 20}}, nullptr, 20},
      // An iflag_t line in front of a second RFQ spreads the phases again
      // in the restarted run as in the whole run.
      {"inside an RFQ, a second RFQ behind", false, rfq_velmo(),
       "1 prmtr harm=1\n1 prmtr iflag_t=1\n{} scrch 20\n46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n"
       "1 drift 2.0 1.0 1.0\n1 prmtr iflag_t=1\n10 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n1 drift 5.0 0.05 0.05\nstop\n",
       rfq_cells, {}, {}, {}, nullptr, 20},
      // The seed passes of an error study without errors run the cells
      // too: the file holds the nominal pass's beam after the cell.
      {"inside an RFQ in an error study", false,
       example_velmo("rfq_buncher", {{"NPAT = 2000", "NPAT = 100"},
                                     {"IFLAG_DIS = 1", "IFLAG_DIS = 1, IFLAG_CORR = 2, NRZ_MIN = 1, NRZ = 1"}}) +
           "&CORRECT\n  IFLAG_VRAND = -2\n/\n",
       "1 prmtr harm=1\n1 prmtr iflag_t=1\n{} scrch 20\n46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n"
       "1 drift 5.0 0.05 0.05\nstop\n",
       rfq_cells, {}, {}, {}, nullptr, 20, false, false, true},
      {"inside an RFQ after its last cell", false, rfq_velmo(),
       "1 prmtr harm=1\n1 prmtr iflag_t=1\n{} scrch 46\n46 rfq 60.0 0.0 0.3 -150.0 1.0 20 1 1\n"
       "1 drift 5.0 0.05 0.05\nstop\n",
       rfq_cells, {}, {}, {}, nullptr, 46},
  };
}

TEST(Restart, FromTheSaveLineOnTheStandingFilesAreTheWholeRuns) {
  for (LineCase& c : save_point_cases()) {
    c.loses = true;
    expect_restart_as_whole(&c);
  }
}

// The restart's table holds one row per prmtr parameter and per keyword:
// the carried rows come from the lines the beam-state file's fields name,
// the others from the restart's own list, and a line named in both (a
// value the file holds and a row that says it is rebuilt, refused or not
// left at all) or a field naming a line that does not exist fails here.
// The file's fields name what the saving run leaves for the restarted one:
// the design particle's charge, the bend's path excess, a filtr line's
// energy acceptance, where each particle was lost.
TEST(Restart, EveryParameterAndKeywordHasOneRowAndCarriedRowsComeFromTheFile) {
  std::vector<std::string_view> parameters;
  for (const PrmtrParameter& p : prmtr_parameters()) parameters.emplace_back(p.name);
  const std::vector<std::string_view> keywords = lattice_keywords();
  for (const auto& [names, rows] : {std::pair{parameters, prmtr_restart_rows()},
                                    std::pair{keywords, keyword_restart_rows()}}) {
    for (const RestartRow& row : rows) {
      SCOPED_TRACE(std::string(row.name));
      EXPECT_EQ(std::count(names.begin(), names.end(), row.name), 1) << "a row of no parameter or keyword";
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const RestartRow& r) { return r.name == row.name; }), 1)
          << "two rows";
    }
  }
  const auto carried = [](const std::vector<RestartRow>& rows, std::string_view name, std::string_view field) {
    const RestartRow* row = find_restart_row(rows, name);
    return row != nullptr && row->how == RestartState::carried && row->what.find(field) != std::string::npos;
  };
  const std::vector<RestartRow> prmtr = prmtr_restart_rows(), keyword = keyword_restart_rows();
  EXPECT_TRUE(carried(prmtr, "Qdesign", "QDESIGN (record 2)"));
  EXPECT_TRUE(carried(prmtr, "outSC", "mode of the outSC request"));
  EXPECT_TRUE(carried(prmtr, "iwrite_rms", "iwrite_rms (record 8)"));
  EXPECT_TRUE(carried(keyword, "bmag", "bending-magnet path excess"));
  EXPECT_TRUE(carried(keyword, "filtr", "DWWACC (record 8)"));
  EXPECT_TRUE(carried(keyword, "drift", "z (the particle records)"));
  EXPECT_FALSE(carried(prmtr, "iflag_accep", ""));
}

// Generated from the program's own tables: every prmtr parameter and every
// lattice keyword has a row saying how a restart gets the state its line
// leaves, and every row that leaves state has a lattice here that sets it
// in front of a save line and reads it behind. The restart writes from
// the save line on what the whole run writes (wtmp.dat, out.dat,
// coord.dat, lost.dat, the ascii dumps and the files the case names), or
// stops naming the line whose state it cannot resume. A parameter or
// keyword added later without a row, or a row that leaves state without a
// lattice here, fails this test.
TEST(Restart, EveryLineThatLeavesStateIsResumedOrRefused) {
  const std::vector<LineCase> cases = line_cases();
  // The rows of the save-point table that set the state of these keywords.
  const std::vector<LineCase> places = save_point_cases();
  const std::pair<std::string_view, std::string_view> place_of[] = {
      {"filtr", "behind a filtr"},
      {"drift", "a dump behind losses"},
      {"bmag", "after a bend, its path excess in the dump behind"},
      {"rfq", "inside an RFQ"}};
  auto case_of = [&](std::string_view name, bool prmtr) -> const LineCase* {
    for (const LineCase& c : cases)
      if (c.name == name && c.prmtr == prmtr) return &c;
    for (const auto& [keyword, what] : place_of)
      for (const LineCase& c : places)
        if (!prmtr && keyword == name && c.name == what) return &c;
    return nullptr;
  };
  std::vector<const LineCase*> to_run;
  for (const auto& [names, rows, prmtr] :
       {std::tuple{std::vector<std::string_view>{}, prmtr_restart_rows(), true},
        std::tuple{lattice_keywords(), keyword_restart_rows(), false}}) {
    std::vector<std::string_view> all = names;
    if (prmtr)
      for (const PrmtrParameter& p : prmtr_parameters()) all.emplace_back(p.name);
    for (const std::string_view name : all) {
      SCOPED_TRACE(std::string(name));
      const RestartRow* row = find_restart_row(rows, name);
      ASSERT_NE(row, nullptr) << "no restart row";
      // The prmtr keyword's state is that of its parameters, each with its row.
      if (row->how == RestartState::none || (!prmtr && name == "prmtr")) continue;
      const LineCase* c = case_of(name, prmtr);
      ASSERT_NE(c, nullptr) << "no lattice that sets and reads the state: " << row->what;
      EXPECT_EQ(c->refusal != nullptr, row->how == RestartState::refused);
      // The save-point table's rows run in their own test.
      if (std::none_of(places.begin(), places.end(), [&](const LineCase& p) { return &p == c; })) to_run.push_back(c);
    }
  }
  for (const LineCase* c : to_run) expect_restart_as_whole(c);
}

// IFLAG_LEV = 1 asks for the level curve of the initial beam: a run writes
// it once (a heading and 101 rows), however often its passes read the
// beam-state file back (every seed of an error study reads ini_dis.dat);
// a prmtr iflag_lev=1 line asks for one more at the next statistics. A
// restart from a file saved behind the entrance writes none, as the whole
// run wrote none from the save line on.
TEST(LevelCurve, IflagLevWritesOneCurvePerRun) {
  const auto with_level = [](std::string velmo) {
    const std::size_t at = velmo.find("IFLAG_DIS = 1");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) velmo.insert(at, "IFLAG_LEV = 1, ");
    return velmo;
  };
  const auto curves = [](const std::filesystem::path& f) {
    const Lines lines = std::filesystem::exists(f) ? read_lines(f) : Lines{};
    const auto n = std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find(" ex [cm*mrad] ") != std::string::npos; });
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(n) * 102u) << f;
    return n;
  };
  struct Case {
    const char* what;
    std::string velmo;
    std::string lattice;
    void (*setup)(const TempDir&);
    long whole, restart;  // curves of the whole run and of the restart
  };
  const Case cases[] = {
      {"a plain run", with_level(channel_velmo(100)), "1 drift 10.0 2.0 2.0\n{} scrch\n2 drift 10.0 2.0 2.0\nstop\n",
       nullptr, 1, 0},
      {"an error study", with_level(error_velmo()), "1 drift 5.0 3.0 3.0\n{} scrch\n" + std::string(kCavTail),
       gap_table, 1, 0},
      {"a prmtr iflag_lev line besides", with_level(channel_velmo(100)),
       "1 drift 10.0 2.0 2.0\n1 prmtr iflag_lev=1\n{} scrch\n2 drift 10.0 2.0 2.0\nstop\n", nullptr, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WholeAndRestart run(c.velmo, c.lattice, c.setup);
    run.expect_ran();
    EXPECT_EQ(curves(run.whole / "emit_level.dat"), c.whole);
    EXPECT_EQ(curves(run.again / "emit_level.dat"), c.restart);
  }
}

// An error study with corrections (examples/error_study, 100 protons, one
// seed) through one correction section of two correctors and monitors.
std::string study_velmo() {
  return example_velmo("error_study", {{"NPAT = 2000", "NPAT = 100"}, {"NRZ = 4", "NRZ = 1"}});
}
std::string corrected_section(const char* factor) {
  return fmt::format(
      "1 cdump\n1 corr 0 2 2 0 1 1 0.2 0.2\n-1 quad 2880.255 1 1 2.0\n1 drift 99 2 2\n"
      "1 mon 0 0.001 0.001 0.002 0.002\n1 swtch {}\n-1 quad -2880.255 1 1 2.0\n1 drift 99 2 2\n"
      "1 mon 0 0.001 0.001 0.002 0.002\n1 cdump\nstop\n",
      factor);
}

// A swtch line leaves nothing a restart needs (its row in the restart
// table): the steering reads its factor only in the second measurement
// pass of the section of its number, which a swtch line inside that
// section asks for and which follows a first pass that ran that line
// again. A swtch line of the section's number straight in front of the
// save line, with a factor far from the section's own, gives the restarted
// study the whole run's corrector strengths, while the section's own
// factor changes them.
TEST(Restart, ASwtchLineInFrontOfTheSaveLineLeavesNothingToResume) {
  const std::string front = "1 align quad 0.01 0.01 0\n1 drift 5 2 2\n1 swtch 3.0\n{} scrch\n";
  const WholeAndRestart run(study_velmo(), front + corrected_section("1.05"));
  run.expect_ran();
  const std::string strengths = read_file(run.whole / "co_monitor.dat");
  EXPECT_EQ(read_file(run.again / "co_monitor.dat"), strengths);
  EXPECT_EQ(nominal_rows_from(read_lines(run.again / "out.dat"), 4),
            nominal_rows_from(read_lines(run.whole / "out.dat"), 4));
  TempDir other;
  write_file(other / "velmo.dat", study_velmo());
  write_file(other / "sclinac.dat", fmt::format(fmt::runtime(front), -5) + corrected_section("3.0"));
  ASSERT_EQ(run_program(other.path(), 1), 0) << read_file(other / "screen.txt");
  EXPECT_NE(read_file(other / "co_monitor.dat"), strengths);
}

// The nominal pass of an error study runs the NP_SET share of the beam,
// which is what the saving run's file holds: the restarted nominal pass
// runs it as it stands (not the share of that share), so its rows from
// the save line on are the whole run's, and the seeds run with it (51 of
// the whole run's 101 particles).
TEST(Restart, AnErrorStudyRunsTheSavedShareOfItsBeam) {
  std::string velmo = error_velmo();
  velmo.replace(velmo.find("NQTOT = 1,"), 10, "NQTOT = 1, NP_SET = 0.5,");
  const WholeAndRestart run(velmo, "1 drift 5.0 3.0 3.0\n{} scrch\n" + std::string(kCavTail), gap_table);
  run.expect_ran();
  const Lines whole = read_lines(run.whole / "out.dat");
  const Lines again = read_lines(run.again / "out.dat");
  const Lines nominal = nominal_rows_from(whole, 2);
  ASSERT_FALSE(nominal.empty());
  EXPECT_EQ(nominal_rows_from(again, 2), nominal);
  EXPECT_EQ(rows_from(read_lines(run.again / "wtmp.dat"), 2, 5), rows_from(read_lines(run.whole / "wtmp.dat"), 2, 5));
  // The total count closes each row: 51 on every entry row of the restart
  // (the nominal pass and both seeds), 101 on the whole run's seeds.
  const auto entry_totals = [](const Lines& out) {
    std::vector<std::string> totals;
    for (const std::string& l : out)
      if (is_entry_row(l)) totals.push_back(l.substr(l.find_last_not_of(' ') - 4, 5));
    return totals;
  };
  EXPECT_EQ(entry_totals(again), (std::vector<std::string>{" 51.0", " 51.0", " 51.0"}));
  EXPECT_EQ(entry_totals(whole), (std::vector<std::string>{" 51.0", "101.0", "101.0"}));
}

}  // namespace
}  // namespace linac
