// The slit: the cut shapes and their lost.dat records, and a bad slit
// line.
#include <gtest/gtest.h>

#include <string>

#include "elements/slit.hpp"
#include "platform/fatal.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"
#include "transport/frame.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::Particle;

TEST(PointElements, SlitCutsAndRecordsEveryLoss) {
  struct Case {
    const char* what;
    double P1, P2, x, y;
    bool lost;
  } cases[] = {
      {"circle, on the circle", 1.0, -1.0, 1.0, 0.0, true},
      {"circle, on the circle in y", 1.0, -1.0, 0.0, -1.0, true},
      {"circle, inside", 1.0, -1.0, 0.7, 0.7, false},
      {"ellipse, outside in y", 2.0, -0.5, 0.0, 0.51, true},
      {"square, on the border", 1.0, 1.0, 1.0, 0.0, false},
      {"square, on the corner", 1.0, 1.0, -1.0, 1.0, false},
      {"square, just outside", 1.0, 1.0, 1.0 + 1e-12, 0.0, true},
      {"rectangle, outside in y", 3.0, 0.5, 0.0, -0.6, true},
      {"no cut", 1.0, 0.0, 100.0, -100.0, false},
  };
  for (const auto& c : cases) {
    ElementRun r(1000.0);
    Sim& s = r.s;
    r.line(1, "slit ", 0, {c.P1, c.P2});
    // Two elements placed before: the entrance frame of the last one
    // stands at lab z = 35 cm.
    place_element(s, 0.0, 35.0, 1.0, 0.0);
    place_element(s, 0.0, 12.0, 1.0, 0.0);
    s.ref.z_entry = 47.0;
    r.state(1, 1.0, 1.0, {{}, {c.x, 0.001, c.y, -0.002}, {0.1, 0, 0.1, 0}, {0.2, 0, 0, 0}});
    r.state(2, 2.0, 4.0, {{}, {0.1, 0, 0.1, 0}, {c.x, 0.0, c.y, 0.0}});
    slit_element(s, 1);
    EXPECT_EQ(s.state.ipos, 1) << c.what;
    EXPECT_EQ(s.state.itype, 12) << c.what;
    EXPECT_EQ(s.ref.aper_x, c.P1);
    EXPECT_EQ(s.ref.aper_y, c.P2);
    const auto lines = r.file_lines("lost.dat");
    const ParticleArrays& p = s.particles;
    EXPECT_EQ(p.status[1][1], c.lost ? kLost : kLive) << c.what;
    EXPECT_EQ(p.status[2][2], c.lost ? kLost : kLive) << c.what;
    EXPECT_EQ(p.status[1][2], kLive);
    ASSERT_EQ(lines.size(), c.lost ? 2u : 0u) << c.what;
    if (!c.lost) continue;
    EXPECT_EQ(p.z[1][1], 47.0);  // z_entry
    EXPECT_EQ(p.z[2][2], 47.0);
    // (charge state, slot) order; the lab position is the particle in the
    // entrance frame of the last placed element.
    EXPECT_EQ(lines[0].substr(0, 23), "   1  slit    1.0   1.0") << lines[0];
    EXPECT_EQ(lines[1].substr(0, 23), "   1  slit    2.0   4.0") << lines[1];
    for (const auto& l : lines) {
      const auto v = testing::lost_record_numbers(l);
      EXPECT_NEAR(v[0], c.x, 1e-3) << c.what;
      EXPECT_NEAR(v[1], c.y, 1e-3) << c.what;
      EXPECT_NEAR(v[2], 35.0, 1e-3) << c.what;
      EXPECT_NEAR(v[8], 0.0, 1e-3) << c.what;
      EXPECT_NEAR(v[14], 35.0, 1e-3) << c.what;
    }
  }
}

TEST(PointElements, SlitWithoutHorizontalHalfSizeStops) {
  ElementRun r(1000.0);
  Sim& s = r.s;
  r.line(4, "slit ", 0, {0.0, 0.5});
  r.state(1, 1.0, 1.0, {{}, {}, {}});
  s.state.ipos = 3;
  const std::string msg = testing::fatal_text([&] { slit_element(s, 4); });
  EXPECT_NE(msg.find("element 4 (slit)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("P2 = 0.5"), std::string::npos) << msg;
  // Both zero: no cut, no stop.
  r.line(4, "slit ", 0, {0.0, 0.0});
  s.state.ipos = 3;
  EXPECT_NO_THROW(slit_element(s, 4));
}

}  // namespace
}  // namespace linac
