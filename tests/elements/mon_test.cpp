// The monitor mon: its exit statistics are the reading.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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
  // The beam particles of both states as placed (slots 0..NPAT, the test
  // particle behind state 1's beam left out).
  std::vector<double> xs, ys;
  for (int iq = 1; iq <= 2; ++iq)
    for (int i = 0; i <= s.config.NPAT[iq]; ++i) {
      xs.push_back(s.particles.x[iq][i]);
      ys.push_back(s.particles.y[iq][i]);
    }
  ASSERT_EQ(xs.size(), 12u);
  mon_element(s, 1);
  EXPECT_EQ(s.state.ipos, 1);
  // The reading: the centroid and the sample rms size (sum over N - 1) of
  // those 12 particles, cm, here taken two-pass about the mean. The
  // centroid sums 12 values below 0.5 cm: it rounds by 12 * 0.5 * 2^-53,
  // under 1e-15 cm (1e-14 allowed). The statistics take the variance as
  // (sum x^2 - N c^2)/(N - 1): with a mean square of 0.1 cm^2 over a
  // variance of 0.005 cm^2 it rounds by about 12 * 20 * 2^-52 = 5e-14
  // relative (1e-12 allowed).
  auto mean = [](const std::vector<double>& v) {
    double m = 0.0;
    for (double a : v) m += a;
    return m / static_cast<double>(v.size());
  };
  auto rms = [&](const std::vector<double>& v) {
    const double m = mean(v);
    double q = 0.0;
    for (double a : v) q += (a - m) * (a - m);
    return std::sqrt(q / static_cast<double>(v.size() - 1));
  };
  const ElementStatsRow& row = s.stats.element_stats[1];
  EXPECT_NEAR(row.xc, mean(xs), 1e-14);
  EXPECT_NEAR(row.yc, mean(ys), 1e-14);
  EXPECT_NEAR(row.x_rms, rms(xs), 1e-12 * rms(xs));
  EXPECT_NEAR(row.y_rms, rms(ys), 1e-12 * rms(ys));
  EXPECT_EQ(s.stats.position_counts.n_live[1], 12);  // slot 0 included, test particle not
  EXPECT_EQ(s.history.ref_W_in[1], 1000.0);
  EXPECT_EQ(s.history.ref_W_out[1], 1000.0);
}

}  // namespace
}  // namespace linac
