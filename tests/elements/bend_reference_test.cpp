// Bending magnets against an independent integration of their documented
// field (bend_reference.hpp): transfer matrices, the design particle's exit
// and the bend of magnets whose fringes overlap.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "elements/bend.hpp"
#include "elements/bend_reference.hpp"
#include "support/element_run.hpp"

namespace linac::testing {
namespace {

struct Magnet {
  const char* what;
  double R, angle, gap, e1, e2, Ls;
};

struct MagnetRun : ElementRun {
  MagnetRun() : ElementRun(1000.0) {}
  void run(const Magnet& m, int nstep, const std::vector<Particle>& ps) {
    const double L = 2.0 * m.Ls + std::abs(m.angle) * kDegToRad * m.R;
    line(1, "bmag", 0, {L, m.R, m.angle, m.gap, 10.0, m.e1, m.e2, 0.0, 0.0});
    s.elements.elem_int[1][11] = nstep;
    state(1, 1.0, 1.0, ps);
    bmag_element(s, 1);
  }
};

// Offsets of the test particles: x, x', y, y' (cm, rad).
constexpr std::array<double, 4> kDelta{0.05, 5e-3, 0.05, 2e-3};

std::vector<Particle> matrix_beam() {
  std::vector<Particle> ps{Particle{}};
  for (int j = 0; j < 4; ++j)
    for (const double sg : {1.0, -1.0}) {
      Particle q;
      (j == 0 ? q.x : j == 1 ? q.xp : j == 2 ? q.y : q.yp) = sg * kDelta[static_cast<std::size_t>(j)];
      ps.push_back(q);
    }
  return ps;
}

using Matrix = std::array<std::array<double, 4>, 4>;

// The matrix of central differences of the exits out[1..8] (x, x', y, y').
Matrix central(const std::vector<std::array<double, 4>>& out) {
  Matrix M{};
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 4; ++i) M[i][j] = (out[1 + 2 * j][i] - out[2 + 2 * j][i]) / (2.0 * kDelta[j]);
  return M;
}

struct Result {
  Matrix program{}, reference{};
  double x0 = 0.0, xp0 = 0.0;  // the design particle's exit, cm, rad
  double L = 0.0;              // path length, cm
};

Result measure(const Magnet& m, int nstep) {
  MagnetRun r;
  const std::vector<Particle> beam = matrix_beam();
  r.run(m, nstep, beam);
  const ParticleArrays& p = r.s.particles;
  const DocumentedBend doc = DocumentedBend::of(r.s);
  const double beta = speed_of_w(1000.0);
  std::vector<std::array<double, 4>> prog, ref;
  for (std::size_t i = 0; i < beam.size(); ++i) {
    EXPECT_EQ(p.status[1][i], 0) << m.what << ", " << i;
    prog.push_back({p.x[1][i], p.xp[1][i], p.y[1][i], p.yp[1][i]});
    const Particle& q = beam[i];
    const double bz = beta / std::sqrt(1.0 + q.xp * q.xp + q.yp * q.yp);
    ref.push_back(documented_bend_exit(doc, 1.0, {q.x, q.y, 0.0, q.xp * bz, q.yp * bz, bz}));
  }
  Result res;
  res.program = central(prog);
  res.reference = central(ref);
  res.x0 = p.x[1][0];
  res.xp0 = p.xp[1][0];
  res.L = r.s.ref.elem_len;
  return res;
}

// Fringes standing apart (edges 0, 15 and 30 deg; straight parts or none;
// gaps 4 and 5 cm; both bend directions), and one magnet whose fringes
// overlap.
const Magnet kMagnets[] = {
    {"R 150 cm, gap 4, 60 deg, straight parts 10 cm, edges 0/0", 150.0, 60.0, 4.0, 0.0, 0.0, 10.0},
    {"R 150 cm, gap 4, 60 deg, straight parts 10 cm, edges 15/15", 150.0, 60.0, 4.0, 15.0, 15.0, 10.0},
    {"R 150 cm, gap 4, 60 deg, straight parts 10 cm, edges 30/30", 150.0, 60.0, 4.0, 30.0, 30.0, 10.0},
    {"R 20 cm, gap 5, 120 deg, edges 30/30, no straight parts", 20.0, 120.0, 5.0, 30.0, 30.0, 0.0},
    {"R 60 cm, gap 5, 45 deg, edges 15/30, no straight parts", 60.0, 45.0, 5.0, 15.0, 30.0, 0.0},
    {"R 50 cm, gap 4, -90 deg, straight parts 5 cm, edges 30/0", 50.0, -90.0, 4.0, 30.0, 0.0, 5.0},
    {"R 50 cm, gap 4, 5 deg, straight parts 10 cm, edges 0/0 (fringes overlap)", 50.0, 5.0, 4.0, 0.0, 0.0, 10.0},
};

double worst_difference(const Result& r) {
  double w = 0.0;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) w = std::max(w, std::abs(r.program[i][j] - r.reference[i][j]));
  return w;
}

// The transfer matrix (x, x', y, y'; cm and rad) of the program's push, by
// central differences of test particles offset by kDelta from the design
// particle, against that of the independent integration of the same
// particles through the documented field of the set-up geometry. The field
// steps by 9.5e-4 Bf where each fringe ends, 3 g inside the magnet: a
// push that let a time step straddle that step would err by about 2 (1 -
// c) tan(e)/R in the edge focusing at every step count (some 1e-3 in the
// matrix, in cm/rad). The time steps end on it, and the matrix converges
// with the step count at the push's fourth order: within 5e-5 at 160
// steps, and at least halving from 40 to 160 to 640 steps down to the
// floor 1e-6, which the particles' placement onto the step planes (within
// 1e-6 cm) and the reference's tolerances (1e-12 cm a step) allow. The
// design particle leaves on the exit axis to 1e-4 cm and 1e-5 rad, as
// docs/inputs.md promises: also where it leaves the third set-up pass at a
// slope of 0.088 (R 20 cm, 120 deg), whose exit plane turns by atan of it.
TEST(BendReference, TransferMatricesConvergeToTheDocumentedField) {
  for (const Magnet& m : kMagnets) {
    double previous = 0.0;
    for (const int n : {40, 160, 640}) {
      SCOPED_TRACE(::testing::Message() << m.what << ", " << n << " steps");
      const Result r = measure(m, n);
      const double worst = worst_difference(r);
      if (n == 160) {
        for (std::size_t i = 0; i < 4; ++i)
          for (std::size_t j = 0; j < 4; ++j)
            EXPECT_NEAR(r.program[i][j], r.reference[i][j], 5e-5) << "M" << i + 1 << j + 1;
      }
      if (n > 40) {
        EXPECT_LE(worst, std::max(previous / 2.0, 1e-6));
      }
      if (n == 640) {
        EXPECT_LE(worst, 1e-6);
      }
      previous = worst;
      EXPECT_LT(std::abs(r.x0), 1e-4);
      EXPECT_LT(std::abs(r.xp0), 1e-5);
    }
  }
}

// Where the fringes overlap, the field (the sum of the two edge fields less
// c Bf) holds (1 - c) Bf more than the body field all along the length
// where both fringes reach, and its fringes reach beyond the edges: its
// integral along the path is not Bf times the arc, and the set-up turns
// the exit plane to where the design particle leaves, so that the magnet
// bends it by more than the set angle. With 10 and 20 cm straight parts
// (at R 50 cm, gap 4 cm, 5 deg: an arc of 4.4 cm against 24 cm of fringe
// depth) the design particle of the independent integration of the
// documented field leaves along the program's exit axis (the exit plane's
// normal turned from the entrance axis by the bend), within the 1e-7 rad
// of the set-up's placement onto its plane, and that bend exceeds the set
// angle by at least (1 - c) (2 delta2 g - a R)/(a R) / 2 (0.2 %): the
// excess over the overlap alone, less what the entrance and exit planes
// cut off the fringes' integrals at most.
TEST(BendReference, OverlappingFringesBendTheDesignParticleBeyondTheSetAngle) {
  for (const double Ls : {10.0, 20.0}) {
    SCOPED_TRACE(::testing::Message() << "straight parts " << Ls << " cm");
    const Magnet m{"overlap", 50.0, 5.0, 4.0, 0.0, 0.0, Ls};
    MagnetRun r;
    r.run(m, 100, matrix_beam());
    const StepGeometry& g = r.s.transport.step;
    const double bend = std::atan2(-g.exit_nx, g.exit_nz);
    const DocumentedBend doc = DocumentedBend::of(r.s);
    const auto e = documented_bend_exit(doc, 1.0, {0.0, 0.0, 0.0, 0.0, 0.0, speed_of_w(1000.0)});
    EXPECT_NEAR(e[1], 0.0, 1e-7);
    const double a = m.angle * kDegToRad;
    const double arc = a * m.R;
    const double c = doc.level(doc.in);
    EXPECT_GT(bend / a - 1.0, (1.0 - c) * (2.0 * r.s.bend.delta2 * m.gap - arc) / arc / 2.0);
  }
}

}  // namespace
}  // namespace linac::testing
