// Correction sections cut from the cdump brackets of a lattice: the table
// of sections, its listing, and the lattices that stop the run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run/sim.hpp"
#include "common/unit_numbers.hpp"
#include "control/error_seed_loop.hpp"
#include "corrections/sections.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using testing::fatal_text;

// An element table from keywords; "cdump:n" gives a cdump line numbered n.
void lattice(Sim& sim, const std::vector<std::string>& lines) {
  // Elements are numbered from 1 to the count of keywords, so the table's first and last lines
  // span the whole list.
  sim.config.iel_first = 1;
  sim.config.iel_last = static_cast<std::int32_t>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const auto colon = l.find(':');
    sim.elements.elem_name[i + 1] = l.substr(0, colon);
    // The name is the text before the colon and the number the text after it; with no colon the
    // whole keyword is the name and its number is 1, so "cdump:4" gives name "cdump", number 4,
    // while "drift" gives "drift", 1.
    sim.elements.elem_int[i + 1][kElemN] = colon == std::string::npos ? 1 : std::stoi(l.substr(colon + 1));
  }
}

// One row expected in the section table: the cdump number (0 for a section without correction),
// its first and last element, and extra, which in these cases differs from last only when a third
// cdump of the pair's number follows (6 against 3 in the third case).
struct Expected {
  std::int32_t cdump, first, last, extra;
};

// A lattice and either the sections it yields or, when that list is empty, the fatal text the
// setup stops with.
struct SectionCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Expected> sections;  // empty: the run stops with `stop`
  std::string stop;
};

TEST(CorrectionSections, TableOfLatticeCases) {
  const std::vector<SectionCase> cases = {
      {"no cdump: one section without correction up to the last line but one",
       {"drift", "quad", "drift", "mon"}, {{0, 1, 3, 3}}, ""},
      {"plain, pair, plain, pair",
       {"drift", "cdump:1", "corr", "mon", "cdump:1", "drift", "drift", "cdump:2", "mon", "cdump:2", "drift"},
       {{0, 1, 1, 1}, {1, 2, 5, 5}, {0, 6, 7, 7}, {2, 8, 10, 10}},
       ""},
      {"third cdump of a number is the end of the monitor range, inside the next section",
       {"cdump:1", "corr", "cdump:1", "drift", "mon", "cdump:1", "drift", "drift"},
       {{1, 1, 3, 6}, {0, 4, 7, 7}},
       ""},
      {"a cdump whose number never returns", {"drift", "cdump:4", "corr", "mon", "drift"}, {}, " opened CDUMP brackets"},
      {"an opening cdump as the last line after a section without correction", {"drift", "drift", "cdump:3"}, {},
       " opened CDUMP brackets"},
      {"a third line right after the closing one opens a pair that never closes",
       {"cdump:1", "corr", "cdump:1", "cdump:1", "drift", "drift"}, {}, " opened CDUMP brackets"},
  };
  // Each case builds a fresh simulation, so no section or cdump state carries over from the one
  // before.
  for (const auto& c : cases) {
    auto sim = make_sim();
    std::ostringstream screen;
    sim->screen.redirect(screen);
    // A flag of 1 suppresses the section listing, which is why the screen must stay empty below.
    sim->state.IFLAG_UNIX = 1;
    lattice(*sim, c.lines);
    if (c.sections.empty()) {
      // A stopping case only compares the fatal text; there is no table to check.
      EXPECT_EQ(fatal_text([&] { setup_correction_sections(*sim); }), c.stop) << c.name;
      continue;
    }
    setup_correction_sections(*sim);
    const CorrStudy& cs = sim->corr_study;
    const std::vector<Expected>& want = c.sections;
    ASSERT_EQ(cs.n_sections, static_cast<int>(want.size())) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Section rows are indexed from 1, as the elements are.
      const auto& row = cs.corr_section[i + 1];
      EXPECT_EQ(row[kCsCdump], want[i].cdump) << c.name << " section " << i + 1;
      EXPECT_EQ(row[kCsFirst], want[i].first) << c.name << " section " << i + 1;
      EXPECT_EQ(row[kCsLast], want[i].last) << c.name << " section " << i + 1;
      EXPECT_EQ(row[kCsExtra], want[i].extra) << c.name << " section " << i + 1;
    }
    // After setup the current cdump holds the last section's number: 0 in the first case, 2 in the
    // second.
    EXPECT_EQ(sim->scan.cur_cdump, want.back().cdump) << c.name;
    EXPECT_TRUE(screen.str().empty()) << c.name;
  }
}

// The table holds 50 sections, so the setup must stop at the 51st rather than write past it.
TEST(CorrectionSections, MoreSectionsThanTheTableHoldsStop) {
  // 51 pairs of cdump lines, each around one drift.
  std::vector<std::string> lines;
  // Pair i occupies elements 3i-2 to 3i, so the 51st pair runs from element 151 to 153, the span
  // named in the expected message.
  for (int i = 1; i <= 51; ++i) {
    lines.push_back("cdump:" + std::to_string(i));
    lines.push_back("drift");
    lines.push_back("cdump:" + std::to_string(i));
  }
  // A trailing drift after the last closing cdump.
  lines.push_back("drift");
  auto sim = make_sim();
  sim->state.IFLAG_UNIX = 1;
  lattice(*sim, lines);
  EXPECT_EQ(fatal_text([&] { setup_correction_sections(*sim); }),
            " correction section 51 (element 151 (cdump) to element 153 (cdump)): a lattice holds at most 50 correction "
            "sections");
}

TEST(CorrectionSections, ListingGoesToScreenAndBothMonitorFilesOnlyWithUnixFlagZero) {
  // Written out column by column: (8X,A8,I2,25X,A21) and
  // (8X,A8,I2,13X,A30,I3) for the section lines, (3(A6,I4,1X)) and
  // (3(I3,1X,A5,2X)) for the element lines; trailing X moves write nothing.
  const std::string b8(8, ' ');
  // Section 2 runs from element 2 to 4; each element line prints that element's number and name,
  // so the opening cdump:7 reads "7 cdump" three times.
  const std::vector<std::string> block = {
      b8 + "SECTION#" + " 1" + std::string(25 + 8, ' ') + "no correction",
      "  ne1=   1   ne2=   1   ne3=   1",
      "  1 drift    1 drift    1 drift",
      "",
      b8 + "SECTION#" + " 2" + std::string(13 + 8, ' ') + " correction for CDUMP#" + "  7",
      "  ne1=   2   ne2=   4   ne3=   4",
      "  7 cdump    7 cdump    7 cdump",
      "",
  };
  // Flag 0 writes the same block to the screen and to both monitor files; flag 1 writes nothing to
  // any of them.
  for (int unix_flag : {0, 1}) {
    testing::TempDir dir;
    auto sim = make_sim();
    std::ostringstream screen;
    sim->screen.redirect(screen);
    sim->units.set_directory(dir.path());
    sim->state.IFLAG_UNIX = unix_flag;
    sim->units.open(kUnitPhMonitor, "ph_monitor.dat");
    sim->units.open(kUnitBpMonitor, "bp_monitor.dat");
    lattice(*sim, {"drift", "cdump:7", "mon", "cdump:7", "drift"});
    sim->elements.elem_int[3][kElemN] = 1;
    setup_correction_sections(*sim);
    // The units are closed before the files are read back, so the read sees all that was written.
    sim->units.close_all();
    const std::vector<std::string> want = unix_flag == 0 ? block : std::vector<std::string>{};
    EXPECT_EQ(testing::read_lines(dir / "ph_monitor.dat"), want) << unix_flag;
    EXPECT_EQ(testing::read_lines(dir / "bp_monitor.dat"), want) << unix_flag;
    // The screen text is split into lines so it can be compared with the same block as the files.
    std::vector<std::string> shown;
    std::istringstream in(screen.str());
    for (std::string l; std::getline(in, l);) shown.push_back(l);
    EXPECT_EQ(shown, want) << unix_flag;
  }
}

}  // namespace
}  // namespace linac
