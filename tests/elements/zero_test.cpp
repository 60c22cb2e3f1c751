// The zero element: re-centring with a replayed random residual, and the
// lines that leave the beam alone.
#include <gtest/gtest.h>

#include "elements/offset_beam.hpp"
#include "elements/zero.hpp"
#include "numerics/random.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::offset_beam;

TEST(PointElements, ZeroRecentresWithAResidualFromTheStream) {
  for (double P1 : {0.0, 0.1}) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, "zero ", 1, {P1, 2.0 * P1});
    offset_beam(r);
    rn_set_seed(s, 1234567);
    const RnState before = s.numerics.rn;
    zero_element(s, 1);
    EXPECT_EQ(s.state.itype, 7);
    // Replay: the element drew four uniforms u1..u4.
    s.numerics.rn = before;
    double u[5];
    dRNUN(s, 4, &u[1]);
    const auto& cen = s.beam_moments.centroid;  // the exit statistics
    EXPECT_NEAR(cen[1], (1.0 - 2.0 * u[1]) * P1, 1e-12);
    EXPECT_NEAR(cen[2], (1.0 - 2.0 * u[2]) * 2.0 * P1 / 1000.0, 1e-12);
    EXPECT_NEAR(cen[3], (1.0 - 2.0 * u[3]) * P1, 1e-12);
    EXPECT_NEAR(cen[4], (1.0 - 2.0 * u[4]) * 2.0 * P1 / 1000.0, 1e-12);
    if (P1 == 0.0) continue;
    EXPECT_NE(cen[1], 0.0);
    // The next pass draws the next four.
    const RnState after_first = s.numerics.rn;
    double v[5];
    dRNUN(s, 4, &v[1]);
    s.numerics.rn = after_first;
    s.state.ipos = 0;
    zero_element(s, 1);
    EXPECT_NEAR(s.beam_moments.centroid[1], (1.0 - 2.0 * v[1]) * P1, 1e-12);
  }
}

TEST(PointElements, ZeroInactiveLeavesBeamAndExitStatistics) {
  struct Case {
    int elem_n, iflag_corr;
  } cases[] = {{0, 0}, {-1, 0}, {1, 1}};
  for (const auto& c : cases) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, "zero ", c.elem_n, {0.1, 0.2});
    offset_beam(r);
    s.config.IFLAG_CORR = c.iflag_corr;
    rn_set_seed(s, 99);
    const RnState before = s.numerics.rn;
    const double x_before = s.particles.x[1][3];
    s.stats.element_stats[1].x_rms = -7.0;  // no exit statistics overwrite it
    zero_element(s, 1);
    EXPECT_EQ(s.particles.x[1][3], x_before);
    EXPECT_EQ(s.stats.element_stats[1].x_rms, -7.0);
    EXPECT_EQ(s.numerics.rn.seed, before.seed);
  }
}

}  // namespace
}  // namespace linac
