// An independent model of the bending magnet, for the tests: its geometry
// and field as docs/inputs.md (bmag) describes them, written here from that
// description and from the line's numbers alone (L, R, angle, gap, edge
// angles and curvatures, prmtr delta2 and init_COSY, the design particle's
// Q/A and energy, the Enge coefficients), and the Lorentz-force equations
// in time integrated by an adaptive Dormand-Prince 5(4) method that ends a
// step wherever the field changes its rule and starts the next one there.
// Nothing is taken from the program's set-up: a fault in its geometry makes
// the program's magnet differ from this one.
//
// Geometry, for a bend towards -x (a negative angle mirrors everything in
// x), z along the entrance axis from the entrance plane, a = |angle|, Ls =
// (L - a R)/2 the straight parts:
// - the arc of radius R about (-R, Ls), from (0, Ls) to (R cos a - R, Ls +
//   R sin a);
// - the pole faces (edges): the entrance face through (0, Ls), its outward
//   normal the entrance axis reversed, (x, z) = (0, -1), turned by e1
//   towards +x (outside the bend), (sin e1, -cos e1); the exit face through
//   the end of the arc, its outward normal the exit axis (-sin a, cos a)
//   turned by e2 the same way, (sin(e2 - a), cos(e2 - a)). A positive edge
//   angle is a rectangular magnet's: the outside of the bend meets the
//   entrance face later and leaves the exit face earlier. A face of
//   curvature c > 0 is the circle of radius k = 1/c about the point k
//   inside the face along its normal (a straight face: k = 1e6 cm);
// - the exit plane through the end of the exit straight part, (R cos a - R
//   - Ls sin a, Ls + R sin a + Ls cos a), normal to the exit axis;
// - Bf = beta gamma / ((Q/A) K R) in T, K = e/(m_u c), times 1e4 G.
// The fit to the design particle (init_COSY = 0), each pass from the
// state given to the exit plane, x and x' its offset and slope there:
// 1. from the middle of the arc along it, with the exit face turned by e1
//    instead of e2: the edges and the arc move by -x1 in x (the exit face
//    turned by e2 again);
// 2. from the entrance: they move by D = -x2/sin a along z (D = 0 within
//    30 deg of a half turn), and the exit face's point by R x2' along (-cos
//    a, sin a);
// 3. from the entrance: the exit plane's point moves by x3 along the plane,
//    and the plane turns by atan x3' (by x3' itself where the two differ
//    by less than 1e-7 rad and the fringes do not overlap);
// 4. from the entrance: the path length, the element's length from then on.
// init_COSY = 1: pass 3 alone, on the ideal geometry.
//
// The field at (x, y, z) of the element frame (cm, G):
// - An edge (point E, outward normal n, tangent t = (n_z, -n_x)) gives, at
//   u = (P - E).t, v = (P - E).n, the distance s_e = rho - k outside the
//   edge circle, rho = |(u, k + v)|, and with the Enge profile F(s) = 1/(1 +
//   exp(c0 + c1 s/g)):
//     B_y = Bf (F - y^2 F''/2 + y^4 F''''/24 - y^6 F^(6)/720),
//     B_s = Bf y (F' - y^2 F'''/6 + y^4 F^(5)/120) along (u, k + v)/rho.
// - An edge's fringe acts where v >= -delta2 g: from the entrance plane up
//   to the entrance edge point's z (its straight part) in full, and behind
//   it on the pole's side of the edge; the exit fringe from the plane
//   through the exit edge point normal to the exit axis on (its straight
//   part) in full, and before it on the pole's side. Beyond the foot of the
//   arc centre on an edge's line (on the half of the line away from the
//   edge point), at a distance d past that foot, the edge's field departs
//   from c Bf by cos^2(pi d/2 g) times its departure (0 from d = g on), c
//   the edge's profile delta2 g inside it.
// - Within both fringes: the sum of both edge fields less c Bf, c the mean
//   of the two edges' profiles delta2 g inside them. Within one: that
//   edge's field. Elsewhere: (0, Bf, 0).
// Scope: convex or straight edges, Enge sets with c2..c5 = 0, the magnet's
// good-field region (no aperture, no field beyond the exit plane, no magnet
// past a half turn).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace linac::testing {

// A bmag line and the values of the run its magnet depends on.
struct BendLineValues {
  double L = 0.0, R = 0.0, angle = 0.0, gap = 0.0;  // cm, cm, deg, cm
  double e1 = 0.0, e2 = 0.0;                        // deg
  double c1 = 0.0, c2 = 0.0;                        // edge curvatures, 1/cm
  double delta2 = 3.0;
  int init_cosy = 0;
  double qa = 1.0;     // Q/A of the design particle
  double w = 1000.0;   // its energy, keV/u
  double amu = 931494.32;  // keV
  // Enge coefficients c0, c1 of the entrance and exit edges.
  std::array<double, 2> enge_in{-0.003183, 2.32}, enge_out{-0.003183, 2.32};

  double beta() const {
    const double g = w / amu + 1.0;
    return std::sqrt(1.0 - 1.0 / (g * g));
  }
};

// K = e/(m_u c) = c/(m_u c^2/e) in 1/(T cm), for the mass unit of the
// design values: with m_u c^2 = 931494.32 keV, 0.0032184035 (docs/inputs.md:
// 0.0032184). The field and the equations of motion take the same K, so the
// body's radius is R whatever its last digits.
inline double reference_force_k(double amu_kev) { return 299792458.0 / (amu_kev * 1e3) / 100.0; }

// The exit of one pass: offset x (cm), slopes (rad) and y in the exit
// plane's frame, and the path length (cm).
struct BendPassExit {
  double x = 0.0, xp = 0.0, y = 0.0, yp = 0.0, path = 0.0;
};

struct DocumentedBend {
  double K = reference_force_k(931494.32);  // 1/(T cm)
  double Bf = 0.0;    // G
  double gap = 0.0;   // cm
  double lo = 0.0;    // -delta2 g, cm
  double angle = 0.0;  // signed, rad
  double R = 0.0;     // cm
  double arc_xc = 0.0, arc_zc = 0.0;
  struct Edge {
    double x = 0.0, z = 0.0;    // a point of the edge
    double nx = 0.0, nz = 1.0;  // its outward normal
    double k = 1e6;             // 1/curvature, cm
    double c0 = 0.0, c1 = 0.0;  // Enge coefficients
  } in, out;
  double px = 0.0, pz = 0.0, nx = 0.0, nz = 1.0;  // exit plane: point and normal
  double path = 0.0;  // the design particle's path from the entrance plane to the exit plane, cm

  // Which rule each part of the field follows at a point: the branches a
  // step holds to (the field's formulas continued a little beyond them).
  struct Rule {
    bool in_part = false, in_deep = false;
    int in_branch = 0;  // 0 on the pole's side, 1 fading, 2 past
    bool out_part = false, out_deep = false;
    int out_branch = 0;
    bool operator==(const Rule&) const = default;
  };

  // The magnet of the line, fitted to its design particle as documented.
  static DocumentedBend of(const BendLineValues& v);

  bool overlapping() const { return std::abs(angle) * R < -2.0 * lo; }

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
        q[j] += -a * dj;                     // times L
        if (j + 1 <= 8) q[j + 1] += a * dj;  // times -L^2
      }
      p = q;
    }
    return F;
  }

  double level(const Edge& e) const { return profile(e, lo)[0]; }

  // Edge coordinates of (x, z): along the edge and along its outward normal.
  static double u_of(const Edge& e, double x, double z) { return (x - e.x) * e.nz - (z - e.z) * e.nx; }
  static double v_of(const Edge& e, double x, double z) { return (x - e.x) * e.nx + (z - e.z) * e.nz; }

  // Distance past the foot of the arc centre on the edge's line, away from
  // the edge point (<= 0 on the pole's side).
  double past(const Edge& e, double x, double z) const {
    const double tx = e.nz, tz = -e.nx;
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
    return {e.nz * Bu + e.nx * Bv, By, e.nz * Bv - e.nx * Bu};
  }

  // The field (G) at (x, y, z) under the rule r.
  std::array<double, 3> field(const Rule& r, double x, double y, double z) const {
    const bool fin = r.in_deep && (r.in_part || r.in_branch != 2);
    const bool fout = r.out_deep && (r.out_part || r.out_branch != 2);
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

// A state (x, y, z cm, beta_x, beta_y, beta_z) taken to the exit plane
// through the documented field, for Q/A qa: its offsets and slopes in the
// exit plane's frame and the path it took.
inline BendPassExit documented_bend_pass(const DocumentedBend& b, double qa, std::array<double, 6> Y) {
  using S = std::array<double, 6>;
  const double beta2 = Y[3] * Y[3] + Y[4] * Y[4] + Y[5] * Y[5];
  const double G = qa * b.K * std::sqrt(1.0 - beta2) / 1e4;  // per G, per cm
  auto f = [&](const DocumentedBend::Rule& r, const S& y) {
    const auto B = b.field(r, y[0], y[1], y[2]);
    return S{y[3], y[4], y[5], G * (y[4] * B[2] - y[5] * B[1]), G * (y[5] * B[0] - y[3] * B[2]),
             G * (y[3] * B[1] - y[4] * B[0])};
  };
  // Dormand-Prince 5(4): the fifth-order solution and its error estimate.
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
  const double speed = std::sqrt(beta2);
  double ct = 0.0;  // c t, cm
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
      ct += hi;
      const double d = b.exit_distance(Y[0], Y[2]);
      if (d >= 0.0) {
        const double vn = b.nx * Y[3] + b.nz * Y[5];
        const double vt = b.nz * Y[3] - b.nx * Y[5];
        // Back along the velocity by the residual distance (1e-14 cm).
        const double back = d / vn;
        const double x = Y[0] - back * Y[3], z = Y[2] - back * Y[5], yy = Y[1] - back * Y[4];
        return {(x - b.px) * b.nz - (z - b.pz) * b.nx, vt / vn, yy, Y[4] / vn, (ct - back) * speed};
      }
      continue;
    }
    Y = Y1;
    ct += h;
    h *= std::min(5.0, 0.9 * std::pow(std::max(err, 1e-10), -0.2));
  }
  return {NAN, NAN, NAN, NAN, NAN};
}

// As documented_bend_pass, the exit's (x, x', y, y').
inline std::array<double, 4> documented_bend_exit(const DocumentedBend& b, double qa, std::array<double, 6> Y) {
  const BendPassExit e = documented_bend_pass(b, qa, Y);
  return {e.x, e.xp, e.y, e.yp};
}

inline DocumentedBend DocumentedBend::of(const BendLineValues& v) {
  constexpr double deg = std::numbers::pi / 180.0;
  const double a = std::abs(v.angle) * deg;
  const double R = v.R;
  const double Ls = (v.L - a * R) / 2.0;
  const double beta = v.beta();
  const double betgam = beta / std::sqrt(1.0 - beta * beta);
  auto radius_of = [](double c) { return 1.0 / std::max(c, 1e-6); };
  DocumentedBend b;
  b.K = reference_force_k(v.amu);
  b.Bf = betgam / (v.qa * b.K * R) * 1e4;
  b.gap = v.gap;
  b.lo = -v.delta2 * v.gap;
  b.angle = v.angle * deg;
  b.R = R;
  // The ideal geometry.
  b.arc_xc = -R;
  b.arc_zc = Ls;
  auto exit_face = [&](double e) {
    b.out.nx = std::sin(e * deg - a);
    b.out.nz = std::cos(e * deg - a);
  };
  b.in = {0.0, Ls, std::sin(v.e1 * deg), -std::cos(v.e1 * deg), radius_of(v.c1), v.enge_in[0], v.enge_in[1]};
  b.out = {R * std::cos(a) - R, Ls + R * std::sin(a), 0.0, 1.0, radius_of(v.c2), v.enge_out[0], v.enge_out[1]};
  exit_face(v.e2);
  b.px = R * std::cos(a) - R - Ls * std::sin(a);
  b.pz = Ls + R * std::sin(a) + Ls * std::cos(a);
  b.nx = -std::sin(a);
  b.nz = std::cos(a);
  const std::array<double, 6> entrance{0.0, 0.0, 0.0, 0.0, 0.0, beta};
  // Pass 3 (and init_COSY = 1): the exit plane onto the design particle.
  auto place_exit_plane = [&] {
    const BendPassExit p3 = documented_bend_pass(b, v.qa, entrance);
    const double turn = std::atan(p3.xp);
    const double th = b.overlapping() || std::abs(turn - p3.xp) > 1e-7 ? turn : p3.xp;
    b.px += p3.x * std::cos(a);
    b.pz += p3.x * std::sin(a);
    b.nx = -std::sin(a - th);
    b.nz = std::cos(a - th);
  };
  if (v.init_cosy == 0) {
    // 1.
    exit_face(v.e1);
    const BendPassExit p1 = documented_bend_pass(
        b, v.qa, {R * std::cos(a / 2) - R, 0.0, Ls + R * std::sin(a / 2), -beta * std::sin(a / 2), 0.0,
                  beta * std::cos(a / 2)});
    exit_face(v.e2);
    b.in.x -= p1.x;
    b.out.x -= p1.x;
    b.arc_xc -= p1.x;
    // 2.
    const BendPassExit p2 = documented_bend_pass(b, v.qa, entrance);
    const double D = std::abs(a - std::numbers::pi) > std::numbers::pi / 6.0 ? -p2.x / std::sin(a) : 0.0;
    b.in.z += D;
    b.arc_zc += D;
    b.out.x -= R * p2.xp * std::cos(a);
    b.out.z += D + R * p2.xp * std::sin(a);
    // 3.
    place_exit_plane();
    // 4.
    b.path = documented_bend_pass(b, v.qa, entrance).path;
  } else {
    place_exit_plane();
    b.path = documented_bend_pass(b, v.qa, entrance).path;
  }
  if (v.angle < 0.0) {
    b.Bf = -b.Bf;
    b.arc_xc = -b.arc_xc;
    for (Edge* e : {&b.in, &b.out}) {
      e->x = -e->x;
      e->nx = -e->nx;
    }
    b.px = -b.px;
    b.nx = -b.nx;
  }
  return b;
}

}  // namespace linac::testing
