// The thin corrector corr: its kicks, the trial step of a tagged particle
// and the set-points reset until the steering is set.
#include <gtest/gtest.h>

#include "elements/corr.hpp"
#include "elements/offset_beam.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::offset_beam;

TEST(PointElements, CorrectorKicksAndSetPoints) {
  struct Case {
    const char* what;
    int elem_n, on_steer;
    double P6, P7, P8, P9;
    double P8_after, P9_after;
    double kick_x, kick_y;  // on the beam, mrad
  } cases[] = {
      {"steady kick", 0, 0, 0.0, 0.0, 1.5, 0.0, 1.5, 0.0, 1.5, 0.0},
      {"trial plane reset", 0, 0, 0.3, 0.0, 1.5, -0.8, 0.0, -0.8, 0.0, -0.8},
      {"both planes reset", 2, 0, 0.3, 1e-6, 1.5, -0.8, 0.0, 0.0, 0.0, 0.0},
      {"steering set", 0, 1, 0.3, 0.3, 1.5, -0.8, 1.5, -0.8, 1.5, -0.8},
      {"switched off", -1, 1, 0.0, 0.0, 1.5, -0.8, 1.5, -0.8, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, "corr ", c.elem_n, {0, 0, 0, 0, 0, c.P6, c.P7, c.P8, c.P9});
    s.elements.elem_int[1][8] = 4;  // the test particle's tag, horizontal
    s.elements.elem_int[1][9] = 0;
    s.corr.kicks[4] = 0.7;
    s.corr.corr_on_steer = c.on_steer;
    offset_beam(r);
    s.particles.status[2][1] = kLost;
    const double xp3 = s.particles.xp[1][3], yp3 = s.particles.yp[1][3];
    const double xp_test = s.particles.xp[1][9], xp_dead = s.particles.xp[2][1];
    corr_element(s, 1);
    EXPECT_EQ(s.elements.elem_par[1][8], c.P8_after) << c.what;
    EXPECT_EQ(s.elements.elem_par[1][9], c.P9_after) << c.what;
    EXPECT_NEAR(s.particles.xp[1][3] - xp3, c.kick_x / 1000.0, 1e-15) << c.what;
    EXPECT_NEAR(s.particles.yp[1][3] - yp3, c.kick_y / 1000.0, 1e-15) << c.what;
    EXPECT_EQ(s.particles.xp[2][1], xp_dead) << c.what;
    // The tagged test particle adds its trial step to the set-point.
    const double test_kick = c.elem_n >= 0 ? c.kick_x + 0.7 : 0.0;
    EXPECT_NEAR(s.particles.xp[1][9] - xp_test, test_kick / 1000.0, 1e-15) << c.what;
  }
}

}  // namespace
}  // namespace linac
