// The monitor mon: its exit statistics are the reading.
#include <gtest/gtest.h>

#include "elements/mon.hpp"
#include "elements/offset_beam.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;
using testing::offset_beam;

TEST(PointElements, MonitorTakesTheExitStatistics) {
  ElementRun r(1000.0);
  Sim& s = r.s;
  r.line(1, "mon  ", 0, {});
  offset_beam(r);
  mon_element(s, 1);
  EXPECT_EQ(s.state.ipos, 1);
  EXPECT_GT(s.stats.element_stats[1].x_rms, 0.0);
  EXPECT_EQ(s.stats.position_counts.n_live[1], 12);  // slot 0 included, test particle not
  EXPECT_EQ(s.history.ref_W_in[1], 1000.0);
  EXPECT_EQ(s.history.ref_W_out[1], 1000.0);
}

}  // namespace
}  // namespace linac
