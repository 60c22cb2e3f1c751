#include "control/lattice_prepass.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/input_fixture.hpp"
#include "platform/fatal.hpp"

namespace linac {
namespace {

using testing::InputRun;
using testing::read_file;
using testing::join;
using testing::rec132;

const std::string kData = LINAC_TEST_DATA_DIR "/control/data/";

TEST(IcheckSclinac, KeepsFoldsAndBlanksCharacters) {
  std::string line = rec132("1 DRIFT\t10 +-=_.!&\b\r\n");
  EXPECT_EQ(icheck_sclinac(line, 1), 132 - 15);
  EXPECT_EQ(line, rec132("1 drift 10 +-=_.!&"));
  std::string blank = rec132("\t");
  EXPECT_EQ(icheck_sclinac(blank, 1), 132);
}

// The line is named with its keyword, or as a comment line: a line holding
// "!" is a comment as a whole, and its second word is no keyword. The first
// line keeps its text "WARNING: wrong ASCII symbol in sclinac.dat"; the
// last says that the run stops.
TEST(IcheckSclinac, ForbiddenCharacterStopsWithTheThreePartMessage) {
  struct Case {
    std::string text;
    std::string column;  // the second line: the column, the character and its code
    std::string place;   // after "wrong ASCII symbol in "
  };
  const std::string comment = "sclinac.dat line 6, a comment line";
  const Case cases[] = {{"1 drift 10, 2", " column 11: the character ',' (code 44)", "sclinac.dat line 6 (drift)"},
                        {"1 drift 10/2", " column 11: the character '/' (code 47)", "sclinac.dat line 6 (drift)"},
                        {"! it's", " column 5: the character ''' (code 39)", comment},
                        {"! Weak magnetic quadrupole: 10 G pole tip", " column 27: the character ':' (code 58)", comment},
                        {"1 quad 1000 10 10 2 ! pole tip: 10 G", " column 31: the character ':' (code 58)", comment},
                        {"!quad (spare)", " column 7: the character '(' (code 40)", comment},
                        {"1 \"x\"", " column 3: the character '\"' (code 34)", "sclinac.dat line 6 (\"x\")"},
                        // A byte that prints nothing readable by its code only.
                        {"1 caf\xe9 2", " column 6: the character of code 233", "sclinac.dat line 6 (caf\xe9)"},
                        {"1 drift 10\x01", " column 11: the character of code 1", "sclinac.dat line 6 (drift)"},
                        {"1 (x)", " column 3: the character '(' (code 40)", "sclinac.dat line 6 ((x))"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string line = rec132(c.text);
    try {
      icheck_sclinac(line, 6);
      ADD_FAILURE() << "accepted";
    } catch (const FatalStop& stop) {
      const auto& l = stop.lines();
      ASSERT_EQ(l.size(), 4u);
      EXPECT_EQ(l[0], " WARNING: wrong ASCII symbol in " + c.place);
      EXPECT_EQ(l[1], c.column);
      EXPECT_EQ(l[2].size(), 132u);
      EXPECT_EQ(l[3], c.place == comment ? " the run stops: a lattice line, a comment line too, holds letters, "
                                           "digits, blanks and + - = _ . ! & only"
                                         : " the run stops: a lattice line holds letters, digits, blanks and + - = _ "
                                           ". ! & only");
    }
  }
}

TEST(SplitLatticeLine, ItemsKeywordTypeAndComb) {
  auto sim = make_sim();
  set_start_values(*sim);
  struct Case {
    std::string text;
    std::int32_t n;
    std::string word;
    std::int32_t t, k, a;
  };
  const Case cases[] = {
      {"2 align quad 0.1 0.1", 2, "align", 4, 2, 0},
      {"2 align equad 0.1 0.1", 2, "align", 17, 2, 0},
      {"2 align Drift1 0.1", 2, "align", 1, 1, 0},
      {"-3 ENGE sol 1 2 3", -3, "enge ", 2, 3, 0},
      {"1 comb 10 20 quad& 1.5 sol 2", 1, "comb ", 0, 8, 3},
      {" 5 drift 10 2 2", 5, "drift", 0, 3, 0},
      {"7 cavity12 1", 7, "cavit", 0, 1, 0},
      {"1 comb 10 20", 0, "     ", 0, 2, 0},  // comb without '&': no word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string line = rec132(c.text);
    const LatticeSplit sp = split_lattice_line(sim->types, line, "sclinac.dat", 1);
    EXPECT_EQ(sp.n, c.n);
    EXPECT_EQ(sp.word.str(), c.word);
    EXPECT_EQ(sp.t, c.t);
    EXPECT_EQ(sp.k, c.k);
    EXPECT_EQ(sp.a, c.a);
  }
}

TEST(SplitLatticeLine, Failures) {
  auto sim = make_sim();
  set_start_values(*sim);
  // An align or enge line whose type names none: the word and the nearest
  // type names, or every type name when the line gives none.
  struct Case {
    std::string text;
    std::string keyword;
    std::string way;  // the line after the stop, none for a line of one item
  };
  const Case cases[] = {
      {"7", "", ""},
      {"2 align foo 1", " (align)", " 'foo' is not an element type; the nearest types are sol, cav, corr"},
      {"1 align qaud 0.2 0 0", " (align)", " 'qaud' is not an element type; the nearest types are quad, equad, cav"},
      {"1 enge quadrupole 1 2", " (enge)",
       " 'quadrupole' is not an element type; the nearest types are quad, equad, drift"},
      {"1 enge", " (enge)",
       " an enge line names an element type as its third item; the types are drift, sol, bmag, quad, bunch, cav, "
       "corr, mult, rfq, mhb, deck, slit, fhide, eq3d, einz, equad, sol3d, extrc, uds, eh3d, phcor, ehex, m5, comb, "
       "mhb4, ecorr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string line = rec132(c.text);
    try {
      split_lattice_line(sim->types, line, "sclinac.dat", 3);
      ADD_FAILURE() << "accepted";
    } catch (const FatalStop& stop) {
      std::vector<std::string> expect{join(" ", rec132(c.text)), " wrong string in sclinac.dat line 3" + c.keyword};
      if (!c.way.empty()) expect.push_back(c.way);
      EXPECT_EQ(stop.lines(), expect);
    }
  }
  std::string line = rec132("x drift 1");
  try {
    split_lattice_line(sim->types, line, "sclinac.dat", 3);
    ADD_FAILURE() << "accepted";
  } catch (const FatalStop& stop) {
    // The free-format reader's input error names the file, the line and the item.
    EXPECT_NE(stop.lines()[0].find("sclinac.dat"), std::string::npos) << stop.lines()[0];
    EXPECT_NE(stop.lines()[0].find("'x'"), std::string::npos) << stop.lines()[0];
  }
}

TEST(MakeLinacDat, CavityLatticeMatchesTheGoldenFile) {
  InputRun r;
  r.file("sclinac.dat", read_file(kData + "sclinac_cav.dat"));
  r.file("fi_in.dat", read_file(kData + "fi_in_phases.dat"));
  r.sim->config.NSTEP_CAV = 50;
  ASSERT_EQ(r.run(make_linac_dat), 0) << r.screen.str();
  EXPECT_EQ(read_file(r.dir / "linac.dat"), read_file(kData + "linac_cav.golden"));
  EXPECT_EQ(r.sim->state.iscrch, 0);
  EXPECT_EQ(r.screen.str(), "");
}

TEST(MakeLinacDat, CopiesLinesAndStops) {
  struct Case {
    const char* what;
    std::string sclinac;
    std::vector<std::string> linac;
  };
  const Case cases[] = {
      {"first line stops", "stop\n1 drift 10 2 2\n", {}},
      {"stop inside a word", "1 drift 10 2 2\n2 drift 3 1 1 stopper\n3 drift 1 1 1\n",
       {rec132(" 1 drift 10 2 2")}},
      {"commented stop", "1 drift 10\n! stop here no\n2 drift 1\nstop\n",
       {rec132(" 1 drift 10"), rec132(" ! stop here no"), rec132(" 2 drift 1")}},
      {"bad bytes behind the stop line", "1 DRIFT 10\nSTOP\n1,2/3 '\xe9'\n", {rec132(" 1 drift 10")}},
      {"column 131 kept", std::string(130, ' ') + "5\nstop\n", {rec132(join(" ", std::string(130, ' ')) + "5")}},
      {"long comment cut", join("!", std::string(140, 'c')) + "\nstop\n", {join(" !", std::string(130, 'c'))}},
      {"blank lines before the stop line", "1 drift 10\n\n  \t \nstop\n", {rec132(" 1 drift 10")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.file("sclinac.dat", c.sclinac);
    ASSERT_EQ(r.run(make_linac_dat), 0) << r.screen.str();
    EXPECT_EQ(r.lines_of("linac.dat"), c.linac);
    // A missing fi_in.dat is created empty.
    EXPECT_TRUE(std::filesystem::exists(r.dir / "fi_in.dat"));
  }
}

TEST(MakeLinacDat, RestartScan) {
  struct Case {
    const char* what;
    std::string sclinac;
    std::int32_t iscrch;
  };
  const Case cases[] = {
      {"save point only", "1 drift 1 1 1\n-5 scrch\nstop\n", 0},
      {"restart line", "1 drift 1 1 1\n-5 scrch\n5 SCRCH\n7 scrch\nstop\n", 5},
      {"behind the stop line", "1 drift 1 1 1\nstop\n5 scrch\n", 0},
      {"commented", "!5 scrch\nstop\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.file("sclinac.dat", c.sclinac);
    ASSERT_EQ(r.run(make_linac_dat), 0) << r.screen.str();
    EXPECT_EQ(r.sim->state.iscrch, c.iscrch);
  }
}

TEST(MakeLinacDat, Refusals) {
  struct Case {
    const char* what;
    std::string sclinac;
    std::string fi_in;  // "-" for no file
    std::string message;  // part of the first screen line
  };
  const Case cases[] = {
      {"restart number not an integer", "x scrch\n", "-", "'x'"},
      {"comma in a comment", "! a, b\n", "-", " WARNING: wrong ASCII symbol in sclinac.dat line 1, a comment line"},
      {"colon in a comment behind a line", "1 drift 10 2 2\n! Weak magnetic quadrupole: 10 G pole tip\n", "-",
       " WARNING: wrong ASCII symbol in sclinac.dat line 2, a comment line"},
      {"fi_in.dat short", "1 cav 1 2 3 4\n2 cav 1 2 3 4\n", "10\n",
       " end of file fi_in.dat: no RF phase left for the cavity of sclinac.dat line 2 (cav)"},
      {"fi_in.dat missing", "1 cav 1 2 3 4\n", "-",
       " fi_in.dat not found: the cavity of sclinac.dat line 1 (cav) takes its RF phase from fi_in.dat, looked "
       "for as "},
      {"step count not an integer", "1 cav 1 2 3 4 5.5\n", "0\n", "'5.5'"},
      {"cav line with 3 numbers", "1 drift 1\n1 cav 10 20 30\n", "0\n",
       " sclinac.dat line 2 (cav): a cav line takes 4 numbers, or 5 with its step count; this one has 3"},
      {"cavity number too wide", "100 cav 10 20 30 40\n", "0\n",
       " sclinac.dat line 1 (cav): the cavity number n (I2, -9..99) does not fit its field in the program's copy "
       "linac.dat"},
      {"cavity number below -9", "-10 cav 10 20 30 40\n", "0\n", "cavity number n"},
      {"length too wide", "1 cav 1.0e7 20 30 40\n", "0\n", "the first number (F12.5) does not fit"},
      {"phase too wide", "1 cav 10 20 30 40\n", "123456.0\n", "the RF phase from fi_in.dat (F8.2)"},
      {"step count too wide", "1 cav 10 20 30 40 123456\n", "0\n",
       " sclinac.dat line 1 (cav): 123456 integration steps, more than the 1040 steps an element can hold"},
      {"text past column 132", "1 drift 10 2 2" + std::string(125, ' ') + "12.5\n", "-",
       " sclinac.dat line 1 (drift) holds text beyond column 132, which would be lost"},
      {"text in column 132", std::string(131, ' ') + "5\n", "-",
       " sclinac.dat line 1 holds text in column 132, which would be lost in the program's copy linac.dat"},
      // A lattice without its stop line is empty or cut short: running the
      // rest would end as if it were whole.
      {"empty file", "", "-", " sclinac.dat: no stop line; the lattice must end with a line holding"},
      {"cut at a line end", "1 drift 10\n\n  \t \n", "-",
       "cut short after line 3); its last line, 1, reads '1 drift 10'"},
      {"only a commented stop", "1 drift 10\n! stop\n", "-", "no stop line"},
      // A misspelt stop line is the last line of a lattice without one.
      {"misspelt stop", "1 drift 10 2 2\n  stpo\n", "-",
       " sclinac.dat: no stop line; the lattice must end with a line holding \"stop\" (the file is empty or cut short "
       "after line 2); its last line, 2, reads 'stpo'"},
      {"commented stop", "1 drift 10 2 2\n! stop\n\n", "-", "after line 3); its last line, 2, reads '! stop'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.file("sclinac.dat", c.sclinac);
    if (c.fi_in != "-") r.file("fi_in.dat", c.fi_in);
    EXPECT_NE(r.run(make_linac_dat), 0);
    const auto lines = r.screen_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  }
}

// A cav line's step count, on the line or from NSTEP_CAV, that an element
// cannot hold (1 to 1040) is refused with the element's own message, before
// the program's copy gives it its five columns: 10000 and more would run
// into the phase in front of it or fill them with asterisks. With the
// cavities off (IFLAG_CAV = 0) the line is passed over, and a count the
// copy holds is left to it.
TEST(MakeLinacDat, CavityStepCountsAnElementCannotHoldAreRefused) {
  const std::string too_many = " integration steps, more than the 1040 steps an element can hold";
  const std::string on_line = " give the element fewer steps on its line, or split it";
  auto from_velmo = [](int n) {
    return std::vector<std::string>{
        fmt::format(" the line gives no step count: it takes NSTEP_CAV = {} of velmo.dat", n),
        " give a step count on the line (the cavity's fifth number), or a smaller NSTEP_CAV in velmo.dat"};
  };
  struct Case {
    std::string line;
    int nstep_cav, iflag_cav;
    std::vector<std::string> message;  // the screen lines; none: the count is copied
  };
  const std::string where = " sclinac.dat line 1 (cav): ";
  std::vector<Case> cases;
  for (const int n : {1041, 9999, 10000, 99999, 100000, 2147483647})
    cases.push_back({fmt::format("1 cav 10 20 30 40 {}", n), 50, 1, {where + std::to_string(n) + too_many, on_line}});
  for (const int n : {1041, 10000, 100000}) {
    std::vector<std::string> m{where + std::to_string(n) + too_many};
    for (const std::string& l : from_velmo(n)) m.push_back(l);
    cases.push_back({"1 cav 10 20 30 40", n, 1, m});
  }
  cases.push_back({"1 cav 10 20 30 40 0", 50, 1, {where + "0 integration steps", " give the element a step count from 1 to 1040"}});
  cases.push_back({"1 cav 10 20 30 40 -1000", 50, 0, {where + "-1000 integration steps", " give the element a step count from 1 to 1040"}});
  cases.push_back({"1 cav 10 20 30 40 10000", 50, 0, {where + "10000" + too_many, on_line}});
  for (const auto& [line, nstep_cav, iflag_cav] :
       {std::tuple{"1 cav 10 20 30 40 1040", 50, 1}, std::tuple{"1 cav 10 20 30 40 1", 50, 1},
        std::tuple{"1 cav 10 20 30 40 9999", 50, 0}, std::tuple{"1 cav 10 20 30 40 -999", 50, 0},
        std::tuple{"1 cav 10 20 30 40", 1040, 1}, std::tuple{"1 cav 10 20 30 40", 5000, 0}})
    cases.push_back({line, nstep_cav, iflag_cav, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, NSTEP_CAV = {}, IFLAG_CAV = {}", c.line, c.nstep_cav, c.iflag_cav));
    InputRun r;
    r.file("sclinac.dat", c.line + "\nstop\n");
    r.file("fi_in.dat", "-30\n");
    r.sim->config.NSTEP_CAV = c.nstep_cav;
    r.sim->config.IFLAG_CAV = c.iflag_cav;
    const int status = r.run(make_linac_dat);
    if (c.message.empty()) {
      ASSERT_EQ(status, 0) << r.screen.str();
      const std::vector<std::string> linac = r.lines_of("linac.dat");
      ASSERT_EQ(linac.size(), 1u);
      const std::string steps = c.line.size() > 17 ? c.line.substr(18) : std::to_string(c.nstep_cav);
      EXPECT_EQ(std::stoi(linac[0].substr(62, 5)), std::stoi(steps)) << linac[0];
    } else {
      EXPECT_NE(status, 0);
      const std::vector<std::string> lines = r.screen_lines();
      ASSERT_GE(lines.size(), c.message.size()) << r.screen.str();
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.message.size())),
                c.message);
    }
  }
}

// Every line up to the stop line that holds a character a lattice line does
// not take is named in the one stop, the first ten with their character
// and the whole line, then the count; linac.dat is not written. Lines
// behind the stop line are not read.
TEST(MakeLinacDat, ForbiddenCharactersOfEveryLineInOneStop) {
  struct Case {
    const char* what;
    int faulty;            // lines with a forbidden character
    bool comment;          // one of them a comment line
    std::string trailer;   // the line after the named ones, empty for one line
  };
  const Case cases[] = {
      {"one line", 1, false, ""},
      {"a comment and a lattice line", 2, true,
       " 2 lines of sclinac.dat hold characters a lattice line does not take, all named above"},
      {"twelve lines", 12, false,
       " 12 lines of sclinac.dat hold characters a lattice line does not take; the first 10 are named above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lattice = "1 drift 10 2 2\n";
    std::vector<int> lines;  // sclinac.dat lines of the faults
    for (int k = 0; k < c.faulty; ++k) {
      lattice += c.comment && k == 0 ? "! pole tip: 10 G\n" : "1 drift 10, 2 2\n";
      lines.push_back(k + 2);
      lattice += "2 drift 1 1 1\n";
    }
    lattice += "stop\n1 drift 1; 2\n";
    InputRun r;
    r.file("sclinac.dat", lattice);
    r.file("fi_in.dat", "");
    EXPECT_NE(r.run(make_linac_dat), 0);
    const auto l = r.screen_lines();
    const int named = std::min(c.faulty, 10);
    ASSERT_EQ(l.size(), static_cast<std::size_t>(3 * named + (c.faulty > 1 ? 2 : 1))) << r.screen.str();
    for (int k = 0; k < named; ++k) {
      const int line_no = 2 * k + 2;
      const bool comment = c.comment && k == 0;
      EXPECT_EQ(l[3 * k], fmt::format(" WARNING: wrong ASCII symbol in sclinac.dat line {}{}", line_no,
                                      comment ? ", a comment line" : " (drift)"));
      EXPECT_EQ(l[3 * k + 1], comment ? " column 11: the character ':' (code 58)"
                                      : " column 11: the character ',' (code 44)");
      EXPECT_EQ(l[3 * k + 2], rec132(comment ? "! pole tip: 10 G" : "1 drift 10, 2 2"));
    }
    if (c.faulty > 1) {
      EXPECT_EQ(l[3 * named], c.trailer);
    }
    EXPECT_EQ(l.back(), c.comment ? " the run stops: a lattice line, a comment line too, holds letters, digits, "
                                    "blanks and + - = _ . ! & only"
                                  : " the run stops: a lattice line holds letters, digits, blanks and + - = _ . ! & "
                                    "only");
    EXPECT_FALSE(std::filesystem::exists(r.dir / "linac.dat"));
  }
}

// A cav line without a readable fi_in.dat (missing, or a directory) stops
// naming the line and where the file was looked for, and leaves no file
// behind (an empty one would make the next run stop on an end of file
// instead); a lattice without cav lines reads none and leaves a directory of
// that name alone. A missing one is created empty there (CopiesLinesAndStops).
TEST(MakeLinacDat, PhaseFileACavityCannotReadIsNamedAndLeftAsItWas) {
  struct Case {
    const char* what;
    bool cavity;     // the lattice holds a cav line
    bool directory;  // fi_in.dat is a directory, else missing
    const char* why;  // how the stop names the file, empty for a run that goes on
  };
  const Case cases[] = {
      {"missing", true, false, "not found"},
      {"a directory", true, true, "is a directory, not a file"},
      {"a directory, no cav line", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.file("sclinac.dat", std::string("1 drift 10 2 2\n") + (c.cavity ? "3 cav 10 1 1 0 40\n" : "") + "stop\n");
    if (c.directory) std::filesystem::create_directory(r.dir / "fi_in.dat");
    const int status = r.run(make_linac_dat);
    if (*c.why == '\0') {
      EXPECT_EQ(status, 0) << r.screen.str();
    } else {
      EXPECT_NE(status, 0);
      const std::string path = std::filesystem::absolute(r.dir / "fi_in.dat").lexically_normal().string();
      EXPECT_EQ(r.screen_lines(), std::vector<std::string>{fmt::format(
                                      " fi_in.dat {}: the cavity of sclinac.dat line 2 (cav) takes its RF phase from "
                                      "fi_in.dat, looked for as {}; give fi_in.dat as a readable file with one phase "
                                      "in deg per cav line, in lattice order",
                                      c.why, path)});
    }
    EXPECT_EQ(std::filesystem::exists(r.dir / "fi_in.dat"), c.directory);
    if (c.directory) {
      EXPECT_TRUE(std::filesystem::is_directory(r.dir / "fi_in.dat"));
    }
  }
}

// fi_in.dat with fewer phases than cav lines: the stop names the cav line
// left without one, the file's path and what it holds, so that an empty
// file (left by a run of a lattice without cav lines) is told from one
// that is short.
TEST(MakeLinacDat, PhaseFileThatRunsOutSaysWhatItHolds) {
  struct Case {
    const char* what;
    const char* fi_in;
    int line;           // the cav line left without a phase
    const char* holds;  // what the stop says fi_in.dat holds
  };
  const Case cases[] = {
      {"empty", "", 2, "no phase (a run of a lattice without cav lines creates it empty)"},
      {"blank lines only", "\n  \n\t\n", 2,
       "no phase (a run of a lattice without cav lines creates it empty)"},
      {"one phase short", "-30\n", 3, "1 phase, taken by the cav lines before"},
      {"two phases short", "-30\n\n-20 5\n", 4, "2 phases, taken by the cav lines before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.file("sclinac.dat", "1 drift 10 2 2\n3 cav 10 1 1 0 40\n3 cav 10 1 1 0 40\n3 cav 10 1 1 0 40\nstop\n");
    r.file("fi_in.dat", c.fi_in);
    EXPECT_NE(r.run(make_linac_dat), 0);
    const std::string path = std::filesystem::absolute(r.dir / "fi_in.dat").lexically_normal().string();
    EXPECT_EQ(r.screen_lines(),
              std::vector<std::string>{fmt::format(" end of file fi_in.dat: no RF phase left for the cavity of "
                                                   "sclinac.dat line {} (cav) (one phase in deg per cav line, in "
                                                   "lattice order); {} holds {}",
                                                   c.line, path, c.holds)});
  }
}

TEST(MakeLinacDat, MissingSclinacIsNamed) {
  InputRun r;
  EXPECT_NE(r.run(make_linac_dat), 0);
  EXPECT_NE(r.screen.str().find("sclinac.dat"), std::string::npos) << r.screen.str();
}

}  // namespace
}  // namespace linac
