// The phase corrector phcor: its shift waits for the longitudinal
// correction of its section.
#include <gtest/gtest.h>

#include "elements/offset_beam.hpp"
#include "elements/phcor.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::offset_beam;

// The element runs twice. With the longitudinal correction off, the test expects the set-point P9
// and every phase to stay as given. With it on, P9 keeps 0.2 and each live phase drops by 0.2.
TEST(PointElements, PhaseCorrectorWaitsForTheLongitudinalCorrection) {
  for (int on_long : {0, 1}) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, "phcor", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0.2});
    offset_beam(r);
    // Distinct phases per slot show each shift. For example, with the correction on, slot 3 ends
    // at 0.03 - 0.2 = -0.17, while lost slot 5 keeps 0.05.
    for (int i = 0; i <= 9; ++i) s.particles.phase[1][i] = 0.01 * i;
    s.particles.status[1][5] = kLost;
    s.corr.corr_on_long = on_long;
    phcor_element(s, 1);
    EXPECT_EQ(s.elements.elem_par[1][9], on_long ? 0.2 : 0.0);
    for (int i = 0; i <= 9; ++i) {
      const double shift = (on_long && i != 5) ? 0.2 : 0.0;
      EXPECT_NEAR(s.particles.phase[1][i], 0.01 * i - shift, 1e-15) << on_long << " " << i;
    }
  }
}

}  // namespace
}  // namespace linac
