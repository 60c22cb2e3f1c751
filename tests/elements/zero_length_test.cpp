// The elements without length together: the error-drawing pass only takes
// the position, and the dispatch of every keyword of this family (with
// the matrix lenses and filtr) reaches its driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "control/dispatcher.hpp"
#include "elements/corr.hpp"
#include "elements/mon.hpp"
#include "elements/offset_beam.hpp"
#include "elements/phcor.hpp"
#include "elements/shrt.hpp"
#include "elements/slit.hpp"
#include "elements/zero.hpp"
#include "numerics/random.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::offset_beam;

// Each handler of an element without length runs once in the error-drawing pass (idraw 1), where
// it may change nothing but the position counter, advanced here from 6 to 7.
TEST(PointElements, DrawingPassOnlyTakesThePosition) {
  void (*handlers[])(TransportContext&, std::int32_t) = {slit_element, zero_element, phcor_element, mon_element,
                                            corr_element, shrt_element};
  for (auto* h : handlers) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    // Nine parameters; the ninth, 3.0, is checked afterwards to show the handler leaves the
    // element's parameters alone.
    r.line(1, "zero ", 1, {5.0, 5.0, 0, 0, 0, 0, 0, 3.0, 3.0});
    offset_beam(r);
    s.state.idraw = 1;
    s.state.ipos = 6;
    // A sentinel at the new position 7: any reference-energy write there during the pass would
    // replace -1.0.
    s.history.ref_W_in[7] = -1.0;
    const double x = s.particles.x[1][1], xp = s.particles.xp[1][1], ph = s.particles.phase[1][1];
    // With a known seed, an unchanged seed afterwards shows no random number was drawn.
    rn_set_seed(s, 5);
    h(s, 1);
    EXPECT_EQ(s.state.ipos, 7);
    EXPECT_EQ(s.history.ref_W_in[7], -1.0);
    EXPECT_EQ(s.particles.x[1][1], x);
    EXPECT_EQ(s.particles.xp[1][1], xp);
    EXPECT_EQ(s.particles.phase[1][1], ph);
    EXPECT_EQ(s.numerics.rn.seed, 5);
    EXPECT_EQ(s.elements.elem_par[1][9], 3.0);
  }
}

// Dispatching element 1 must reach the handler of its keyword, seen through the type code that
// handler sets.
TEST(PointElements, EveryKeywordReachesItsHandler) {
  struct Case {
    const char* keyword;
    int elem_n, variant;
    std::vector<double> P;
    // Type code expected after dispatch; phcor, mon and filtr leave 0.
    int itype;
  } cases[] = {
      {"slit ", 0, 0, {5.0, 5.0}, 12},           {"zero ", 0, 0, {}, 7},
      {"phcor", 0, 0, {}, 0},                    {"mon  ", 0, 0, {}, 0},
      {"corr ", 0, 0, {}, 7},                    {"sol  ", 0, 0, {100.0, 5.0, 5.0, 2.0}, 2},
      {"quad ", -1, 0, {100.0, 5.0, 5.0, 2.0}, 4}, {"shrt ", 0, 0, {10.0}, 23},
      {"filtr", 0, 0, {0.5}, 0},
  };
  for (const auto& c : cases) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, c.keyword, c.elem_n, c.P);
    s.elements.elem_int[1][15] = c.variant;
    offset_beam(r);
    std::int32_t n = 1;
    dispatch_element(s, n);
    // After the call the position is the dispatched element's number, 1.
    EXPECT_EQ(s.state.ipos, 1) << c.keyword;
    EXPECT_EQ(s.state.itype, c.itype) << c.keyword;
  }
}

}  // namespace
}  // namespace linac
