// The shrt rotation: turns and shifts the beam, not the element frame.
#include <gtest/gtest.h>

#include <cmath>

#include "elements/lens_matrices.hpp"
#include "elements/shrt.hpp"
#include "elements/slit.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::Particle;
using testing::apply;

TEST(ShrtElement, TurnsAndShiftsTheBeamButNotTheFrame) {
  struct Case {
    double deg, dx, dy;
  } cases[] = {{90.0, 0.1, -0.2}, {0.0, 0.3, 0.4}, {30.0, 0.0, 0.0}};
  for (const auto& c : cases) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, "shrt ", 0, {c.deg, c.dx, c.dy});
    const Particle a{0.5, 0.002, -0.3, 0.004};
    r.state(1, 1.0, 1.0, {{}, a, {0.1, -0.001, 0.2, 0.0}, {}, {}});
    shrt_element(s, 1);
    EXPECT_EQ(s.state.ipos, 1);
    EXPECT_EQ(s.state.itype, 23);
    const double t = c.deg * kDegToRad;
    const Matrix6 R = rotation_matrix(t);
    EXPECT_EQ(s.transport.elem_matrix.a, R.a);
    const ParticleArrays& p = s.particles;
    if (c.deg == 90.0) {
      // (x, x', y, y') -> (y + dx, y', -x + dy, -x').
      EXPECT_NEAR(p.x[1][1], a.y + c.dx, 1e-15);
      EXPECT_NEAR(p.xp[1][1], a.yp, 1e-15);
      EXPECT_NEAR(p.y[1][1], -a.x + c.dy, 1e-15);
      EXPECT_NEAR(p.yp[1][1], -a.xp, 1e-15);
    } else {
      const auto u = apply(R, a);
      EXPECT_NEAR(p.x[1][1], u[0] + c.dx, 1e-15);
      EXPECT_NEAR(p.xp[1][1], u[1], 1e-15);
      EXPECT_NEAR(p.y[1][1], u[2] + c.dy, 1e-15);
      EXPECT_NEAR(p.yp[1][1], u[3], 1e-15);
    }
    if (c.deg == 0.0) {
      EXPECT_EQ(p.xp[1][1], a.xp);
    }
    // A later loss is written in the frame as it was: unturned.
    r.line(2, "slit ", 0, {0.45, 0.45});
    slit_element(s, 2);
    const auto lines = r.file_lines("lost.dat");
    ASSERT_FALSE(lines.empty());
    const auto v = testing::lost_record_numbers(lines[0]);
    // Frame origin (v[12..14]) and the axes, row by row (v[15..23]).
    const double unit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(v[15 + k], unit[k]) << k;
  }
}

}  // namespace
}  // namespace linac
