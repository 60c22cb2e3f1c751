// Bending magnets against an independent model of their documented
// geometry and field (bend_reference.hpp), made from the line alone: the
// set-up's placement of the magnet, transfer matrices, the design
// particle's exit and the bend of magnets whose fringes overlap.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "elements/bend.hpp"
#include "elements/bend_reference.hpp"
#include "support/element_run.hpp"

namespace linac::testing {
namespace {

struct Magnet {
  const char* what;
  double R, angle, gap, e1, e2, Ls;
  double c1 = 0.0, c2 = 0.0;  // edge curvatures, 1/cm
  int init_cosy = 0;
};

// The line of a magnet: L = 2 Ls + |angle| R, width 10 cm; a proton at
// 1 MeV/u, the default Enge sets and delta2.
BendLineValues line_values(const Magnet& m) {
  BendLineValues v;
  v.L = 2.0 * m.Ls + std::abs(m.angle) * std::numbers::pi / 180.0 * m.R;
  v.R = m.R;
  v.angle = m.angle;
  v.gap = m.gap;
  v.e1 = m.e1;
  v.e2 = m.e2;
  v.c1 = m.c1;
  v.c2 = m.c2;
  v.init_cosy = m.init_cosy;
  return v;
}

struct MagnetRun : ElementRun {
  MagnetRun() : ElementRun(1000.0) {}
  void run(const Magnet& m, int nstep, const std::vector<Particle>& ps) {
    const BendLineValues v = line_values(m);
    line(1, "bmag", 0, {v.L, v.R, v.angle, v.gap, 10.0, v.e1, v.e2, v.c1, v.c2});
    s.elements.elem_int[1][11] = nstep;
    s.config.init_COSY = m.init_cosy;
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

Result measure(const Magnet& m, const DocumentedBend& doc, int nstep) {
  MagnetRun r;
  const std::vector<Particle> beam = matrix_beam();
  r.run(m, nstep, beam);
  const ParticleArrays& p = r.s.particles;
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
// particles through the documented magnet of the line (bend_reference.hpp),
// placed by its own passes of the design particle. The field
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
    const DocumentedBend doc = DocumentedBend::of(line_values(m));
    double previous = 0.0;
    for (const int n : {40, 160, 640}) {
      SCOPED_TRACE(::testing::Message() << m.what << ", " << n << " steps");
      const Result r = measure(m, doc, n);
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

// The program's magnet after its set-up is the documented magnet of its
// line (bend_reference.hpp): the same body field, pole faces, arc and exit
// plane, and in mode 0 the design particle's path as the element's length.
// kMagnets and two more: curved faces, and the set-up of init_COSY = 1.
// Tolerances: the faces' directions and radii follow from the line alone
// (to rounding, 1e-12). Points move by the passes' offsets, which the
// program takes with its design particle within 1e-6 cm of the exit plane,
// and D = -x2/sin a doubles them at 30 deg from a half turn: 2e-6 cm. The
// exit plane turns by a slope taken as far off the plane, where the path
// curves by 1/R at most (R >= 20 cm): 1e-7 rad. Bf = beta gamma/((Q/A) K
// R) takes K = e/(m_u c) from the mass unit here (c/931494.32 keV), the
// program its own 0.0032184034535, which agree to 1.5e-8: 1e-7 of Bf.
TEST(BendReference, SetUpPlacesTheDocumentedMagnetOfTheLine) {
  std::vector<Magnet> magnets(std::begin(kMagnets), std::end(kMagnets));
  magnets.push_back({"R 100 cm, gap 4, 45 deg, straight parts 10 cm, edges 10/-5, convex faces of radii 300/150 cm",
                     100.0, 45.0, 4.0, 10.0, -5.0, 10.0, 1.0 / 300.0, 1.0 / 150.0});
  magnets.push_back({"R 150 cm, gap 4, -60 deg, straight parts 10 cm, edges 15/30, init_COSY 1", 150.0, -60.0, 4.0,
                     15.0, 30.0, 10.0, 0.0, 0.0, 1});
  for (const Magnet& m : magnets) {
    SCOPED_TRACE(m.what);
    const DocumentedBend doc = DocumentedBend::of(line_values(m));
    MagnetRun r;
    r.run(m, 640, {Particle{}, Particle{}, Particle{}});
    const BendGeom& g = r.s.bmag_geom;
    const StepGeometry& e = r.s.transport.step;
    EXPECT_NEAR(r.s.ref.field1 / doc.Bf, 1.0, 1e-7);
    EXPECT_NEAR(g.arc_xc, doc.arc_xc, 2e-6);
    EXPECT_NEAR(g.arc_zc, doc.arc_zc, 2e-6);
    struct Face {
      const char* name;
      double x, z, nx, nz, k;
      const DocumentedBend::Edge& doc;
    };
    const Face faces[] = {
        {"entrance", g.edge_in_x, g.edge_in_z, g.edge_in_s, g.edge_in_c, 1.0 / g.edge_curv_in, doc.in},
        {"exit", g.edge_out_x, g.edge_out_z, g.edge_out_s, g.edge_out_c, 1.0 / g.edge_curv_out, doc.out}};
    for (const Face& f : faces) {
      SCOPED_TRACE(f.name);
      EXPECT_NEAR(f.x, f.doc.x, 2e-6);
      EXPECT_NEAR(f.z, f.doc.z, 2e-6);
      EXPECT_NEAR(f.nx, f.doc.nx, 1e-12);
      EXPECT_NEAR(f.nz, f.doc.nz, 1e-12);
      EXPECT_NEAR(f.k / f.doc.k, 1.0, 1e-12);
    }
    EXPECT_NEAR(e.exit_px, doc.px, 2e-6);
    EXPECT_NEAR(e.exit_pz, doc.pz, 2e-6);
    EXPECT_NEAR(e.exit_nx, doc.nx, 1e-7);
    EXPECT_NEAR(e.exit_nz, doc.nz, 1e-7);
    if (m.init_cosy == 0) {
      EXPECT_NEAR(r.s.ref.elem_len, doc.path, 2e-6);
    } else {
      EXPECT_EQ(r.s.ref.elem_len, line_values(m).L);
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
    const DocumentedBend doc = DocumentedBend::of(line_values(m));
    EXPECT_NEAR(bend, std::atan2(-doc.nx, doc.nz), 1e-7);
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
