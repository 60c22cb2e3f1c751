// Bending magnet: field, geometry set-up, reference path and particle push.
//
// Reference magnet: proton (Q/A = 1) at 1 MeV/u, R = 100 cm, 90 deg, straight
// parts Ls = 10 cm (L = 2 Ls + a R), gap 2 cm, width 10 cm, straight edges at
// right angles, 100 steps, the default Enge sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "elements/bend.hpp"
#include "support/element_run.hpp"
#include "elements/enge.hpp"

namespace linac::testing {
namespace {

constexpr double kR = 100.0;
constexpr double kLs = 10.0;

double arc_len(double deg, double R = kR) { return std::abs(deg) * kDegToRad * R; }

struct BendLine {
  double L = 2 * kLs + arc_len(90.0);
  double R = kR;
  double angle = 90.0;
  double gap = 2.0;
  double width = 10.0;
  double e1 = 0.0, e2 = 0.0, c1 = 0.0, c2 = 0.0;
  int nstep = 100;
};

struct BendRun : ElementRun {
  BendRun() : ElementRun(1000.0) {}
  void set_line(int n, const BendLine& b) {
    line(n, "bmag", 0, {b.L, b.R, b.angle, b.gap, b.width, b.e1, b.e2, b.c1, b.c2});
    s.elements.elem_int[n][11] = b.nstep;
  }
  // The line's geometry without running it: ideal geometry and field1.
  void geometry(const BendLine& b) {
    set_line(1, b);
    s.state.itype = 3;
    bmag_read_line(s, 1);
    bmag_ideal_geometry(s);
    s.ref.field1 = 1000.0;
    s.fieldmap.enge_coef[1] = kBendEngeDefault;
    s.fieldmap.enge_coef[2] = kBendEngeDefault;
  }
  // The statistics need three live particles: design particles fill up.
  void run(const BendLine& b, std::vector<Particle> ps) {
    set_line(1, b);
    while (ps.size() < 3) ps.push_back(Particle{});
    state(1, 1.0, 1.0, ps);
    bmag_element(s, 1);
  }
};

// Field of the default Enge set at distance s outside an edge, times Bf.
double edge_profile(double s, double gap) { return enge_function(gap, s, kBendEngeDefault)[0]; }

TEST(BendField, PointsOfTheReferenceMagnet) {
  BendRun r;
  r.geometry(BendLine{});
  const BendFieldData d = bend_field_data(r.s);
  const double Bf = d.Bf;
  // Body, on the arc at 45 deg: far from both fringes.
  const double c = std::cos(kPi / 4), sn = std::sin(kPi / 4);
  BendFieldPoint p = bmag_field(d, kR * c - kR, 0.0, kLs + kR * sn);
  EXPECT_TRUE(p.inside);
  EXPECT_EQ(p.region, kBendBody);
  EXPECT_EQ(p.B[0], 0.0);
  EXPECT_EQ(p.B[1], Bf);
  EXPECT_EQ(p.B[2], 0.0);
  // Entrance edge at y = 0: B = (0, Bf F(0), 0), F(0) = 1/(1 + exp(c0)).
  p = bmag_field(d, 0.0, 0.0, kLs);
  EXPECT_EQ(p.region, kBendEntranceFringe);
  EXPECT_NEAR(p.B[1] / Bf, 1.0 / (1.0 + std::exp(static_cast<double>(-0.003183f))), 1e-12);
  EXPECT_NEAR(p.B[1] / Bf, 0.500796, 1e-6);
  EXPECT_NEAR(p.B[0], 0.0, 1e-12);
  EXPECT_NEAR(p.B[2], 0.0, 1e-12);
  // Exit edge, 1 cm beyond it along the exit axis: F(1 cm).
  const double ex = -kR, ez = kLs + kR;
  p = bmag_field(d, ex - 1.0, 0.0, ez);
  EXPECT_EQ(p.region, kBendExitFringe);
  EXPECT_NEAR(p.B[1] / Bf, edge_profile(1.0, 2.0), 1e-12);
  // Far up the entrance straight part: inside, a decayed field.
  p = bmag_field(d, 0.0, 0.0, 0.5);
  EXPECT_TRUE(p.inside);
  EXPECT_EQ(p.region, kBendEntranceFringe);
  EXPECT_NEAR(p.B[1] / Bf, edge_profile(kLs - 0.5, 2.0), 1e-15);
  // On the arc within delta2 gaps of the entrance edge: fringe, not body.
  const double th = 2.0 / kR;  // 2 cm along the arc
  p = bmag_field(d, kR * std::cos(th) - kR, 0.0, kLs + kR * std::sin(th));
  EXPECT_EQ(p.region, kBendEntranceFringe);
  EXPECT_LT(p.B[1], Bf);
  // Beyond the exit plane and behind the entrance plane: no field, not lost,
  // region untouched.
  p = bmag_field(d, -120.0, 0.0, -5.0);
  EXPECT_TRUE(p.inside);
  EXPECT_EQ(p.region, -1);
  EXPECT_EQ(p.B[1], 0.0);
  // Vertical aperture: |y| >= half_gap = 0.45 g is lost.
  for (double y : {0.9, -0.9, 1.5}) {
    p = bmag_field(d, kR * c - kR, y, kLs + kR * sn);
    EXPECT_FALSE(p.inside) << y;
    EXPECT_EQ(p.B[1], 0.0);
  }
  EXPECT_TRUE(bmag_field(d, kR * c - kR, 0.899, kLs + kR * sn).inside);
  // Off the arc by more than w/2, and beside the entrance straight part.
  EXPECT_FALSE(bmag_field(d, (kR + 5.1) * c - kR, 0.0, kLs + (kR + 5.1) * sn).inside);
  EXPECT_TRUE(bmag_field(d, (kR + 4.9) * c - kR, 0.0, kLs + (kR + 4.9) * sn).inside);
  EXPECT_FALSE(bmag_field(d, 5.1, 0.0, 3.0).inside);
}

// Midplane symmetry and a curl-free field in a fringe: B_y even and B_s odd
// in y, dB_y/ds = dB_s/dy by central differences at y = 0.3 half_gap. The
// expansion drops terms of order y^7 F(7)/7!, about 1e-7 Bf here.
TEST(BendField, FringeIsMidplaneSymmetricAndCurlFree) {
  BendRun r;
  r.geometry(BendLine{});
  const BendFieldData d = bend_field_data(r.s);
  const double Bf = d.Bf;
  const double y = 0.3 * r.s.bmag_geom.half_gap;
  const double h = 1e-3;
  for (double v : {-3.0, -1.0, 0.0, 0.7, 2.5}) {
    // Entrance edge at right angles: the outward normal is -z at x = 0.
    const double z = kLs - v;
    const BendFieldPoint up = bmag_field(d, 0.0, y, z);
    const BendFieldPoint dn = bmag_field(d, 0.0, -y, z);
    EXPECT_EQ(up.B[1], dn.B[1]) << v;
    EXPECT_EQ(up.B[2], -dn.B[2]) << v;
    EXPECT_NE(up.B[2], 0.0) << v;
    // curl_x = dB_z/dy - dB_y/dz = 0.
    const double dBz_dy = (bmag_field(d, 0.0, y + h, z).B[2] - bmag_field(d, 0.0, y - h, z).B[2]) / (2 * h);
    const double dBy_dz = (bmag_field(d, 0.0, y, z + h).B[1] - bmag_field(d, 0.0, y, z - h).B[1]) / (2 * h);
    EXPECT_NEAR(dBz_dy, dBy_dz, 1e-5 * Bf) << v;
  }
}

// A curved edge is a circle of radius 1/curvature: the field at a point of
// that circle is the edge value F(0), and at distance t outside it F(t).
TEST(BendField, CurvedEdgeFollowsItsCircle) {
  BendRun r;
  r.geometry(BendLine{});
  BendFieldData d = bend_field_data(r.s);
  for (double curv : {1.0 / 50.0, -1.0 / 50.0}) {
    d.geom.edge_curv_in = curv;
    const double k = 1.0 / curv;
    for (double u : {-20.0, 0.0, 15.0}) {
      for (double t : {0.0, 0.8}) {
        // Point at distance t outside the circle of radius |k| centred at v = -k.
        const double rho = std::abs(k) + (k > 0 ? t : -t);
        const double w = std::sqrt(rho * rho - u * u);
        const double v = k > 0 ? w - k : -k - w;
        const Vec3 B = bmag_edge_field(d, kBendEntranceFringe, u, 0.0, v);
        EXPECT_NEAR(B[1] / d.Bf, edge_profile(t, 2.0), 1e-12) << curv << " " << u << " " << t;
      }
    }
  }
}

// A magnet shorter than the two fringe depths (arc 17.45 cm, fringes 3 g =
// 15 cm deep): where both fringes reach, the two edge fields added less the
// body field they both hold, B = B_in + B_out - (0, c Bf, 0) with c the
// edge profile 3 g inside an edge; the region of the edge the point is
// nearer to.
TEST(BendField, OverlappingFringesAddBothEdgeFields) {
  BendRun r;
  BendLine b;
  b.angle = 10.0;
  b.gap = 5.0;
  b.L = 2 * kLs + arc_len(10.0);
  r.geometry(b);
  const BendFieldData d = bend_field_data(r.s);
  const BendGeom& g = r.s.bmag_geom;
  const double c = edge_profile(-3.0 * b.gap, b.gap);
  EXPECT_NEAR(c, 0.99905, 1e-5);
  for (const double deg : {3.0, 7.0}) {
    SCOPED_TRACE(deg);
    const double th = deg * kDegToRad;
    const double x = kR * std::cos(th) - kR, z = kLs + kR * std::sin(th);
    const double ui = (x - g.edge_in_x) * g.edge_in_c - (z - g.edge_in_z) * g.edge_in_s;
    const double vi = (x - g.edge_in_x) * g.edge_in_s + (z - g.edge_in_z) * g.edge_in_c;
    const double uo = g.edge_out_c * (x - g.edge_out_x) - g.edge_out_s * (z - g.edge_out_z);
    const double vo = g.edge_out_c * (z - g.edge_out_z) + g.edge_out_s * (x - g.edge_out_x);
    for (const double y : {0.0, 0.4}) {
      const BendFieldPoint p = bmag_field(d, x, y, z);
      EXPECT_EQ(p.region, deg < 5.0 ? kBendEntranceFringe : kBendExitFringe);
      const Vec3 bi = bmag_edge_field(d, kBendEntranceFringe, ui, y, vi);
      const Vec3 bo = bmag_edge_field(d, kBendExitFringe, uo, y, vo);
      // Edge components (B_u, B_y, B_v) into the frame: x = c B_u + s B_v,
      // z = c B_v - s B_u.
      const double bx = g.edge_in_c * bi[0] + g.edge_in_s * bi[2] + g.edge_out_c * bo[0] + g.edge_out_s * bo[2];
      const double bz = g.edge_in_c * bi[2] - g.edge_in_s * bi[0] + g.edge_out_c * bo[2] - g.edge_out_s * bo[0];
      EXPECT_NEAR(p.B[0], bx, 1e-9 * d.Bf);
      EXPECT_NEAR(p.B[1], bi[1] + bo[1] - c * d.Bf, 1e-9 * d.Bf);
      EXPECT_NEAR(p.B[2], bz, 1e-9 * d.Bf);
      if (y == 0.0) {
        // On the midplane Bf (F(s_in) + F(s_out) - c), s = v at a
        // straight edge (to u^2/2e6 cm).
        EXPECT_NEAR(p.B[1] / d.Bf, edge_profile(vi, b.gap) + edge_profile(vo, b.gap) - c, 1e-9);
        EXPECT_EQ(p.B[0], 0.0);
        EXPECT_EQ(p.B[2], 0.0);
      }
    }
  }
}

// Magnets whose two fringes overlap: arcs shorter than 2 delta2 g = 6 g, a
// few radii, gaps and angles, straight parts of 10 cm, width 10 cm; one
// with edges turned by +20 and -20 deg. `boundaries`: the places on the
// design path between the entrance and the exit plane where a fringe
// region begins or ends, delta2 g inside an edge (at 1 deg both lie beyond
// the element's ends). The last three have no straight parts: the
// entrance plane cuts the entrance fringe at its edge, and the design path
// leaves the ideal exit plane up to 0.1 rad off its axis, a slope the
// set-up turns into the angle of the exit plane.
struct OverlapCase {
  const char* what;
  double R, angle, gap, e1, e2;
  int boundaries;
  double Ls = kLs;  // straight parts, cm
};
const OverlapCase kOverlapCases[] = {
    {"R 30 cm, 60 deg, gap 8 cm: arc 3.9 g", 30.0, 60.0, 8.0, 0.0, 0.0, 2},
    {"R 300 cm, 2 deg, gap 4 cm: arc 2.6 g", 300.0, 2.0, 4.0, 0.0, 0.0, 2},
    {"R 30 cm, 5 deg, gap 2 cm: arc 1.3 g", 30.0, 5.0, 2.0, 0.0, 0.0, 2},
    {"R 100 cm, 1 deg, gap 4 cm: arc 0.44 g", 100.0, 1.0, 4.0, 0.0, 0.0, 0},
    {"R 30 cm, 40 deg, gap 4 cm, edges +20 and -20 deg: arc 5.2 g", 30.0, 40.0, 4.0, 20.0, -20.0, 2},
    {"R 30 cm, 60 deg, gap 8 cm, no straight parts: arc 3.9 g", 30.0, 60.0, 8.0, 0.0, 0.0, 2, 0.0},
    {"R 100 cm, 10 deg, gap 8 cm, no straight parts: arc 2.2 g", 100.0, 10.0, 8.0, 0.0, 0.0, 0, 0.0},
    {"R 300 cm, 3 deg, gap 8 cm, edges +25 and -25 deg, no straight parts: arc 2 g", 300.0, 3.0, 8.0, 25.0,
     -25.0, 0, 0.0},
};

// The line of a magnet case: R, angle, gap, edge angles and straight parts
// Ls, its length the arc and both straight parts.
template <class Case>
BendLine case_line(const Case& c) {
  BendLine b;
  b.R = c.R;
  b.angle = c.angle;
  b.gap = c.gap;
  b.e1 = c.e1;
  b.e2 = c.e2;
  b.L = 2 * c.Ls + arc_len(c.angle, c.R);
  return b;
}

// The field along the design path of the ideal geometry (straight part,
// arc, straight part; y = 0) has no step: between two points dl apart B_y
// changes by at most Bf dl (max|F_in'| + max|F_out'|), where max|F'| =
// c1/(4 g) for an Enge function of c0 and c1 alone. Checked every g/100,
// and across each place where a fringe region begins or ends, 1e-6 cm to
// either side: there the sum of the two edge fields equals the one edge's
// field when both edges have the same coefficients (a mean of the two
// fields would step from F_in to (F_in + F_out)/2, by up to Bf/2; their
// product F_in F_out by 9.5e-4 F_in Bf). With an entrance edge of c1 = 3
// the step is half the difference of the two profiles there,
// |F_in(-3 g) - F_out(-3 g)|/2 = 4.2e-4. Off the midplane (y = 0.3
// half_gap) the overlap is curl- and divergence-free: central differences
// of h = 1e-3 cm err by h^2/6 |B'''| <= 4e-8 (c1/g)^3 Bf/cm, the expansion
// by (y c1/g)^7/5040 Bf/g, both below 1e-6 Bf/cm.
TEST(BendField, OverlappingFringesJoinWithoutAStep) {
  std::vector<std::pair<OverlapCase, EngeSet>> cases;
  for (const OverlapCase& c : kOverlapCases) cases.push_back({c, kBendEngeDefault});
  cases.push_back({kOverlapCases[0], EngeSet{static_cast<double>(-0.003183f), 3.0, 0.0, 0.0, 0.0, 0.0}});
  for (const auto& [c, enge_in] : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", entrance c1 " << enge_in[1]);
    BendRun r;
    const BendLine b = case_line(c);
    r.geometry(b);
    r.s.fieldmap.enge_coef[1] = enge_in;
    const BendFieldData d = bend_field_data(r.s);
    const BendGeom& g = d.geom;
    const double Bf = d.Bf;
    const double rate = (enge_in[1] + kBendEngeDefault[1]) / (4.0 * b.gap) * Bf;  // max |dB_y/dl|
    const double depth = -3.0 * b.gap;
    const double step = std::abs(enge_function(b.gap, depth, enge_in)[0] - edge_profile(depth, b.gap)) / 2.0 * Bf;
    const double a = c.angle * kDegToRad;
    const double end_x = c.R * std::cos(a) - c.R, end_z = c.Ls + c.R * std::sin(a);
    auto point = [&](double l) {
      if (l <= c.Ls) return std::pair{0.0, l};
      if (l <= c.Ls + a * c.R) {
        const double th = (l - c.Ls) / c.R;
        return std::pair{c.R * std::cos(th) - c.R, c.Ls + c.R * std::sin(th)};
      }
      const double t = l - c.Ls - a * c.R;
      return std::pair{end_x - t * std::sin(a), end_z + t * std::cos(a)};
    };
    auto By = [&](double l) {
      const auto [x, z] = point(l);
      const BendFieldPoint p = bmag_field(d, x, 0.0, z);
      EXPECT_TRUE(p.inside) << l;
      return p.B[1];
    };
    // How far a point lies within each edge's fringe region: v - (-3 g).
    const std::function<double(double)> within[2] = {
        [&](double l) {
          const auto [x, z] = point(l);
          return (x - g.edge_in_x) * g.edge_in_s + (z - g.edge_in_z) * g.edge_in_c - depth;
        },
        [&](double l) {
          const auto [x, z] = point(l);
          return g.edge_out_c * (z - g.edge_out_z) + g.edge_out_s * (x - g.edge_out_x) - depth;
        }};
    const double dl = b.gap / 100.0;
    int boundaries = 0;
    for (double l = 0.0; l + dl <= b.L; l += dl) {
      EXPECT_LE(std::abs(By(l + dl) - By(l)), rate * dl * (1.0 + 1e-9)) << l;
      for (const auto& v : within) {
        if ((v(l) >= 0.0) == (v(l + dl) >= 0.0)) continue;
        double lo = l, hi = l + dl;
        for (int it = 0; it < 60; ++it) ((v(0.5 * (lo + hi)) >= 0.0) == (v(lo) >= 0.0) ? lo : hi) = 0.5 * (lo + hi);
        const double eps = 1e-6;
        EXPECT_LE(std::abs(By(lo + eps) - By(lo - eps)), rate * 2.0 * eps + step + 1e-9 * Bf) << lo;
        ++boundaries;
      }
    }
    EXPECT_EQ(boundaries, c.boundaries);
    // Curl and divergence in the overlap, on either side of the middle of
    // the arc.
    const double y = 0.3 * g.half_gap;
    const double h = 1e-3;
    for (const double f : {0.45, 0.55}) {
      const double l = c.Ls + f * a * c.R;
      ASSERT_GE(within[0](l), 0.0);
      ASSERT_GE(within[1](l), 0.0);
      const auto [x, z] = point(l);
      auto B = [&](double dx, double dy, double dz) { return bmag_field(d, x + dx, y + dy, z + dz).B; };
      auto D = [&](int comp, int axis) {
        const double e[3] = {axis == 0 ? h : 0.0, axis == 1 ? h : 0.0, axis == 2 ? h : 0.0};
        return (B(e[0], e[1], e[2])[comp] - B(-e[0], -e[1], -e[2])[comp]) / (2 * h);
      };
      EXPECT_NE(D(0, 1), 0.0);
      EXPECT_NEAR(D(0, 1), D(1, 0), 1e-6 * Bf) << f;  // curl_z
      EXPECT_NEAR(D(2, 1), D(1, 2), 1e-6 * Bf) << f;  // curl_x
      EXPECT_NEAR(D(0, 2), D(2, 0), 1e-6 * Bf) << f;  // curl_y
      EXPECT_NEAR(D(0, 0) + D(1, 1) + D(2, 2), 0.0, 1e-6 * Bf) << f;
    }
  }
}

// Magnets of moderate size: R = 100 cm, straight parts Ls, gap 4 cm,
// width 20 cm, straight edges at right angles.
BendLine large_magnet(double angle, double Ls = kLs) {
  BendLine b;
  b.angle = angle;
  b.L = 2 * Ls + arc_len(angle);
  b.gap = 4.0;
  b.width = 20.0;
  return b;
}

// Distance (cm) from (x, z) to the real edge through (ex, ez) with
// direction (c, s): the segment of its line across the pole, w/2 to either
// side of the reference path.
double distance_to_edge(double x, double z, double ex, double ez, double c, double s, double half_width) {
  const double u = (x - ex) * c - (z - ez) * s;
  const double v = (x - ex) * s + (z - ez) * c;
  const double beyond = std::max(0.0, std::abs(u) - half_width);
  return std::hypot(beyond, v);
}

// The field along the design path of magnets past a half turn, whose far
// side or exit straight part comes near the line of the other edge (the
// fringe of an edge once reached along its whole line): on the arc, wherever
// it lies farther than delta2 g = 3 g from both real edges, the body field
// (0, Bf, 0) exactly, on the path and w/4 to either side; within 3 g of one
// edge, that edge's Enge profile alone, at the distance from the edge (a
// straight edge is a circle of radius 1e6 cm); in the straight parts, the
// profile of their own edge. 170 deg: the exit straight part runs
// within 3 g of the entrance edge's line; 270 deg: the arc crosses that
// line; 330 deg: the end of the arc passes behind the entrance straight
// part; 345 deg: the exit straight part, run on beyond the exit plane, comes
// back over the start of the arc.
TEST(BendField, BodyFieldAlongTheDesignPathOfAnyAngle) {
  for (const double angle : {170.0, 270.0, 330.0, 345.0, -345.0}) {
    SCOPED_TRACE(angle);
    BendRun r;
    const BendLine b = large_magnet(angle);
    r.geometry(b);
    if (angle < 0.0) r.s.ref.field1 = -r.s.ref.field1;
    BendFieldData d = bend_field_data(r.s);
    BendGeom& g = d.geom;
    const double sg = angle < 0.0 ? -1.0 : 1.0;
    if (angle < 0.0) {
      // The set-up's mirror image of the ideal geometry.
      g.arc_xc = -g.arc_xc;
      g.edge_in_s = -g.edge_in_s;
      g.edge_in_x = -g.edge_in_x;
      g.edge_out_s = -g.edge_out_s;
      g.edge_out_x = -g.edge_out_x;
      d.exit.nx = -d.exit.nx;
      d.exit.px = -d.exit.px;
    }
    const double Bf = d.Bf;
    const double depth = 3.0 * b.gap;
    const double a = std::abs(angle) * kDegToRad;
    // The Enge profile at the distance outside an edge of the floor
    // curvature 1e-6 1/cm (a circle of radius 1e6 cm) of a point at (u, v)
    // in its edge coordinates.
    auto F = [&](double u, double v) { return edge_profile(std::hypot(1e6 + v, u) - 1e6, b.gap); };
    auto F_in = [&](double x, double z) {
      return F((x - g.edge_in_x) * g.edge_in_c - (z - g.edge_in_z) * g.edge_in_s,
               (x - g.edge_in_x) * g.edge_in_s + (z - g.edge_in_z) * g.edge_in_c);
    };
    auto F_out = [&](double x, double z) {
      return F(g.edge_out_c * (x - g.edge_out_x) - g.edge_out_s * (z - g.edge_out_z),
               g.edge_out_c * (z - g.edge_out_z) + g.edge_out_s * (x - g.edge_out_x));
    };
    int body = 0;
    int fringe = 0;
    for (const double off : {-0.25 * b.width, 0.0, 0.25 * b.width}) {
      // The arc, every 0.1 cm of path.
      for (double th = 0.0; th <= a; th += 0.1 / kR) {
        const double x = sg * (-kR + (kR + off) * std::cos(th));
        const double z = kLs + (kR + off) * std::sin(th);
        const double din = distance_to_edge(x, z, g.edge_in_x, g.edge_in_z, g.edge_in_c, g.edge_in_s, g.half_width);
        const double dout =
            distance_to_edge(x, z, g.edge_out_x, g.edge_out_z, g.edge_out_c, g.edge_out_s, g.half_width);
        const BendFieldPoint p = bmag_field(d, x, 0.0, z);
        ASSERT_TRUE(p.inside) << th;
        if (din > depth + 1e-6 && dout > depth + 1e-6) {
          ASSERT_EQ(p.region, kBendBody) << th << " " << off;
          ASSERT_EQ(p.B[1], Bf) << th << " " << off;
          ASSERT_EQ(p.B[0], 0.0);
          ASSERT_EQ(p.B[2], 0.0);
          ++body;
        } else if (din < depth - 1e-6 && dout > depth + 1e-6) {
          ASSERT_EQ(p.region, kBendEntranceFringe) << th << " " << off;
          ASSERT_NEAR(p.B[1] / Bf, F_in(x, z), 1e-9) << th << " " << off;
          ++fringe;
        } else if (dout < depth - 1e-6 && din > depth + 1e-6) {
          ASSERT_EQ(p.region, kBendExitFringe) << th << " " << off;
          ASSERT_NEAR(p.B[1] / Bf, F_out(x, z), 1e-9) << th << " " << off;
          ++fringe;
        }
      }
      // The straight parts, every 0.1 cm: before the entrance edge from the
      // entrance plane, after the exit edge to the exit plane.
      for (double z = 0.0; z < kLs; z += 0.1) {
        const BendFieldPoint p = bmag_field(d, sg * off, 0.0, z);
        ASSERT_EQ(p.region, kBendEntranceFringe) << z << " " << off;
        ASSERT_NEAR(p.B[1] / Bf, F_in(sg * off, z), 1e-9) << z << " " << off;
      }
      for (double l = 0.1; l <= kLs; l += 0.1) {
        const double x = g.edge_out_x + l * d.exit.nx + off * d.exit.nz;
        const double z = g.edge_out_z + l * d.exit.nz - off * d.exit.nx;
        const BendFieldPoint p = bmag_field(d, x, 0.0, z);
        ASSERT_EQ(p.region, kBendExitFringe) << l << " " << off;
        ASSERT_NEAR(p.B[1] / Bf, F_out(x, z), 1e-9) << l << " " << off;
      }
    }
    EXPECT_GT(body, 3 * static_cast<int>((a * kR - 2 * depth) / 0.1) - 30);
    EXPECT_GT(fringe, 6 * static_cast<int>(depth / 0.1) - 30);
  }
}

// A 359 deg magnet without straight parts ends 1.75 cm behind its entrance
// plane: its exit axis runs on into the entrance fringe. The first sub-step
// length g/2 = 2 cm beyond the exit plane is the exit straight part's (the
// time step of the design particle that crosses the plane ends there, in
// the exit fringe), farther on the entrance fringe's, whose field is then
// that edge's alone; short of the plane, the end of the arc has the exit
// edge's field.
TEST(BendField, PastAHalfTurnTheExitStraightPartGivesWay) {
  BendRun r;
  const BendLine b = large_magnet(359.0, 0.0);
  r.geometry(b);
  const BendFieldData d = bend_field_data(r.s);
  const BendGeom& g = d.geom;
  const BendExitPlane& ex = d.exit;
  auto at = [&](double l) { return std::pair{ex.px + l * ex.nx, ex.pz + l * ex.nz}; };
  for (const double l : {-1.0, 0.5, 1.9, 2.1, 3.0, 8.0}) {
    SCOPED_TRACE(l);
    const auto [x, z] = at(l);
    const BendFieldPoint p = bmag_field(d, x, 0.0, z);
    const double uo = g.edge_out_c * (x - g.edge_out_x) - g.edge_out_s * (z - g.edge_out_z);
    const double vo = g.edge_out_c * (z - g.edge_out_z) + g.edge_out_s * (x - g.edge_out_x);
    const double ui = (x - g.edge_in_x) * g.edge_in_c - (z - g.edge_in_z) * g.edge_in_s;
    const double vi = (x - g.edge_in_x) * g.edge_in_s + (z - g.edge_in_z) * g.edge_in_c;
    EXPECT_TRUE(p.inside);
    if (l <= 2.0) {
      EXPECT_EQ(p.region, kBendExitFringe);
      EXPECT_EQ(p.B[1], bmag_edge_field(d, kBendExitFringe, uo, 0.0, vo)[1]);
    } else {
      EXPECT_GT(z, 0.0);
      EXPECT_EQ(p.region, kBendEntranceFringe);
      EXPECT_EQ(p.B[1], bmag_edge_field(d, kBendEntranceFringe, ui, 0.0, vi)[1]);
    }
  }
}

// Bf = beta gamma / (Q/A K R) 1e4 = 1440.127 G for a 1 MeV/u proton at
// R = 100 cm; the reference path bends with curvature 1/R about the arc
// centre; the design particle leaves on the exit axis.
// The path frame of a step on an arc of radius R bending towards -x from
// the entrance (reference at (-R + R cos t, R sin t), direction (-sin t,
// cos t)): a point at angle p, a distance d outside the arc, lies at path
// coordinate s1 + R (p - t1), offset d across the path, with the local x
// axis along the radius (cos p, sin p). A straight step (parallel planes)
// measures along its direction.
TEST(BendField, PathFrameOfAStep) {
  const double t0 = 0.30, t1 = 0.32, s1 = 57.0;
  auto on_arc = [](double t, double d) {
    return std::pair{-kR + (kR + d) * std::cos(t), (kR + d) * std::sin(t)};
  };
  const auto [x0, z0] = on_arc(t0, 0.0);
  const auto [x1, z1] = on_arc(t1, 0.0);
  const BendPathStep arc =
      bend_path_step(x0, z0, std::cos(t0), -std::sin(t0), s1, x1, z1, std::cos(t1), -std::sin(t1));
  EXPECT_NEAR(arc.xc, -kR, 1e-9);
  EXPECT_NEAR(arc.zc, 0.0, 1e-9);
  EXPECT_NEAR(arc.radius, kR, 1e-9);
  const struct {
    double p, d;
  } points[] = {{0.30, 0.0}, {0.31, 0.5}, {0.325, -0.8}, {0.32, 0.0}};
  for (const auto& c : points) {
    const auto [x, z] = on_arc(c.p, c.d);
    const BendPathPoint q = bend_path_point(arc, x, z);
    EXPECT_NEAR(q.s, s1 + kR * (c.p - t1), 1e-9) << c.p;
    EXPECT_NEAR(q.x, c.d, 1e-9) << c.p;
    EXPECT_NEAR(q.ux, std::cos(c.p), 1e-12) << c.p;
    EXPECT_NEAR(q.uz, std::sin(c.p), 1e-12) << c.p;
  }
  // The exit straight of a 90 degree turn: the reference runs along -x.
  const BendPathStep straight = bend_path_step(-100.0, 110.0, 0.0, -1.0, 150.0, -102.0, 110.0, 0.0, -1.0);
  EXPECT_EQ(straight.radius, 0.0);
  const BendPathPoint q = bend_path_point(straight, -101.0, 110.3);
  EXPECT_NEAR(q.s, 149.0, 1e-12);
  EXPECT_NEAR(q.x, 0.3, 1e-12);  // local x along (nz, -nx) = (0, 1)
  EXPECT_NEAR(q.ux, 0.0, 1e-15);
  EXPECT_NEAR(q.uz, 1.0, 1e-15);
}

TEST(BendElement, ReferenceMagnetFieldPathAndExit) {
  BendRun r;
  r.run(BendLine{}, {Particle{}});
  Sim& s = r.s;
  EXPECT_NEAR(std::abs(s.ref.field1), 1440.127, 1e-3);
  const RefPath& path = s.ref_path;
  const BendGeom& g = s.bmag_geom;
  for (int k = 20; k <= 80; k += 10) {
    EXPECT_NEAR(std::abs(path(k, kRefInvR)), 0.01, 1e-6) << k;
    EXPECT_NEAR(path(k, kRefXc), g.arc_xc, 1e-2) << k;
    EXPECT_NEAR(path(k, kRefZc), g.arc_zc, 1e-2) << k;
  }
  EXPECT_EQ(path(1, kRefInvR), 0.0);  // straight part
  // A reference pass from the entrance, in the set-up's time steps (steps
  // of 1.77 cm, each in two of 0.89 cm: no longer than g/2), ends on the
  // exit axis.
  EXPECT_EQ(g.substeps, 2);
  const double beta0 = speed_of_w(1000.0);
  s.ref.qa_push = 1.0;
  double t = 0.0;
  State6 Y{0, 0, 0, 0, 0, beta0};
  bmag_to_exit_plane(s, t, s.ref.elem_len / (beta0 * 100 * s.bmag_geom.substeps), Y);
  EXPECT_LT(std::abs(Y[0]), 1e-5);
  EXPECT_LT(std::abs(Y[1]), 1e-6);
  // The design particle of the beam too, pushed plane by plane.
  EXPECT_LT(std::abs(s.particles.x[1][0]), 1e-5);
  EXPECT_LT(std::abs(s.particles.xp[1][0]), 1e-6);
  EXPECT_EQ(s.particles.status[1][0], 0);
  // The energy is unchanged; the phase grows by the path length.
  EXPECT_NEAR(s.ref_path(100, kRefW), 1000.0, 1e-12);
  // |beta| is conserved by a magnetic field; RK4 in steps of R/57 keeps it
  // to about 1e-7 relative.
  EXPECT_NEAR(s.particles.beta[1][0] / beta0, 1.0, 1e-6);
}

// A static magnetic field does no work: every particle leaves a magnet with
// the speed it entered with, and the reference keeps the entrance energy at
// every row of its path. The exact motion keeps |beta|; a fourth-order time
// step keeps it to its truncation only, which adds up in the fringes, with
// one sign for all particles, to 2e-10 .. 3e-8 of beta over a 20 deg magnet
// (time steps of 0.36 .. 0.95 cm). The push scales the velocity of every
// time step that sees no electric field back to its starting speed, so the
// speed moves by rounding only. With u = 2^-53: the velocity built from
// x', y' and beta at the entrance has the norm beta to 4.5 u (1 + x'^2 +
// y'^2, its square root, the quotient, the products); each time step moves
// it by at most 5.5 u (the two sums of squares 3 u each, their quotient and
// square root, the scaled components); the speed written at the exit is
// its norm to 2.5 u. A particle takes per step at most 2 (m - 1) +
// kPlaneSearchSteps pushes onto the plane (m time steps per step), each of
// at most kMaxFringeEndCrossings + 1 time steps where it is cut at fringe
// ends: |beta_out/beta_in - 1| <= (7 + 5.5 T) u with T = nstep (2 m - 2 +
// kPlaneSearchSteps) (kMaxFringeEndCrossings + 1), 1e-12 at 80 steps.
// The cases: the 20 deg magnet of the corpus's bend chain at 5, 20 and 80
// steps (time steps of 0.95, 0.71 and 0.36 cm), one step over a whole
// 45 deg magnet, turned and curved edges of either sign (a negative angle
// mirrors the magnet), no straight parts with edges of 30 deg, fringes that
// overlap, and fringes that end at their edge (delta2 = 0, where the field
// steps by Bf/2). The beam: the design particle and particles off it by
// +-0.3 cm, +-3 mrad, 0.2 cm and -2 mrad in y, and 1 % in energy.
TEST(BendElement, EveryParticleLeavesWithItsEntrySpeed) {
  struct Case {
    const char* what;
    BendLine line;
    double delta2 = 3.0;
  };
  auto line = [](double L, double R, double angle, double gap, double width, double e1, double e2, double c1,
                 double c2, int nstep) { return BendLine{L, R, angle, gap, width, e1, e2, c1, c2, nstep}; };
  const double chain_L = 28.539816;  // 20 deg of R = 50 cm and straight parts of 6.8 cm
  const double chain_e_L = 49.269908;  // 30 deg of R = 50 cm and straight parts of 11.5 cm
  const Case cases[] = {
      {"20 deg, 5 steps", line(chain_L, 50.0, 20.0, 2.0, 6.0, 0, 0, 0, 0, 5)},
      {"20 deg, 20 steps", line(chain_L, 50.0, 20.0, 2.0, 6.0, 0, 0, 0, 0, 20)},
      {"20 deg, 80 steps", line(chain_L, 50.0, 20.0, 2.0, 6.0, 0, 0, 0, 0, 80)},
      {"45 deg, 1 step", line(2 * kLs + arc_len(45.0), kR, 45.0, 4.0, 10.0, 0, 0, 0, 0, 1)},
      {"30 deg, edges 5 and -5 deg, convex entrance", line(chain_e_L, 50.0, 30.0, 2.0, 6.0, 5, -5, 0.01, 0, 20)},
      {"-30 deg, exit edge 10 deg, concave exit", line(chain_e_L, 50.0, -30.0, 1.5, 8.0, 0, 10, 0, -0.02, 8)},
      {"120 deg of R 20 cm, edges 30 deg, no straight parts",
       line(arc_len(120.0, 20.0), 20.0, 120.0, 5.0, 10.0, 30, 30, 0, 0, 12)},
      {"10 deg of R 100 cm, gap 8 cm: the fringes overlap",
       line(arc_len(10.0) + 4.0, kR, 10.0, 8.0, 10.0, 0, 0, 0, 0, 4)},
      {"90 deg, delta2 = 0", line(2 * kLs + arc_len(90.0), kR, 90.0, 4.0, 10.0, 0, 0, 0, 0, 40), 0.0},
  };
  constexpr double u = 0x1p-53;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BendRun r;
    r.s.bend.delta2 = c.delta2;
    std::vector<Particle> beam{Particle{}};
    for (const double x : {-0.3, 0.3})
      for (const double xp : {-3e-3, 3e-3})
        for (const double w : {990.0, 1010.0}) beam.push_back(Particle{x, xp, 0.2, -2e-3, 0.0, w});
    r.run(c.line, beam);
    const Sim& s = r.s;
    const int m = s.bmag_geom.substeps;
    const double T = c.line.nstep * (2.0 * m - 2.0 + kPlaneSearchSteps) * (kMaxFringeEndCrossings + 1);
    const double tol = (7.0 + 5.5 * T) * u;
    for (std::size_t i = 0; i < beam.size(); ++i) {
      ASSERT_EQ(s.particles.status[1][i], 0) << i;
      const double beta_in = speed_of_w(beam[i].w != 0.0 ? beam[i].w : 1000.0);
      EXPECT_NEAR(s.particles.beta[1][i] / beta_in, 1.0, tol) << i;
    }
    for (int k = 0; k <= c.line.nstep; ++k) EXPECT_EQ(s.ref_path(k, kRefW), 1000.0) << k;
  }
}

// The beam after a magnet: the design particle's offset and slope, the
// slopes of the others and their rms spread.
struct ExitBeam {
  double x0 = 0.0, xp0 = 0.0;  // cm, rad
  std::vector<double> xp;      // rad
  double xp_rms = 0.0;         // rad
  int lost = 0;
};

ExitBeam exit_beam(const BendLine& b) {
  BendRun r;
  std::vector<Particle> beam{Particle{}};
  for (double x : {-0.2, 0.2})
    for (double xp : {-2e-3, 0.0, 2e-3})
      for (double w : {999.0, 1000.0, 1001.0}) beam.push_back(Particle{x, xp, 0.3, -4e-4, 0.0, w});
  r.run(b, beam);
  const ParticleArrays& p = r.s.particles;
  ExitBeam e;
  e.x0 = p.x[1][0];
  e.xp0 = p.xp[1][0];
  double sum = 0.0;
  for (std::size_t i = 1; i < beam.size(); ++i) {
    if (p.status[1][i] < 0) ++e.lost;
    e.xp.push_back(p.xp[1][i]);
    sum += p.xp[1][i];
  }
  const double mean = sum / static_cast<double>(e.xp.size());
  double s2 = 0.0;
  for (const double v : e.xp) s2 += (v - mean) * (v - mean);
  e.xp_rms = std::sqrt(s2 / static_cast<double>(e.xp.size()));
  return e;
}

// A magnet of any angle converges with the step count: from one step over
// the whole magnet to steps of g/4, the design particle leaves on the exit
// axis (|x| < 1e-3 cm, |x'| < 1e-5 rad), nobody is lost, x'_rms agrees with
// that of the finest count to 1e-3 of itself, and every particle's x' with
// its own of the finest count to what the time steps allow. Every step
// longer than the sub-step length min(g/2, R/10) is cut into time steps no
// longer than it: steps of length l take time steps of h = min(l, g/2,
// R/10). Where a fringe ends, 3 g inside the magnet, the field steps from
// 0.99905 Bf to Bf; a time step that crosses it ends there and the rest
// goes on from there, so the steps see a smooth field only, and err as
// Simpson's rule, by at most 2 (h^4/2880) (c1/g)^3 (5/12)/R in x' over both
// edges (5/12: the integral of |d^4/du^4| of 1/(1 + e^u)). A count's x'
// agrees with the finest count's within the sum of their two bounds (a
// time step straddling the field's step would add up to 9.5e-4 h/(3 R)
// at each crossing, 6e-6 rad at the coarsest counts here). Single time
// steps of 1.8 g (10 steps of 30 deg) and of 2 g (60 steps of 270 deg)
// across the edges leave x' up to 4e-5 rad off, above that bound.
TEST(BendElement, AnyAngleConvergesWithTheStepCount) {
  struct Case {
    double angle;
    std::vector<int> counts;  // the last is the finest
  };
  const Case cases[] = {{30.0, {1, 3, 10, 40, 120}},    {90.0, {1, 10, 30, 120, 480}},
                        {170.0, {1, 10, 60, 240, 480}}, {180.0, {3, 30, 60, 480}},
                        {270.0, {1, 10, 60, 240, 480}}};
  for (const Case& c : cases) {
    const BendLine line = large_magnet(c.angle);
    auto bound = [&](int nstep) {
      const double h = std::min({line.L / nstep, 0.5 * line.gap, 0.1 * line.R});
      const double c1 = kBendEngeDefault[1];
      return 2.0 * std::pow(h, 4) / 2880.0 * std::pow(c1 / line.gap, 3) * (5.0 / 12.0) / line.R;
    };
    std::vector<ExitBeam> beams;
    for (const int nstep : c.counts) {
      SCOPED_TRACE(::testing::Message() << c.angle << " deg, " << nstep << " steps");
      BendLine b = line;
      b.nstep = nstep;
      beams.push_back(exit_beam(b));
      const ExitBeam& e = beams.back();
      EXPECT_LT(std::abs(e.x0), 1e-3);
      EXPECT_LT(std::abs(e.xp0), 1e-5);
      EXPECT_EQ(e.lost, 0);
    }
    const ExitBeam& fine = beams.back();
    for (std::size_t k = 0; k + 1 < beams.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << c.angle << " deg, " << c.counts[k] << " steps");
      EXPECT_NEAR(beams[k].xp_rms / fine.xp_rms, 1.0, 1e-3);
      const double tol = bound(c.counts[k]) + bound(c.counts.back());
      for (std::size_t i = 0; i < fine.xp.size(); ++i) EXPECT_NEAR(beams[k].xp[i], fine.xp[i], tol) << i;
    }
  }
}

// Each particle's exit (x, x', y, y'; cm, rad) of a small beam through a
// magnet with prmtr delta2 = `delta2`: the design particle, offsets of
// +-0.2 cm and +-2 mrad in x, 0.3 cm and -0.4 mrad in y, energies 0.1 %
// off.
std::vector<std::array<double, 4>> shallow_fringe_exits(const BendLine& b, double delta2) {
  BendRun r;
  r.s.bend.delta2 = delta2;
  std::vector<Particle> beam{Particle{}};
  for (const double x : {-0.2, 0.2})
    for (const double xp : {-2e-3, 2e-3})
      for (const double w : {999.0, 1001.0}) beam.push_back(Particle{x, xp, 0.3, -4e-4, 0.0, w});
  r.run(b, beam);
  const ParticleArrays& p = r.s.particles;
  std::vector<std::array<double, 4>> out;
  for (std::size_t i = 0; i < beam.size(); ++i) {
    EXPECT_EQ(p.status[1][i], 0) << i;
    out.push_back({p.x[1][i], p.xp[1][i], p.y[1][i], p.yp[1][i]});
  }
  return out;
}

// A difference of exit coordinates as an offset: cm, a slope (rad) times
// the radius R.
double exit_offset(std::size_t k, double d, double R) { return std::abs(d) * (k % 2 == 1 ? R : 1.0); }

double largest_exit_difference(const std::vector<std::array<double, 4>>& a,
                               const std::vector<std::array<double, 4>>& b, double R) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < 4; ++k) d = std::max(d, exit_offset(k, a[i][k] - b[i][k], R));
  return d;
}

// Fringes that end at their edge (prmtr delta2 = 0) or just inside it: the
// field steps there from F(-delta2 g) Bf, about Bf/2, to Bf: on or right
// behind the entrance plane where the magnet has no straight parts (or
// straight parts of 3.3e-7 cm, a length rounded to eight digits, whose
// entrance straight part then ends on the step), across the axis where a
// turned edge crosses it near the design particle, and where straight
// parts reach past turned edges. Every time step that crosses that
// end ends on it, as where the default fringes end 3 g inside, so the step
// counts 40, 80, ..., 640 (time steps of at most g/2 = 2 cm down to g/32)
// approach each other at the order of the fourth-order time steps: each
// difference at most 1/4 of the one before (1/16 for h^4, the error's
// constant allowed to change by 4 from one count to the next), down to the
// floor of the placements onto planes. Those end within 1e-6 cm of their
// plane (each particle's onto the exit plane; the design particle's in the
// set-up passes that place and turn the exit plane for all), which moves
// an exit by about that in x, and by that over R in x' (1e-6 cm in the
// measure R x'): the floor is ten such placements, 1e-5 cm. A time step
// straddling the field's step of Bf/2 errs by some h/(6 R) in x' at each
// crossing, 3e-3 cm in the measure R x' at 40 steps, halving only with each
// doubling of the count.
// delta2 = 0 is the limit of delta2 -> 0: over its depth delta2 g a fringe
// holds F Bf instead of Bf, F from 0.50 at the edge to 0.51 at delta2 =
// 0.01, so an exit moves with delta2 at a nearly constant rate, and its
// move from delta2 to 0 shrinks ten times with delta2 from 0.01 to 0.001
// to 0.0001. A turned edge that the entrance plane cuts (no straight parts)
// changes that rate where the fringe's depth passes the plane, for some
// particles here by half: each move at most 1/4 of the one before, plus
// the floor.
TEST(BendElement, FringesEndingAtTheEdgeConvergeWithTheStepCount) {
  struct Case {
    const char* what;
    double angle, e1, e2, Ls;  // deg, deg, deg, cm
  };
  const Case cases[] = {
      {"45 deg, straight parts 3.3e-7 cm, edges 0/0: the entrance plane on the edge", 45.0, 0.0, 0.0,
       (78.539817 - arc_len(45.0)) / 2.0},
      {"45 deg, no straight parts, edges 15/15: the design particle crosses the end by the axis", 45.0, 15.0,
       15.0, 0.0},
      {"45 deg, straight parts 10 cm, edges 15/-10: the straight parts reach past turned edges", 45.0, 15.0,
       -10.0, 10.0},
      {"-60 deg, straight parts 5 cm, edges 0/30", -60.0, 0.0, 30.0, 5.0},
  };
  constexpr double kFloor = 1e-5;  // cm
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BendLine b = large_magnet(c.angle, c.Ls);
    b.width = 10.0;
    b.e1 = c.e1;
    b.e2 = c.e2;
    std::vector<std::array<double, 4>> before;
    double previous = 0.0;
    for (const int n : {40, 80, 160, 320, 640}) {
      b.nstep = n;
      const std::vector<std::array<double, 4>> now = shallow_fringe_exits(b, 0.0);
      if (!before.empty()) {
        SCOPED_TRACE(::testing::Message() << n / 2 << " against " << n << " steps");
        const double d = largest_exit_difference(before, now, b.R);
        if (n > 80) {
          EXPECT_LE(d, std::max(previous / 4.0, kFloor));
        }
        if (n == 640) {
          EXPECT_LE(d, kFloor);
        }
        previous = d;
      }
      before = now;
    }
    // The moves from delta2 = 0.01, 0.001 and 0.0001 to 0.
    b.nstep = 80;
    const auto at0 = shallow_fringe_exits(b, 0.0);
    std::vector<std::array<double, 4>> coarser;
    for (const double delta2 : {0.01, 0.001, 0.0001}) {
      const auto at = shallow_fringe_exits(b, delta2);
      for (std::size_t i = 0; i < coarser.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k) {
          EXPECT_LE(exit_offset(k, at0[i][k] - at[i][k], b.R),
                    exit_offset(k, at0[i][k] - coarser[i][k], b.R) / 4.0 + kFloor)
              << "delta2 " << delta2 << ", particle " << i << ", coordinate " << k;
        }
      coarser = at;
    }
  }
}

// The exit of a particle of the midplane (y = y' = 0) through the documented
// field of the magnet as the run set it up (its edges, exit plane, Bf and
// Enge sets), integrated here independently of the program's push: in time,
// classical Runge-Kutta steps of h = min(g, R)/200 up to the exit plane,
// onto it by Newton steps. Their error, mostly where the field's slope
// steps (see below), stays below 5e-9 g/R rad in x', under 4 % of the
// floor 1e-6 cm/R of the comparison for gaps up to 8 cm. On the midplane
// the field is (0, B_y, 0), B_y = Bf times F_in within delta2 g of the
// entrance edge alone, F_out within delta2 g of the exit edge alone, F_in +
// F_out - c within both, c the mean of the two profiles delta2 g inside
// their edges, and 1 elsewhere; F = 1/(1 + exp(c0 + c1 s/g)) at the
// distance s outside the edge, a straight edge being a circle of radius
// 1e6 cm. An edge's line bounds the pole on the side of its foot (the
// point nearest the arc centre) that holds the edge point; a distance d
// beyond the foot across the line, outside the edge's own straight part,
// the edge's fringe reaches with the share w = cos^2(pi d/2 g) up to d = g
// (1 on the pole's side): F is then taken as c + w (F - c), c that edge's
// own profile delta2 g inside it where the edge acts alone. Returns (x cm,
// x' rad) in the exit plane's frame.
std::pair<double, double> documented_field_exit(const Sim& s, const Particle& q) {
  const BendGeom& g = s.bmag_geom;
  const StepGeometry& ex = s.transport.step;
  const EngeSet& ci = s.fieldmap.enge_coef[1];
  const EngeSet& co = s.fieldmap.enge_coef[2];
  auto F = [&](const EngeSet& c, double sd) { return 1.0 / (1.0 + std::exp(c[0] + c[1] * sd / g.bend_gap)); };
  const double depth = -s.bend.delta2 * g.bend_gap;
  const double c = (F(ci, depth) + F(co, depth)) / 2.0;
  const double k = 1e6;
  // The share of an edge through (ex, ez) with direction (ec, es) (the
  // edge's unit vector in (x, z) is (ec, -es)) at (x, z): the foot of the
  // arc centre on its line, the unit vector from the foot towards the edge
  // point, and the distance d of the point behind the foot along it.
  auto share = [&](double ex0, double ez0, double ec, double es, double x, double z) {
    const double tx = ec, tz = -es;
    const double a = (g.arc_xc - ex0) * tx + (g.arc_zc - ez0) * tz;
    const double fx = ex0 + a * tx, fz = ez0 + a * tz;  // the foot
    const double n = std::hypot(ex0 - fx, ez0 - fz);
    const double d = n > 0.0 ? -((x - fx) * (ex0 - fx) + (z - fz) * (ez0 - fz)) / n : 0.0;
    if (d <= 0.0) return 1.0;
    if (d >= g.bend_gap) return 0.0;
    const double cs = std::cos(kPi * d / (2.0 * g.bend_gap));
    return cs * cs;
  };
  auto By = [&](double x, double z) {  // T
    const double ui = (x - g.edge_in_x) * g.edge_in_c - (z - g.edge_in_z) * g.edge_in_s;
    const double vi = (x - g.edge_in_x) * g.edge_in_s + (z - g.edge_in_z) * g.edge_in_c;
    const double uo = g.edge_out_c * (x - g.edge_out_x) - g.edge_out_s * (z - g.edge_out_z);
    const double vo = g.edge_out_c * (z - g.edge_out_z) + g.edge_out_s * (x - g.edge_out_x);
    const double fi = F(ci, std::sqrt((k + vi) * (k + vi) + ui * ui) - k);
    const double fo = F(co, std::sqrt((k + vo) * (k + vo) + uo * uo) - k);
    // Beyond the straight parts: the entrance one ends at the entrance edge
    // point's z, the exit one begins on the exit edge point's plane
    // normal to the exit axis.
    const bool in_straight = z <= g.edge_in_z;
    const bool out_straight = (x - g.edge_out_x) * ex.exit_nx + (z - g.edge_out_z) * ex.exit_nz >= 0.0;
    const double wi = in_straight ? 1.0 : share(g.edge_in_x, g.edge_in_z, g.edge_in_c, g.edge_in_s, x, z);
    const double wo = out_straight ? 1.0 : share(g.edge_out_x, g.edge_out_z, g.edge_out_c, g.edge_out_s, x, z);
    const bool in = vi >= depth && wi > 0.0, out = vo >= depth && wo > 0.0;
    double f = 1.0;
    if (in && out)
      f = c + wi * (fi - c) + wo * (fo - c);
    else if (in)
      f = F(ci, depth) + wi * (fi - F(ci, depth));
    else if (out)
      f = F(co, depth) + wo * (fo - F(co, depth));
    return s.ref.field1 * f / 1e4;
  };
  // (x, z, beta_x, beta_z) in c t; |beta| is constant in a magnetic field.
  const double beta = speed_of_w(q.w);
  const double G = (s.ref.QDESIGN / s.ref.ADESIGN) * 0.0032184034535 * std::sqrt(1.0 - beta * beta);
  using S4 = std::array<double, 4>;
  auto f = [&](const S4& y) {
    const double b = By(y[0], y[1]);
    return S4{y[2], y[3], -G * y[3] * b, G * y[2] * b};
  };
  auto rk4 = [&](S4& y, double h) {
    S4 k1 = f(y), t, k2, k3, k4;
    for (int j = 0; j < 4; ++j) t[j] = y[j] + h / 2 * k1[j];
    k2 = f(t);
    for (int j = 0; j < 4; ++j) t[j] = y[j] + h / 2 * k2[j];
    k3 = f(t);
    for (int j = 0; j < 4; ++j) t[j] = y[j] + h * k3[j];
    k4 = f(t);
    for (int j = 0; j < 4; ++j) y[j] += h / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
  };
  const double bz = beta / std::sqrt(1.0 + q.xp * q.xp);
  S4 y{q.x, 0.0, q.xp * bz, bz};
  auto d = [&](const S4& v) { return (v[0] - ex.exit_px) * ex.exit_nx + (v[1] - ex.exit_pz) * ex.exit_nz; };
  const double h = std::min(g.bend_gap, g.bend_radius) / 200.0;
  while (d(y) < 0.0) rk4(y, h);
  for (int it = 0; it < 4; ++it) rk4(y, -d(y) / (ex.exit_nx * y[2] + ex.exit_nz * y[3]));
  const double vn = ex.exit_nx * y[2] + ex.exit_nz * y[3];
  const double vt = ex.exit_nz * y[2] - ex.exit_nx * y[3];
  return {(y[0] - ex.exit_px) * ex.exit_nz - (y[1] - ex.exit_pz) * ex.exit_nx, vt / vn};
}

// Magnets whose fringes overlap (kOverlapCases) at any step count: the
// design particle leaves on the exit axis, and every particle of the
// midplane leaves where the independent integration of the documented
// field (documented_field_exit) puts it, those off the midplane where the
// finest count does. A step is cut into time steps no longer than g/2 and
// R/10, so they are no longer than h = min(L/nstep, g/2, R/10). On x'' =
// B_y/(B rho) a fourth-order step errs as Simpson's rule: h^5 |F''''|/2880
// per step where the field is smooth, so over both edges x' errs by at
// most 2 (h^4/2880) (c1/g)^3 (5/12)/R (5/12 = the integral of |d^4/du^4|
// of 1/(1 + e^u)). Where a fringe region begins, delta2 g inside its edge,
// the field keeps its value but its slope steps by |F'(-3 g)| = (c1/g) F
// (1 - F) = 2.2e-3/g, and a step across such a kink errs by at most h^2/24
// times it, twice along the path. x errs by at most the path length L
// times the error of x'. Each particle is set onto the exit plane to within
// 1e-6 cm, which moves x' by up to 1e-6 cm/R (the floor of the fine
// counts). A step of 9.5e-4 Bf where a fringe region ends (the product
// F_in F_out) would add a first-order error of up to 9.5e-4 h/(3 R) at each
// crossing, 1.4e-5 at 40 steps of the 60 deg magnet, seven times these
// bounds.
TEST(BendElement, OverlappingFringesFollowTheDocumentedFieldAtAnyStepCount) {
  std::vector<Particle> beam{Particle{},
                             Particle{0.2, 2e-3, 0.0, 0.0, 0.0, 999.0},
                             Particle{-0.2, 2e-3, 0.0, 0.0, 0.0, 1001.0},
                             Particle{0.2, -2e-3, 0.0, 0.0, 0.0, 1001.0},
                             Particle{-0.2, -2e-3, 0.0, 0.0, 0.0, 999.0}};
  const std::size_t midplane = beam.size();
  beam.push_back(Particle{0.1, 1e-3, 0.3, -4e-4});
  beam.push_back(Particle{-0.1, 0.0, -0.2, 1e-3, 0.0, 1000.5});
  for (Particle& q : beam)
    if (q.w == 0.0) q.w = 1000.0;
  for (const OverlapCase& c : kOverlapCases) {
    const double c1 = kBendEngeDefault[1];
    const double F3 = edge_profile(-3.0 * c.gap, c.gap);
    const double kink = c1 / c.gap * F3 * (1.0 - F3);  // 1/cm
    auto tolerance = [&](const Sim& s) {  // {x cm, x' rad}
      const double h = std::min({s.ref.elem_len / s.ref.nstep, 0.5 * c.gap, 0.1 * c.R});
      const double xp =
          2.0 * (std::pow(h, 4) / 2880.0 * std::pow(c1 / c.gap, 3) * (5.0 / 12.0) + h * h / 24.0 * kink) / c.R;
      return std::pair{xp * s.ref.elem_len, xp + 1e-6 / c.R};
    };
    // Without straight parts the exit plane turns most: the set-up of
    // init_COSY = 1 too, from the ideal geometry in one pass.
    for (const int mode : c.Ls == 0.0 ? std::vector<int>{0, 1} : std::vector<int>{0}) {
    std::vector<std::vector<double>> off;  // x, x' of the particles off the midplane, per count
    std::vector<std::pair<double, double>> tol;
    for (const int nstep : {1, 40, 200}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << nstep << " steps, init_COSY " << mode);
      BendRun r;
      r.s.config.init_COSY = mode;
      BendLine b = case_line(c);
      b.nstep = nstep;
      r.run(b, beam);
      const ParticleArrays& p = r.s.particles;
      tol.push_back(tolerance(r.s));
      const auto [tx, txp] = tol.back();
      EXPECT_LT(std::abs(p.x[1][0]), tx);
      EXPECT_LT(std::abs(p.xp[1][0]), txp);
      for (std::size_t i = 0; i < beam.size(); ++i) {
        ASSERT_EQ(p.status[1][i], 0) << i;
        if (i >= midplane) continue;
        const auto [x, xp] = documented_field_exit(r.s, beam[i]);
        EXPECT_NEAR(p.x[1][i], x, tx) << i;
        EXPECT_NEAR(p.xp[1][i], xp, txp) << i;
      }
      off.push_back({});
      for (std::size_t i = midplane; i < beam.size(); ++i) {
        off.back().push_back(p.x[1][i]);
        off.back().push_back(p.xp[1][i]);
      }
    }
    for (std::size_t k = 0; k + 1 < off.size(); ++k)
      for (std::size_t j = 0; j < off[k].size(); ++j) {
        const double t = j % 2 == 0 ? tol[k].first + tol.back().first : tol[k].second + tol.back().second;
        EXPECT_NEAR(off[k][j], off.back()[j], t) << c.what << ", count " << k << ", value " << j;
      }
    }
  }
}

// Magnets whose edge lines stop bounding the pole within the fringe: the
// line through the arc centre along an edge's normal crosses the design
// path less than delta2 g from the edge's line (a radius of a few gaps,
// edges turned by 30 deg), where that edge's fringe once ended with a step
// of Bf (c - F): 17 % of Bf on the entrance straight part of the first
// magnet, 5 %, 1.3 % and 3 % on the arcs of the others (whose fringes
// stand apart). Straight parts of 10 cm (5 cm for the last), width 10 cm.
struct EdgeEndCase {
  const char* what;
  double R, angle, gap, e1, e2, Ls;
};
const EdgeEndCase kEdgeEndCases[] = {
    {"R 10 cm, 45 deg, gap 8 cm, edges +30 and -30 deg", 10.0, 45.0, 8.0, 30.0, -30.0, 10.0},
    {"R 20 cm, 90 deg, gap 8 cm, edges -30 and +30 deg", 20.0, 90.0, 8.0, -30.0, 30.0, 10.0},
    {"R 30 cm, 150 deg, gap 8 cm, edges +30 and -30 deg", 30.0, 150.0, 8.0, 30.0, -30.0, 10.0},
    {"R 15 cm, 60 deg, gap 6 cm, edges -25 and -10 deg", 15.0, 60.0, 6.0, -25.0, -10.0, 5.0},
};

// The field along the design path of the ideal geometry and w/4 to either
// side of it has no step larger than the fringe's own end, (1 - c) Bf =
// 9.5e-4 Bf: between points dl apart B_y changes by at most Bf dl (c1/(4 g)
// + pi/(2 g)) per edge (the Enge profile's slope and that of its share
// cos^2(pi d/2 g) beyond the foot, times |F - c| <= 1), plus that end.
TEST(BendField, FringesEndWithoutAStepWhereTheirEdgeStopsBoundingThePole) {
  for (const EdgeEndCase& c : kEdgeEndCases) {
    SCOPED_TRACE(c.what);
    BendRun r;
    const BendLine b = case_line(c);
    r.geometry(b);
    const BendFieldData d = bend_field_data(r.s);
    const double Bf = d.Bf;
    const double rate = 2.0 * (kBendEngeDefault[1] / (4.0 * b.gap) + kPi / (2.0 * b.gap)) * Bf;
    const double end = (1.0 - edge_profile(-3.0 * b.gap, b.gap)) * Bf;
    const double a = c.angle * kDegToRad;
    const double end_x = c.R * std::cos(a) - c.R, end_z = c.Ls + c.R * std::sin(a);
    for (const double off : {-0.25 * b.width, 0.0, 0.25 * b.width}) {
      auto By = [&](double l) {
        double x, z, nx, nz;  // path point and outward normal
        if (l <= c.Ls) {
          x = 0.0, z = l, nx = 1.0, nz = 0.0;
        } else if (l <= c.Ls + a * c.R) {
          const double th = (l - c.Ls) / c.R;
          x = c.R * std::cos(th) - c.R, z = c.Ls + c.R * std::sin(th), nx = std::cos(th), nz = std::sin(th);
        } else {
          const double t = l - c.Ls - a * c.R;
          x = end_x - t * std::sin(a), z = end_z + t * std::cos(a), nx = std::cos(a), nz = std::sin(a);
        }
        const BendFieldPoint p = bmag_field(d, x + off * nx, 0.0, z + off * nz);
        EXPECT_TRUE(p.inside) << l;
        return p.B[1];
      };
      const double dl = b.gap / 400.0;
      double worst = 0.0;
      for (double l = 0.0; l + dl <= b.L; l += dl) worst = std::max(worst, std::abs(By(l + dl) - By(l)) - rate * dl);
      EXPECT_LE(worst, end * (1.0 + 1e-9)) << off;
    }
  }
}

// The same magnets at any step count: the design particle leaves on the
// exit axis and every particle of the midplane where the independent
// integration of the documented field (documented_field_exit) puts it.
// Time steps of at most h = min(L/nstep, g/2, R/10) err as in
// OverlappingFringesFollowTheDocumentedFieldAtAnyStepCount where the field
// is smooth, and where a fringe or its share ends in one edge's region
// alone, at the step (1 - c) Bf, by at most j h/(3 R) with j = 1 - c per
// crossing (Simpson's weights straddling the step), at most four times.
TEST(BendElement, FringesEndingWhereTheirEdgeStopsFollowTheDocumentedField) {
  std::vector<Particle> beam{Particle{}, Particle{0.2, 2e-3, 0.0, 0.0, 0.0, 999.0},
                             Particle{-0.2, -2e-3, 0.0, 0.0, 0.0, 1001.0}, Particle{0.5, 0.0, 0.0, 0.0}};
  for (Particle& q : beam)
    if (q.w == 0.0) q.w = 1000.0;
  for (const EdgeEndCase& c : kEdgeEndCases) {
    const double c1 = kBendEngeDefault[1];
    const double F3 = edge_profile(-3.0 * c.gap, c.gap);
    for (const int nstep : {1, 7, 60}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << nstep << " steps");
      BendRun r;
      BendLine b = case_line(c);
      b.nstep = nstep;
      r.run(b, beam);
      const ParticleArrays& p = r.s.particles;
      const double h = std::min({r.s.ref.elem_len / nstep, 0.5 * c.gap, 0.1 * c.R});
      const double txp = 2.0 * std::pow(h, 4) / 2880.0 * std::pow((c1 + kPi) / c.gap, 3) * (5.0 / 12.0) / c.R +
                         4.0 * (1.0 - F3) * h / (3.0 * c.R) + 1e-6 / c.R;
      const double tx = txp * r.s.ref.elem_len;
      EXPECT_LT(std::abs(p.x[1][0]), tx);
      EXPECT_LT(std::abs(p.xp[1][0]), txp);
      for (std::size_t i = 0; i < beam.size(); ++i) {
        ASSERT_EQ(p.status[1][i], 0) << i;
        const auto [x, xp] = documented_field_exit(r.s, beam[i]);
        EXPECT_NEAR(p.x[1][i], x, tx) << i;
        EXPECT_NEAR(p.xp[1][i], xp, txp) << i;
      }
    }
  }
}

// Independent reference for any angle: with a gap of 0.1 cm (1e-3 R) the
// magnet is nearly a hard-edge sector, whose first-order map between its
// entrance and exit planes is D(Ls) S D(Ls), S = (cos a, R sin a; -sin a/R,
// cos a), with the dispersion (R (1 - cos a) + Ls sin a, sin a) per dp/p
// (x outwards). Offsets from the design particle of 0.05 cm, 0.5 mrad and
// dW/W = 1e-3 give the map to 2e-3 (the fringes of 0.1 cm and the second
// order). One step over 330 deg checks the particles whose own path to
// the plane is 0.3 cm longer than the reference's (60 sub-steps): the last
// aim at the plane took it in one time step, and D' came out 0.72 for 0.50;
// 270 deg without straight parts ends behind the entrance plane, where the
// exit fringe once stopped at the exit plane.
TEST(BendElement, AnyAngleFollowsTheHardEdgeSectorMap) {
  struct Case {
    double angle, Ls;
    int nstep;
  } const cases[] = {{200.0, 10.0, 37}, {270.0, 10.0, 1}, {270.0, 0.0, 37}, {300.0, 10.0, 120}, {330.0, 0.0, 1}};
  const double W = 1000.0;
  const double gamma = W / kAmuKev + 1.0;
  const double dpp = 1e-3 * gamma / (gamma + 1.0);
  const double x0 = 0.05, xp0 = 5e-4;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle << " deg, Ls " << c.Ls << ", " << c.nstep << " steps");
    BendRun r;
    BendLine b = large_magnet(c.angle, c.Ls);
    b.gap = 0.1;
    b.width = 10.0;
    b.nstep = c.nstep;
    r.run(b, {Particle{}, Particle{x0, 0.0}, Particle{0.0, xp0}, Particle{0, 0, 0, 0, 0, W * (1 + 1e-3)}});
    const ParticleArrays& p = r.s.particles;
    const double a = c.angle * kDegToRad, co = std::cos(a), si = std::sin(a), L = c.Ls;
    const double M11 = co - L * si / kR;
    const double M12 = co * L + kR * si + L * (co - L * si / kR);
    const double M21 = -si / kR;
    const double M22 = co - L * si / kR;
    EXPECT_LT(std::abs(p.x[1][0]), 1e-5);
    EXPECT_LT(std::abs(p.xp[1][0]), 1e-6);
    EXPECT_NEAR((p.x[1][1] - p.x[1][0]) / x0, M11, 2e-3);
    EXPECT_NEAR((p.xp[1][1] - p.xp[1][0]) / x0 * kR, M21 * kR, 2e-3);
    EXPECT_NEAR((p.x[1][2] - p.x[1][0]) / xp0 / kR, M12 / kR, 2e-3);
    EXPECT_NEAR((p.xp[1][2] - p.xp[1][0]) / xp0, M22, 2e-3);
    EXPECT_NEAR((p.x[1][3] - p.x[1][0]) / dpp / kR, (kR * (1 - co) + L * si) / kR, 2e-3);
    EXPECT_NEAR((p.xp[1][3] - p.xp[1][0]) / dpp, si, 2e-3);
  }
}

// First-order optics of the reference magnet, drifts Ls on both sides of a
// 90-degree sector: x = M11 x0 + M12 x'0 + D dp/p with M12 = R - Ls^2/R,
// M21 = -1/R and D = R (1 - cos a) + Ls sin a outwards; dp/p = dW/W
// gamma/(gamma + 1). The fringes shift these by O(g/R): 2 % at g = 2 cm.
TEST(BendElement, DispersionAndTransferMatrix) {
  const double W = 1000.0;
  const double gamma = W / kAmuKev + 1.0;
  const double disp = 1e-3 * (kR + kLs) * gamma / (gamma + 1.0);  // 0.05503 cm
  for (double gap : {2.0, 0.5}) {
    BendRun r;
    BendLine b;
    b.gap = gap;
    r.run(b, {Particle{}, Particle{0, 0, 0, 0, 0, W * (1 + 1e-3)}, Particle{0, 1e-4},
              Particle{1e-3, 0}});
    const ParticleArrays& p = r.s.particles;
    const double tol = gap == 2.0 ? 0.02 : 0.006;
    // Offsets from the design particle of the beam (slot 0).
    EXPECT_NEAR((p.x[1][1] - p.x[1][0]) / disp, 1.0, tol) << gap;
    EXPECT_NEAR((p.x[1][2] - p.x[1][0]) / 1e-4 / (kR - kLs * kLs / kR), 1.0, 0.02) << gap;
    EXPECT_NEAR((p.xp[1][3] - p.xp[1][0]) / 1e-3 * kR, -1.0, 0.02) << gap;
  }
}

// A negative angle mirrors the magnet in x: a beam mirrored in x leaves
// with x, x' negated and y, y', phase, energy unchanged, in both set-up modes.
TEST(BendElement, NegativeAngleMirrorsInX) {
  const std::vector<Particle> beam{Particle{}, Particle{0.2, 3e-3, 0.1, -2e-3, 0.05, 1001.0},
                                   Particle{-0.3, -1e-3, -0.2, 1e-3, -0.1, 998.0}};
  std::vector<Particle> mirrored = beam;
  for (Particle& q : mirrored) q.x = -q.x, q.xp = -q.xp;
  for (int mode : {0, 1}) {
    BendRun plus;
    BendRun minus;
    plus.s.config.init_COSY = mode;
    minus.s.config.init_COSY = mode;
    plus.run(BendLine{}, beam);
    BendLine neg;
    neg.angle = -90.0;
    minus.run(neg, mirrored);
    EXPECT_LT(minus.s.ref.field1, 0.0);
    EXPECT_NEAR(minus.s.transport.step.exit_nx, -plus.s.transport.step.exit_nx, 1e-15);
    const ParticleArrays& a = plus.s.particles;
    const ParticleArrays& m = minus.s.particles;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(m.x[1][i], -a.x[1][i], 1e-12) << mode << " " << i;
      EXPECT_NEAR(m.xp[1][i], -a.xp[1][i], 1e-12) << mode << " " << i;
      EXPECT_NEAR(m.y[1][i], a.y[1][i], 1e-12) << mode << " " << i;
      EXPECT_NEAR(m.yp[1][i], a.yp[1][i], 1e-12) << mode << " " << i;
      EXPECT_NEAR(m.phase[1][i], a.phase[1][i], 1e-12) << mode << " " << i;
      EXPECT_NEAR(m.beta[1][i], a.beta[1][i], 1e-12) << mode << " " << i;
    }
    // The exit frames turn the other way.
    EXPECT_NEAR(minus.s.frame.exit.axes[2][0], -plus.s.frame.exit.axes[2][0], 1e-12);
  }
}

// Four 90-degree magnets close the frame: back at the origin with unit axes.
TEST(BendElement, FourQuarterTurnsCloseTheFrame) {
  BendRun r;
  r.state(1, 1.0, 1.0, {Particle{}, Particle{}, Particle{}});
  for (int n = 1; n <= 4; ++n) {
    r.set_line(n, BendLine{});
    bmag_element(r.s, n);
    r.s.frame.entry = r.s.frame.exit;
  }
  const Frame& f = r.s.frame.exit;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(f.origin[i], 0.0, 1e-9) << i;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(f.axes[i][j], i == j ? 1.0 : 0.0, 1e-12) << i << j;
  }
}

// The fringe integrals of a straight edge with Ls = 20 g: k1 = 0.430627 (the
// infinite-range value 1/c1 = 0.431034 less the cut tails) and Heff =
// 3.00178 g; the listing lines in their formats; IFLAG_LOG is consumed.
TEST(BendElement, FringeListing) {
  BendRun r;
  BendLine b;
  b.L = 80.0 + arc_len(90.0);
  r.s.state.IFLAG_LOG = 1;
  r.run(b, {Particle{}});
  EXPECT_EQ(r.s.state.IFLAG_LOG, 0);
  const std::vector<std::string> lines = r.file_lines("log.dat");
  auto find = [&](const std::string& head) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(head, 0) == 0) return i;
    return lines.size();
  };
  const std::size_t k1 = find("       k1=");
  ASSERT_LT(k1, lines.size());
  std::string knum = lines[k1].substr(10, 15);
  knum[knum.find('D')] = 'E';
  EXPECT_NEAR(std::stod(knum), 0.430627, 1e-4 * 0.430627);
  EXPECT_EQ(lines[k1].size(), 25u);
  const std::string heff = lines[k1 + 1];
  EXPECT_EQ(heff.substr(0, 10), "     Heff=");
  EXPECT_EQ(heff.size(), 31u);
  std::string hnum = heff.substr(10, 15);
  hnum[hnum.find('D')] = 'E';
  EXPECT_NEAR(std::stod(hnum) / 2.0, 3.00178, 3e-4);
  EXPECT_EQ(heff.substr(25), " cm   ");
  EXPECT_EQ(lines[k1 + 2], "     Ls/g=20.000");
  EXPECT_EQ(lines[k1 + 3], "     L+/g=20.000");
  EXPECT_EQ(lines[k1 + 4], "     L-/g=20.000");
  const std::size_t bf = find("       Bf=");
  ASSERT_LT(bf, lines.size());
  // (A10,F15.2,A6), (A10,D15.6,A6), (A10,F15.8): the texts right-aligned in 10 columns.
  EXPECT_EQ(lines[bf], "       Bf=        1440.13 G    ");
  EXPECT_EQ(lines[bf - 1], "       !* BENDING MAGNET *!");
  EXPECT_EQ(lines[bf + 1], "       Ps=   0.431739D+02 MeV/c");
  EXPECT_EQ(lines[bf + 2], "   betgam=     0.04634911");
  EXPECT_EQ(lines[k1 - 1], "  entrance fringing field");
  // The table: nstep + 1 lines (F12.4,F15.5) from -3 g, where F = 1/(1 +
  // exp(c0 - 3 c1)) = 0.99905.
  EXPECT_EQ(lines[k1 + 6], "     -6.0000        0.99905");
  EXPECT_EQ(lines[k1 + 6 + 100].substr(0, 12), "     40.0000");
  std::size_t traj_head = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == std::string(21, ' ') + " The reference particle trajectory") traj_head = i;
  ASSERT_LT(traj_head, lines.size());
  EXPECT_EQ(lines[traj_head + 1].size(), 7u * 15u + 6u);
  // A second magnet lists nothing.
  BendRun r2;
  r2.run(b, {Particle{}});
  for (const std::string& l : r2.file_lines("log.dat")) EXPECT_EQ(l.find("k1="), std::string::npos);
}

// Few steps: one step keeps rows 0 and 1 with the stored entrance and exit
// values; with 1 and 2 steps the 10- and 30-degree magnets lose nobody.
TEST(BendElement, FewSteps) {
  for (auto [deg, nstep] : {std::pair{10.0, 1}, std::pair{10.0, 2}, std::pair{30.0, 2}}) {
    {
      BendRun r;
      BendLine b;
      b.angle = deg;
      b.L = arc_len(deg);  // no straight parts: one step spans the arc
      b.nstep = nstep;
      r.run(b, {Particle{}, Particle{0.3, 2e-3, 0.2, -1e-3}, Particle{-0.5, -3e-3, -0.1, 2e-3, 0.0, 1010.0}});
      for (int i = 0; i < 3; ++i) EXPECT_EQ(r.s.particles.status[1][i], 0) << deg << " " << nstep << " " << i;
      const RefPath& path = r.s.ref_path;
      if (nstep == 1) {
        EXPECT_EQ(path(0, kRefW), r.s.history.ref_W_in[1]);
        EXPECT_EQ(path(1, kRefW), r.s.history.ref_W_out[1]);
        EXPECT_EQ(path(1, kRefPhase), r.s.history.ref_phase_out[1]);
        EXPECT_EQ(path(1, kRefX), r.s.transport.step.exit_px);
      }
    }
  }
}

// Particles driven into the gap inside the arc are lost at their positions
// on the curved path: within w/2 of the arc (or in a straight part), |Y|
// within one step's travel of the half gap, z := s of the previous row +
// z_entry.
TEST(BendElement, LossesLieOnTheCurvedPath) {
  BendRun r;
  std::vector<Particle> beam{Particle{}};
  for (int j = 1; j <= 20; ++j) beam.push_back(Particle{0.0, 0.0, 0.0, (j % 2 ? 1 : -1) * 0.004 * j});
  beam.push_back(Particle{});
  beam.push_back(Particle{});
  r.run(BendLine{}, beam);
  const std::vector<std::string> lost = r.file_lines("lost.dat");
  const BendGeom& g = r.s.bmag_geom;
  const double step = r.s.ref.elem_len / 100;
  int n = 0;
  for (const std::string& rec : lost) {
    if (rec.size() < 100 || rec.find("bmag") == std::string::npos) continue;
    ++n;
    const std::vector<double> v = lost_record_numbers(rec);
    const double x = v[6], y = v[7], z = v[8];
    const double rr = std::hypot(x - g.arc_xc, z - g.arc_zc);
    const bool on_arc = std::abs(rr - kR) <= g.half_width + 1e-3;
    const bool straight = z <= g.edge_in_z || x <= g.edge_out_x;
    EXPECT_TRUE(on_arc || straight) << rec;
    EXPECT_LE(std::abs(y), g.half_gap + 1e-3);
    EXPECT_GE(std::abs(y), g.half_gap - step * 0.004 * 20);
  }
  EXPECT_GT(n, 5);
  int dead = 0;
  for (int i = 1; i <= 20; ++i)
    if (r.s.particles.status[1][i] < 0) {
      ++dead;
      const double zl = r.s.particles.z[1][i] - r.s.ref.z_entry;
      EXPECT_NEAR(std::remainder(zl, step), 0.0, 1e-9);
    }
  EXPECT_EQ(dead, n);
}

// The path length of the reference differs from L by the fringes; the
// excess falls towards 0 as the gap shrinks, as g^2 (the fringe bends the
// path over a length ~g at an angle ~g/R), and sums over magnets. 1000
// steps resolve the Enge length g/c1 of the smallest gap.
TEST(BendElement, PathExcessShrinksWithTheGapAndSums) {
  double last = 1e9;
  double last_excess = 0.0;
  for (double gap : {2.0, 1.0, 0.5, 0.25}) {
    BendRun r;
    BendLine b;
    b.gap = gap;
    b.nstep = 1000;
    r.run(b, {Particle{}});
    const double excess = r.s.ref.z_offset;
    EXPECT_NEAR(excess, r.s.bmag_geom.ref_path_len - b.L, 1e-12);
    EXPECT_LT(std::abs(excess), last) << gap;
    if (gap < 2.0) {
      EXPECT_NEAR(last_excess / excess, 4.0, 0.3) << gap;
    }
    last = std::abs(excess);
    last_excess = excess;
    // A second magnet adds its own excess.
    r.set_line(2, b);
    bmag_element(r.s, 2);
    EXPECT_NEAR(r.s.ref.z_offset, 2 * excess, 1e-9);
  }
}

// An enge line named by enge_src(3, 1) gives the entrance coefficients; the
// exit edge keeps the bend defaults. At the entrance edge (s = 0, y = 0)
// B_y = Bf / (1 + exp(c0)).
TEST(BendElement, EngeLineSetsTheEntranceEdge) {
  BendRun r;
  r.line(5, "enge", 1, {0.5, 3.0, 0.1, 0.0, 0.0, 0.0});
  r.s.type_rec.enge_src[3][1] = 5;
  r.run(BendLine{}, {Particle{}});
  EXPECT_EQ(r.s.fieldmap.enge_coef[1], (EngeSet{0.5, 3.0, 0.1, 0.0, 0.0, 0.0}));
  EXPECT_EQ(r.s.fieldmap.enge_coef[2], kBendEngeDefault);
  const BendFieldData d = bend_field_data(r.s);
  const BendGeom& g = r.s.bmag_geom;
  const BendFieldPoint p = bmag_field(d, g.edge_in_x, 0.0, g.edge_in_z);
  EXPECT_EQ(p.region, kBendEntranceFringe);
  EXPECT_NEAR(p.B[1] / d.Bf, 1.0 / (1.0 + std::exp(0.5)), 1e-12);
  // The design particle still leaves on the exit axis.
  EXPECT_LT(std::abs(r.s.particles.x[1][0]), 1e-4);
}

// Bad lines stop before the set-up, naming the line and the value.
TEST(BendElement, BadLinesStop) {
  struct Case {
    BendLine b;
    int cosy;
    const char* text;
  };
  BendLine base;
  std::vector<Case> cases;
  auto with = [&](auto f, int cosy, const char* text) {
    BendLine b = base;
    f(b);
    cases.push_back({b, cosy, text});
  };
  with([](BendLine& b) { b.nstep = 0; }, 0, "step count 0");
  with([](BendLine& b) { b.R = 0.0; }, 0, "radius P2 = 0");
  with([](BendLine& b) { b.angle = 0.0; }, 0, "angle P3 = 0");
  with([](BendLine& b) { b.angle = -360.0; }, 0, "angle P3 = -360");
  with([](BendLine& b) { b.L = 150.0; }, 0, "length P1 = 150");
  with([](BendLine& b) { b.gap = -1.0; }, 0, "gap P4 = -1");
  with([](BendLine& b) { b.width = 0.0; }, 0, "width P5 = 0");
  with([](BendLine&) {}, 2, "init_COSY = 2");
  for (const Case& c : cases) {
    BendRun r;
    r.s.config.init_COSY = c.cosy;
    const std::string msg = fatal_text([&] { r.run(c.b, {Particle{}}); });
    EXPECT_NE(msg.find("element 1 (bmag)"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
  }
}

// The time steps of a step: one for a step no longer than the sub-step
// length g/2 (at most R/10), else as many as make each no longer; counted
// in floating point, so that a count beyond any integer (the 1e5 cm magnet
// of gap 1e-6 cm in one step: 2e11) is a number, bounded before it becomes
// one. A line whose reference would take more than kMaxBendTimeSteps over
// the magnet stops when it is read, with the step count that does, or
// where no count does, the gap (or the radius) that does; the values named
// are read without a stop.
TEST(BendElement, TimeStepsAreCountedAndBoundedAtRead) {
  EXPECT_EQ(bend_substep_length(100.0, 4.0), 2.0);
  EXPECT_EQ(bend_substep_length(10.0, 40.0), 1.0);
  EXPECT_EQ(bend_substep_count(2.0, 100.0, 4.0), 1.0);
  EXPECT_EQ(bend_substep_count(2.000001, 100.0, 4.0), 2.0);
  EXPECT_EQ(bend_substep_count(11.0, 100.0, 4.0), 6.0);
  EXPECT_EQ(bend_substep_count(1e5, 100.0, 1e-6), 2e11);
  struct Case {
    double L, R, angle, gap;
    int nstep;
    std::vector<std::string> texts;  // empty: read without a stop
  };
  const double L45 = 2 * kLs + arc_len(45.0);  // 98.5398 cm
  const Case cases[] = {
      {1e5, 100.0, 45.0, 1e-6, 1,
       {"element 1 (bmag): 1 step (x10) of 100000 cm", "at most 5e-07 cm", "takes 200000000000 time steps",
        "more than the 50000", "give a gap (x4) of at least 4 cm"}},
      {1e5, 100.0, 45.0, 4.0, 1, {}},
      {L45, 100.0, 45.0, 0.001, 1, {"takes 197080 time steps", "give a gap (x4) of at least 0.00395 cm"}},
      {L45, 100.0, 45.0, 0.001, 40, {"40 steps (x10)", "take 197080 time steps", "gap (x4) of at least 0.00395 cm"}},
      {L45, 100.0, 45.0, 0.00395, 1, {}},
      // 49,990 time steps in one step, but 999 steps of 51 take 50,949.
      {L45, 100.0, 45.0, 0.0039424, 999, {"take 50949 time steps", "give 909 steps (x10)"}},
      {L45, 100.0, 45.0, 0.0039424, 909, {}},
      {9e6, 100.0, 45.0, 3.0, 1, {"give a radius (x2) of at least 1800 cm and a gap (x4) of at least 360 cm"}},
      {9e6, 1800.0, 45.0, 360.0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.L << " " << c.gap << " " << c.nstep);
    BendRun r;
    BendLine b;
    b.L = c.L;
    b.R = c.R;
    b.angle = c.angle;
    b.gap = c.gap;
    b.nstep = c.nstep;
    std::string msg;
    try {
      r.geometry(b);
    } catch (const FatalStop& stop) {
      for (const std::string& line : stop.lines()) msg += line + "\n";
    }
    if (c.texts.empty()) {
      EXPECT_EQ(msg, "");
      const double steps = static_cast<double>(r.s.bmag_geom.substeps) * c.nstep;
      EXPECT_LE(steps, kMaxBendTimeSteps);
      EXPECT_EQ(r.s.bmag_geom.substeps, bend_substep_count(c.L / c.nstep, c.R, c.gap));
    }
    for (const std::string& t : c.texts) EXPECT_NE(msg.find(t), std::string::npos) << t << " in\n" << msg;
    EXPECT_EQ(msg.find("-2147483648"), std::string::npos) << msg;
  }
}

// The second edge field, convex (k > 0) and concave (k < 0) edges, on and
// off the midplane: at distance t outside the edge circle of radius |k|
// centred at v = -k, B_y(y = 0) = Bf F(t) (F(0) = 1/(1 + exp(c0)) on the
// edge itself), and off the midplane the longitudinal field B_s points along
// the circle's outward normal, away from the magnet: (B_u, B_v) is parallel
// to sign(k) (u, k + v), pointing out of the circle for a convex edge and
// into it for a concave one. Everywhere the field is that of bmag_edge_field.
TEST(BendField, SecondEdgeFieldFollowsConvexAndConcaveEdges) {
  BendRun r;
  r.geometry(BendLine{});
  BendFieldData d = bend_field_data(r.s);
  for (double curv : {1.0 / 50.0, 1e-6, -1.0 / 50.0, -1e-3}) {
    d.geom.edge_curv_in = curv;
    d.geom.edge_curv_out = curv;
    const double k = 1.0 / curv;
    for (std::int32_t region : {kBendEntranceFringe, kBendExitFringe}) {
      for (double u : {-20.0, 0.0, 15.0}) {
        for (double t : {-1.5, 0.0, 0.8}) {
          SCOPED_TRACE(::testing::Message() << "curv " << curv << " region " << region << " u " << u << " t " << t);
          const double rho = std::abs(k) + (k > 0 ? t : -t);
          const double w = std::sqrt(rho * rho - u * u);
          const double v = k > 0 ? w - k : -k - w;
          const Vec3 B0 = bmag_edge_field2(d, region, u, 0.0, v);
          EXPECT_NEAR(B0[1] / d.Bf, edge_profile(t, 2.0), 1e-9);
          EXPECT_EQ(B0[0], 0.0);
          EXPECT_EQ(B0[2], 0.0);
          const double y = 0.5;
          const Vec3 B = bmag_edge_field2(d, region, u, y, v);
          // Outward normal of the edge: sign(k) (u, k + v)/rho.
          const double sg = k > 0 ? 1.0 : -1.0;
          const double nu = sg * u / rho, nv = sg * (k + v) / rho;
          const double Bs = B[0] * nu + B[2] * nv;
          EXPECT_NEAR(B[0] * nv - B[2] * nu, 0.0, 1e-9 * std::abs(d.Bf));  // no part along the edge
          // B_s = Bf y (F' - y^2 F'''/6 + y^4 F^(5)/120): negative above the
          // midplane, where the Enge profile falls outward (F' < 0).
          const EngeValues F = enge_function(2.0, t, kBendEngeDefault);
          const double y2 = y * y;
          EXPECT_NEAR(Bs, d.Bf * y * (F[1] - y2 * F[3] / 6.0 + y2 * y2 * F[5] / 120.0), 1e-9 * std::abs(d.Bf));
          EXPECT_LT(Bs * d.Bf, 0.0);
          const Vec3 B1 = bmag_edge_field(d, region, u, y, v);
          for (int c = 0; c < 3; ++c) EXPECT_EQ(B[c], B1[c]) << c;
        }
      }
    }
  }
}

// The ideal set-up puts the arc centre at (-R, Ls), the entrance edge
// through (0, Ls) along (cos(pi - e1), sin(pi - e1)), the exit edge through
// the end of the arc, centre + R (cos a, sin a), along (cos(e2 - a), sin(e2 -
// a)), and the exit plane Ls further along the exit axis (-sin a, cos a);
// its reference pass (which does reach the exit plane: the region of the
// last evaluation is the exit fringe) moves none of them, nor the length,
// the z offset or the space-charge current it held at 0.
TEST(BendSetup, IdealSetUpLeavesTheIdealGeometry) {
  struct Case {
    double angle, e1, e2;  // deg
  } const cases[] = {{90.0, 0.0, 0.0}, {45.0, 10.0, -5.0}, {-30.0, 0.0, 0.0}, {150.0, 0.0, 20.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    BendRun r;
    BendLine b;
    b.angle = c.angle;
    b.e1 = c.e1;
    b.e2 = c.e2;
    b.L = 2 * kLs + arc_len(c.angle);
    r.geometry(b);
    Sim& s = r.s;
    // The body field that bends the design particle on the radius R.
    const double gam = s.ref.w0 / s.ref.amu_kev + 1.0;
    s.ref.field1 = std::sqrt(gam * gam - 1.0) / 1.0 / 0.0032184034535 / kR * 1e4;
    s.ref.qa_push = 1.0;
    s.current.scur = 5.0;
    s.ref.z_offset = 7.0;
    s.state.bmag_region = -7;
    bmag_setup_ideal(s);
    const BendGeom& g = s.bmag_geom;
    const StepGeometry& sg = s.transport.step;
    const double a = std::abs(c.angle) * kDegToRad, e1 = c.e1 * kDegToRad, e2 = c.e2 * kDegToRad;
    const double tol = 1e-12 * kR;
    EXPECT_NEAR(g.arc_xc, -kR, tol);
    EXPECT_NEAR(g.arc_zc, kLs, tol);
    EXPECT_NEAR(g.edge_in_x, 0.0, tol);
    EXPECT_NEAR(g.edge_in_z, kLs, tol);
    EXPECT_NEAR(g.edge_in_c, std::cos(kPi - e1), 1e-15);
    EXPECT_NEAR(g.edge_in_s, std::sin(kPi - e1), 1e-15);
    const double ex = -kR + kR * std::cos(a), ez = kLs + kR * std::sin(a);  // the end of the arc
    EXPECT_NEAR(std::hypot(g.edge_out_x - g.arc_xc, g.edge_out_z - g.arc_zc), kR, tol);
    EXPECT_NEAR(g.edge_out_x, ex, tol);
    EXPECT_NEAR(g.edge_out_z, ez, tol);
    EXPECT_NEAR(g.edge_out_c, std::cos(e2 - a), 1e-15);
    EXPECT_NEAR(g.edge_out_s, std::sin(e2 - a), 1e-15);
    EXPECT_NEAR(sg.exit_nx, -std::sin(a), 1e-15);
    EXPECT_NEAR(sg.exit_nz, std::cos(a), 1e-15);
    EXPECT_NEAR(sg.exit_px, ex - kLs * std::sin(a), tol);
    EXPECT_NEAR(sg.exit_pz, ez + kLs * std::cos(a), tol);
    EXPECT_EQ(s.ref.elem_len, b.L);
    EXPECT_EQ(s.ref.z_offset, 7.0);
    EXPECT_EQ(s.current.scur, 5.0);
    EXPECT_GT(s.ref.field1, 0.0);  // not mirrored
    EXPECT_EQ(s.state.bmag_region, kBendExitFringe);
  }
}

// The set-up of init_COSY = 1 turns the exit plane by atan of the design
// particle's exit slope x' where the two fringes overlap along the design
// path (an arc shorter than 2 delta2 g = 6 g) or where atan(x') differs
// from x' by more than 1e-7 rad (a steep slope, x' above about 6.7e-3);
// every other magnet turns it by x' itself, so that its outputs are those
// it always had. Where the fringes overlap the exit straight part's width
// is taken about the exit axis, elsewhere about the exit edge's point. The
// slope comes from a pass of the design particle through the ideal
// geometry with the time step the set-up takes, and the plane's normal
// must be (sin(turn - a), cos(turn - a)) to the last bit; in some rows of
// either kind the slope is large enough (above 1e-5) that the other rule
// would give other bits of one of the two (x'^3/3 moves the sine by
// x'^3/3 cos(x' - a), the cosine by x'^3/3 sin(x' - a): at 90 deg the
// sine's move is below its last bit), and one magnet whose fringes stand
// apart leaves a slope steep enough to take the arctangent. The width: a point of the exit
// straight part on the side away from the arc's centre, half the offset d
// between the edge's point and the exit axis within half the width of one
// and beyond it from the other, is inside the magnet by the magnet's rule.
TEST(BendSetup, SteepSlopesAndOverlappingFringesTurnTheExitPlaneByTheArctangent) {
  struct Case {
    const char* what;
    double R, angle, gap, width, e1, e2, Ls;
    bool overlap;
  } const cases[] = {
      {"R 100 cm, 45 deg, gap 1.2 cm, width 1 cm: arc 65 g", 100.0, 45.0, 1.2, 1.0, 0.0, 0.0, kLs, false},
      {"R 100 cm, 90 deg, gap 2 cm, edges of 20 deg: arc 79 g", 100.0, 90.0, 2.0, 3.0, 20.0, 20.0, kLs, false},
      {"R 30 cm, 60 deg, gap 4 cm, no straight parts: arc 7.9 g", 30.0, 60.0, 4.0, 10.0, 0.0, 0.0, 0.0, false},
      {"R 20 cm, 120 deg, gap 5 cm, edges of 30 deg, no straight parts: arc 8.4 g", 20.0, 120.0, 5.0, 10.0,
       30.0, 30.0, 0.0, false},
      {"R 100 cm, 10 deg, gap 8 cm, no straight parts: arc 2.2 g", 100.0, 10.0, 8.0, 10.0, 0.0, 0.0, 0.0, true},
      {"R 30 cm, 60 deg, gap 8 cm: arc 3.9 g", 30.0, 60.0, 8.0, 10.0, 0.0, 0.0, kLs, true},
  };
  int told[2] = {0, 0};  // rows whose slope tells the rules apart: apart, overlapping
  int steep = 0;         // rows apart that take the arctangent
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BendLine b = case_line(c);
    b.width = c.width;
    b.nstep = 40;
    auto ready = [&](BendRun& r) {
      r.geometry(b);
      const double gam = r.s.ref.w0 / r.s.ref.amu_kev + 1.0;
      r.s.ref.field1 = std::sqrt(gam * gam - 1.0) / 0.0032184034535 / c.R * 1e4;  // Q/A = 1
      r.s.ref.qa_push = 1.0;
    };
    BendRun pass;
    ready(pass);
    const Sim& p = pass.s;
    const double gam = p.ref.w0 / p.ref.amu_kev + 1.0;
    const double beta0 = std::sqrt(1.0 - 1.0 / (gam * gam));
    double t = 0.0;
    State6 Y{0.0, 0.0, 0.0, 0.0, 0.0, beta0};
    bmag_to_exit_plane(pass.s, t, p.ref.elem_len / (beta0 * p.ref.nstep) / p.bmag_geom.substeps, Y);
    const double a = c.angle * kDegToRad;
    BendRun r;
    ready(r);
    bmag_setup_simple(r.s);
    const BendGeom& g = r.s.bmag_geom;
    const StepGeometry& sg = r.s.transport.step;
    EXPECT_EQ(bend_fringes_overlap(g), c.overlap);
    const bool arctangent = c.overlap || std::abs(std::atan(Y[1]) - Y[1]) > 1e-7;
    if (arctangent && !c.overlap) ++steep;
    const bool other_bits = std::sin(std::atan(Y[1]) - a) != std::sin(Y[1] - a) ||
                            std::cos(std::atan(Y[1]) - a) != std::cos(Y[1] - a);
    if (other_bits && arctangent == c.overlap) ++told[c.overlap ? 1 : 0];
    const double turn = arctangent ? std::atan(Y[1]) : Y[1];
    EXPECT_EQ(sg.exit_nx, std::sin(turn - a));
    EXPECT_EQ(sg.exit_nz, std::cos(turn - a));
    // Across the axis: t = nz dx - nx dz, along (nz, -nx); outward, away
    // from the arc's centre, where the arc's band does not reach.
    const double nx = sg.exit_nx, nz = sg.exit_nz;
    const double d = nz * (g.edge_out_x - sg.exit_px) - nx * (g.edge_out_z - sg.exit_pz);
    ASSERT_GT(std::abs(d), 1e-9);
    const double out = nz * (g.edge_out_x - g.arc_xc) - nx * (g.edge_out_z - g.arc_zc) > 0.0 ? 1.0 : -1.0;
    const double s = out * g.half_width - d / 2.0;  // about the edge's point; s + d about the axis
    const double l = std::max(c.Ls, 2.0 * c.gap);     // along the axis past the edge
    const double x = g.edge_out_x + l * nx + s * nz, z = g.edge_out_z + l * nz - s * nx;
    const bool inside = std::abs(c.overlap ? s + d : s) <= g.half_width;
    EXPECT_EQ(bmag_field(bend_field_data(r.s), x, 0.0, z).inside, inside) << "d = " << d;
  }
  EXPECT_GT(told[0], 0);
  EXPECT_GT(told[1], 0);
  EXPECT_GT(steep, 0);
}

}  // namespace
}  // namespace linac::testing
