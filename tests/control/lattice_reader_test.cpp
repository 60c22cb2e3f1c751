#include "control/lattice_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text_utils.hpp"
#include "support/rf_gap_fixture.hpp"
#include "support/input_fixture.hpp"

namespace linac {
namespace {

using testing::InputRun;
using testing::join;
using testing::rec132;

// One keyword row: the linac.dat text, and every field of its element line
// (slot 1, or the slot `line` behind the lines that a row needs in front
// of it) that it must fill (fields not listed must stay 0).
struct RowCase {
  std::string text;
  std::string name;
  std::int32_t elem_n;
  std::map<int, double> P;
  std::map<int, std::int32_t> I;  // columns 11..16
  double length;
  std::int32_t isol = 0;
  std::int32_t line = 1;
};

// Every keyword row of the reader, one or more lines each.
const RowCase kRowCases[] = {
    {" 2 align quad 0.1 0.2 1 2 3 4 5", "align", 2,
     {{1, 0.1}, {2, 0.2}, {3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 5}}, {{15, 4}}, 0},
    {" 0 align quad 0.1", "align", 0, {}, {{15, 4}}, 0},
    {" -99 align cav 0.1", "align", -99, {}, {{15, 6}}, 0},
    {" 5 align cav 0.1 0 0 1 2", "align", 5, {{1, 0.1}, {4, 1}, {5, 2}}, {{15, 6}}, 0},
    {" 1 enge quad 0.3 3.1 -1.8 0.5 0 0", "enge", 1, {{1, 0.3}, {2, 3.1}, {3, -1.8}, {4, 0.5}},
     {{15, 4}}, 0},
    {" 0 enge cav", "enge", 0, {}, {{15, 6}}, 0},
    {" 1 fit 1 2 3.5 4.5 9", "fit", 1, {{1, 3.5}, {2, 4.5}}, {{11, 1}, {12, 2}}, 0},
    {" 1 vary 3 4 5", "vary", 3, {{1, 1.313e14}, {2, 1.313e14}, {3, 1.313e14}},
     {{11, 3}, {12, 4}, {13, 5}}, 0},
    {" 1 fblck 1 2", "fblck", 1, {{1, 1}, {2, 2}}, {}, 0},
    {" 7 ascii 3", "ascii", 7, {}, {{11, 3}}, 0},
    {" 7 ascii 3 -1", "ascii", 7, {}, {{11, 3}, {12, -1}}, 0},
    // Without numbers: the live-beam layout in the nominal run, no warning.
    {" 999 ascii", "ascii", 999, {}, {}, 0},
    {" 1 shrt 0.1 0.2 0.3", "shrt", 1, {{1, 0.1}, {2, 0.2}, {3, 0.3}}, {}, 0},
    {" 1 filtr 1 2 3", "filtr", 1, {{1, 1}, {2, 2}, {3, 3}}, {}, 0},
    {" -7 scrch", "scrch", -7, {}, {}, 0},
    {" -7 scrch 2.5", "scrch", -7, {{1, 2.5}}, {{11, 1}}, 0},
    {" -3 encor", "encor", -3, {}, {}, 0},
    {" 1 drift 10 2 2", "drift", 1, {{1, 10}, {2, 2}, {3, 2}}, {}, 10},
    {" 1 drift 10 2 2 7", "drift", 1, {{1, 10}, {2, 2}, {3, 2}}, {{11, 7}}, 10},
    // Apertures of 0 (none) and at the smallest size a lattice takes.
    {" 1 drift 10 0 0", "drift", 1, {{1, 10}}, {}, 10},
    {" 1 drift 1e-6 1e-6 -1e-6", "drift", 1, {{1, 1e-6}, {2, 1e-6}, {3, -1e-6}}, {}, 1e-6},
    {" 1 tdstr 10 2 2 5", "tdstr", 1, {{1, 10}, {2, 2}, {3, 2}}, {{11, 5}, {12, -1}}, 10},
    {" 1 tdstr 10 2 2 5 6", "tdstr", 1, {{1, 10}, {2, 2}, {3, 2}}, {{11, 5}, {12, 6}}, 10},
    {" 1 bunch 5 2 3 4 12", "bunch", 1, {{1, 5}, {2, 2}, {3, 3}, {4, 4}}, {{11, 12}}, 5},
    {" 1  cav      10.00000   20.00    0.30000E+02    40.000  -90.00   50", "cav", 1,
     {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, -90}}, {{11, 50}}, 10},
    {" 4  cavcr     0.50000    1.00   -0.25000E-02     3.000   12.50   50", "cav", 4,
     {{1, 0.5}, {2, 1}, {3, -0.0025}, {4, 3}, {5, 12.5}}, {{11, 50}, {15, 1}}, 0.5},
    {" 4  cavc      0.50000    1.00   -0.25000E-02     3.000   12.50   50", "cav", 4,
     {{1, 0.5}, {2, 1}, {3, -0.0025}, {4, 3}, {5, 12.5}}, {{11, 50}, {15, 1}}, 0.5},
    // uds: the table length P1 and the field-free extension P4.
    {" 6 uds 10 1 2 3 4 2\n 0.5\n\n 0.7 9", "uds", 6,
     {{1, 10}, {2, 1}, {3, 2}, {4, 3}, {5, 0.5}, {6, 0.7}}, {{11, 4}, {12, 2}}, 13},
    {" 6 uds 10 1 2 3 4 0", "uds", 6, {{1, 10}, {2, 1}, {3, 2}, {4, 3}}, {{11, 4}}, 13},
    {" 1 bmag 1 2 3 4 5 6 7 8 9 10", "bmag", 1,
     {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}, {{11, 10}}, 1},
    {" 1 strip 1 2 3 4", "strip", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {}, 0},
    {" 1 cdump", "cdump", 1, {}, {}, 0},
    {" 1 trace 5", "trace", 1, {}, {}, 0},
    {" 1 zero 1 2", "zero", 1, {{1, 1}, {2, 2}}, {}, 0},
    {" 1 phcor", "phcor", 1, {{3, 1}, {4, 1}}, {}, 0},
    {" 1 phcor 5 6 7", "phcor", 1, {{1, 5}, {2, 6}, {3, 7}, {4, 1}}, {}, 0},
    {" 8 mon 1 2 3", "mon", 8, {{1, 1}, {2, 2}, {3, 3}, {4, 2}, {5, 3}}, {}, 0},
    {" 8 mon 1 2 3 4 5", "mon", 8, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, {}, 0},
    // An updat line holds its section's block of test-particle slots (the
    // first, 0) and the blocks in use (1); a matrx line the updat line it
    // closes, which must come before it.
    {" 1 updat 1 2", "updat", 1, {{1, 1}, {2, 2}}, {{13, 1}}, 0},
    {" 1 updat\n 1 matrx 3", "matrx", 1, {{1, 3}}, {{12, 1}}, 0, 0, 2},
    {" 5 corr 10 1 2 3 4.5 0 0", "corr", 5, {{1, 10}, {2, 1}, {3, 2}, {4, 3}, {8, 1}, {9, 2}},
     {{11, 5}}, 10},
    {" 5 corr 10 1 2 3 -2.5 0.1 0.2", "corr", 5,
     {{1, 10}, {2, 1}, {3, 2}, {4, 3}, {5, 0.1}, {6, 0.2}, {7, 0.2}}, {{11, -3}}, 10},
    {" 1 fper", "fper", 1, {}, {}, 0},
    {" 5 ecorr 10 1 2 3 4 6.5 0 0", "ecorr", 5,
     {{1, 10}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 1}, {9, 2}}, {{11, 7}}, 10},
    {" 2 sol 1 30 5 5 7", "sol", 2, {{1, 1}, {2, 30}, {3, 5}, {4, 5}}, {}, 30},
    {" 2 sol 1 30 5 5", "sol", 2, {{1, 1}, {2, 30}, {3, 5}, {4, 5}}, {{15, 1}}, 30, 1},
    {" 0 sol 1 30 5 5", "sol", 0, {{1, 1}, {2, 30}, {3, 5}, {4, 5}}, {}, 30, 1},
    {" 2 sol 1 30 5 5 7 9", "sol", 2, {{1, 1}, {2, 30}, {3, 5}, {4, 5}, {5, 7}}, {{11, 9}}, 30},
    {" 1 mult 1 2 3 4 5 6 7", "mult", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}},
     {{11, 7}}, 1},
    {" 1 mult 1 2 3 4 5 6 7 8", "mult", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}},
     {{11, 8}, {12, 7}}, 1},
    // Matrix model (n = -1) for nearly equal gradients or without steps.
    {" 3 quad 1 20 20 2 10", "quad", -1, {{1, 1}, {2, 20}, {3, 20}, {4, 2}}, {{11, 10}}, 20},
    {" 3 quad 1 20 18 2 10", "quad", 3, {{1, 1}, {2, 20}, {3, 18}, {4, 2}}, {{11, 10}}, 20},
    {" 3 quad 1 20 19.01 2 10", "quad", -1, {{1, 1}, {2, 20}, {3, 19.01}, {4, 2}}, {{11, 10}}, 20},
    {" 3 quad 1 20 18 2", "quad", -1, {{1, 1}, {2, 20}, {3, 18}, {4, 2}}, {}, 20},
    {" 4 quad 1 20 18 2 1 10", "quad", 4, {{1, 1}, {2, 20}, {3, 18}, {4, 2}}, {{11, 10}, {12, 1}},
     20},
    {" 1 equad 1 20 3 4", "equad", 1, {{1, 1}, {2, 20}, {3, 3}}, {{11, 4}}, 20},
    {" 1 eq3d 1 20 3 4", "eq3d", 1, {{1, 1}, {2, 20}, {3, 3}}, {{11, 4}}, 20},
    {" 1 ehex 1 20 3 4", "ehex", 1, {{1, 1}, {2, 20}, {3, 3}}, {{11, 4}}, 20},
    {" 1 sol3d 1 20 3 4", "sol3d", 1, {{1, 1}, {2, 20}, {3, 3}}, {{11, 4}}, 20},
    {" 1 einz 1 20 3 4", "einz", 1, {{1, 1}, {2, 20}, {3, 3}}, {{11, 4}}, 20},
    {" 1 extrc 1 20 3 4", "extrc", 1, {{1, 1}, {2, 20}, {3, 3}}, {{11, 4}}, 20},
    {" 1 m5 1 2 3 4 5 6 7", "m5", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}, {{11, 7}},
     1},
    {" 1 ebfld 1 2 3 4", "ebfld", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {}, 0},
    {" 1 mhb 1 2 3 4 5 6 7 8 9", "mhb", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}},
     {{11, 50}, {12, 6}, {13, 7}, {14, 8}, {15, 9}}, 3},
    {" 1 mhb 1 2 3 4 5 6 7 8 9 10", "mhb", 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}},
     {{11, 10}, {12, 6}, {13, 7}, {14, 8}, {15, 9}}, 3},
    {" 1 mhb4 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", "mhb4", 1,
     {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 6}, {6, 8}, {7, 9}, {8, 11}, {9, 12}, {10, 14}, {11, 15}},
     {{11, 4}, {12, 7}, {13, 10}, {14, 13}, {15, 50}}, 1},
    {" 1 mhb4 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "mhb4", 1,
     {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 6}, {6, 8}, {7, 9}, {8, 11}, {9, 12}, {10, 14}, {11, 15}},
     {{11, 4}, {12, 7}, {13, 10}, {14, 13}, {15, 16}}, 1},
    {" 1 fhide 1 2", "fhide", 1, {{1, 1}, {2, 2}}, {}, 0},
    {" 1 deck 1 2 3 4", "deck", 1, {{1, 1}, {2, 2}, {3, 3}}, {{11, 4}}, 2},
    {" 1 comb 10 20 quad& 1.5 sol 2", "comb", 1, {{1, 10}, {2, 20}, {3, 1.5}, {4, 2}}, {{13, 3}},
     20},
    {" 1 slit 1 2", "slit", 1, {{1, 1}, {2, 2}}, {}, 0},
    {" 1 prmtr nqtot0=2", "prmtr", 1, {{1, 2}}, {{11, 9}, {12, 1}}, 0},
    {" 1 prmtr harm = 2 3", "prmtr", 1, {{1, 2}, {2, 3}}, {{11, 3}, {12, 2}}, 0},
    {" 2 prmtr outsc=1 2 3 4 -1 6 7 8 9 10", "prmtr", 2,
     {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, -1}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}, {{11, 26}, {12, 9}},
     0},
    {" 1 swtch 1.5", "swtch", 1, {{1, 1.5}}, {}, 0},
};

TEST(ReadElements, EveryKeywordRow) {
  for (const auto& c : kRowCases) {
    SCOPED_TRACE(c.text);
    InputRun r;
    r.sim->config.ISOL = c.isol;
    r.file("linac.dat", c.text + "\n");
    std::int32_t nel = -1;
    ASSERT_EQ(r.run([&](ControlContext& s) { nel = ReadElements(s); }), 0) << r.screen.str();
    EXPECT_EQ(r.screen.str(), "");
    EXPECT_EQ(nel, c.line);
    const ElementTable& e = r.sim->elements;
    const auto n = static_cast<std::size_t>(c.line);
    EXPECT_EQ(e.elem_name[n].trimmed(), c.name);
    EXPECT_EQ(e.elem_int[n][kElemN], c.elem_n);
    for (int j = 1; j <= kElemPar; ++j) {
      const auto it = c.P.find(j);
      EXPECT_EQ(e.elem_par[n][j], it == c.P.end() ? 0.0 : it->second) << "P" << j;
    }
    for (int j = 11; j <= kElemInt; ++j) {
      const auto it = c.I.find(j);
      EXPECT_EQ(e.elem_int[n][j], it == c.I.end() ? 0 : it->second) << "I" << j;
    }
    EXPECT_EQ(e.elem_pos[n], c.length);
    EXPECT_EQ(e.elem_pos[0], 0.0);
  }
}

TEST(ReadElements, PositionsAccumulateAndCommentsTakeNoSlot) {
  InputRun r;
  r.file("linac.dat",
         " 1 drift 10 2 2\n !1 drift 10\n ! any words\n 6 uds 2.5 1 2 3 4 1\n 0.5\n"
         " 3 quad 1 20 18 2 10\n 8 mon 1 2 3\n");
  std::int32_t nel = -1;
  ASSERT_EQ(r.run([&](ControlContext& s) { nel = ReadElements(s); }), 0) << r.screen.str();
  const Sim& s = *r.sim;
  EXPECT_EQ(nel, 4);
  EXPECT_EQ(s.config.iel_first, 1);
  EXPECT_EQ(s.config.iel_last, 4);
  EXPECT_EQ(s.ref.s_entry, 0.0);
  // The uds line takes P1 + P4 = 2.5 + 3 cm.
  const double pos[] = {0, 10, 15.5, 35.5, 35.5};
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(s.elements.elem_pos[i], pos[i]) << i;
  EXPECT_EQ(s.elements.elem_name[3].str(), "quad ");
  EXPECT_EQ(s.elements.elem_name[5].str(), "     ");
}

TEST(ReadElements, EmptyFile) {
  InputRun r;
  r.file("linac.dat", "");
  std::int32_t nel = -1;
  ASSERT_EQ(r.run([&](ControlContext& s) { nel = ReadElements(s); }), 0);
  EXPECT_EQ(nel, 0);
  EXPECT_EQ(r.sim->config.iel_first, 1);
  EXPECT_EQ(r.sim->config.iel_last, 0);
}

// More numbers than the keyword takes: the line is kept with a warning and
// stores nothing (fewer than it needs stop the run: FaultyLattice below).
TEST(ReadElements, CountNotTakenByTheKeywordWarnsAndStoresNothing) {
  InputRun r;
  r.file("linac.dat", " 1 drift 10 1 1 5 7\n 2 drift 5 1 1\n 3 quad 1 20 15 2 0 40 9\n");
  ASSERT_EQ(r.run(ReadElements), 0);
  const std::string w1 =
      " WARNING: sclinac.dat line 1 (drift) ' 1 drift 10 1 1 5 7': drift takes 3 or 4 numbers, this line has 5; its "
      "numbers are not stored";
  const std::string w3 =
      " WARNING: sclinac.dat line 3 (quad) ' 3 quad 1 20 15 2 0 40 9': quad takes 4, 5 or 6 numbers, this line has 7; "
      "its numbers are not stored";
  EXPECT_EQ(r.screen.str(), w1 + "\n" + w3 + "\n");
  EXPECT_EQ(r.lines_of("log.dat"), (std::vector<std::string>{w1, w3}));
  EXPECT_EQ(r.sim->elements.elem_par[1][1], 0.0);
  EXPECT_EQ(r.sim->elements.elem_pos[1], 0.0);
  EXPECT_EQ(r.sim->elements.elem_pos[2], 5.0);
  EXPECT_EQ(r.sim->elements.elem_int[3][kElemN], -1);
}

TEST(ReadElements, StartOfTheRun) {
  struct Case {
    const char* what;
    std::string linac;
    std::int32_t prepass_iscrch;
    std::int32_t iel_first, iscrch, iscrch_elem;
    double s_entry;
  };
  const Case cases[] = {
      {"restart line", " 1 drift 10 2 2\n 7 scrch\n 2 drift 5 2 2\n 9 scrch\n", 7, 2, 7, 0, 10},
      {"first line restarts with numbers", " 1 scrch 2.5\n 4 scrch\n", 1, 1, 1, 1, 0},
      {"encor", " 1 drift 10 2 2\n 3 encor\n 2 drift 5 2 2\n 4 encor\n", 0, 2, 0, 0, 10},
      {"save points are no start", " 1 drift 10 2 2\n -7 scrch\n -3 encor\n", 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.sim->state.iscrch = c.prepass_iscrch;
    r.file("linac.dat", c.linac);
    ASSERT_EQ(r.run(ReadElements), 0) << r.screen.str();
    EXPECT_EQ(r.sim->config.iel_first, c.iel_first);
    EXPECT_EQ(r.sim->state.iscrch, c.iscrch);
    EXPECT_EQ(r.sim->state.iscrch_elem, c.iscrch_elem);
    EXPECT_EQ(r.sim->ref.s_entry, c.s_entry);
  }
}

// A restart inside an RFQ resumes a beam whose phases the saving run spread
// already: an iflag_t line between the restart line and its RFQ is
// cleared, one in front of a later RFQ acts, and one in front of the
// restart line is not run and stays as written.
TEST(ReadElements, IflagTIsClearedBetweenARestartInsideAnRfqAndThatRfq) {
  InputRun r;
  r.sim->state.iscrch = 1;
  std::filesystem::copy_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / "cases/rfq_driver/rfq.#01", r.dir / "rfq.#01");
  r.file("linac.dat",
         " 1 prmtr iflag_t=1\n 1 scrch 2\n 1 prmtr iflag_t=1\n 5 rfq 60.0 0.0 0.3 -150.0 1.0 10 1 1\n"
         " 1 prmtr iflag_t=1\n 5 rfq 60.0 0.0 0.3 -150.0 1.0 10 1 1\n");
  ASSERT_EQ(r.run(ReadElements), 0) << r.screen.str();
  EXPECT_EQ(r.sim->elements.elem_par[1][1], 1.0);
  EXPECT_EQ(r.sim->elements.elem_par[3][1], 0.0);
  EXPECT_EQ(r.sim->elements.elem_int[3][11], 12);
  EXPECT_EQ(r.sim->elements.elem_par[5][1], 1.0);
}

TEST(ReadElements, AijRfqSwitchesActWhileReading) {
  InputRun r;
  r.file("linac.dat", " 1 prmtr AijRFQ=1 1\n");
  ASSERT_EQ(r.run(ReadElements), 0) << r.screen.str();
  const double expect[] = {0, 1, 1, 0, 0, 0, 0};
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(r.sim->rfq.AijRFQ[j], expect[j]) << j;
  EXPECT_EQ(r.sim->elements.elem_int[1][11], 27);
}

TEST(ReadElements, HarmonicLineIsFoundByItsParameterCode) {
  InputRun r;
  r.file("linac.dat", " 1 prmtr harm=2\n 1 prmtr iflag_t=1\n 1 drift 10 2 2\n");
  ASSERT_EQ(r.run(ReadElements), 0) << r.screen.str();
  const Sim& s = *r.sim;
  EXPECT_TRUE(is_harmonic_line(s.elements, 1));
  EXPECT_FALSE(is_harmonic_line(s.elements, 2));  // another parameter
  EXPECT_FALSE(is_harmonic_line(s.elements, 3));  // another keyword
  EXPECT_FALSE(is_harmonic_line(s.elements, -1));
  EXPECT_FALSE(is_harmonic_line(s.elements, kMaxElements + 1));
}

TEST(PrmtrCode, LastNameInTableOrderWins) {
  const std::pair<const char*, int> names[] = {
      {"Qdesign", 1},      {"ADESIGN", 2},     {"harm", 3},         {"scur", 4},
      {"isol", 5},         {"iflag2d", 6},     {"iflag_qq", 7},     {"nqtot", 8},
      {"nqtot0", 9},       {"NQTOT1", 10},     {"outq", 11},        {"iflag_t", 12},
      {"iflag_dudt", 13},  {"iflag_ebfld", 14}, {"iflag_chain", 15}, {"iflag_lev", 17},
      {"iflag_log", 19},   {"msln_dstr", 20},  {"monerr", 21},      {"zlhsc", 22},
      {"current", 23},     {"delta2", 24},     {"gridsc", 25},      {"outsc", 26},
      {"aijrfq", 27},      {"iflag_accep", 28}, {"dev_field", 29},  {"delta1", 30},
      {"aperrfq", 31},     {"init_cosy", 32},  {"cneutr", 33},      {"trace", 34},
      {"mhb", 35},         {"write_ascii", 36}, {"iwrite_rms", 50}, {" harm ", 3},
      {"xyz", 0},          {"", 0},
  };
  for (const auto& [name, code] : names) EXPECT_EQ(prmtr_code(name), code) << name;
}

TEST(ReadElements, Refusals) {
  struct Case {
    const char* what;
    std::string linac;
    std::vector<std::string> screen;  // exact screen lines; empty: check `part` only
    std::string part;                 // part of the first screen line
  };
  const std::string mon = " 8 mon 0 0 0";
  const Case cases[] = {
      {"unknown keyword", " 1 foo 1\n",
       {rec132(" 1 foo 1"),
        "sclinac.dat line 1 (foo): ERROR--unknown command: 'foo' is not a lattice keyword; the nearest keywords are "
        "fit, mon, sol"},
       ""},
      {"eh3d has no row", " 1 eh3d 1 2 3 4\n",
       {rec132(" 1 eh3d 1 2 3 4"),
        "sclinac.dat line 1 (eh3d): ERROR--unknown command: 'eh3d' is not a lattice keyword; the nearest keywords "
        "are eq3d, ehex, enge"},
       ""},
      {"comb without &", " 1 comb 10 20\n",
       {rec132(" 1 comb 10 20"),
        "sclinac.dat line 1: ERROR--unknown command; a comb line is known by the item that ends its first name "
        "with '&' (n comb S1 L a steps name1& N2 name2 S2)"},
       ""},
      {"cav align of table 0", " 0 align cav 1\n",
       {join(" ", rec132(" 0 align cav 1")), " sclinac.dat line 1 (align): wrong 'align' element"}, ""},
      {"cav align of table 100", " 100 align cav 1\n",
       {join(" ", rec132(" 100 align cav 1")), " sclinac.dat line 1 (align): wrong 'align' element"}, ""},
      {"scrch 0", " 0 scrch\n", {"  sclinac.dat line 1 (scrch): n can't be equal 0  in 'n scrch' "}, ""},
      {"uds with 6 numbers", " 6 uds 10 1 2 3 4 6\n", {" sclinac.dat line 1 (uds): bed defined element UDS (6 further numbers; at most 5)"}, ""},
      {"monitor without sizes", mon + "\n",
       {join("   ne=   1", rec132(mon).substr(0, 79)), " sclinac.dat line 1 (mon): wrongly defined device"}, ""},
      {"rfq concave 2", " 100 rfq 80 1 0.3 -90 1 10 1 2\n",
       {" sclinac.dat line 1 (rfq): parameter \"concave\" must be equal to +1 or -1"}, ""},
      // A prmtr line without '=': its form, and the line as it should read
      // (the values as given) or the names nearest to its first word.
      {"prmtr without =", " 1 prmtr harm\n",
       {" sclinac.dat line 1 (prmtr): wrong name of the parameter (no '='): 'harm'; a prmtr line reads NAME=values: "
        "write harm= and its values"},
       ""},
      {"prmtr without = before its values", " 1 prmtr  QDESIGN  32 \n",
       {" sclinac.dat line 1 (prmtr): wrong name of the parameter (no '='): 'qdesign  32'; a prmtr line reads "
        "NAME=values: write Qdesign=32"},
       ""},
      {"prmtr misspelt without =", " 1 prmtr qdesing 32\n",
       {" sclinac.dat line 1 (prmtr): wrong name of the parameter (no '='): 'qdesing 32'; a prmtr line reads "
        "NAME=values, and 'qdesing' is not a prmtr parameter; the nearest names are Qdesign, Adesign, delta2"},
       ""},
      {"prmtr alone", " 1 prmtr\n",
       {" sclinac.dat line 1 (prmtr): wrong name of the parameter (no '='): ''; a prmtr line reads NAME=values"}, ""},
      {"prmtr unknown name", " 1 prmtr foo=1\n",
       {" sclinac.dat line 1 (prmtr): wrong name of the parameter: 'foo' is not a prmtr parameter; the nearest names "
        "are isol, mhb, harm"},
       ""},
      {"prmtr without a name", " 1 prmtr =1\n",
       {" sclinac.dat line 1 (prmtr): wrong name of the parameter: no name before '='; a prmtr line reads "
        "NAME=values, the names are Qdesign, Adesign, harm, scur, isol, iflag2D, iflag_qq, nqtot, nqtot0, nqtot1, "
        "outQ, iflag_t, iflag_dudt, iflag_ebfld, iflag_chain, iflag_lev, iflag_log, msln_dstr, MonErr, zlhSC, "
        "current, delta2, gridSC, outSC, AijRFQ, iflag_accep, dev_field, delta1, aperRFQ, init_COSY, Cneutr, "
        "trace, mhb, write_ascii, iwrite_rms"},
       ""},
      {"AijRFQ not 0 or 1", " 1 prmtr AijRFQ=1 2\n", {"  sclinac.dat line 1 (prmtr): AijRFQ must be equal 0 or 1"}, ""},
      {"rfq cell file missing", " 100 rfq 80 1 0.3 -90 1 10 3 -1\n", {}, "rfq.#03"},
      {"vary with 7 elements", " 1 vary 1 2 3 4 5 6 7\n", {},
       " sclinac.dat line 1 (vary) ' 1 vary 1 2 3 4 5 6 7': 7 element numbers, but a vary line takes at most 6"},
      {"filtr with 12 numbers", " 1 filtr 1 2 3 4 5 6 7 8 9 10 11 12\n", {},
       "12 numbers, but a filtr line stores at most 11"},
      {"comb marker 0", " 1 quad& 1 2\n", {}, "the first item holding '&' is item 2"},
      {"comb marker 11", " 1 comb 1 2 3 4 5 6 7 8 9 10 x& 1 y 2\n", {},
       "the first item holding '&' is item 13"},
      {"encor before the restart line", " 3 encor\n 7 scrch\n", {},
       " sclinac.dat line 1 (encor): the run would start at this encor line, before the restart line 7 scrch"},
      {"step count not an integer", " 1 drift 10 2 2 1.5\n", {}, "'1.5'"},
      {"too few items", " 1 bunch 5 2 3\n", {},
       " sclinac.dat line 1 (bunch) ' 1 bunch 5 2 3': 3 numbers, but bunch needs 5"},
      {"ascii number beyond three digits", " 1000 ascii 1\n", {},
       " sclinac.dat line 1 (ascii) ' 1000 ascii 1': ascii number 1000; the dump file ascii.#NNN takes numbers up to 999"},
      {"uds numbers missing", " 6 uds 10 1 2 3 4 2\n 0.5\n", {},
       " sclinac.dat line 1 (uds): 2 further numbers expected on the lines after it, but sclinac.dat ends after 1"},
      // Numbers no machine reaches, and codes beyond the integer range.
      {"drift of -1e300 cm", " 1 drift -1e300 2 2\n", {},
       " sclinac.dat line 1 (drift): number P1 = -1e+300; lattice numbers must be finite"},
      {"drift of 1e8 cm", " 1 drift 1e8 2 2\n", {}, " sclinac.dat line 1 (drift): element length 100000000 cm"},
      {"AijRFQ beyond the integer range", " 1 prmtr AijRFQ=1e10\n", {},
       " sclinac.dat line 1 (prmtr AijRFQ): AijRFQ = 10000000000; AijRFQ is rounded to an integer, which must lie "
       "within -2147483648..2147483647"},
      // Lengths and apertures below 1e-6 cm, other than 0.
      {"drift aperture of 1e-320 cm", " 1 drift 10 1e-320 1\n", {},
       " sclinac.dat line 1 (drift): drift aperture ax (item 2) = 1e-320 cm; lengths and apertures are 0 or at least "
       "1e-06 cm in size"},
      {"drift of 1e-320 cm", " 1 drift 1e-320 1 1\n", {}, " sclinac.dat line 1 (drift): drift length L (item 1) = 1e-320 cm"},
      {"elliptic drift of 1e-7 cm", " 1 drift 10 1 -1e-7\n", {}, "drift aperture ay (item 3) = -1e-07 cm"},
      {"quad aperture", " 1 quad 1000 10 10 1e-7\n", {}, " sclinac.dat line 1 (quad): quad aperture radius a (item 4) = 1e-07 cm"},
      {"quad effective length", " 1 quad 1000 10 1e-9 1\n", {}, "quad effective length Lf (item 3) = 1e-09 cm"},
      {"bending gap", " 1 bmag 100 50 45 1e-9 10 0 0 0 0 10\n", {}, "bmag gap g (item 4) = 1e-09 cm"},
      {"cavc aperture", " 1 cavc 10 1 1 -1e-10 0 10\n", {}, "cavc aperture radius a (item 4) = -1e-10 cm"},
      {"ebfld radius", " 1 ebfld 1 1 10 1e-300\n", {}, "ebfld radius r (item 4) = 1e-300 cm"},
      {"uds extension", " 6 uds 10 1 2 1e-8 4 0\n", {}, "uds extension Lx (item 4) = 1e-08 cm"},
      // Corrector kicks beyond a radian: the kick and limit items, each plane.
      {"corr kick of 1e9 mrad", " 5 corr 10 1 1e9 1 0.001 0.002\n", {},
       " sclinac.dat line 1 (corr): corr kick (item 3) = 1000000000 mrad; corrector kicks are within [-1000, 1000] "
       "mrad"},
      {"corr limit of -1e9 mrad", " 1 corr 0 -1e9 2 0 1 1 0.2 0.2\n", {}, "corr kick (item 2) = -1000000000 mrad"},
      {"corr trial kick", " 1 corr 0 2 2 0 1 1 1001 0.2\n", {}, "corr kick (item 7) = 1001 mrad"},
      {"corr fitted kick", " 1 corr 0 2 2 0 1 1 0.2 0.2 5000\n", {}, "corr kick (item 9) = 5000 mrad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputRun r;
    r.sim->state.iscrch = 7;
    r.file("linac.dat", c.linac);
    EXPECT_NE(r.run(ReadElements), 0);
    const auto lines = r.screen_lines();
    if (!c.screen.empty()) {
      EXPECT_EQ(lines, c.screen);
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find(c.part), std::string::npos) << lines[0];
    }
  }
}

// A prmtr value that is not a finite number stops the reading naming the
// line, the parameter and the text; read as a plain list it would end the
// values and leave the parameter at 0 (space charge off for scur=NaN).
TEST(ReadElements, PrmtrValuesThatAreNotNumbersAreRefused) {
  struct Case {
    const char* line;
    std::string part;  // part of the one screen line
  };
  const Case cases[] = {
      {" 1 prmtr scur=NaN", " sclinac.dat line 1 (prmtr scur): value 1 'nan' is not a finite number"},
      {" 1 prmtr scur=Inf", "(prmtr scur): value 1 'inf' is not a finite number"},
      {" 1 prmtr scur=-infinity", "(prmtr scur): value 1 '-infinity'"},
      {" 1 prmtr scur=abc", "(prmtr scur): value 1 'abc'"},
      {" 1 prmtr scur=1e400", "(prmtr scur): value 1 '1e400'"},
      {" 1 prmtr scur=,2", "(prmtr scur): value 1 ''"},
      {" 3 prmtr current=1.5 nan", " sclinac.dat line 1 (prmtr current): value 2 'nan'"},
      {" 1 prmtr delta1=0.45x", "(prmtr delta1): value 1 '0.45x'"},
      {" 1 prmtr aijrfq=1 0 1 inf 1 1", "(prmtr AijRFQ): value 4 'inf'"},
      {" 1 prmtr outsc=3 0 0 nan 2", "(prmtr outSC): value 4 'nan'"},
      {" 1 prmtr trace=1e999", "(prmtr trace): value 1 '1e999'"},
      {" 1 prmtr adesign=abc", "(prmtr Adesign): value 1 'abc'"},
      {" 1 prmtr gridsc=33 33 nan", "(prmtr gridSC): value 3 'nan'"},
      {" 1 prmtr scur=", " sclinac.dat line 1 (prmtr scur): no value after '='"},
      {" 1 prmtr harm=   ", "(prmtr harm): no value after '='"},
      {" 1 prmtr iflag_chain=", "(prmtr iflag_chain): no value after '='"},
      {" 1 prmtr mhb=8 0", " sclinac.dat line 1 (prmtr mhb): 2 values; mhb takes one value"},
      {" 1 prmtr mhb=8 0 0 1", "(prmtr mhb): 4 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    InputRun r;
    r.file("linac.dat", std::string(c.line) + "\n");
    EXPECT_NE(r.run(ReadElements), 0);
    const auto lines = r.screen_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.part), std::string::npos) << lines[0];
  }
  // Parameters that act on no value take a line without one; items after
  // the ninth value are not read.
  for (const char* line : {" 1 prmtr iflag_log=", " 1 prmtr MonErr=", " 1 prmtr msln_dstr=",
                           " 1 prmtr outsc=1 2 3 4 3 6 7 8 9 word"}) {
    SCOPED_TRACE(line);
    InputRun r;
    r.file("linac.dat", std::string(line) + "\n");
    EXPECT_EQ(r.run(ReadElements), 0);
    EXPECT_TRUE(r.screen_lines().empty());
  }
}

// Every value a prmtr parameter acts on lies in its range, or the reading
// stops naming the line, the parameter (and the value's place on a line of
// several) and the range: a value the action rounds to an integer must round
// to a 32-bit one, a real value stays within the range of its quantity.
// Values at the edges of the ranges are taken.
TEST(ReadElements, PrmtrValuesOutsideTheirRangesAreRefusedNamingLineParameterAndRange) {
  const std::string whole = "is rounded to an integer, which must lie within -2147483648..2147483647";
  struct Case {
    const char* line;
    std::string message;  // the one screen line
  };
  const Case cases[] = {
      // The values of the report: real parameters refused by their own
      // range, integer ones beyond 32 bits.
      {" 1 prmtr zlhSC=3.5e9",
       " sclinac.dat line 1 (prmtr zlhSC): zlhSC = 3500000000 rms phase spreads; allowed range (0, 100000]"},
      {" 1 prmtr harm=2147483648", " sclinac.dat line 1 (prmtr harm): harm = 2147483648; allowed range (0, 100000000]"},
      {" 1 prmtr current=3.5e9", " sclinac.dat line 1 (prmtr current): current = 3500000000 mA; allowed range [0, 1000000]"},
      {" 3 prmtr current=1.5 3.5e9",
       " sclinac.dat line 1 (prmtr current): current value 2 = 3500000000 mA; allowed range [0, 1000000]"},
      {" 1 prmtr isol=3.5e9", " sclinac.dat line 1 (prmtr isol): isol = 3500000000; isol " + whole},
      {" 1 prmtr trace=-2147483648.5",
       " sclinac.dat line 1 (prmtr trace): trace = -2147483648.5; trace is rounded to an integer, which must lie within "
       "-99..999 (the label of the trace block, written in three characters in its log.dat heading)"},
      {" 1 prmtr trace=999.5",
       " sclinac.dat line 1 (prmtr trace): trace = 999.5; trace is rounded to an integer, which must lie within "
       "-99..999 (the label of the trace block, written in three characters in its log.dat heading)"},
      {" 1 prmtr nqtot=2147483647.5", " sclinac.dat line 1 (prmtr nqtot): nqtot = 2147483647.5; nqtot " + whole},
      // A design charge of 0, refused in velmo.dat, gives a bend no rigidity.
      {" 1 prmtr Qdesign=0",
       " sclinac.dat line 1 (prmtr Qdesign): Qdesign = 0; allowed range [-300, 300] without 0 (the design charge, as "
       "QDESIGN of velmo.dat)"},
      {" 1 prmtr Qdesign=-0.0",
       " sclinac.dat line 1 (prmtr Qdesign): Qdesign = 0; allowed range [-300, 300] without 0 (the design charge, as "
       "QDESIGN of velmo.dat)"},
      {" 1 prmtr gridSC=33 3e9 65", " sclinac.dat line 1 (prmtr gridSC): gridSC value 2 = 3000000000; the value " + whole},
      {" 1 prmtr outSC=3 0 0 0 2 4 -5e9", " sclinac.dat line 1 (prmtr outSC): outSC value 7 = -5000000000; the value " + whole},
      {" 1 prmtr outSC=3 0 2e4 0", " sclinac.dat line 1 (prmtr outSC): outSC value 3 = 20000 cm; allowed range [-10000, 10000]"},
      {" 1 prmtr mhb=8e9 0 0", " sclinac.dat line 1 (prmtr mhb): mhb value 1 = 8000000000; the value " + whole},
      {" 1 prmtr mhb=8 0 -1e5", " sclinac.dat line 1 (prmtr mhb): mhb value 3 = -100000 cm; allowed range [-10000, 10000]"},
      {" 1 prmtr dev_field=0 0 1e10", " sclinac.dat line 1 (prmtr dev_field): dev_field value 3 = 10000000000; the value " + whole},
      {" 1 prmtr dev_field=2e4 0", " sclinac.dat line 1 (prmtr dev_field): dev_field value 1 = 20000 cm; allowed range [-10000, 10000]"},
      // The switches an action tests for 1 take 0 or 1 only, and the outSC
      // mode -1..3: any other value would read as a request and do nothing.
      {" 1 prmtr outQ=2",
       " sclinac.dat line 1 (prmtr outQ): outQ = 2; outQ is rounded to an integer, which must lie within 0..1 (the "
       "out_q.dat switch: 0 off, 1 on)"},
      {" 1 prmtr iflag_t=-1",
       " sclinac.dat line 1 (prmtr iflag_t): iflag_t = -1; iflag_t is rounded to an integer, which must lie within "
       "0..1 (0: bunched beam, 1: phases spread as a continuous beam)"},
      {" 1 prmtr iflag_ebfld=2147483647",
       " sclinac.dat line 1 (prmtr iflag_ebfld): iflag_ebfld = 2147483647; iflag_ebfld is rounded to an integer, "
       "which must lie within 0..1 (the superimposed ebfld field: 0 off, 1 on)"},
      {" 1 prmtr iflag_lev=3",
       " sclinac.dat line 1 (prmtr iflag_lev): iflag_lev = 3; iflag_lev is rounded to an integer, which must lie "
       "within 0..1 (1: the next statistics write a level curve, 0: none)"},
      {" 1 prmtr iflag_accep=1.5",
       " sclinac.dat line 1 (prmtr iflag_accep): iflag_accep = 1.5; iflag_accep is rounded to an integer, which "
       "must lie within 0..1 (1: accepted.dat and stopped.dat at the end, 0: none)"},
      {" 1 prmtr init_COSY=-0.5",
       " sclinac.dat line 1 (prmtr init_COSY): init_COSY = -0.5; init_COSY is rounded to an integer, which must lie "
       "within 0..1 (bend set-up: 0 four reference passes, 1 exit plane only)"},
      {" 1 prmtr write_ascii=2",
       " sclinac.dat line 1 (prmtr write_ascii): write_ascii = 2; write_ascii is rounded to an integer, which must "
       "lie within 0..1 (0: read_dis.out, 1: read_dis_ascii.out)"},
      {" 1 prmtr outSC=3 0 0 0 4 4 5",
       " sclinac.dat line 1 (prmtr outSC): outSC value 5 = 4; the value is rounded to an integer, which must lie "
       "within -1..3 (the output mode: 3 or 2-D -1 charge, potential and lines; 2 or 2-D 0 potential and lines; 1 "
       "lines only)"},
      {" 1 prmtr outSC=3 0 0 0 -2 4 5",
       " sclinac.dat line 1 (prmtr outSC): outSC value 5 = -2; the value is rounded to an integer, which must lie "
       "within -1..3 (the output mode: 3 or 2-D -1 charge, potential and lines; 2 or 2-D 0 potential and lines; 1 "
       "lines only)"},
      // The last charge state of the statistics lies within the states a
      // run holds, as IFLAG_QQ of velmo.dat; an outSC request at a step
      // below 1 is never reached and would write nothing.
      {" 1 prmtr iflag_qq=7",
       " sclinac.dat line 1 (prmtr iflag_qq): iflag_qq = 7; iflag_qq is rounded to an integer, which must lie "
       "within 0..6 (the last charge state of the statistics, 0 for NQTOT, as IFLAG_QQ of velmo.dat)"},
      {" 1 prmtr iflag_qq=-1",
       " sclinac.dat line 1 (prmtr iflag_qq): iflag_qq = -1; iflag_qq is rounded to an integer, which must lie "
       "within 0..6 (the last charge state of the statistics, 0 for NQTOT, as IFLAG_QQ of velmo.dat)"},
      {" 1 prmtr outSC=0 0.1 0.2 0.3 3",
       " sclinac.dat line 1 (prmtr outSC): outSC value 1 = 0; the value is rounded to an integer, which must lie "
       "within 1..2147483647 (the integration step of the next element with space charge at which the output is "
       "written, from 1; a line with the leading number -1 cancels the request)"},
      {" 4 prmtr outSC=-3",
       " sclinac.dat line 1 (prmtr outSC): outSC = -3; outSC is rounded to an integer, which must lie within "
       "1..2147483647 (the integration step of the next element with space charge at which the output is written, "
       "from 1; a line with the leading number -1 cancels the request)"},
      // Every real parameter at a value just beyond its range.
      {" 1 prmtr Qdesign=-301", " sclinac.dat line 1 (prmtr Qdesign): Qdesign = -301; allowed range [-300, 300]"},
      {" 1 prmtr Adesign=0", " sclinac.dat line 1 (prmtr Adesign): Adesign = 0; allowed range (0, 1000]"},
      {" 1 prmtr Adesign=1000.5", " sclinac.dat line 1 (prmtr Adesign): Adesign = 1000.5; allowed range (0, 1000]"},
      {" 1 prmtr harm=0", " sclinac.dat line 1 (prmtr harm): harm = 0; allowed range (0, 100000000]"},
      {" 1 prmtr harm=-2", " sclinac.dat line 1 (prmtr harm): harm = -2; allowed range (0, 100000000]"},
      {" 1 prmtr scur=-1", " sclinac.dat line 1 (prmtr scur): scur = -1 mA; allowed range [0, 1000000]"},
      {" 1 prmtr iflag_chain=2e5", " sclinac.dat line 1 (prmtr iflag_chain): iflag_chain = 200000 deg; allowed range [-100000, 100000]"},
      {" 1 prmtr zlhSC=0", " sclinac.dat line 1 (prmtr zlhSC): zlhSC = 0 rms phase spreads; allowed range (0, 100000]"},
      {" 1 prmtr delta2=-0.5", " sclinac.dat line 1 (prmtr delta2): delta2 = -0.5 gaps; allowed range [0, 100]"},
      {" 1 prmtr delta1=0", " sclinac.dat line 1 (prmtr delta1): delta1 = 0 gaps; allowed range (0, 100]"},
      {" 1 prmtr aperRFQ=101", " sclinac.dat line 1 (prmtr aperRFQ): aperRFQ = 101; allowed range [-100, 100]"},
      {" 1 prmtr Cneutr=1.5", " sclinac.dat line 1 (prmtr Cneutr): Cneutr = 1.5; allowed range [0, 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    InputRun r;
    r.file("linac.dat", std::string(c.line) + "\n");
    EXPECT_NE(r.run(ReadElements), 0);
    EXPECT_EQ(r.screen_lines(), std::vector<std::string>{c.message});
  }
  // The edges themselves, and the values of parameters that act on none.
  for (const char* line :
       {" 1 prmtr isol=2147483647.4", " 1 prmtr isol=-2147483648.4", " 1 prmtr zlhSC=1e5", " 1 prmtr harm=1e8",
        " 1 prmtr current=0 1e6", " 1 prmtr Qdesign=-300", " 1 prmtr Adesign=1000", " 1 prmtr aperRFQ=-100",
        " 1 prmtr Cneutr=1", " 1 prmtr delta2=0", " 1 prmtr trace=-99.4", " 1 prmtr trace=999.4",
        " 1 prmtr iflag_chain=-1e5", " 1 prmtr outSC=3 -1e4 1e4 0 2 4 5",
        " 1 prmtr iflag_log=3.5e9", " 1 prmtr MonErr=-3.5e9", " 1 prmtr msln_dstr=1e15", " 1 prmtr outQ=1.4",
        " 1 prmtr iflag_t=-0.4", " 1 prmtr iflag_lev=1", " 1 prmtr write_ascii=0", " 1 prmtr outSC=3 0 0 0 -1 4 5",
        " 1 prmtr outSC=3 0 0 0 3 4 5", " 1 prmtr iflag_dudt=-7", " 1 prmtr isol=-1", " 1 prmtr iflag_qq=6",
        " 1 prmtr iflag_qq=-0.4", " 1 prmtr outSC=0.5 0 0 0 3", " -1 prmtr outSC=0"}) {
    SCOPED_TRACE(line);
    InputRun r;
    r.file("linac.dat", std::string(line) + "\n");
    EXPECT_EQ(r.run(ReadElements), 0);
    EXPECT_TRUE(r.screen_lines().empty());
  }
}

// A word's distance from a keyword as the suggestions rank it: the edits
// between them, one at most for a keyword the word begins (cut short).
std::size_t suggestion_rank(std::string_view word, std::string_view keyword) {
  const std::size_t d = edit_distance_nocase(word, keyword);
  const bool cut_short = word.size() < keyword.size() && edit_distance_nocase(word, keyword.substr(0, word.size())) == 0;
  return cut_short ? std::min<std::size_t>(d, 1) : d;
}

// An unknown word is logged with the three keywords nearest to it. Names
// tied at one distance come in the keyword table's order, which a new
// keyword may change: the list is checked by the first name where only one
// is nearest, the distance of each, and no keyword left out lying nearer
// than the farthest listed.
TEST(ReadElements, UnknownCommandIsLoggedWithTheNearestKeywords) {
  struct Case {
    const char* line;
    const char* word;
    const char* first;  // nullptr: tied with the next
    std::vector<std::size_t> distances;
  };
  const Case cases[] = {
      {" 2 foo 1", "foo", nullptr, {2, 2, 2}},
      // A keyword cut short comes first; two of the keywords two edits away follow.
      {" 2 dr 10 2 2 10", "dr", "drift", {1, 2, 2}},
  };
  const std::vector<std::string_view> keywords = lattice_keywords();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    InputRun r;
    r.file("linac.dat", std::string(" 1 drift 10 2 2\n") + c.line + "\n");
    EXPECT_NE(r.run(ReadElements), 0);
    const std::vector<std::string> log = r.lines_of("log.dat");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], rec132(c.line));
    const std::string head = fmt::format(" sclinac.dat line 2 ({0}): ERROR--unknown command: '{0}' is not a lattice "
                                         "keyword; the nearest keywords are ",
                                         c.word);
    ASSERT_EQ(log[1].substr(0, head.size()), head);
    std::vector<std::string> listed;
    for (std::size_t at = head.size(); at <= log[1].size();) {
      const std::size_t end = std::min(log[1].find(", ", at), log[1].size());
      listed.push_back(log[1].substr(at, end - at));
      at = end + 2;
    }
    ASSERT_EQ(listed.size(), c.distances.size()) << log[1];
    if (c.first != nullptr) {
      EXPECT_EQ(listed[0], c.first);
    }
    for (std::size_t k = 0; k < listed.size(); ++k) {
      EXPECT_NE(std::find(keywords.begin(), keywords.end(), listed[k]), keywords.end()) << listed[k];
      EXPECT_EQ(suggestion_rank(c.word, listed[k]), c.distances[k]) << listed[k];
    }
    for (const std::string_view k : keywords)
      if (std::find(listed.begin(), listed.end(), k) == listed.end()) {
        EXPECT_GE(suggestion_rank(c.word, k), c.distances.back()) << k;
      }
  }
}

TEST(ReadElements, AtMost2000Lines) {
  std::string lattice;
  for (int i = 0; i < 2000; ++i) lattice += " 1 drift 1 1 1\n";
  {
    InputRun r;
    r.file("linac.dat", lattice);
    std::int32_t nel = 0;
    ASSERT_EQ(r.run([&](ControlContext& s) { nel = ReadElements(s); }), 0);
    EXPECT_EQ(nel, 2000);
    EXPECT_EQ(r.sim->elements.elem_pos[2000], 2000.0);
  }
  {
    InputRun r;
    r.file("linac.dat", lattice + " ! a comment\n 1 drift 1 1 1\n");
    EXPECT_NE(r.run(ReadElements), 0);
    EXPECT_EQ(r.screen_lines().at(0),
              " sclinac.dat line 2002 (drift): more than 2000 element lines; the lattice holds at most 2000");
  }
}

}  // namespace
}  // namespace linac

namespace linac {
namespace {

// The velmo.dat of the faulty lattices: kVelmoMin's members with more
// members of TRAN and INDEX; a FREQB first in `tran` replaces its value,
// and `states` the charge states (one state of 200 protons).
std::string faulty_velmo(const std::string& tran, const std::string& index, const char* states) {
  std::string t = "QDESIGN=1, ADESIGN=1, WIN=1.0D6, FREQB=1.0D8, " +
                  std::string(states ? states : "NQTOT=1, NPAT=200, QQ=1, AMASS=1") +
                  ",\n  EPSNX=0.1, ALPHX=0, BETX=100, EPSNY=0.1, ALPHY=0, BETY=100, EPSNZ=100, ALPHZ=0, BETZ=100";
  if (tran.rfind("FREQB=", 0) == 0) {
    const std::size_t a = t.find("FREQB=");
    t.replace(a, t.find(',', a) - a, tran.substr(0, tran.find(',')));
  } else if (!tran.empty()) {
    t += ", " + tran;
  }
  return "&TRAN " + t + " /\n&INDEX IGRAPH=0, ISRF=1, IFLAG_DIS=1" + (index.empty() ? "" : ", " + index) + " /\n";
}

// A faulty line 6 of a lattice whose first lines are a comment, a lattice
// line and blank lines: every message about a lattice line names the user's
// file sclinac.dat (never the cleaned copy linac.dat), the line as the file
// counts it and the keyword; a message about a table also names the directory
// searched; where the beam is lost whole, the screen and log.dat say at
// which line, and the end stamp follows.
TEST(FaultyLattice, MessageNamesSclinacLineAndKeyword) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* line;     // line 6
    const char* keyword;  // named in the message
    const char* what;     // part of the message
    std::string tran = {};   // more members of TRAN
    std::string index = {};  // more members of INDEX
    Files files = {};        // more input files ("eh_MWS.#03": the Gaussian gap, aperture 2 cm)
    std::vector<std::string> more = {};  // more parts of the message; {dir} is the task directory
    bool beam_lost = false;  // the message also in log.dat, then the end stamp
    const char* states = nullptr;  // the charge states of TRAN (one of 200 protons)
    std::function<void(testing::TaskRun&)> make = {};  // writes more input files
    int out_lines = -1;  // lines of out.dat where the beam is lost whole; -1: by `more` (see below)
    const char* absent = nullptr;  // a file the stop must not leave behind
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A 3-D table whose record 1 holds the reals head_1 and head_2.
  auto table_with_header = [](const char* name, double head_1, double head_2, int components) {
    return [=](testing::TaskRun& run) {
      Table3DLayout l = table_layout(2.0, 2.0, 5.0, {0, 0, 0});
      l.head_1 = head_1;
      l.head_2 = head_2;
      l.head_int = components == kKindEB ? 1 : 0;
      write_table3d(run.sim->units, name, l, components, [](double, double, double, Vec3& E, Vec3& B) {
        E = {0.0, 0.0, 0.0};
        B = {0.0, 0.0, 0.0};
      });
    };
  };
  const char* three_states = "NQTOT=3, NPAT=200, 200, 200, QQ=1, 1, 1, AMASS=1, 1, 1";
  const std::string no_dir = " (the working directory; velmo.dat gives no TABLE_DIR)";
  const Case cases[] = {
      // A word that is no keyword or parameter: the word and the nearest names.
      {"1 drfit 10 2 2 10", "drfit", "ERROR--unknown command", {}, {}, {},
       {": 'drfit' is not a lattice keyword; the nearest keywords are drift, fit, rfq"}},
      {"1 prmtr Qdesing=32", "prmtr", "wrong name of the parameter", {}, {}, {},
       {": 'qdesing' is not a prmtr parameter; the nearest names are Qdesign, Adesign, delta2"}},
      // A keyword cut short: the keyword it begins first.
      // (Which keywords follow it: UnknownCommandIsLoggedWithTheNearestKeywords.)
      {"1 dr 10 2 2 10", "dr", "ERROR--unknown command", {}, {}, {},
       {": 'dr' is not a lattice keyword; the nearest keywords are drift, "}},
      // A prmtr line without '=', an align line with a misspelt type: the
      // word and the way out.
      {"1 prmtr Qdesign 32", "prmtr", "wrong name of the parameter (no '=')", {}, {}, {},
       {": 'qdesign 32'; a prmtr line reads NAME=values: write Qdesign=32"}},
      {"1 align qaud 0.2 0 0", "align", " wrong string in sclinac.dat line 6 (align)", {}, {}, {},
       {" 'qaud' is not an element type; the nearest types are quad, equad, cav"}},
      {"1 prmtr trace=1000", "prmtr trace",
       "trace = 1000; trace is rounded to an integer, which must lie within -99..999", {}, {}, {},
       {" (the label of the trace block, written in three characters in its log.dat heading)"}},
      {"1 drift abc 2 2 10", "drift", "'abc' is not a real number"},
      {"1 drift 10 2 2 99999", "drift", "99999 integration steps"},
      {"1 drift 10 2 2 10 ; fast", "drift", "wrong ASCII symbol"},
      // Every line with a forbidden character in one stop that says so.
      {"1 drift 10 2 2 10 ; fast\n! pole tip: 10 G", "drift",
       " WARNING: wrong ASCII symbol in sclinac.dat line 6 (drift)", {}, {}, {},
       {" WARNING: wrong ASCII symbol in sclinac.dat line 7, a comment line",
        " 2 lines of sclinac.dat hold characters a lattice line does not take, all named above",
        " the run stops: a lattice line, a comment line too, holds letters, digits, blanks and + - = _ . ! & only"}},
      // A cav line without fi_in.dat: where it was looked for, and no empty
      // fi_in.dat left behind.
      {"4 cav 10 1 1 0 40", "cav", " fi_in.dat not found: the cavity of sclinac.dat line 6 (cav)", {}, "IFLAG_CAV=1",
       {}, {" looked for as {dir}/fi_in.dat; give fi_in.dat as a readable file with one phase in deg per cav line, "
            "in lattice order"},
       false, nullptr, {}, -1, "fi_in.dat"},
      {"4 cav 10 1 1 0 40", "cav", " fi_in.dat is a directory, not a file: the cavity of sclinac.dat line 6 (cav)",
       {}, "IFLAG_CAV=1", {}, {" looked for as {dir}/fi_in.dat; give fi_in.dat as a readable file"}, false, nullptr,
       [](testing::TaskRun& run) { std::filesystem::create_directory(run.dir.path() / "fi_in.dat"); }},
      // A foil with the currents of velmo.dat: what runs instead.
      {"1 strip 0 0 0 0", "strip", " Can not calculate stripper with space charge", "CURRENT=1", {},
       {{"stripper.#01", "1\n1\n1.0\n0\n500.0\n"}},
       {" space charge is on from the first line: the CURRENT of velmo.dat sums to 1 mA",
        " to run the foil: CURRENT = 0 in velmo.dat, the currents on a prmtr current line (one per charge state) "
        "and prmtr scur=1 where space charge starts, prmtr scur=0 in front of the strip line; behind the foil a "
        "prmtr current line with one current per new charge state and prmtr scur=1 switch it on again"}},
      // The unused reals of record 1 of a table: finite all the same.
      {"3 cav 10 1 1 0 40", "cav", " input error in eh_MWS.#03 record 1: real 1 is nan", {}, "IFLAG_CAV=1",
       {{"fi_in.dat", "-30\n"}},
       {" every number of a table must be finite, also one the program does not use",
        " sclinac.dat line 6 (cav) reads eh_MWS.#03 from the directory {dir}" + no_dir},
       false, nullptr, table_with_header("eh_MWS.#03", nan, 2.0, kKindEB)},
      {"7 eq3d 1.0 10.0 2.0 20", "eq3d", " input error in eh_EMS.#07 record 1: real 2 is -inf", {}, {}, {},
       {" every number of a table must be finite, also one the program does not use",
        " sclinac.dat line 6 (eq3d) reads eh_EMS.#07 from the directory {dir}" + no_dir},
       false, nullptr, table_with_header("eh_EMS.#07", 0.0, -inf, kKindE)},
      {"1 mon 0 0 0", "mon", "wrongly defined device"},
      // A table not found: the element's line and the directory searched,
      // the working directory or TABLE_DIR.
      {"7 eq3d 1.0 10.0 2.0 20", "eq3d", " file eh_EMS.#07 not found or not readable", {}, {}, {},
       {" sclinac.dat line 6 (eq3d) reads eh_EMS.#07 from the directory {dir}" + no_dir}},
      {"7 eq3d 1.0 10.0 2.0 20", "eq3d", " file tables/eh_EMS.#07 not found or not readable", "TABLE_DIR='tables/'",
       {}, {}, {" sclinac.dat line 6 (eq3d) reads eh_EMS.#07 from the directory {dir}/tables (TABLE_DIR = 'tables/' of "
                "velmo.dat)"}},
      {"3 sol 1.0 10.0 8.0 2.0 0 20", "sol", "solenoid.#03 not found", {}, "ISOL=1", {},
       {" sclinac.dat line 6 (sol) reads solenoid.#03 from the directory {dir}" + no_dir}},
      {"1 strip 0 0 0 0", "strip", "stripper.#01 not found", {}, {}, {},
       {" sclinac.dat line 6 (strip) reads stripper.#01 from the directory {dir}" + no_dir}},
      {"20 rfq 80 0 0.4 -30 1 10", "rfq", "tables/rfq.#01 not found", "TABLE_DIR='tables/'", {}, {},
       {" sclinac.dat line 6 (rfq) reads rfq.#01 from the directory {dir}/tables (TABLE_DIR = 'tables/' of "
        "velmo.dat)"}},
      {"4 cav 10 1 1 0 40", "cav", "eh_MWS.#04 not found", {}, "IFLAG_CAV=1", {{"fi_in.dat", "-30\n"}},
       {" sclinac.dat line 6 (cav) reads eh_MWS.#04 from the directory {dir}" + no_dir}},
      // Fewer numbers than the keyword needs: the missing numbers are blamed.
      {"1 quad 10 2 2", "quad", "3 numbers, but quad needs at least 4 (it takes 4, 5 or 6)"},
      {"1 drift 10 2", "drift", "2 numbers, but drift needs at least 3 (it takes 3 or 4)"},
      {"1 sol 1 10", "sol", "2 numbers, but sol needs at least 4 (it takes 4, 5 or 6)"},
      {"1 mult 10 2 3", "mult", "3 numbers, but mult needs at least 7 (it takes 7 or 8)"},
      {"1 mhb 1 2", "mhb", "2 numbers, but mhb needs at least 9 (it takes 9 or 10)"},
      {"1 bunch 10 2", "bunch", "2 numbers, but bunch needs 5"},
      {"7 eq3d 1.0 10.0", "eq3d", "2 numbers, but eq3d needs 4"},
      {"1 ecorr 10", "ecorr", "1 number, but ecorr needs at least 6"},
      {"1 slit 1", "slit", "1 number, but slit needs 2"},
      {"1 cav 10 2", "cav", "a cav line takes 4 numbers, or 5 with its step count; this one has 2", {},
       "IFLAG_CAV=1", {{"fi_in.dat", "-30\n"}}},
      // The beam lost whole: after the line (the reference particles of
      // three charge states, on the axis, pass the 1 um aperture), and inside
      // it (one reference is fewer than the statistics need; offsets take
      // every particle through the 2 cm of line 2 and out of line 6): the
      // line's message first, as the message table of beam_run_test shows.
      {"1 drift 10 0.0001 0.0001 10", "drift",
       " the whole beam is lost in sclinac.dat line 6 (drift): none of the 600 particles that entered it is left", {},
       {}, {}, {}, true, three_states},
      {"1 drift 10 0.0001 0.0001 10", "drift", " the whole beam is lost in sclinac.dat line 6 (drift)", {}, {}, {},
       {" out.dat and lost.dat hold the run up to there; the run stops"}, true},
      {"1 drift 10 2 2 10", "drift", " the whole beam is lost in sclinac.dat line 6 (drift)", "X00=1.2, XP00=-300",
       {}, {}, {" out.dat and lost.dat hold the run up to there; the run stops"}, true},
      // Most of the beam lost in one line, the rest in the next: both named,
      // the first with its count (of 600: three states of 200).
      {"1 drift 10 0.05 0.05 10\n1 slit 0.0001 0.0001", "drift",
       " the whole beam is lost in sclinac.dat line 7 (slit): none of the ", {}, {}, {},
       {" most particles were lost in sclinac.dat line 6 (drift): ", " of the 600 the pass began with"}, true,
       three_states, {}, 5},
      // A cavity aperture other than its table's: the line and the table.
      {"3 cav 10 1 1 1.9 40", "cav", " Cavity aperture is different in sclinac.dat and em_MWS", {}, "IFLAG_CAV=1",
       {{"fi_in.dat", "-30\n"}, {"eh_MWS.#03", ""}},
       {" sclinac.dat line 6 (cav): aperture radius P4 = 1.9 cm, but its table eh_MWS.#03 gives 2 cm",
        " sclinac.dat line 6 (cav) reads eh_MWS.#03 from the directory {dir}" + no_dir}},
      // A step count beyond the element's capacity from a default rule: the
      // rule and what to change.
      {"1 drift 100 2 2", "drift", "2882 integration steps", "FREQB=1.0D10", {}, {},
       {" the line gives no step count: the default takes one step per beta*lambda/4 = 0.0347",
        "(FREQB = 1e+10 Hz of velmo.dat, harmonic 1)", " give a step count on the line (the drift's fourth number)"}},
      {"3 cav 10 1 1 0", "cav", "5000 integration steps", {}, "IFLAG_CAV=1, NSTEP_CAV=5000",
       {{"fi_in.dat", "-30\n"}, {"eh_MWS.#03", ""}},
       {" the line gives no step count: it takes NSTEP_CAV = 5000 of velmo.dat",
        " give a step count on the line (the cavity's fifth number), or a smaller NSTEP_CAV in velmo.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + (" " + c.tran) + " " + c.index);
    testing::TaskRun run(faulty_velmo(c.tran, c.index, c.states),
                         std::string("! a test lattice\n1 drift 10 2 2\n\n  \n\n") + c.line + "\n1 drift 10 2 2\nstop\n");
    for (const auto& [name, text] : c.files) {
      if (name == "eh_MWS.#03") testing::write_gap_table(*run.sim, testing::GapSpec{}, 3);
      else run.file(name, text);
    }
    if (c.make) c.make(run);
    EXPECT_NE(run.go(), 0);
    const std::string screen = run.screen.str();
    const std::string where = std::string("sclinac.dat line 6 (") + c.keyword + ")";
    EXPECT_NE(screen.find(where), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.what), std::string::npos) << screen;
    for (std::string part : c.more) {
      const std::size_t d = part.find("{dir}");
      if (d != std::string::npos) part.replace(d, 5, run.dir.path().string());
      EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
    }
    EXPECT_EQ(screen.find("linac.dat line"), screen.find("sclinac.dat line") + 2) << screen;
    EXPECT_EQ(screen.find("From ReadElements"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("subroutine"), std::string::npos) << screen;
    if (c.beam_lost) {
      // log.dat holds the message, then the end stamp; the screen likewise.
      const std::string log = testing::read_file(run.dir / "log.dat");
      const std::size_t at = log.find(c.what);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_NE(log.find("Task end at", at), std::string::npos) << log;
      EXPECT_NE(screen.find("Task end at", screen.find(c.what)), std::string::npos) << screen;
      // out.dat holds the run up to the line: the entry and lines 2 and 6
      // when the beam is lost after line 6, the entry and line 2 when the
      // statistics stop inside it.
      const int out_lines = c.out_lines >= 0 ? c.out_lines : c.more.empty() ? 4 : 3;
      EXPECT_EQ(run.lines_of("out.dat").size(), static_cast<std::size_t>(out_lines));
    }
    if (c.absent) {
      EXPECT_FALSE(std::filesystem::exists(run.dir / c.absent)) << c.absent;
    }
  }
}

}  // namespace
}  // namespace linac
