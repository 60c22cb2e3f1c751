// space_charge(k) as the element drivers call it: the box of the step, the
// refusal of a box without size, the output request with its step clamp and
// the RFQ cell rule, and the 2-D box that follows the aperture.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/constants.hpp"
#include "common/input_ranges.hpp"
#include "run/sim.hpp"
#include "common/unit_numbers.hpp"
#include "platform/fatal.hpp"
#include "spacecharge/interpolate.hpp"
#include "spacecharge/space_charge.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

// Element line 3 (drift) with 4 steps at 1000 keV/u and 100 MHz, a 17^3
// grid, and a small bunch of charge state 1.
struct StepSetup {
  std::unique_ptr<Sim> sim = make_sim();
  ::linac::testing::TempDir dir;
  explicit StepSetup(bool model_2d = false) {
    Sim& s = *sim;
    s.units.set_directory(dir.path());
    s.units.open(kUnitLog, "log.dat");
    s.sc.NXGRD = s.sc.NYGRD = s.sc.NZGRD = 17;
    s.sc.zlhSC = 1000.0;
    s.config.IFLAG2D = model_2d ? 1 : 0;
    s.config.NQTOT = 1;
    s.config.nharm_sc = 1;
    s.ref.FREQB = 100e6;
    s.ref.wavelength_2pi = kSpeedOfLightCm / 100e6 / kTwoPi;
    s.ref.amu_kev = kAmuKev;
    s.ref.aper_x = 1.0;
    s.ref.aper_y = -0.8;  // elliptic: its size counts
    s.ref.nstep = 4;
    s.ref.z_entry = 100.0;
    s.current.scur = 1.0;
    s.current.qmacro[1] = 1e-12;
    s.state.ipos = 3;
    s.state.itype = 1;
    s.elements.elem_name[3] = "drift";
    for (int k = 0; k <= 4; ++k) {
      s.ref_path(k, kRefW) = 1000.0;
      s.ref_path(k, kRefPhase) = 0.1 * k;
      s.ref_path(k, kRefS) = 2.5 * k;
    }
    s.beam_moments.sigma[1][1] = 0.04;
    s.beam_moments.sigma[3][3] = 0.04;
    s.beam_moments.sigma[5][5] = 0.04;
    const double beta = std::sqrt(1.0 - 1.0 / std::pow(1000.0 / kAmuKev + 1.0, 2));
    s.config.NPAT[1] = 8;
    for (int i = 0; i <= 8; ++i) {
      s.particles.x[1][i] = 0.05 * (i - 4);
      s.particles.y[1][i] = 0.03 * (4 - i);
      s.particles.phase[1][i] = 0.02 * (i - 4);
      s.particles.beta[1][i] = beta;
      s.particles.qa[1][i] = 1.0;
      s.particles.status[1][i] = kLive;
    }
  }
  Sim& operator*() { return *sim; }
  bool exists(const char* f) const { return std::filesystem::exists(dir.path() / f); }
};

TEST(SpaceCharge, BoxWithoutSizeIsRefused) {
  struct Case {
    const char* what;
    bool model_2d;
    void (*setup)(ControlContext&);
    const char* message;
  } cases[] = {
      {"zero aper_x", false, [](ControlContext& s) { s.ref.aper_x = 0.0; }, "aper_x = 0 cm"},
      {"zero aper_y", false, [](ControlContext& s) { s.ref.aper_y = 0.0; }, "|aper_y| = 0 cm"},
      {"zero harmonic", false, [](ControlContext& s) { s.config.nharm_sc = 0; }, "nharm_sc = 0"},
      {"2-D, zero aper_y", true, [](ControlContext& s) { s.ref.aper_y = 0.0; }, "|aper_y| = 0 cm"},
  };
  for (const Case& c : cases) {
    StepSetup t(c.model_2d);
    c.setup(*t);
    try {
      space_charge(*t, 1);
      ADD_FAILURE() << c.what << ": no stop";
    } catch (const FatalStop& stop) {
      const std::string& first = stop.lines().front();
      EXPECT_NE(first.find("element 3 (drift)"), std::string::npos) << first;
      EXPECT_NE(first.find(c.message), std::string::npos) << c.what << ": " << first;
    }
  }
}

TEST(SpaceCharge, LongitudinalBoxRules) {
  // Z = pi nharm_sc rad of phase, cut to zlhSC rms phase spreads only for
  // nharm_sc = 1 outside an RFQ, without the RFQ shift and in z mode; the
  // box centre lies IRIARFQ pi behind the reference phase.
  struct Case {
    int itype, nharm, iriarfq, iflag_t;
    double zlh;
    double Z;  // expected half length in phase, rad
    bool full;
  } cases[] = {
      {1, 1, 0, 0, 1000.0, kPi, true},  {1, 1, 0, 0, 3.0, 0.6, false}, {1, 2, 0, 0, 3.0, 2 * kPi, true},
      {9, 1, 0, 0, 3.0, kPi, true},     {1, 1, 1, 0, 3.0, kPi, true},  {1, 1, 0, 1, 3.0, kPi, true},
  };
  for (const Case& c : cases) {
    StepSetup t;
    Sim& s = *t;
    s.state.itype = c.itype;
    s.config.nharm_sc = c.nharm;
    s.state.IRIARFQ = c.iriarfq;
    s.state.iflag_t = c.iflag_t;
    s.sc.zlhSC = c.zlh;
    s.beam_moments.sigma[5][5] = 0.2 * 0.2;
    space_charge(s, 2);
    const ScGrid& g = s.sc_grid;
    EXPECT_NEAR(g.sc_half_z, g.beta_sc * c.Z * s.ref.wavelength_2pi * g.gamma_sc, 1e-12) << c.itype << " " << c.nharm;
    EXPECT_EQ(g.full_period, c.full);
    EXPECT_DOUBLE_EQ(s.transport.step.sc_centre_phase, 0.1 - c.iriarfq * kPi);
    EXPECT_DOUBLE_EQ(g.sc_z_step, 102.5);
    EXPECT_DOUBLE_EQ(g.sc_half_y, 0.8);
  }
}

TEST(SpaceCharge, OutputRequestAtAClampedStep) {
  StepSetup t;
  Sim& s = *t;
  const int n = 5;
  s.state.outSC = n;
  OutScRequest& req = s.prmtr.outsc;
  req.step = 9;  // above nstep: written at the last step
  req.mode = 3;
  req.files_pending = 1;
  const auto line_ints = s.elements.elem_int[n];
  space_charge(s, 1);
  EXPECT_EQ(req.step, 4);
  // The ellipsoid comparison runs at the first step while the request waits.
  EXPECT_TRUE(t.exists("fort.301"));
  EXPECT_FALSE(t.exists("denSC.dat"));
  for (int k = 2; k <= 3; ++k) space_charge(s, k);
  EXPECT_EQ(s.state.outSC, n);
  space_charge(s, 4);
  EXPECT_EQ(s.state.outSC, 0);
  EXPECT_EQ(req.mode, 1);
  for (const char* f : {"denSC.dat", "uSC.dat", "ExSC.dat", "EySC.dat", "EzSC.dat"}) EXPECT_TRUE(t.exists(f)) << f;
  // The request lives in its own record: the line's integer row is untouched.
  EXPECT_EQ(s.elements.elem_int[n], line_ints);
}

TEST(SpaceCharge, RfqCellRuleWritesEveryIncrementUntilTheLastCell) {
  StepSetup t;
  Sim& s = *t;
  s.state.itype = 9;
  s.rfq.rfq_ncells = 5;
  const int n = 5;
  s.state.outSC = n;
  OutScRequest& req = s.prmtr.outsc;
  req.step = 1;
  req.mode = 1;  // field lines only
  req.cell = 2;
  req.increment = 2;
  req.files_pending = 1;
  for (int cell = 1; cell <= 5 && s.state.outSC != 0; ++cell) {
    s.rfq.rfq_cur = cell;
    space_charge(s, 1);
  }
  EXPECT_EQ(s.state.outSC, 0);
  EXPECT_EQ(req.cell, 6);
  s.units.close_all();
  // Cells 2 and 4: two titles, headers and 301 points each.
  EXPECT_EQ(::linac::testing::read_lines(t.dir.path() / "ExSC.dat").size(), 2u * 303);
  EXPECT_FALSE(t.exists("fort.301")) << "no ellipsoid comparison inside an RFQ";
  EXPECT_FALSE(t.exists("denSC.dat"));
}

TEST(SpaceCharge, TwoDimensionalBoxFollowsTheApertureAtEveryStep) {
  StepSetup t(true);
  Sim& s = *t;
  space_charge(s, 1);
  EXPECT_DOUBLE_EQ(s.sc_grid.sc_hx, 2.0 / 16);
  s.ref.aper_x = 0.5;
  space_charge(s, 2);
  EXPECT_DOUBLE_EQ(s.sc_grid.sc_half_x, 0.5);
  EXPECT_DOUBLE_EQ(s.sc_grid.sc_hx, 1.0 / 16);
  EXPECT_DOUBLE_EQ(s.sc_grid.sc_xn.back(), 0.5);
}

// The whole model (deposit, solve, field, kick) on the smallest grids
// allowed: each axis at its least node count alone and all together, in
// both models. Eight particles at the corners (+-0.3, +-0.25, +-zc) of a
// box about the bunch centre repel each other: each one's field points
// away from the centre on every axis, however coarse the grid, and no
// number may come from outside the grid (the checked build sees every
// read). One node fewer on any axis is refused naming the member.
TEST(SpaceCharge, SmallestAllowedGridsPushTheBunchApart) {
  const GridLimit* const x = &kScGridLimits[0];
  const GridLimit* const y = &kScGridLimits[1];
  const GridLimit* const z = &kScGridLimits[2];
  struct Case {
    bool model_2d;
    std::vector<const GridLimit*> at_least;  // axes at their least node count; the others 17
  } const cases[] = {
      {false, {x}}, {false, {y}}, {false, {z}}, {false, {x, y, z}},
      {true, {x}},  {true, {y}},  {true, {x, y, z}},
  };
  for (const Case& c : cases) {
    StepSetup t(c.model_2d);
    Sim& s = *t;
    std::int32_t* sizes[3] = {&s.sc.NXGRD, &s.sc.NYGRD, &s.sc.NZGRD};
    std::string what = c.model_2d ? "2-D" : "3-D";
    for (const GridLimit* g : c.at_least) {
      *sizes[g - kScGridLimits] = g->lo;
      what += fmt::format(" {} = {}", g->member, g->lo);
    }
    SCOPED_TRACE(what);
    ASSERT_EQ(sc_grid_size_fault(s.sc.NXGRD, s.sc.NYGRD, s.sc.NZGRD), "");
    for (const GridLimit* g : c.at_least) {
      std::int32_t fewer[3] = {s.sc.NXGRD, s.sc.NYGRD, s.sc.NZGRD};
      fewer[g - kScGridLimits] = g->lo - 1;
      EXPECT_NE(sc_grid_size_fault(fewer[0], fewer[1], fewer[2]).find(fmt::format("{} = {};", g->member, g->lo - 1)),
                std::string::npos);
    }
    // Phase zc = 0.3 rad behind the centre is rest-frame z < 0.
    s.config.NPAT[1] = 7;
    for (int i = 0; i < 8; ++i) {
      s.particles.x[1][i] = (i & 1) ? 0.3 : -0.3;
      s.particles.y[1][i] = (i & 2) ? 0.25 : -0.25;
      s.particles.phase[1][i] = (i & 4) ? -0.3 : 0.3;
      s.particles.xp[1][i] = s.particles.yp[1][i] = 0.0;
    }
    const double beta0 = s.particles.beta[1][0];
    space_charge(s, 1);
    const ScGrid& g = s.sc_grid;
    for (double u : c.model_2d ? g.sc_grid2d : g.sc_grid3d) ASSERT_TRUE(std::isfinite(u));
    if (c.model_2d) {
      for (int i = 0; i < 8; ++i) {
        std::array<double, 3> E;
        sc_field_2d_at(g, s.particles.x[1][i], s.particles.y[1][i], E);
        EXPECT_GT(E[0] * s.particles.x[1][i], 0.0) << i;
        EXPECT_GT(E[1] * s.particles.y[1][i], 0.0) << i;
        EXPECT_EQ(E[2], 0.0) << i;
      }
    } else {
      sc_kick(s, 1.0);
      for (int i = 0; i < 8; ++i) {
        const ParticleArrays& p = s.particles;
        ASSERT_TRUE(std::isfinite(p.xp[1][i]) && std::isfinite(p.yp[1][i]) && std::isfinite(p.beta[1][i])) << i;
        EXPECT_GT(p.xp[1][i] * p.x[1][i], 0.0) << i;
        EXPECT_GT(p.yp[1][i] * p.y[1][i], 0.0) << i;
        // Ahead of the centre (smaller phase) is pushed faster.
        EXPECT_GT((p.beta[1][i] - beta0) * -p.phase[1][i], 0.0) << i;
      }
    }
  }
}

}  // namespace
}  // namespace linac
