// What a stopped run shows: the stop's lines, then the notice of a number
// written earlier as asterisks (never hidden behind another stop, never
// doubled), with every control byte of either shown as an escape on the
// screen and in log.dat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/result_fields.hpp"
#include "common/unit_numbers.hpp"
#include "support/input_fixture.hpp"
#include "platform/fatal.hpp"

namespace linac {
namespace {

using testing::TaskRun;

TEST(StopReport, PendingOverflowNoticeAndEscapedControlBytes) {
  // A misfit as a result file reports it: finite, one line naming it.
  auto misfit = [](ControlContext& s) {
    FieldFault f;
    f.finite = true;
    f.lines = {" lost.dat line 3: Xfirst,cm = 1e12 does not fit its field F12.3"};
    settle_field_fault(s, f);
  };
  struct Case {
    const char* what;
    bool overflow;                // a number was written as asterisks first
    std::vector<std::string> stop;  // the stop's lines; empty: the run ends normally
    std::vector<std::string> screen;  // lines expected in order on the screen
    int status;
  };
  // What the notice says after its line: the run ended at the stop shown
  // above it, or went on to its end.
  const std::string stopped_above =
      " the run stopped as said above, the other values written up to there; a nearly degenerate beam (few "
      "particles on one line of a phase plane) or an input beyond any machine gives such a value";
  const std::string went_on =
      " the run went on to its end with the other values written; a nearly degenerate beam (few particles on one "
      "line of a phase plane) or an input beyond any machine gives such a value";
  const Case cases[] = {
      {"missing table after an overflow", true, {" file eh_EMS.#07 not found or not readable"},
       {" file eh_EMS.#07 not found or not readable",
        " lost.dat line 3: Xfirst,cm = 1e12 does not fit its field F12.3 (written as asterisks)", stopped_above},
       1},
      {"overflow alone, named once", true, {},
       {" lost.dat line 3: Xfirst,cm = 1e12 does not fit its field F12.3 (written as asterisks)", went_on}, 1},
      {"escape sequence in a quoted line", false, {" sclinac.dat line 2: 'a\x1b[2Jb\x7f\tc' is not a keyword"},
       {" sclinac.dat line 2: 'a\\x1b[2Jb\\x7f\tc' is not a keyword"}, 1},
      {"no stop, no overflow", false, {}, {}, 0},
  };
  for (const Case& c : cases) {
    TaskRun t;
    t.sim->units.open(kUnitLog, "log.dat");
    const int status = t.run([&](ControlContext& s) {
      if (c.overflow) misfit(s);
      if (!c.stop.empty()) fatal(c.stop, true);
    });
    EXPECT_EQ(status, c.status) << c.what;
    const std::vector<std::string> screen = t.screen_lines();
    // Each expected line once, in order, the notice's explanation after it.
    std::size_t at = 0;
    for (const std::string& want : c.screen) {
      std::size_t k = at;
      while (k < screen.size() && screen[k] != want) ++k;
      ASSERT_LT(k, screen.size()) << c.what << ": no line '" << want << "' from line " << at;
      EXPECT_EQ(std::count(screen.begin(), screen.end(), want), 1) << c.what << ": " << want;
      at = k + 1;
    }
    if (c.screen.empty()) {
      EXPECT_TRUE(screen.empty()) << c.what;
    }
    // Behind a stop nothing claims the run went on to its end.
    if (!c.stop.empty()) {
      for (const std::string& line : screen)
        EXPECT_EQ(line.find("went on to its end"), std::string::npos) << c.what << ": " << line;
    }
    for (const std::string& line : screen)
      for (char ch : line) EXPECT_FALSE(is_terminal_control(ch)) << c.what << ": " << line;
    // log.dat holds the same lines, escaped alike.
    const std::vector<std::string> log = t.lines_of("log.dat");
    for (const std::string& want : c.screen)
      EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << c.what << ": log.dat lacks " << want;
  }
}

}  // namespace
}  // namespace linac
