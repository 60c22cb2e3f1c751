// An independent integration of the bending magnet's documented field, for
// the tests: the field as docs/inputs.md (bmag) describes it, written here
// from that description, on the geometry the program's set-up leaves (edges,
// arc centre, exit plane, Bf, Enge sets), and the Lorentz-force equations in
// time integrated by an adaptive Dormand-Prince 5(4) method that ends a
// step wherever the field changes its rule and starts the next one there.
//
// The field at (x, y, z) of the element frame (cm, G):
// - An edge (point E, direction (c, s): the edge line runs along (c, -s) in
//   (x, z), its outward normal along (s, c)) gives, at the edge coordinates
//   u = (P - E).(c, -s), v = (P - E).(s, c), the distance s_e = rho - k
//   outside the edge circle of radius k = 1/curvature (centre at v = -k;
//   a straight edge: k = 1e6 cm), rho = |(u, k + v)|, and with the Enge
//   profile F(s) = 1/(1 + exp(c0 + c1 s/g)):
//     B_y = Bf (F - y^2 F''/2 + y^4 F''''/24 - y^6 F^(6)/720),
//     B_s = Bf y (F' - y^2 F'''/6 + y^4 F^(5)/120) along (u, k + v)/rho,
//   turned into the element frame.
// - The entrance fringe acts from the entrance plane up to the entrance
//   edge point's z (its straight part) in full, and behind it where v_in >=
//   -delta2 g on the pole's side of the edge; the exit fringe from the plane
//   through the exit edge point normal to the exit axis on (its straight
//   part) in full, and before it where v_out >= -delta2 g. Beyond the foot
//   of the arc centre on an edge's line (on the half of the line away from
//   the edge point), at a distance d past that foot, the edge's field
//   departs from c Bf by cos^2(pi d/2 g) times its departure (0 from d = g
//   on), c the edge's profile delta2 g inside it.
// - Within both fringes: the sum of both edge fields less c Bf, c the mean
//   of the two edges' profiles delta2 g inside them. Within one: that
//   edge's field. Elsewhere: (0, Bf, 0).
// Scope: convex or straight edges (k > 0), Enge sets with c2..c5 = 0, the
// magnet's good-field region (no aperture, no field beyond the exit plane,
// no magnet past a half turn).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "run/sim.hpp"

namespace linac::testing {

// The documented field of a magnet as the program set it up.
struct DocumentedBend {
  double Bf = 0.0;    // G
  double gap = 0.0;   // cm
  double lo = 0.0;    // -delta2 g, cm
  double arc_xc = 0.0, arc_zc = 0.0;
  struct Edge {
    double x = 0.0, z = 0.0, c = 1.0, s = 0.0;  // point and direction
    double k = 1e6;                             // 1/curvature, cm
    double c0 = 0.0, c1 = 0.0;                  // Enge coefficients
  } in, out;
  double px = 0.0, pz = 0.0, nx = 0.0, nz = 1.0;  // exit plane

  // Which rule each part of the field follows at a point: the branches a
  // step holds to (the field's formulas continued a little beyond them).
  struct Rule {
    bool in_part = false, in_deep = false;
    int in_branch = 0;  // 0 on the pole's side, 1 fading, 2 past
    bool out_part = false, out_deep = false;
    int out_branch = 0;
    bool operator==(const Rule&) const = default;
  };

  static DocumentedBend of(const Sim& s) {
    const BendGeom& g = s.bmag_geom;
    const StepGeometry& e = s.transport.step;
    DocumentedBend b;
    b.Bf = s.ref.field1;
    b.gap = g.bend_gap;
    b.lo = -s.bend.delta2 * g.bend_gap;
    b.arc_xc = g.arc_xc;
    b.arc_zc = g.arc_zc;
    b.in = {g.edge_in_x, g.edge_in_z, g.edge_in_c, g.edge_in_s, 1.0 / g.edge_curv_in,
            s.fieldmap.enge_coef[1][0], s.fieldmap.enge_coef[1][1]};
    b.out = {g.edge_out_x, g.edge_out_z, g.edge_out_c, g.edge_out_s, 1.0 / g.edge_curv_out,
             s.fieldmap.enge_coef[2][0], s.fieldmap.enge_coef[2][1]};
    b.px = e.exit_px;
    b.pz = e.exit_pz;
    b.nx = e.exit_nx;
    b.nz = e.exit_nz;
    return b;
  }

  // F and its derivatives d^n F/ds^n, n = 0..6: with L = F, dL/ds = -a L
  // (1 - L), a = c1/g, each derivative is a polynomial in L.
  std::array<double, 7> profile(const Edge& e, double s) const {
    const double a = e.c1 / gap;
    const double L = 1.0 / (1.0 + std::exp(e.c0 + a * s));
    std::array<double, 9> p{0.0, 1.0};  // coefficients of the polynomial in L
    std::array<double, 7> F{};
    for (int n = 0; n <= 6; ++n) {
      double v = 0.0;
      for (int j = 8; j >= 0; --j) v = v * L + p[j];
      F[n] = v;
      // d/ds p(L) = p'(L) (-a) (L - L^2)
      std::array<double, 9> q{};
      for (int j = 1; j <= 8; ++j) {
        const double dj = j * p[j];  // coefficient of L^(j-1) in p'
        if (dj == 0.0) continue;
        if (j <= 8) q[j] += -a * dj;           // times L
        if (j + 1 <= 8) q[j + 1] += a * dj;    // times -L^2
      }
      p = q;
    }
    return F;
  }

  double level(const Edge& e) const { return profile(e, lo)[0]; }

  // Edge coordinates of (x, z).
  static double u_of(const Edge& e, double x, double z) { return (x - e.x) * e.c - (z - e.z) * e.s; }
  static double v_of(const Edge& e, double x, double z) { return (x - e.x) * e.s + (z - e.z) * e.c; }

  // Distance past the foot of the arc centre on the edge's line, away from
  // the edge point (<= 0 on the pole's side).
  double past(const Edge& e, double x, double z) const {
    const double tx = e.c, tz = -e.s;
    const double a = (arc_xc - e.x) * tx + (arc_zc - e.z) * tz;
    const double fx = e.x + a * tx, fz = e.z + a * tz;
    const double n = std::hypot(e.x - fx, e.z - fz);
    if (n == 0.0) return 0.0;
    return -((x - fx) * (e.x - fx) + (z - fz) * (e.z - fz)) / n;
  }
  int branch(double d) const { return d <= 0.0 ? 0 : (d < gap ? 1 : 2); }
  double share(int br, double d) const {
    if (br == 0) return 1.0;
    if (br == 2) return 0.0;
    const double c = std::cos(0.5 * std::numbers::pi * d / gap);
    return c * c;
  }

  Rule rule(double x, double z) const {
    Rule r;
    r.in_part = z <= in.z;
    r.in_deep = v_of(in, x, z) >= lo;
    r.in_branch = branch(past(in, x, z));
    r.out_part = (x - out.x) * nx + (z - out.z) * nz >= 0.0;
    r.out_deep = v_of(out, x, z) >= lo;
    r.out_branch = branch(past(out, x, z));
    return r;
  }

  // One edge's field in the element frame (G).
  std::array<double, 3> edge_field(const Edge& e, double x, double y, double z) const {
    const double u = u_of(e, x, z), v = v_of(e, x, z);
    const double w = e.k + v;
    const double rho = std::hypot(w, u);
    const auto F = profile(e, rho - e.k);
    const double y2 = y * y;
    const double By = Bf * (F[0] - y2 * F[2] / 2.0 + y2 * y2 * F[4] / 24.0 - y2 * y2 * y2 * F[6] / 720.0);
    const double Bs = Bf * y * (F[1] - y2 * F[3] / 6.0 + y2 * y2 * F[5] / 120.0);
    const double Bu = Bs * u / rho, Bv = Bs * w / rho;
    return {e.c * Bu + e.s * Bv, By, e.c * Bv - e.s * Bu};
  }

  // The field (G) at (x, y, z) under the rule r.
  std::array<double, 3> field(const Rule& r, double x, double y, double z) const {
    const bool fin = r.in_part || (r.in_deep && r.in_branch != 2);
    const bool fout = r.out_part || (r.out_deep && r.out_branch != 2);
    const double win = r.in_part ? 1.0 : share(r.in_branch, past(in, x, z));
    const double wout = r.out_part ? 1.0 : share(r.out_branch, past(out, x, z));
    auto shared = [&](const Edge& e, double w, double c) {
      auto b = edge_field(e, x, y, z);
      return std::array<double, 3>{w * b[0], c * Bf + w * (b[1] - c * Bf), w * b[2]};
    };
    if (fin && fout) {
      const double c = (level(in) + level(out)) / 2.0;
      const auto a = shared(in, win, c), b = shared(out, wout, c);
      return {a[0] + b[0], a[1] + b[1] - c * Bf, a[2] + b[2]};
    }
    if (fin) return shared(in, win, level(in));
    if (fout) return shared(out, wout, level(out));
    return {0.0, Bf, 0.0};
  }

  double exit_distance(double x, double z) const { return (x - px) * nx + (z - pz) * nz; }
};

// A state (x, y, z cm, beta_x, beta_y, beta_z) at the entrance plane taken
// to the exit plane through the documented field, for Q/A qa: returns
// (x, x', y, y') in the exit plane's frame.
inline std::array<double, 4> documented_bend_exit(const DocumentedBend& b, double qa,
                                                  std::array<double, 6> Y) {
  using S = std::array<double, 6>;
  const double beta2 = Y[3] * Y[3] + Y[4] * Y[4] + Y[5] * Y[5];
  const double G = qa * 0.0032184034535 * std::sqrt(1.0 - beta2) / 1e4;  // per G, per cm
  auto f = [&](const DocumentedBend::Rule& r, const S& y) {
    const auto B = b.field(r, y[0], y[1], y[2]);
    return S{y[3], y[4], y[5], G * (y[4] * B[2] - y[5] * B[1]), G * (y[5] * B[0] - y[3] * B[2]),
             G * (y[3] * B[1] - y[4] * B[0])};
  };
  // Dormand-Prince 5(4): the fifth-order solution and its error estimate.
  static constexpr double c[7] = {0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1, 1};
  static constexpr double a[7][6] = {{},
                                     {1.0 / 5},
                                     {3.0 / 40, 9.0 / 40},
                                     {44.0 / 45, -56.0 / 15, 32.0 / 9},
                                     {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729},
                                     {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656},
                                     {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84}};
  static constexpr double b5[7] = {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0};
  static constexpr double b4[7] = {5179.0 / 57600, 0,  7571.0 / 16695, 393.0 / 640, -92097.0 / 339200,
                                   187.0 / 2100,   1.0 / 40};
  (void)c;
  auto step = [&](const DocumentedBend::Rule& r, const S& y0, double h, double* err) {
    S k[7];
    for (int st = 0; st < 7; ++st) {
      S y = y0;
      for (int j = 0; j < st; ++j)
        for (int m = 0; m < 6; ++m) y[m] += h * a[st][j] * k[j][m];
      k[st] = f(r, y);
    }
    S y5 = y0;
    double e = 0.0;
    for (int m = 0; m < 6; ++m) {
      double d5 = 0.0, d4 = 0.0;
      for (int st = 0; st < 7; ++st) {
        d5 += b5[st] * k[st][m];
        d4 += b4[st] * k[st][m];
      }
      y5[m] += h * d5;
      // positions to 1e-12 cm, velocities to 1e-15 per step
      e = std::max(e, std::abs(h * (d5 - d4)) / (m < 3 ? 1e-12 : 1e-15));
    }
    if (err != nullptr) *err = e;
    return y5;
  };
  double h = 0.05;
  for (int n = 0; n < 2000000; ++n) {
    const DocumentedBend::Rule r = b.rule(Y[0], Y[2]);
    double err = 0.0;
    const S Y1 = step(r, Y, h, &err);
    if (err > 1.0) {
      h *= std::max(0.2, 0.9 * std::pow(err, -0.2));
      continue;
    }
    const bool crosses = !(b.rule(Y1[0], Y1[2]) == r) || b.exit_distance(Y1[0], Y1[2]) >= 0.0;
    if (crosses) {
      // The first point of the step where the rule changes or the exit
      // plane is reached, by bisection of the step length; the rest
      // starts there.
      double lo = 0.0, hi = h;
      for (int it = 0; it < 80; ++it) {
        const double mid = 0.5 * (lo + hi);
        const S Ym = step(r, Y, mid, nullptr);
        if (b.rule(Ym[0], Ym[2]) == r && b.exit_distance(Ym[0], Ym[2]) < 0.0)
          lo = mid;
        else
          hi = mid;
      }
      Y = step(r, Y, hi, nullptr);
      const double d = b.exit_distance(Y[0], Y[2]);
      if (d >= 0.0) {
        const double vn = b.nx * Y[3] + b.nz * Y[5];
        const double vt = b.nz * Y[3] - b.nx * Y[5];
        // Back along the velocity by the residual distance (1e-14 cm).
        const double back = d / vn;
        const double x = Y[0] - back * Y[3], z = Y[2] - back * Y[5], yy = Y[1] - back * Y[4];
        return {(x - b.px) * b.nz - (z - b.pz) * b.nx, vt / vn, yy, Y[4] / vn};
      }
      continue;
    }
    Y = Y1;
    h *= std::min(5.0, 0.9 * std::pow(std::max(err, 1e-10), -0.2));
  }
  return {NAN, NAN, NAN, NAN};
}

}  // namespace linac::testing
