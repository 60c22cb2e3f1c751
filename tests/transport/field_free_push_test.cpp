// The push through a drift, whose field is +0 everywhere, is the exact
// field-free map: x += x' h, y += y' h, phase += h S/(beta lambda/2pi).
// Checked against the straight line worked out here and against the
// classical Runge-Kutta push through the same aperture not marked as
// field-free (every stage through the equations of motion): loss steps
// equal, states equal to rounding. And the map itself: the same bits
// whether all steps go at once or one at a time, with or without AVX2, in
// tiles of any size (so for any sharing of the slots among threads).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/input_ranges.hpp"
#include "run/sim.hpp"
#include "transport/field_free_push.hpp"
#include "support/lane_test_support.hpp"
#include "transport/push_z.hpp"
#include "transport/stepping.hpp"

namespace linac {
namespace {

using testing::same_bits;

// The drift's aperture without the mark of a zero field: the push takes
// every Runge-Kutta stage through the equations of motion.
struct OpaqueAperture {
  DriftAperture ap;
  bool element_field(double x, double y, double z, double t, Vec3& E, Vec3& B) const {
    return ap.element_field(x, y, z, t, E, B);
  }
};

// beta of a particle of kinetic energy W (keV/u).
double beta_of(double W) {
  const double gamma = 1.0 + W / kAmuKev;
  return std::sqrt(1.0 - 1.0 / (gamma * gamma));
}

constexpr double kWl2pi = 12.0;  // lambda/2pi, cm
constexpr double kEps = DBL_EPSILON;

// A particle of the table: where it starts, how fast, which aperture, and
// the step in which the straight line leaves it (0: never).
struct Particle {
  const char* what;
  double x, xp, y, yp;
  double W;     // keV/u
  double a, b;  // aperture half sizes, cm (b < 0 ellipse, b > 0 rectangle, 0 none)
  int lost_step;
};

// Twelve steps of 2.5 cm. The largest slope the particle files accept
// (1e4 rad) moves a particle 2.5e4 cm per step: without an aperture it is
// followed; through one it leaves in the first step.
constexpr double kH = 2.5;
constexpr int kSteps = 12;
const double kMaxSlope = input_range::kMaxSlope;

const Particle kParticles[] = {
    // Inside all along, 1 keV/u, 1 MeV/u and 1 GeV/u.
    {"1 keV/u on the axis", 0.0, 0.0, 0.0, 0.0, 1.0, 2.0, -1.5, 0},
    {"1 keV/u off axis", 0.3, 0.01, -0.2, -0.02, 1.0, 2.0, -1.5, 0},
    {"1 MeV/u, rectangle", -0.4, 0.02, 0.1, 0.015, 1e3, 2.0, 1.5, 0},
    {"1 GeV/u, ellipse", 0.5, -0.03, 0.7, -0.02, 1e6, 2.0, -1.5, 0},
    {"-0 slopes on the axis", -0.0, -0.0, -0.0, -0.0, 1e3, 2.0, -1.5, 0},
    // Steep and the steepest slopes without an aperture.
    {"slope 1", 0.1, 1.0, -0.1, -0.5, 1e3, 0.0, 0.0, 0},
    {"slope 1e4, 1 keV/u", 0.0, kMaxSlope, 0.0, -kMaxSlope, 1.0, 0.0, 0.0, 0},
    {"slope -1e4, 1 GeV/u", 1.0, -kMaxSlope, 2.0, 0.5 * kMaxSlope, 1e6, 0.0, 0.0, 0},
    // ... and through an aperture: outside at the end of the first step.
    {"slope 1e4 through an ellipse", 0.0, kMaxSlope, 0.0, 0.0, 1e3, 2.0, -1.5, 1},
    // On the boundary (outside) and just outside at the start: lost in the
    // first step; just inside and moving in: kept.
    {"on the ellipse", 2.0, -0.01, 0.0, 0.0, 1e3, 2.0, -1.5, 1},
    {"on the rectangle", 0.5, 0.0, 1.5, -0.01, 1e3, 2.0, 1.5, 1},
    {"just outside the ellipse", std::nextafter(2.0, 3.0), -0.01, 0.0, 0.0, 1e3, 2.0, -1.5, 1},
    {"just outside the rectangle", -0.2, 0.0, std::nextafter(-1.5, -2.0), 0.01, 1e6, 2.0, 1.5, 1},
    {"just inside moving in", std::nextafter(2.0, 0.0), -0.01, 0.0, 0.0, 1e3, 2.0, -1.5, 0},
    // Leaving in a later step: x = 1.51 + 0.05 k passes 2 at k = 9.8, so it
    // is out at the end of step 10.
    {"leaves the ellipse in step 10", 1.51, 0.02, 0.0, 0.0, 1e3, 2.0, -1.5, 10},
    // y = -1.0 - 0.075 k passes -1.5 at k = 6.67: out at the end of step 7.
    {"leaves the rectangle in step 7", 0.0, 0.0, -1.0, -0.03, 1.0, 2.0, 1.5, 7},
    // Two states the equations of motion cannot take: lost at once.
    {"at the speed of light", 0.0, 0.0, 0.0, 0.0, std::numeric_limits<double>::infinity(), 0.0, 0.0, 1},
    {"x not a number", std::nan(""), 0.0, 0.0, 0.0, 1e3, 0.0, 0.0, 1},
};

// Where the straight line of particle c stands after k steps (long double:
// exact enough to judge both pushes by).
long double line_x(const Particle& c, int k) { return static_cast<long double>(c.x) + k * kH * static_cast<long double>(c.xp); }
long double line_y(const Particle& c, int k) { return static_cast<long double>(c.y) + k * kH * static_cast<long double>(c.yp); }
long double phase_rate(const Particle& c) {
  const long double S = std::sqrt(1.0L + static_cast<long double>(c.xp) * c.xp + static_cast<long double>(c.yp) * c.yp);
  return S / (static_cast<long double>(beta_of(c.W)) * kWl2pi);
}

// Each push adds an increment to x and to the phase at every step. Its
// relative error: the map's h x' one rounding, h S/(beta lambda/2pi) six
// (the square root of 1 + x'^2 + y'^2, the division, the product); the
// Runge-Kutta sum h/6 (k + 2 k + 2 k + k) five more. The running sum adds
// one rounding of its value. Over n steps either push stands off the line
// by at most n (11 eps |inc| + eps max |v|) <= 11 n eps (|inc| + |v0| +
// n |inc|), and the two pushes off each other by twice that.
double tolerance(long double start, long double per_step, int n) {
  const long double inc = std::abs(per_step);
  return static_cast<double>(11.0L * n * kEps * (inc + std::abs(start) + n * inc));
}

// Every particle of the table through twelve steps, by the map (all steps
// in one push, and one push per step) and by the Runge-Kutta push.
TEST(FieldFreePush, ExactMapAgreesWithRungeKuttaAndTheStraightLine) {
  auto map = make_sim();
  auto rk = make_sim();
  for (const bool whole : {true, false}) {
    for (const Particle& c : kParticles) {
      SCOPED_TRACE(std::string(c.what) + (whole ? ", all steps at once" : ", step by step"));
      for (Sim* s : {map.get(), rk.get()}) {
        s->config.NQTOT = 1;
        s->config.NPAT[1] = 0;
        s->ref.wavelength_2pi = kWl2pi;
        ParticleArrays& p = s->particles;
        p.x[1][0] = c.x;
        p.xp[1][0] = c.xp;
        p.y[1][0] = c.y;
        p.yp[1][0] = c.yp;
        p.phase[1][0] = 0.7;
        p.beta[1][0] = std::isinf(c.W) ? 1.0 : beta_of(c.W);
        p.z[1][0] = 3.0;
        p.qa[1][0] = 0.25;
        p.status[1][0] = kLive;
      }
      const FieldAt<DriftAperture> drift{{c.a, c.b}};
      const FieldAt<OpaqueAperture> opaque{{{c.a, c.b}}};
      ASSERT_TRUE(field_is_zero(drift));
      ASSERT_FALSE(field_is_zero(opaque));
      // The exact map: all steps in one push (the drift without anything
      // between its steps) or one push per step (with space charge).
      int map_lost = 0;
      if (whole) {
        const FirstStageCache none[2] = {};
        push_states_steps(*map, drift, 1, 1, kH, kSteps, none);
        const auto& losses = map->transport.state_step_losses[1];
        if (!losses.empty()) map_lost = static_cast<int>(losses[0] >> 32);
      } else {
        for (int k = 1; k <= kSteps && map_lost == 0; ++k) {
          push_charge_state(*map, drift, 1, kH);
          if (!map->transport.step_losses.empty()) map_lost = k;
        }
      }
      // The Runge-Kutta push, one step at a time.
      int rk_lost = 0;
      const SlotView vr = slot_view(*rk, 1);
      for (int k = 1; k <= kSteps && rk_lost == 0; ++k)
        if (push_slot_z(opaque, vr, 0, kH, kWl2pi)) rk_lost = k;
      EXPECT_EQ(map_lost, c.lost_step);
      EXPECT_EQ(rk_lost, c.lost_step);
      // Both stand where the line stood after its last whole step.
      const int m = c.lost_step == 0 ? kSteps : c.lost_step - 1;
      const ParticleArrays& pm = map->particles;
      const ParticleArrays& pr = rk->particles;
      if (c.lost_step != 1) {
        const double tx = tolerance(c.x, kH * c.xp, m), ty = tolerance(c.y, kH * c.yp, m);
        const long double r = phase_rate(c);
        const double tp = tolerance(0.7L, kH * r, m);
        EXPECT_NEAR(pm.x[1][0], static_cast<double>(line_x(c, m)), tx);
        EXPECT_NEAR(pr.x[1][0], static_cast<double>(line_x(c, m)), tx);
        EXPECT_NEAR(pm.y[1][0], static_cast<double>(line_y(c, m)), ty);
        EXPECT_NEAR(pr.y[1][0], static_cast<double>(line_y(c, m)), ty);
        EXPECT_NEAR(pm.phase[1][0], static_cast<double>(0.7L + m * kH * r), tp);
        EXPECT_NEAR(pr.phase[1][0], static_cast<double>(0.7L + m * kH * r), tp);
        EXPECT_NEAR(pm.x[1][0], pr.x[1][0], 2.0 * tx);
        EXPECT_NEAR(pm.y[1][0], pr.y[1][0], 2.0 * ty);
        EXPECT_NEAR(pm.phase[1][0], pr.phase[1][0], 2.0 * tp);
        // The line's loss step is no rounding matter.
        if (c.lost_step > 1) {
          const long double xe = line_x(c, c.lost_step), ye = line_y(c, c.lost_step);
          const long double u = xe / c.a, v = ye / c.b;
          const long double out = c.b < 0 ? u * u + v * v - 1.0L : std::max(std::abs(u), std::abs(v)) - 1.0L;
          EXPECT_GT(out, 100.0L * kEps);
        }
      } else if (!std::isnan(c.x)) {
        // Lost in the first step: nothing moved.
        EXPECT_TRUE(same_bits(pm.x[1][0], c.x));
        EXPECT_TRUE(same_bits(pr.x[1][0], c.x));
        EXPECT_EQ(pm.phase[1][0], 0.7);
      }
      // z advanced by the same sums in both; slopes and speed unchanged.
      EXPECT_TRUE(same_bits(pm.z[1][0], pr.z[1][0]));
      double z = 3.0;
      for (int k = 0; k < m; ++k) z = z + kH;
      EXPECT_EQ(pm.z[1][0], z);
      EXPECT_TRUE(same_bits(pm.xp[1][0], c.xp));
      EXPECT_TRUE(same_bits(pm.yp[1][0], c.yp));
      EXPECT_EQ(pr.xp[1][0], c.xp);
      EXPECT_EQ(pm.beta[1][0], pr.beta[1][0]);
    }
  }
}

// n particles spread over and beyond the aperture (with two unusable
// states), some lost before the push, and a few on the axis with slopes and
// positions of -0.
void fill(Sim& s, int n) {
  s.config.NQTOT = 1;
  s.config.NPAT[1] = n - 1;
  s.ref.wavelength_2pi = kWl2pi;
  testing::fill_spread_state(s, n, 1.9, 1.1, 1.0, 3.0);
  ParticleArrays& p = s.particles;
  for (int i = 0; i < n; ++i) p.status[1][i] = i % 17 == 5 ? kLost : kLive;
  for (int i = 20; i < 28; ++i) {
    p.x[1][i] = -0.0;
    p.xp[1][i] = (i % 2 == 0) ? -0.0 : 0.0;
    p.y[1][i] = -0.0;
    p.yp[1][i] = (i % 4 < 2) ? -0.0 : 0.0;
  }
}

// All steps of a tile in one push against one push per step (each testing
// its start) in tiles of 1 to 13 slots, the baseline build against the AVX2
// build where the processor has it (else against the baseline lanes again):
// the step of every loss, every state and the states of particles lost
// before the push, bit for bit. Apertures that cut into the beam, none,
// and one narrower than the axis shift (tested point by point where the
// field evaluation moves a point near the axis).
TEST(FieldFreePush, SameBitsInOnePushOrStepByStepInAnyTiles) {
  const int n = 203;
  const int nsteps = 30;
  const double h = 0.85;
  struct Case {
    const char* what;
    double a, b;
  } cases[] = {{"ellipse", 1.6, -1.0}, {"rectangle", 1.7, 0.9}, {"open", 0.0, 0.0}, {"pinhole", 8e-7, -8e-7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FieldAt<DriftAperture> drift{{c.a, c.b}};
    const FreeAperture ap = free_aperture(drift);
    EXPECT_EQ(ap.shape, c.b == 0.0 ? FreeShape::open : c.a < 1e-5 ? FreeShape::general : c.b < 0.0 ? FreeShape::ellipse : FreeShape::rectangle);
    std::vector<int> steps_lost[2];
    std::unique_ptr<Sim> sims[2];
    auto before = make_sim();
    fill(*before, n);
    for (int way = 0; way < 2; ++way) {
      sims[way] = make_sim();
      Sim& s = *sims[way];
      fill(s, n);
      std::vector<int>& lost = steps_lost[way];
      lost.assign(n, 0);
      const SlotView view = slot_view(s, 1);
      if (way == 0) {
        for (int first = 0; first < n; first += kFreeTileSlots)
          push_tile_field_free(drift, ap, view, s.particles.status[1], first, std::min(n - 1, first + kFreeTileSlots - 1), h,
                               nsteps, kWl2pi, true, false, [&](int k, int slot) { lost[slot] = k; }, nullptr);
      } else {
        const bool avx2 = cpu_has_avx2();
        std::vector<std::int32_t> status(s.particles.status[1], s.particles.status[1] + n);
        for (int k = 1; k <= nsteps; ++k) {
          int first = 0;
          for (int size = 1 + k % 13; first < n; size = 1 + (size + 5) % 13) {
            const int last = std::min(n - 1, first + size - 1);
            push_tile_field_free(drift, ap, view, status.data(), first, last, h, 1, kWl2pi, true, avx2,
                                 [&](int, int slot) {
                                   lost[slot] = k;
                                   status[slot] = kLost;
                                 },
                                 nullptr);
            first = last + 1;
          }
        }
      }
    }
    int losses = 0, later = 0, pushed = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(steps_lost[0][i], steps_lost[1][i]) << "slot " << i;
      losses += steps_lost[0][i] != 0;
      later += steps_lost[0][i] > 1;
      pushed += before->particles.status[1][i] >= 0;
    }
    testing::expect_same_slot_states(sims[0]->particles, sims[1]->particles, n, c.what);
    // The unusable states (slots 7 and 11) go in the first step; the
    // apertures cut into the beam at the start and on the way.
    EXPECT_EQ(steps_lost[0][7], 1);
    EXPECT_EQ(steps_lost[0][11], 1);
    if (c.b == 0.0) {
      EXPECT_EQ(losses, 2);
    } else if (c.a < 1e-5) {
      EXPECT_EQ(losses, pushed);  // every point lies outside, the axis at (1e-6, 0) too
    } else {
      EXPECT_GE(later, 10);
    }
    // Particles lost before the push were not touched, nor given a step;
    // those lost in it keep their state from before their last step.
    for (int i = 0; i < n; ++i) {
      if (before->particles.status[1][i] >= 0 && steps_lost[0][i] != 1) continue;
      EXPECT_EQ(steps_lost[0][i], before->particles.status[1][i] >= 0 ? 1 : 0) << "slot " << i;
      const auto s0 = testing::slot_state(before->particles, i);
      const auto s1 = testing::slot_state(sims[0]->particles, i);
      for (int j = 0; j < 7; ++j) EXPECT_TRUE(same_bits(s0[j], s1[j])) << "slot " << i << " value " << j;
    }
    // A -0 slope keeps its sign, so a particle on the axis at -0 stays there.
    if (steps_lost[0][20] == 0) {
      EXPECT_TRUE(std::signbit(sims[0]->particles.x[1][20]));
      EXPECT_TRUE(std::signbit(sims[0]->particles.xp[1][20]));
    }
  }
}

// The drift's aperture tested four points at a time agrees with one point
// at a time, points on the boundary being outside, and the field is +0.
TEST(FieldFreePush, ApertureLanesEqualOnePointAtATime) {
  const double x[4] = {1.6, 0.0, -1.2, 0.3};
  const double y[4] = {0.0, -1.0, 0.5, 0.2};
  const double z[4] = {0.0, 0.0, 0.0, 0.0};
  const bool active[4] = {true, true, true, false};
  for (const DriftAperture ap : {DriftAperture{1.6, -1.0}, DriftAperture{1.6, 1.0}, DriftAperture{0.0, 0.0}}) {
    double E[3][4], B[3][4];
    bool inside[4];
    ap.element_field_lanes<4>(x, y, z, active, E, B, inside);
    for (int l = 0; l < 4; ++l) {
      Vec3 e{}, bf{};
      EXPECT_EQ(inside[l], active[l] && ap.element_field(x[l], y[l], z[l], 0.0, e, bf))
          << "a " << ap.a << " b " << ap.b << " lane " << l;
      for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(same_bits(E[c][l], 0.0) && same_bits(B[c][l], 0.0));
      }
    }
  }
}

}  // namespace
}  // namespace linac
