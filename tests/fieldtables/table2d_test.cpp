// 2-D (u, z) tables: the text parser, the second-order and near-axis
// interpolation, the split of the transverse value along the radius, the
// aperture, two slots of different sizes, and the messages of bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "support/table_fixture.hpp"
#include "fieldtables/field_tables.hpp"
#include "transport/push_z.hpp"
#include "fieldtables/table_fields.hpp"
#include "fieldtables/table_writers.hpp"

namespace linac {
namespace {

using testing::fatal_text;
using testing::TableRun;

// A field quadratic in (u, z) per component.
std::pair<double, double> quad_uz(double u, double z) {
  return {0.4 + 1.3 * u - 0.2 * z + 0.7 * u * u - 0.05 * u * z + 0.011 * z * z,
          -2.0 + 0.3 * u + 0.9 * z - 0.4 * u * u + 0.03 * u * z - 0.021 * z * z};
}

TEST(Table2D, ParserReadsKeysHeadingsAndCounts) {
  struct Case {
    const char* line2;
    const char* heading;
    int coord, nu, nz, field_kind;
  } cases[] = {
      {"Nr= 5 Nz= 7", "   r   z   Er   Ez", 3, 5, 7, 1},
      {"nx 4 nz 6", " x z Ex Ez", 1, 4, 6, 1},
      {"NZ 6 NY 4", " y z Hy Hz", 2, 4, 6, 2},
      {"nr 4.5 nz 5.5", " r z Br Bz", 3, 5, 6, 2},   // halves rounded away from zero
      {"nr 4 nz 3", " fields: Ez and Bz", 3, 4, 3, 2},  // the last match decides
      {"  nR=  3   nZ=  4  ", "EZ", 3, 3, 4, 1},
  };
  for (const auto& c : cases) {
    TableRun run;
    std::string text = "2Dtable file\n" + std::string(c.line2) + "\n" + c.heading + "\n";
    // nu x nz data lines, u fastest; spacings 0.5 (u) and 2 (z), z from 10.
    const int nu = c.nu, nz = c.nz;
    for (int b = 0; b < nz; ++b)
      for (int a = 0; a < nu; ++a) text += fmt::format(" {} {} {} {}\n", 0.5 * a, 10.0 + 2.0 * b, a, 100 + b);
    testing::write_file(run.path("eh_EMS.#01"), text);
    read_2Dtable(*run, 1, 1);
    const Table2D& t = *run->field_tables.table2d[1];
    EXPECT_EQ(t.coord, c.coord) << c.line2;
    EXPECT_EQ(t.nu, nu) << c.line2;
    EXPECT_EQ(t.nz, nz) << c.line2;
    EXPECT_EQ(t.field_kind, c.field_kind) << c.heading;
    EXPECT_EQ(t.du, 0.5);
    EXPECT_EQ(t.hz, 2.0);
    EXPECT_EQ(t.z1, 10.0);
    EXPECT_EQ(t.z_last, 10.0 + 2.0 * (nz - 1));
    EXPECT_EQ(t.u_last, 0.5 * (nu - 1));
    EXPECT_EQ(t.at(0, nu - 1, 1), nu - 1);
    EXPECT_EQ(t.at(1, 0, nz - 1), 100 + nz - 1);
  }
}

TEST(Table2D, InterpolationOffAndNearTheAxis) {
  TableRun run;
  const double du = 0.2, hz = 0.5;
  write_2dtable(run->units, "eh_EMS.#02", "Nr=", 11, 41, " r z Er Ez", 0.0, du, 0.0, hz, quad_uz);
  read_2Dtable(*run, 2, 1);
  const Table2D& t = *run->field_tables.table2d[1];
  // Off the axis (u > du) the 9-point formula reproduces the quadratic.
  for (double u : {0.21, 0.55, 1.0, 1.73, 1.99})
    for (double z : {0.1, 3.3, 10.0, 19.8}) {
      double f1 = 0, f2 = 0;
      table2d_interp(t, z, u, f1, f2);
      const auto [w1, w2] = quad_uz(u, z);
      EXPECT_NEAR(f1, w1, 1e-12 * (1 + std::abs(w1))) << u << " " << z;
      EXPECT_NEAR(f2, w2, 1e-12 * (1 + std::abs(w2))) << u << " " << z;
    }
  // Near the axis (u <= du) the paraxial expansion of the on-axis Ez(z) = -2
  // + 0.9 z - 0.021 z^2, which the three-node parabola in z holds exactly at
  // any z between the nodes: f1 = -(u/2) dEz/dz, f2 = Ez(z) - (u^2/4) Ez'',
  // joined to the table's own field at u = du (here the quadratic, which
  // the expansion does not hold) by its difference there times (u/du)^3 in
  // f1 and (u/du)^4 in f2.
  for (double u : {0.0, 0.01, 0.1, 0.2})
    for (double z : {0.0, 0.13, 1.1, 7.26, 7.5, 15.0, 19.9}) {
      double f1 = 0, f2 = 0;
      table2d_interp(t, z, u, f1, f2);
      const double ez = quad_uz(0.0, z).second, dez = 0.9 - 0.042 * z, d2ez = -0.042;
      const auto [n1, n2] = quad_uz(du, z);
      const double w = u / du;
      EXPECT_NEAR(f1, -0.5 * u * dez + w * w * w * (n1 + 0.5 * du * dez), 1e-12) << u << " " << z;
      EXPECT_NEAR(f2, ez - 0.25 * u * u * d2ez + w * w * w * w * (n2 - (ez - 0.25 * du * du * d2ez)), 1e-12)
          << u << " " << z;
    }
}

// The field of an electrostatic lens whose potential on the axis is a sum of
// tanh steps, V(z) = const - (V0/2) sum_i w_i tanh((z - zc_i)/a) (one step
// of weight 1 at 5 cm by default: V0/2 (1 - tanh((z - zc)/a))), from the
// exact solution of the Laplace equation with that axis potential, the
// mean of the axis potential continued to complex z: V(r, z) = (1/2 pi)
// integral of V(z + i r cos t) dt over a turn. Ez = -dV/dz and Er = -dV/dr
// are the same means of -V'(w) and -V'(w) i cos t, w = z + i r cos t, with
// -V'(w) = (V0/2a) sum_i w_i sech^2((w - zc_i)/a). 64 equally spaced angles
// give the means to rounding for r up to a (the poles of tanh lie pi a/2
// off the real axis).
struct TanhLens {
  double V0 = 1e5, a = 1.0;                              // V, cm
  std::vector<std::pair<double, double>> steps{{5.0, 1.0}};  // (zc cm, w)
  // (Er, Ez) in V/cm.
  std::pair<double, double> field(double r, double z) const {
    constexpr int kAngles = 64;
    double er = 0.0, ez = 0.0;
    for (int k = 0; k < kAngles; ++k) {
      const double c = std::cos(kTwoPi * k / kAngles);
      std::complex<double> e = 0.0;
      for (const auto& [zc, w] : steps) {
        const std::complex<double> t = std::tanh(std::complex<double>(z - zc, r * c) / a);
        e += w * V0 / (2.0 * a) * (1.0 - t * t);
      }
      ez += e.real();
      er += (e * std::complex<double>(0.0, c)).real();
    }
    return {er / kAngles, ez / kAngles};
  }
};

// A table of the tanh lens (V0 = 100 kV, a = 1 cm, centred 5 cm into a 10 cm
// element; nodes every du = 0.1 cm in r up to 0.5 cm and every hz = 0.05 cm
// in z) at its first node off the axis, where the expansion about the axis
// inside r = du meets the table's own field.
// - The field is continuous across r = du: 1e-9 du to either side both
//   components differ by no more than their radial slopes make over 2e-9
//   du, some 4e-6 V/cm (the expansion alone differs from the table there
//   by up to 17 V/cm in Er, 14 V/cm in Ez).
// - Er at 0.999 du and 1.001 du is the exact field to within the table's
//   interpolation in z at r = du, (hz^3/16) max|d^3 Er/dz^3| (the bound of
//   a three-node parabola between its nodes, and of two such blended
//   linearly from one node to the next), with d^3
//   Er/dz^3 = -(r/2) Ez'''' + (r^3/16) Ez^(6) - (r^5/384) Ez^(8) on the
//   axis field Ez = (V0/2a) sech^2 (the maxima of the 4th, 6th and 8th
//   derivatives of sech^2 are 16, 272 and 7936): 0.313 V/cm; and what
//   1e-4 cm from du adds, below 0.03 V/cm: inside, the expansion's slope
//   error (1 - (u/du)^2) u (hz^2/12) max|Ez'''| = 0.009 V/cm (max|d^3
//   sech^2| = 4.09); outside, the quadratic in r through 0, du and 2 du
//   (the one through du, 2 du and 3 du weighs 1e-3 there), (1/16)
//   max|Ez'''| u |u - du| |u - 2 du| = 0.013 V/cm.
// - A deuteron at 1 MeV/u entering parallel at 0.999 du, 1.001 du and
//   1.2 du is kicked by the table as by the exact field, pushed in the same
//   160 steps of z: the ray at 1.2 du, which the rule off the axis serves,
//   to within 1e-3 (its Er misses a tenth, u |u - du| |u - 2 du| / u^3, of
//   the field's r^3 term, itself (u^2/8) Ez'''/Ez' ~ 5e-3 of Er), and the
//   rays across the first node within the same.
TEST(Table2D, FieldAcrossTheFirstNodeOffTheAxis) {
  TableRun run;
  const TanhLens lens;
  const double du = 0.1, hz = 0.05, L = 10.0;
  write_2dtable(run->units, "eh_EMS.#07", "Nr=", 6, 201, " r z Er Ez", 0.0, du, 0.0, hz,
                [&](double r, double z) { return lens.field(r, z); });
  read_2Dtable(*run, 7, 1);
  const Table2D& t = *run->field_tables.table2d[1];
  const double e0 = lens.V0 / (2.0 * lens.a);  // peak Ez, V/cm
  auto m3 = [&](double r) {  // max |d^3 Er/dz^3| at radius r, V/cm^4
    const double a = lens.a;
    return e0 * (r / 2.0 * 16.0 / std::pow(a, 4) + r * r * r / 16.0 * 272.0 / std::pow(a, 6) +
                 std::pow(r, 5) / 384.0 * 7936.0 / std::pow(a, 8));
  };
  // The radial slopes near r = du, from the same expansion: |dEr/dr| <=
  // max|Ez'|/2 + (3 r^2/16) max|Ez'''|, |dEz/dr| <= (r/2) max|Ez''| +
  // (r^3/16) max|Ez''''| (max|d^k sech^2| = 0.77, 2, 4.09, 16 for k = 1..4),
  // V/cm^2.
  const double max_dEr_dr = e0 * (0.77 / 2.0 + 3.0 * du * du / 16.0 * 4.09);
  const double max_dEz_dr = e0 * (du / 2.0 * 2.0 + std::pow(du, 3) / 16.0 * 16.0);
  for (double z = 2.0; z <= 8.0; z += 0.0137) {
    double in1, in2, out1, out2;
    table2d_interp(t, z, du * (1.0 - 1e-9), in1, in2);
    table2d_interp(t, z, du * (1.0 + 1e-9), out1, out2);
    ASSERT_NEAR(in1, out1, 2e-9 * du * max_dEr_dr + 1e-12 * e0) << z;
    ASSERT_NEAR(in2, out2, 2e-9 * du * max_dEz_dr + 1e-12 * e0) << z;
    for (const double f : {0.999, 1.001}) {
      double f1, f2;
      table2d_interp(t, z, f * du, f1, f2);
      ASSERT_NEAR(f1, lens.field(f * du, z).first, std::pow(hz, 3) / 16.0 * m3(1.001 * du) + 0.03)
          << f << " du, z = " << z;
    }
  }
  // The rays: x' after the lens, through the table and through the exact field.
  const double gamma = 1000.0 / kAmuKev + 1.0;
  const double beta0 = std::sqrt(1.0 - 1.0 / (gamma * gamma));
  const FieldAt<Table2DSource> table{{&t, L, 2.0, 1.0}};
  const auto exact = [&](double x, double y, double z, double, Vec3& E, Vec3& B) {
    const double r = std::hypot(x, y);
    const auto [er, ez] = lens.field(r, z);
    const double c = kVoltPerCmScale / kSpeedOfLightSi;
    E = {er * x / r * c, er * y / r * c, ez * c};
    B = {0.0, 0.0, 0.0};
    return true;
  };
  auto kick = [&](const auto& field, double r0) {
    double x = r0, xp = 0.0, y = 0.0, yp = 0.0, phase = 0.0, beta = beta0, z = 0.0;
    const double qa = 0.5;
    const SlotView p{&x, &xp, &y, &yp, &phase, &beta, &z, &qa};
    for (int k = 0; k < 160; ++k) EXPECT_FALSE(push_slot_z(field, p, 0, L / 160, 1.0));
    return xp;
  };
  double err[3];
  const double radii[3] = {0.999 * du, 1.001 * du, 1.2 * du};
  for (int k = 0; k < 3; ++k) {
    const double want = kick(exact, radii[k]);
    EXPECT_LT(want, 0.0);  // focusing
    err[k] = kick(table, radii[k]) / want - 1.0;
  }
  for (int k = 0; k < 3; ++k) EXPECT_LT(std::abs(err[k]), 1e-3) << radii[k] / du << " du";
}

// The exact field of a lens as a field source of the push in z.
auto exact_field(const TanhLens& lens) {
  return [&lens](double x, double y, double z, double, Vec3& E, Vec3& B) {
    const double r = std::hypot(x, y);
    const auto [er, ez] = lens.field(r, z);
    const double c = kVoltPerCmScale / kSpeedOfLightSi;
    E = {r > 0.0 ? er * x / r * c : 0.0, r > 0.0 ? er * y / r * c : 0.0, ez * c};
    B = {0.0, 0.0, 0.0};
    return true;
  };
}

// A deuteron at 1 MeV/u (Q/A 1/2) entering parallel at x = r0, pushed
// through `field` over L in n equal steps of z: x' and W (keV/u) at the exit.
struct RayEnd {
  double xp, w;
};
template <class Field>
RayEnd push_ray(const Field& field, double r0, double L, int n) {
  const double w0 = 1000.0;
  const double gamma = w0 / kAmuKev + 1.0;
  double x = r0, xp = 0.0, y = 0.0, yp = 0.0, phase = 0.0, z = 0.0;
  double beta = std::sqrt(1.0 - 1.0 / (gamma * gamma));
  const double qa = 0.5;
  const SlotView p{&x, &xp, &y, &yp, &phase, &beta, &z, &qa};
  for (int k = 0; k < n; ++k) EXPECT_FALSE(push_slot_z(field, p, 0, L / n, 1.0));
  return {xp, kAmuKev * (1.0 / std::sqrt(1.0 - beta * beta) - 1.0)};
}

// A table of a lens in slot 1 of `run`: nr x nz nodes du and hz apart from
// the axis and the entrance.
const Table2D& lens_table(TableRun& run, const TanhLens& lens, int nr, int nz, double du,
                          double hz) {
  write_2dtable(run->units, "eh_EMS.#08", "Nr=", nr, nz, " r z Er Ez", 0.0, du, 0.0, hz,
                [&](double r, double z) { return lens.field(r, z); });
  read_2Dtable(*run, 8, 1);
  return *run->field_tables.table2d[1];
}

// An einzel lens: the tanh lens's potential step up at 3.5 cm and down
// again at 6.5 cm; no net gain, a focusing that is the small difference of
// the kicks of its two gaps.
TanhLens einzel_lens() {
  TanhLens lens;
  lens.steps = {{3.5, 1.0}, {6.5, -1.0}};
  return lens;
}

// The tanh lens in a table with nodes du = 1/8 cm and hz = 1/16 cm apart
// (whole numbers of spacings from the first node are then exact), to r =
// 4 du: the field is continuous across every half node, where the
// three-node stencil nearest the point would change, and across the first
// node off the axis, where the expansion about the axis ends; the nodes
// keep the table's values. The limits from either side, 1e-9 du or hz off
// the point, differ by no more than the slopes make over 2e-9 du (hz) plus
// rounding: the interpolation follows the field's slopes, which the tanh
// lens (a = 1 cm) keeps below 2 e0/cm in r and z within 0.5 cm of the axis
// (the expansions of the lens test above at r = 0.5 cm: |dEr/dr| <= 0.58
// e0/cm, |dEz/dr| <= 0.63 e0/cm, |dEr/dz| <= 0.63 e0/cm, |dEz/dz| <= (0.77 +
// 0.26) e0/cm), allowing as much again for the interpolation's own slope.
// A stencil change there makes a step of some 1e-3 of the field.
TEST(Table2D, FieldContinuousAcrossEveryHalfNodeAndKeepsTheNodes) {
  TableRun run;
  const TanhLens lens;
  const double du = 0.125, hz = 0.0625;
  const int nr = 5, nz = 161;
  const Table2D& t = lens_table(run, lens, nr, nz, du, hz);
  const double e0 = lens.V0 / (2.0 * lens.a);
  auto expect_joined = [&](double z0, double u0, double dz, double du0, const char* what) {
    double a1, a2, b1, b2;
    table2d_interp(t, z0 - dz, u0 - du0, a1, a2);
    table2d_interp(t, z0 + dz, u0 + du0, b1, b2);
    const double tol = 2.0 * 2.0 * (2.0 * e0) * (dz + du0) + 1e-12 * e0;
    EXPECT_NEAR(a1, b1, tol) << what << " at z = " << z0 << ", u = " << u0;
    EXPECT_NEAR(a2, b2, tol) << what << " at z = " << z0 << ", u = " << u0;
  };
  const double zs[] = {0.01, 0.05, 1.0, 2.5, 3.725, 4.5, 5.0, 5.3111, 6.025, 7.777, 9.975};
  // Across the half nodes in r (1.5 du, 2.5 du, ...) and the first node.
  for (const double z : zs) {
    expect_joined(z, du, 0.0, 1e-9 * du, "first node off the axis");
    for (int k = 1; k + 1 < nr; ++k)
      expect_joined(z, (k + 0.5) * du, 0.0, 1e-9 * du, "half node in r");
  }
  // Across the half nodes in z, on the axis, inside and beyond the first
  // node, on a half node in r.
  for (const double u : {0.0, 0.03, 0.0625, 0.124, 0.125, 0.16, 0.1875, 0.26, 0.35, 0.4375})
    for (int m = 0; m + 1 < nz; ++m)
      expect_joined((m + 0.5) * hz, u, 1e-9 * hz, 0.0, "half node in z");
  // The nodes: Ez everywhere and Er off the axis exactly the table's; on
  // the axis Er is 0 by the axial symmetry. The cross term of the 9-point
  // formula leaves out the two outer corners (last r node at the first and
  // the last z node), which no stencil has at its centre or on its axes.
  for (int b = 0; b < nz; ++b)
    for (int a = 0; a < nr; ++a) {
      if (a == nr - 1 && (b == 0 || b == nz - 1)) continue;
      double f1, f2;
      table2d_interp(t, b * hz, a * du, f1, f2);
      EXPECT_EQ(f2, t.at(1, a, b)) << a << " " << b;
      EXPECT_EQ(f1, a == 0 ? 0.0 : t.at(0, a, b)) << a << " " << b;
    }
}

// Rays entering the einzel lens and the tanh lens parallel at r = 0.05 du
// to 3 du in steps of 0.05 du, pushed through the table and through the
// exact field in the same 160 steps: the kick per unit radius x'/r of
// neighbouring rays changes as the exact field's does, to within 1e-3 of
// itself. A step in the field where the stencil changes kicks the rays on
// either side 1e-3 apart and more.
TEST(Table2D, KickContinuousInTheRadius) {
  const double du = 0.1, hz = 0.05, L = 10.0;
  const TanhLens lenses[] = {einzel_lens(), TanhLens{}};
  for (const TanhLens& lens : lenses) {
    TableRun run;
    const Table2D& t = lens_table(run, lens, 6, 201, du, hz);
    const FieldAt<Table2DSource> table{{&t, L, 2.0, 1.0}};
    const auto exact = exact_field(lens);
    double gt_prev = 0.0, ge_prev = 0.0;
    for (int k = 1; k <= 60; ++k) {
      const double r = 0.05 * k * du;
      const double gt = push_ray(table, r, L, 160).xp / r;
      const double ge = push_ray(exact, r, L, 160).xp / r;
      EXPECT_LT(ge, 0.0);  // focusing
      if (k > 1) {
        EXPECT_NEAR(gt - gt_prev, ge - ge_prev, 1e-3 * std::abs(ge))
            << lens.steps.size() << " potential steps, r = " << k * 0.05 << " du";
      }
      gt_prev = gt;
      ge_prev = ge;
    }
  }
}

// The energy gain on the axis through the tanh and the einzel lens (table
// nodes every hz = 0.05 cm over 11 cm, the rays over the first 10 cm, so
// that no step ends beyond the table) converges with the step count as the
// field of the table holds it, whether the steps are of one or half a z
// spacing, with their midpoints on the half nodes, or of any other length:
// its departure from the gain through the exact field in the same steps
// settles at the table's own error (taken at 1111 steps) and at steps of hz
// and hz/2 lies no further from it than at 150 or 180 steps (1.33 and 1.11
// hz), within the rounding of W from beta (8 ulp of gamma, twice).
TEST(Table2D, OnAxisGainWithStepsOfOneZSpacing) {
  const double hz = 0.05, L = 10.0;
  const TanhLens lenses[] = {TanhLens{}, einzel_lens()};
  const double rounding = 2.0 * 8.0 * kAmuKev * std::numeric_limits<double>::epsilon();
  for (const TanhLens& lens : lenses) {
    TableRun run;
    const Table2D& t = lens_table(run, lens, 3, 221, 0.1, hz);
    const FieldAt<Table2DSource> table{{&t, 11.0, 2.0, 1.0}};
    const auto exact = exact_field(lens);
    auto error = [&](int n) { return push_ray(table, 0.0, L, n).w - push_ray(exact, 0.0, L, n).w; };
    const double settled = error(1111);
    const double others = std::max(std::abs(error(150) - settled), std::abs(error(180) - settled));
    for (const int n : {200, 400})
      EXPECT_LE(std::abs(error(n) - settled), others + rounding)
          << lens.steps.size() << " potential steps, " << n << " steps";
  }
}

// The interpolation error falls with the spacing as the third power, the
// order of a rule exact for quadratics, off and near the axis: the largest
// error of Er and Ez over points between 0 and 0.4 cm in r and 2 and 8 cm
// in z in tables of the tanh lens with du = hz = 0.2, 0.1, 0.05 and 0.025
// cm falls at each halving by more than 2^2.5 (above the second order, with
// room for the share of the next order, about h/a).
TEST(Table2D, ErrorFallsAsTheThirdPowerOfTheSpacing) {
  const TanhLens lens;
  double last[4] = {0.0, 0.0, 0.0, 0.0};
  for (const double h : {0.2, 0.1, 0.05, 0.025}) {
    TableRun run;
    const int nr = static_cast<int>(std::lround(0.6 / h)) + 1;
    const int nz = static_cast<int>(std::lround(10.0 / h)) + 1;
    const Table2D& t = lens_table(run, lens, nr, nz, h, h);
    double err[4] = {0.0, 0.0, 0.0, 0.0};  // Er, Ez off the axis (r >= h); Er, Ez near it
    for (double u = 0.0013; u < 0.4; u += 0.0171)
      for (double z = 2.0; z < 8.0; z += 0.0123) {
        double f1, f2;
        table2d_interp(t, z, u, f1, f2);
        const auto [w1, w2] = lens.field(u, z);
        const int near = u < h ? 2 : 0;
        err[near] = std::max(err[near], std::abs(f1 - w1));
        err[near + 1] = std::max(err[near + 1], std::abs(f2 - w2));
      }
    for (int c = 0; c < 4; ++c) {
      if (last[c] > 0.0) {
        EXPECT_GT(last[c] / err[c], std::pow(2.0, 2.5)) << "h = " << h << ", error " << c;
      }
      last[c] = err[c];
    }
  }
}

TEST(Table2D, FieldSplitAlongTheRadiusApertureAndRange) {
  TableRun run;
  // An x table: the transverse value is still applied along x/r and y/r.
  write_2dtable(run->units, "eh_EMS.#03", "nx", 21, 21, " x z Ex Ez", -2.0, 0.2, 0.0, 1.0,
                [](double u, double) { return std::pair<double, double>{3.0 + u, 5.0}; });
  read_2Dtable(*run, 3, 1);
  const Table2D& t = *run->field_tables.table2d[1];
  Vec3 E, B;
  const double x = 0.6, y = 0.8;  // r = 1
  ASSERT_EQ(table2d_field(t, 25.0, 1.5, x, y, 4.0, E, B), TableHit::inside);
  EXPECT_NEAR(E[0], 3.6 * 0.6, 1e-12);
  EXPECT_NEAR(E[1], 3.6 * 0.8, 1e-12);
  EXPECT_NEAR(E[2], 5.0, 1e-12);
  EXPECT_EQ(B, (Vec3{0, 0, 0}));
  struct Case {
    const char* what;
    double x, y, z, aperture_r;
    TableHit hit;
  } cases[] = {
      {"beyond the table's length, inside the element", 0.1, 0.0, 20.5, 1.5, TableHit::inside},
      {"beyond the element", 0.1, 0.0, 25.01, 1.5, TableHit::outside},
      {"on the aperture circle", 0.9, 1.2, 4.0, 1.5, TableHit::lost},
      {"outside the aperture and the table's u range", 2.3, 0.0, 4.0, 1.5, TableHit::lost},
      {"beyond the table's u range inside the aperture", 2.2, 0.0, 4.0, 3.0, TableHit::inside},
  };
  for (const auto& c : cases) {
    Vec3 e, b;
    EXPECT_EQ(table2d_field(t, 25.0, c.aperture_r, c.x, c.y, c.z, e, b), c.hit) << c.what;
    EXPECT_EQ(e, (Vec3{0, 0, 0})) << c.what;
  }
}

TEST(Table2D, CombSlotsOfDifferentSizesStayIntact) {
  TableRun run;
  write_2dtable(run->units, "eh_EMS.#04", "nr", 5, 9, " r z Er Ez", 0.0, 0.5, 0.0, 2.0,
                [](double, double) { return std::pair<double, double>{0.0, 1.0}; });
  write_2dtable(run->units, "eh_EMS.#05", "nr", 31, 101, " r z Br Bz", 0.0, 0.1, 0.0, 0.2,
                [](double, double) { return std::pair<double, double>{0.0, 7.0}; });
  read_2Dtable(*run, 4, 1);
  read_2Dtable(*run, 5, 2);
  run->ref.elem_len = 15.0;
  run->ref.aperture_r = 2.0;
  run->ref.field1 = 10.0;
  run->ref.field2 = 3.0;
  run->state.itype = 30;
  const CombSource s = comb_source(*run);
  Vec3 E, B;
  ASSERT_TRUE(s.element_field(0.3, 0.1, 6.0, 0.0, E, B));
  EXPECT_NEAR(E[2], 3.0 * 1.0, 1e-12);   // field2 times slot 1 (electric)
  EXPECT_NEAR(B[2], 10.0 * 7.0, 1e-12);  // field1 times slot 2 (magnetic)
  EXPECT_EQ(run->field_tables.table2d[1]->nu, 5);
  EXPECT_EQ(run->field_tables.table2d[2]->nu, 31);
}

TEST(Table2D, BadFilesStopWithTheirMessages) {
  auto grid = [](int nu, int nz, double du = 0.5, double dz = 1.0) {
    std::string s;
    for (int b = 0; b < nz; ++b)
      for (int a = 0; a < nu; ++a) s += fmt::format(" {} {} 1 2\n", du * a, dz * b);
    return s;
  };
  // The same grid with the numbers of some lines changed by `damage`.
  using Damage = std::function<void(int a, int b, double& u, double& z, double& fu, double& fz)>;
  auto damaged = [](int nu, int nz, const Damage& damage) {
    std::string s;
    for (int b = 0; b < nz; ++b)
      for (int a = 0; a < nu; ++a) {
        double u = 0.5 * a, z = 1.0 * b, fu = 1.0, fz = 2.0;
        damage(a, b, u, z, fu, fz);
        s += fmt::format(" {} {} {} {}\n", u, z, fu, fz);
      }
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string first, detail;
  } cases[] = {
      {"no key word", "table\nnr 3 nz 3\nEz\n" + grid(3, 3), " wrong string in 2D table", "2Dtable"},
      {"no nz", "2Dtable\nnr 3 nq 3\nEz\n" + grid(3, 3), " wrong string in 2D table", "nz"},
      {"nu below 3", "2Dtable\nnr 2 nz 3\nEz\n" + grid(2, 3), " wrong string in 2D table", "at least 3"},
      {"nz below 3", "2Dtable\nnr 3 nz 1\nEz\n" + grid(3, 1), " wrong string in 2D table", "at least 3"},
      {"heading without a field", "2Dtable\nnr 3 nz 3\nr z Er\n" + grid(3, 3), " wrong string in 2D table",
       "Ez, Hz or Bz"},
      {"zero spacing", "2Dtable\nnr 3 nz 3\nEz\n" + grid(3, 3, 0.0), " wrong string in 2D table", "positive"},
      {"too few data lines", "2Dtable\nnr 3 nz 3\nEz\n" + grid(3, 2),
       " number of the data string in 2D table  .ne. Nr*Nz", "6 data lines"},
      {"bad data line", "2Dtable\nnr 3 nz 3\nEz\n 0 0 x 1\n" + grid(3, 3), "", "line 4"},
      {"over capacity", "2Dtable\nnr 1001 nz 3\nEz\n", " wrong string in 2D table", "capacity"},
      {"over the values of both", "2Dtable\nnr 400 nz 200\nEz\n", " wrong string in 2D table", "capacity"},
      // The node counts must match the data lines and the nodes a grid.
      {"Nz = 40 over 41 rows", "2Dtable\nnr 3 nz 40\nEz\n" + grid(3, 41), " wrong string in 2D table",
       "line 124: a data line after the 3 x 40 = 120 nodes"},
      {"nr 3 over rows of 4", "2Dtable\nnr 3 nz 3\nEz\n" + grid(4, 3), " wrong string in 2D table",
       "line 7: column 1, u = 1.5 cm where row 2 repeats node 1 of the first row, 0 cm (line 4)"},
      {"moved r node in the first row",
       "2Dtable\nnr 3 nz 3\nEz\n" + damaged(3, 3, [](int a, int b, double& u, double&, double&, double&) {
         if (a == 1 && b == 0) u = 0.6;
       }),
       " wrong string in 2D table", "line 6: column 1, u node 3 = 1 cm should lie at 1.2 cm"},
      {"moved r node in a later row",
       "2Dtable\nnr 3 nz 3\nEz\n" + damaged(3, 3, [](int a, int b, double& u, double&, double&, double&) {
         if (a == 1 && b == 2) u = 0.6;
       }),
       " wrong string in 2D table", "line 11: column 1, u = 0.6 cm where row 3 repeats node 2"},
      {"z changes within a row",
       "2Dtable\nnr 3 nz 3\nEz\n" + damaged(3, 3, [](int a, int b, double&, double& z, double&, double&) {
         if (a == 2 && b == 1) z = 1.5;
       }),
       " wrong string in 2D table", "line 9: column 2, z = 1.5 cm within row 2, which began with z = 1 cm"},
      {"z rows unequally spaced",
       "2Dtable\nnr 3 nz 4\nEz\n" + damaged(3, 4, [](int, int b, double&, double& z, double&, double&) {
         if (b == 2) z = 2.5;
       }),
       " wrong string in 2D table", "line 10: column 2, z node 3 = 2.5 cm should lie at 2 cm"},
      {"r grid scaled by 1e-200",
       "2Dtable\nnr 3 nz 3\nEz\n" + damaged(3, 3, [](int, int, double& u, double&, double&, double&) {
         u *= 1e-200;
       }),
       " wrong string in 2D table", "u node 2 = 5e-201 cm does not exceed node 1 = 0 cm by the least spacing"},
      {"z grid scaled by 1e200",
       "2Dtable\nnr 3 nz 3\nEz\n" + damaged(3, 3, [](int, int, double&, double& z, double&, double&) {
         z *= 1e200;
       }),
       " wrong string in 2D table", "line 7: column 2, z node 2 = 1e+200 cm is not a finite coordinate"},
      {"1e300 longitudinal field off the axis",
       "2Dtable\nnr 3 nz 3\nEz\n" + damaged(3, 3, [](int a, int b, double&, double&, double&, double& fz) {
         if (a == 2 && b == 2) fz = 1e300;
       }),
       " wrong string in 2D table", "line 12: column 4, the longitudinal field 1e+300 is beyond +-1e+15"},
      {"NaN as a field", "2Dtable\nnr 3 nz 3\nEz\n 0 0 nan 1\n" + grid(3, 3), "", "line 4"},
  };
  for (const auto& c : cases) {
    TableRun run;
    testing::write_file(run.path("eh_EMS.#06"), c.text);
    std::vector<std::string> lines;
    try {
      read_2Dtable(*run, 6, 1);
    } catch (const FatalStop& s) {
      lines = s.lines();
    }
    ASSERT_FALSE(lines.empty()) << c.what;
    if (!c.first.empty()) {
      EXPECT_EQ(lines.front(), c.first) << c.what;
    }
    std::string all;
    for (const auto& l : lines) all += l + "|";
    EXPECT_NE(all.find(c.detail), std::string::npos) << c.what << ": " << all;
    EXPECT_NE(all.find("eh_EMS.#06"), std::string::npos) << c.what << ": " << all;
  }
  // The second slot must fit beside the first.
  TableRun run;
  testing::write_file(run.path("eh_EMS.#07"), "2Dtable\nnr 300 nz 200\nEz\n" + grid(300, 200));
  read_2Dtable(*run, 7, 1);
  const std::string msg = fatal_text([&] { read_2Dtable(*run, 7, 2); });
  EXPECT_NE(msg.find("second 2-D table needs 120000 values"), std::string::npos) << msg;
}

}  // namespace
}  // namespace linac
