// Misalignment: the geometry of a turned and shifted element, the moves of
// the beam into and out of its frame (a field-free misaligned element must
// act as a plain drift), and the rules of the error-drawing pass.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "run/sim.hpp"
#include "common/unit_numbers.hpp"
#include "control/dispatcher.hpp"
#include "numerics/deviates.hpp"
#include "numerics/random.hpp"
#include "test_support.hpp"
#include "support/field_free_element.hpp"
#include "elements/drift.hpp"
#include "transport/frame.hpp"
#include "transport/misalign.hpp"
#include "transport/reference.hpp"
#include "transport/stepping.hpp"

namespace linac {
namespace {

using testing::read_lines;
using testing::TempDir;
using V3 = std::array<double, 3>;

Matrix3 transpose_times(const Matrix3& a, const Matrix3& b) {
  Matrix3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int m = 0; m < 3; ++m) r[i][j] += a[m][i] * b[m][j];
  return r;
}

// ---------------------------------------------------------------- geometry

TEST(MisalignRotations, TiltAboutYOfAStraightElement) {
  // Turning a straight element of length L about its entrance point by a2
  // moves its exit point to (L sin a2, 0, L cos a2): off_out = (L sin a2, 0,
  // L (cos a2 - 1)); the exit frame is turned by the same angle.
  const double L = 20.0;
  for (double a2 : {5e-3, -3e-2, 0.4}) {
    const auto r = misalign_rotations({0, 0, 0}, {0, a2, 0}, {0, 0, L}, kUnitMatrix3);
    EXPECT_NEAR(r.off_out[0], L * std::sin(a2), 1e-14 * L);
    EXPECT_EQ(r.off_out[1], 0.0);
    EXPECT_NEAR(r.off_out[2], L * (std::cos(a2) - 1.0), 1e-14 * L);
    EXPECT_NEAR(r.ang_out[0], 0.0, 1e-15);
    EXPECT_NEAR(r.ang_out[1], a2, 1e-15);
    EXPECT_NEAR(r.ang_out[2], 0.0, 1e-15);
    const Matrix3 ptp = transpose_times(r.rot_out, r.rot_out);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(ptp[i][j], i == j ? 1.0 : 0.0, 1e-15);
  }
}

TEST(MisalignRotations, ExitValuesOfATurnedElementAreTheEntranceTurnSeenFromTheExit) {
  // A bend of 30 degrees (chord dx, dz), an entrance offset e and three
  // angles. The misaligned exit point is e + Q^T D in the entrance frame; in
  // the exit frame, relative to the nominal exit point, R (e + Q^T D - D).
  // Q and P are orthogonal with determinant 1, and the exit angles rebuild P
  // through the same formula as the entrance angles build Q.
  const double th = kPi / 6.0, rho = 100.0;
  const V3 D{-rho * (1.0 - std::cos(th)), 0.0, rho * std::sin(th)};
  const Matrix3 R{{{std::cos(th), 0.0, -std::sin(th)}, {0.0, 1.0, 0.0}, {std::sin(th), 0.0, std::cos(th)}}};
  const V3 e{0.01, -0.02, 0.03};
  const V3 a{1e-3, -2e-3, 3e-3};
  const auto r = misalign_rotations(e, a, D, R);
  V3 v{};
  for (int i = 0; i < 3; ++i) v[i] = e[i] + r.rot_in[0][i] * D[0] + r.rot_in[1][i] * D[1] + r.rot_in[2][i] * D[2] - D[i];
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(r.off_out[i], R[i][0] * v[0] + R[i][1] * v[1] + R[i][2] * v[2], 1e-13) << i;
  for (const Matrix3* M : {&r.rot_in, &r.rot_out}) {
    const Matrix3 mtm = transpose_times(*M, *M);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(mtm[i][j], i == j ? 1.0 : 0.0, 1e-15);
  }
  const auto back = misalign_rotations({0, 0, 0}, r.ang_out, {0, 0, 1}, kUnitMatrix3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(back.rot_in[i][j], r.rot_out[i][j], 1e-15) << i << j;
}

// ---------------------------------------------------------------- moving the beam

constexpr double kW0 = 1000.0;    // keV/u
constexpr double kFreq = 1e8;     // Hz
constexpr double kLen = 20.0;     // cm

// A context with one charge state of eight particles and one lattice line.
struct OneElement {
  TempDir dir;
  std::unique_ptr<Sim> sim = make_sim();
  double beta = 0.0;
  OneElement(const char* keyword, double length) {
    Sim& s = *sim;
    set_start_values(s);
    set_remaining_defaults(s);
    s.units.set_directory(dir.path());
    for (int u : {kUnitOut, kUnitCoord, kUnitLost, kUnitLog, kUnitWtmp}) s.units.open(u, std::to_string(u) + ".txt");
    s.config.NQTOT = 1;
    s.config.NPAT[1] = 7;
    s.config.nqtot0 = s.config.nqtot1 = 1;
    s.config.DWWMAX = s.config.DWWACC;
    s.ref.w0 = kW0;
    s.ref.QDESIGN = s.ref.ADESIGN = 1.0;
    s.ref.FREQB = kFreq;
    s.ref.harm = 1.0;
    s.ref.wavelength_2pi = kSpeedOfLightCm / kFreq / kTwoPi;
    const double g = 1.0 + kW0 / kAmuKev;
    beta = std::sqrt(1.0 - 1.0 / (g * g));
    s.config.iel_first = 1;
    s.config.iel_last = 1;
    s.elements.elem_name[1] = keyword;
    s.elements.elem_par[1][1] = length;
    s.elements.elem_int[1][11] = 10;
    s.elements.elem_pos[1] = length;
    set_beam();
  }
  void set_beam() {
    Sim& s = *sim;
    const double c[8][5] = {{0.3, 4e-3, 0.0, 0.0, 0.0},    {0.0, 0.0, 0.0, 0.0, 0.0},
                            {-0.2, 1e-3, 0.1, -2e-3, 0.05}, {0.1, -3e-3, -0.3, 5e-3, -0.1},
                            {0.25, 2e-3, 0.2, 1e-3, 0.2},   {-0.1, -1e-3, 0.05, 3e-3, -0.05},
                            {0.05, 6e-3, -0.15, -4e-3, 0.1}, {-0.3, -5e-3, 0.25, 2e-3, -0.2}};
    for (int i = 0; i < 8; ++i) {
      s.particles.x[1][i] = c[i][0];
      s.particles.xp[1][i] = c[i][1];
      s.particles.y[1][i] = c[i][2];
      s.particles.yp[1][i] = c[i][3];
      s.particles.phase[1][i] = c[i][4];
      s.particles.beta[1][i] = beta;
      s.particles.status[1][i] = kLive;
      s.particles.qa[1][i] = 1.0;
    }
  }
  void pass(int ipass) {
    Sim& s = *sim;
    s.state.ipass = ipass;
    s.state.ipos = 0;
    reset_element_frame(s);
    std::int32_t n = 1;
    dispatch_element(s, n);
  }
};

using testing::field_free_quad;

struct Coords {
  double x, xp, y, yp, phase;
};
std::array<Coords, 8> coords(const Sim& s) {
  std::array<Coords, 8> c{};
  for (int i = 0; i < 8; ++i)
    c[i] = {s.particles.x[1][i], s.particles.xp[1][i], s.particles.y[1][i], s.particles.yp[1][i],
            s.particles.phase[1][i]};
  return c;
}

// The beam after a plain drift of length L in an error-study pass.
std::array<Coords, 8> through_drift() {
  OneElement d("drift", kLen);
  d.pass(1);
  d.set_beam();
  d.pass(2);
  return coords(*d.sim);
}

// The beam after the field-free quadrupole of length L, misaligned by the
// amplitudes (TE1, TE2, TE3) and the deviates u1..u6; also the entrance
// and exit z of the misaligned frame seen by slot 0 (cm).
struct QuadResult {
  std::array<Coords, 8> c;
  double wavelength_2pi, beta;
};
QuadResult through_misaligned_quad(const V3& te, const std::array<double, 6>& u) {
  OneElement q("quad ", kLen);
  Sim& s = *q.sim;
  s.handlers.set(HandlerId::quad_element, field_free_quad);
  s.type_rec.type_errors[0][4] = te[0];
  s.type_rec.type_errors[1][4] = te[1];
  s.type_rec.type_errors[2][4] = te[2];
  q.pass(1);
  q.set_beam();
  for (int k = 0; k < 6; ++k) s.elements.elem_err[1][k + 1] = u[k];
  q.pass(2);
  return {coords(s), s.ref.wavelength_2pi, q.beta};
}

TEST(MisalignMoves, FieldFreeMisalignedElementActsAsAPlainDrift) {
  // A straight line does not care in which frame it is followed: moved into
  // any shifted and turned frame, drifted to that frame's exit plane and
  // moved back, every particle must leave as through the plain drift, its
  // phase advanced by its path length / (wavelength_2pi beta).
  const auto ref = through_drift();
  struct Case {
    V3 te;                       // TE1 (cm), TE2 (cm), TE3 (rad)
    std::array<double, 6> u;     // deviates of the offsets and angles
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},       // nothing to move
      {{0.02, 0.05, 0.0}, {0.5, 0.5, 0.0, 0.5, 0.5, 0.5}},     // z offset only
      {{0.02, 0.01, 0.0}, {0.1, 0.9, 0.5, 0.5, 0.5, 0.5}},     // x and y offsets
      {{0.02, 0.01, 3e-3}, {0.5, 0.5, 0.5, 0.2, 0.7, 0.5}},    // tilts about x and y
      {{0.02, 0.01, 3e-3}, {0.3, 0.8, 0.1, 0.05, 0.95, 0.0}},  // everything, with the roll
  };
  for (const Case& c : cases) {
    const auto got = through_misaligned_quad(c.te, c.u).c;
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i) + ", u4 = " + std::to_string(c.u[3]));
      EXPECT_NEAR(got[i].x, ref[i].x, 1e-12 * std::max(1.0, std::abs(ref[i].x)));
      EXPECT_NEAR(got[i].xp, ref[i].xp, 1e-12 * std::max(1e-3, std::abs(ref[i].xp)));
      EXPECT_NEAR(got[i].y, ref[i].y, 1e-12 * std::max(1.0, std::abs(ref[i].y)));
      EXPECT_NEAR(got[i].yp, ref[i].yp, 1e-12 * std::max(1e-3, std::abs(ref[i].yp)));
      EXPECT_NEAR(got[i].phase, ref[i].phase, 1e-12);
    }
  }
}

TEST(MisalignMoves, TiltAboutYKeepsThePhaseWhereTheOppositeSignWouldShiftIt) {
  // 100 MHz, 1 MeV/u, L = 20 cm, a2 = 5 mrad, particle x = 0.3 cm, x' = 4
  // mrad (slot 0). The straight line crosses the turned entrance plane at
  // zn = x sin a2 and the nominal exit plane at zo of the turned exit: a
  // phase term of the opposite sign, without the path factor S, would shift
  // the phase by (zn (1 + S_in) + zo (1 + S_out)) / (wavelength_2pi beta),
  // -1.36e-4 rad; the path-length phase leaves it where the drift has it.
  const double a2 = 5e-3;
  // TE1 = 0.01 cm gives the tilt bound 2 sqrt(2) TE1 / L; u5 picks a2.
  const double te1 = 0.01;
  const double bound = 2.0 * std::sqrt(2.0) * te1 / kLen;
  const double u5 = 0.5 * (1.0 - a2 / bound);
  const auto got = through_misaligned_quad({te1, 0.0, 0.0}, {0.5, 0.5, 0.5, 0.5, u5, 0.5});
  const auto ref = through_drift();
  EXPECT_LT(std::abs(got.c[0].phase - ref[0].phase), 1e-14);

  const double x = 0.3, xp = 4e-3;
  const double zn = x * std::sin(a2);
  const double xpn = (std::cos(a2) * xp - std::sin(a2)) / (std::sin(a2) * xp + std::cos(a2));
  const double xn = std::cos(a2) * x - xpn * zn;                 // on the turned entrance plane
  const double x_exit = xn + xpn * kLen;                          // on the turned exit plane
  const double zo = -std::sin(a2) * x_exit + kLen * (std::cos(a2) - 1.0);
  const double s_in = std::sqrt(1.0 + xpn * xpn);
  const double s_out = std::sqrt(1.0 + xp * xp);
  const double opposite = (zn * (1.0 + s_in) + zo * (1.0 + s_out)) / (got.wavelength_2pi * got.beta);
  EXPECT_NEAR(opposite, -1.36e-4, 0.005e-4);
}

TEST(MisalignMoves, NominalPassOnlySetsZAndTheExitPhaseOrigin) {
  OneElement q("quad ", kLen);
  Sim& s = *q.sim;
  s.state.ipass = 1;
  s.state.ipos = 1;
  s.history.ref_phase_out[1] = 0.7;
  // A misalignment left in the record must not act in the nominal pass.
  s.transport.misalign.off_in = {0.1, 0.1, 0.1};
  s.transport.misalign.off_out = {0.1, 0.1, 0.1};
  s.particles.z[1][3] = 5.0;
  s.particles.status[1][7] = kLost;
  s.particles.z[1][7] = 12.5;
  const auto before = coords(s);
  misalign_in(s);
  EXPECT_EQ(s.particles.z[1][3], 0.0);
  misalign_out(s);
  const auto after = coords(s);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(after[i].x, before[i].x);
    EXPECT_EQ(after[i].xp, before[i].xp);
    EXPECT_EQ(after[i].phase, before[i].phase - 0.7);
  }
  EXPECT_EQ(after[7].phase, before[7].phase);  // a lost particle is not touched
  EXPECT_EQ(s.particles.z[1][7], 12.5);
  s.state.iflag_chain = 1;
  misalign_out(s);
  EXPECT_EQ(s.particles.phase[1][0], after[0].phase);  // absolute phases stay
}

TEST(MisalignMoves, PureZOffsetMovesAlongTheSlopesAndAdvancesThePhaseByThePath) {
  // The entrance plane e3 further downstream: x := x + x' e3 and the phase
  // grows by e3 S / (wavelength_2pi beta); at the exit the move is undone.
  OneElement q("quad ", kLen);
  Sim& s = *q.sim;
  s.state.ipass = 2;
  s.state.ipos = 1;
  const double e3 = 0.05;
  s.transport.misalign.off_in = {0.0, 0.0, e3};
  s.transport.misalign.rot_in = kUnitMatrix3;
  const auto before = coords(s);
  misalign_in(s);
  for (int i = 0; i < 8; ++i) {
    const double S = std::sqrt(1.0 + before[i].xp * before[i].xp + before[i].yp * before[i].yp);
    EXPECT_NEAR(s.particles.x[1][i], before[i].x + before[i].xp * e3, 1e-16);
    EXPECT_NEAR(s.particles.y[1][i], before[i].y + before[i].yp * e3, 1e-16);
    EXPECT_NEAR(s.particles.phase[1][i], before[i].phase + e3 * S / (s.ref.wavelength_2pi * q.beta), 1e-15);
  }
  s.transport.misalign.off_out = {0.0, 0.0, e3};
  s.transport.misalign.rot_out = kUnitMatrix3;
  s.state.iflag_chain = 1;
  misalign_out(s);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(s.particles.x[1][i], before[i].x, 1e-15);
    EXPECT_NEAR(s.particles.phase[1][i], before[i].phase, 1e-15);
  }
}

// ---------------------------------------------------------------- drawing

// A drawing context: element line 1 placed with the amplitudes of type 4.
struct Drawing {
  TempDir dir;
  std::unique_ptr<Sim> sim = make_sim();
  explicit Drawing(double length, double te1 = 0.01, double te2 = 0.02, double roll = 2e-3) {
    Sim& s = *sim;
    set_start_values(s);
    set_remaining_defaults(s);
    s.units.set_directory(dir.path());
    rn_set_seed(s, 214748364);
    s.type_rec.type_errors[0][4] = te1;
    s.type_rec.type_errors[1][4] = te2;
    s.type_rec.type_errors[2][4] = roll;
    s.state.itype = 4;
    s.state.ipos = 1;
    s.state.iseed = s.config.NRZ_MIN + 1;
    s.elements.elem_name[1] = "quad ";
    place_element(s, 0.0, length, 1.0, 0.0);
  }
};

// The first seed (from 1 up) for which the stream's first normal deviates
// satisfy pred.
template <class Pred>
std::int32_t seed_where(Pred pred) {
  auto sim = make_sim();
  set_start_values(*sim);
  for (std::uint32_t k = 1; k < 100000; ++k) {
    // Seeds spread over the whole range: neighbouring small seeds start
    // with neighbouring deviates.
    const auto seed = static_cast<std::int32_t>(1 + (k * 2654435761ULL) % 2147483646ULL);
    rn_set_seed(*sim, seed);
    double g[3];
    for (double& v : g) DRNNOA(*sim, 1, &v);
    if (pred(g)) return seed;
  }
  ADD_FAILURE() << "no seed found";
  return 1;
}

TEST(MisalignDraw, NormalPairRedrawRules) {
  struct Case {
    const char* what;
    bool (*pred)(const double*);
    int n7_at, n8_at;  // which normals of the stream become n7 and n8
  };
  const Case cases[] = {
      {"both within", [](const double* g) { return std::abs(g[0]) <= 3 && std::abs(g[1]) <= 3; }, 0, 1},
      {"first beyond 3: n7 redrawn alone",
       [](const double* g) { return std::abs(g[0]) > 3 && std::abs(g[1]) <= 3 && std::abs(g[2]) <= 3; }, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t seed = seed_where(c.pred);
    Drawing d(0.0);
    Sim& s = *d.sim;
    rn_set_seed(s, seed);
    const RnState copy = s.numerics.rn;
    misalign_draw(s);
    const auto drawn = s.elements.elem_err[1];
    s.numerics.rn = copy;
    double g[3];
    for (double& v : g) DRNNOA(s, 1, &v);
    EXPECT_EQ(drawn[7], g[c.n7_at]);
    EXPECT_EQ(drawn[8], g[c.n8_at]);
  }
  // A second deviate beyond 3 redraws the first one too.
  const std::int32_t seed = seed_where([](const double* g) { return std::abs(g[0]) <= 3 && std::abs(g[1]) > 3; });
  Drawing d(0.0);
  Sim& s = *d.sim;
  rn_set_seed(s, seed);
  const RnState copy = s.numerics.rn;
  misalign_draw(s);
  const auto drawn = s.elements.elem_err[1];
  s.numerics.rn = copy;
  double g[4];
  for (double& v : g) DRNNOA(s, 1, &v);
  if (std::abs(g[2]) <= 3 && std::abs(g[3]) <= 3) {
    EXPECT_EQ(drawn[7], g[2]);
    EXPECT_EQ(drawn[8], g[3]);
  }
  EXPECT_NE(drawn[7], g[0]);
}

TEST(MisalignDraw, ZeroLengthElementTakesTheNormalPairAndOneUniformPairOnly) {
  Drawing d(0.0);
  Sim& s = *d.sim;
  const RnState copy = s.numerics.rn;
  misalign_draw(s);
  const auto drawn = s.elements.elem_err[1];
  const double next_after_draw = rn_next(s);
  s.numerics.rn = copy;
  double n7 = 0.0, n8 = 0.0, u[2];
  DRNNOA(s, 1, &n7);
  DRNNOA(s, 1, &n8);
  dRNUN(s, 2, u);
  ASSERT_LE(std::abs(n7), 3.0);
  ASSERT_LE(std::abs(n8), 3.0);
  EXPECT_EQ(drawn[7], n7);
  EXPECT_EQ(drawn[8], n8);
  EXPECT_EQ(drawn[9], u[0]);
  EXPECT_EQ(drawn[10], u[1]);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(drawn[k], 0.0);
  EXPECT_EQ(rn_next(s), next_after_draw);
}

TEST(MisalignDraw, AcceptedDrawsKeepTheExitWithinTheAmplitudesAndReplayExactly) {
  // Amplitudes that make rejections frequent: the tilt bound lets the exit
  // point move by up to 2 sqrt(3) TE1 sideways.
  Drawing d(10.0, 0.01, 0.005, 1e-3);
  Sim& s = *d.sim;
  Misalign& m = s.transport.misalign;
  for (int k = 0; k < 10000; ++k) {
    misalign_draw(s);
    ASSERT_LE(std::abs(m.off_out[0]), m.err_amp[1]);
    ASSERT_LE(std::abs(m.off_out[1]), m.err_amp[2]);
    ASSERT_LE(std::abs(m.off_out[2]), m.err_amp[3]);
    ASSERT_LE(std::abs(m.ang_out[2]), m.err_amp[6]);
    for (int j = 1; j <= 10; ++j) {
      if (j == 7 || j == 8) {
        ASSERT_LE(std::abs(s.elements.elem_err[1][j]), 3.0);
      } else {
        ASSERT_GT(s.elements.elem_err[1][j], 0.0);
        ASSERT_LT(s.elements.elem_err[1][j], 1.0);
      }
    }
    // The stored deviates rebuild the same misalignment in an error pass.
    const Misalign drawn = m;
    s.state.ipass = 2;
    misalign_reuse(s);
    ASSERT_EQ(m.off_out, drawn.off_out);
    ASSERT_EQ(m.rot_in, drawn.rot_in);
  }
}

TEST(MisalignDraw, ElementThatCannotMeetItsBoundsStopsAfterTheRedrawCap) {
  // A placement that magnifies every exit offset a million million times
  // (place_element accepts any c and s): no draw can stay inside.
  Drawing d(10.0);
  Sim& s = *d.sim;
  s.transport.misalign.place_rot[0][0] = 1e12;
  const std::string msg = testing::fatal_text([&] { misalign_draw(s); });
  EXPECT_NE(msg.find("element 1 (quad)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("1000000 draws"), std::string::npos) << msg;
}

TEST(MisalignDraw, RepeatedDrawsAreListedInTheFirstSeedAndTheCountIsReset) {
  struct Case {
    double length;
    std::size_t rows;  // rows under the header
  };
  for (const Case c : {Case{10.0, 3}, Case{0.0, 0}}) {
    Drawing d(c.length);
    Sim& s = *d.sim;
    s.state.iseed = s.config.NRZ_MIN;
    s.config.ndraw = 3;
    misalign_draw(s);
    EXPECT_EQ(s.config.ndraw, 1);
    const auto in = read_lines(d.dir / "r_in.dat");
    const auto out = read_lines(d.dir / "r_out.dat");
    ASSERT_EQ(in.size(), 1 + c.rows);
    ASSERT_EQ(out.size(), 1 + c.rows);
    EXPECT_EQ(in[0], "    Xin[cm]        Yin[cm]        Zin[cm]        RXin[mrad]     RYin[mrad]     RZin[mrad] ");
    if (c.rows > 0) {
      // The last row is the misalignment the element keeps.
      const Misalign& m = s.transport.misalign;
      EXPECT_EQ(out.back().size(), 90u);
      std::string z = out.back().substr(30, 15);
      const auto d_at = z.find('D');
      ASSERT_NE(d_at, std::string::npos) << z;
      z[d_at] = 'E';
      EXPECT_NEAR(std::stod(z), m.off_out[2], 1e-5 * std::abs(m.off_out[2]) + 1e-12);
    }
    // A later seed lists nothing.
    s.state.iseed += 1;
    s.config.ndraw = 2;
    std::filesystem::remove(d.dir / "r_in.dat");
    misalign_draw(s);
    EXPECT_FALSE(std::filesystem::exists(d.dir / "r_in.dat"));
    EXPECT_EQ(s.config.ndraw, 1);
  }
}

}  // namespace
}  // namespace linac
