// Interpolation in the 3-D and 2-D field tables, their mirror rules and
// apertures, and the superimposed field of the ebfld command.
#include <cmath>

#include "numerics/grid_index.hpp"
#include "fieldtables/field_tables.hpp"
#include "fieldtables/table_interp_inline.hpp"

namespace linac {

double Table3D::node(int c, int i, int j, int k) const {
  if (c < first_comp || c >= first_comp + ncomp) return 0.0;
  const std::size_t n = (static_cast<std::size_t>(k) * kTableNy + j) * kTableNx + i;
  return nodes[n * ncomp + (c - first_comp)];
}

void Table3D::set_spacings() {
  hx = x[1] - x[0];
  hy = y[1] - y[0];
  hz = z[1] - z[0];
  inv_hx = 1.0 / hx;
  inv_hy = 1.0 / hy;
  inv_hz = 1.0 / hz;
}

MirrorRules static_mirror_rules(int table_kind, int table_sym) {
  MirrorRules m;
  for (auto& axis : m.sign) axis.fill(1.0);
  enum { Ex, Ey, Ez, Bx, By, Bz };
  enum { X, Y, Z };
  if (table_kind == kKindE) {
    switch (table_sym) {
      case 0:  // potential even in x, y and z (lenses)
      case 2:  // quadrupoles
        m.sign[X][Ex] = m.sign[Y][Ey] = m.sign[Z][Ez] = -1.0;
        break;
      case 1:  // potential odd in y (vertical deflector)
        m.sign[X][Ex] = -1.0;
        m.sign[Y][Ex] = m.sign[Y][Ez] = -1.0;
        m.sign[Z][Ez] = -1.0;
        break;
      case 3:  // potential odd in x (hexapole)
        m.sign[X][Ey] = m.sign[X][Ez] = -1.0;
        m.sign[Y][Ey] = -1.0;
        m.sign[Z][Ez] = -1.0;
        break;
      default:
        break;
    }
  } else if (table_kind == kKindB && table_sym == 0) {
    // Solenoid: Bz even, Bx odd in x, By odd in y, both odd in z.
    m.sign[X][Bx] = -1.0;
    m.sign[Y][By] = -1.0;
    m.sign[Z][Bx] = m.sign[Z][By] = -1.0;
  }
  for (int c = 0; c < 6; ++c)
    for (int a = 0; a < 3; ++a) m.flip[c][a] = m.sign[a][c] < 0.0 ? -1L : 0L;
  return m;
}

void table_interp3d(const Table3D& t, int kind, double x, double y, double z, Vec3& E, Vec3& B) {
  table_inline::interp3d(t, kind, x, y, z, E, B);
}

TableHit field_table_a(const Table3D& t, const StaticTableGeometry& g, double x, double y,
                       double z, Vec3& E, Vec3& B) {
  return table_inline::static_table_field(t, g, x, y, z, E, B);
}

TableHit rf_table_field(const Table3D& t, double L, double aperture_r, double x, double y,
                        double z, Vec3& E, Vec3& B) {
  E = {0.0, 0.0, 0.0};
  B = {0.0, 0.0, 0.0};
  const double dz = z - 0.5 * L;
  if (std::abs(dz) > t.z[kTableNz - 1]) return TableHit::outside;
  if (x * x + y * y >= aperture_r * aperture_r) return TableHit::lost;
  const bool mx = t.sym[0] == 1 && x < 0.0;
  const bool my = t.sym[1] == 1 && y < 0.0;
  const bool mz = t.sym[2] == 1 && dz < 0.0;
  table_inline::interp3d(t, kKindEB, mx ? -x : x, my ? -y : y, mz ? -dz : dz, E, B);
  // Ez odd about the middle, B circling the axis.
  if (mx) E[0] = -E[0], B[1] = -B[1], B[2] = -B[2];
  if (my) E[1] = -E[1], B[0] = -B[0], B[2] = -B[2];
  if (mz) E[2] = -E[2], B[0] = -B[0], B[1] = -B[1];
  return TableHit::inside;
}

void ebfld_field(const Table3D& t, const EbfldGeom& g, double x, double y, double zz, Vec3& E,
                 Vec3& B) {
  E = {0.0, 0.0, 0.0};
  B = {0.0, 0.0, 0.0};
  if (zz < 0.0 || zz > g.ebfld_len) return;
  if (x * x + y * y >= g.ebfld_radius * g.ebfld_radius) return;
  const double d = zz - 0.5 * g.ebfld_len;
  if (std::abs(d) > t.z[kTableNz - 1]) return;
  table_inline::interp3d(t, kKindEB, x, y, d, E, B);
}

// ---------------------------------------------------------------- 2-D

namespace {

// Where a coordinate falls on one axis of a 2-D table (first node x0,
// spacing h, n >= 3 nodes): the interval of nodes that holds it and the
// two three-node stencils centred on its ends, lo and hi = lo + 1 (0-based,
// each within 1..n-2), with the point's offsets from their centres in
// spacings and the weights 1 - t and t (t the point's place in the
// interval). Each stencil is second order and meets the other's at the
// interval's ends only in the node values there, so the weights, linear
// across the interval, join them without a step at the half node where
// the nearer stencil would change: at a node the stencil centred there
// alone gives its value. In the first and last interval (and beyond the
// grid) the one stencil that fits serves alone (hi = lo, weight 0).
// `base` is the first of the (up to) four nodes the two stencils use.
struct AxisBlend {
  int lo, hi, base;
  double p_lo, p_hi;
  double w_lo, w_hi;
};

inline AxisBlend axis_blend(double x, double x0, double h, int n) {
  const double d = (x - x0) / h;
  const int c = clamped_index(d, 0, n - 2);
  AxisBlend a;
  a.lo = c < 1 ? 1 : c;
  a.hi = c + 1 > n - 2 ? n - 2 : c + 1;
  a.base = c - 1 < 0 ? 0 : (c - 1 > n - 4 ? (n - 4 < 0 ? 0 : n - 4) : c - 1);
  a.p_lo = d - a.lo;
  a.p_hi = d - a.hi;
  if (a.lo == a.hi) {
    a.w_lo = 1.0;
    a.w_hi = 0.0;
  } else {
    const double t = d - c;
    a.w_lo = 1.0 - t;
    a.w_hi = t;
  }
  return a;
}

// Both components of a 2-D table at a point: the 9-point second-order
// formula (about a central node, at the point's offsets pu, pz from it in
// spacings) of the (up to) four stencils centred on the corners of the
// point's cell, weighted bilinearly over the cell: continuous across every
// cell edge, the node values at the nodes, second order as each. The
// stencils' weights are gathered on the block of 4 x 4 nodes about the cell
// (3 along an axis of 3 nodes), the stencil centres at block places ilo,
// ihi (u) and jlo, jhi (z), and applied to both components; a stencil of
// weight 0 adds zeros. Away from the grid's first and last intervals the
// centres are at places 1 and 2 on both axes, fixed at compile time.
template <bool kInside>
inline void nine_point_blend(const Table2D& t, const AxisBlend& U, const AxisBlend& Z, double& f1,
                             double& f2) {
  const int ilo = kInside ? 1 : U.lo - U.base, ihi = kInside ? 2 : U.hi - U.base;
  const int jlo = kInside ? 1 : Z.lo - Z.base, jhi = kInside ? 2 : Z.hi - Z.base;
  const int mu = kInside || t.nu >= 4 ? 4 : t.nu, mz = kInside || t.nz >= 4 ? 4 : t.nz;
  double W[4][4] = {};  // [z][u], from node (U.base, Z.base)
  auto stencil = [&W](int i, int j, double w, double pu, double pz) {
    const double pu2 = pu * pu, pz2 = pz * pz;
    W[j][i] += w * (1.0 - pz2 - pu2);
    W[j + 1][i] += w * (0.5 * (pz2 + pz));
    W[j - 1][i] += w * (0.5 * (pz2 - pz));
    W[j][i + 1] += w * (0.5 * (pu2 + pu));
    W[j][i - 1] += w * (0.5 * (pu2 - pu));
    const double x = w * (0.25 * pz * pu);
    W[j + 1][i + 1] += x;
    W[j - 1][i - 1] += x;
    W[j - 1][i + 1] -= x;
    W[j + 1][i - 1] -= x;
  };
  stencil(ilo, jlo, U.w_lo * Z.w_lo, U.p_lo, Z.p_lo);
  stencil(ihi, jlo, U.w_hi * Z.w_lo, U.p_hi, Z.p_lo);
  stencil(ilo, jhi, U.w_lo * Z.w_hi, U.p_lo, Z.p_hi);
  stencil(ihi, jhi, U.w_hi * Z.w_hi, U.p_hi, Z.p_hi);
  const std::size_t plane = static_cast<std::size_t>(t.nu) * t.nz;
  const double* f = t.values.data() + static_cast<std::size_t>(Z.base) * t.nu + U.base;
  // Sums by rows, then pairs of rows: short chains of additions.
  double r1[4] = {0.0, 0.0, 0.0, 0.0}, r2[4] = {0.0, 0.0, 0.0, 0.0};
  for (int j = 0; j < mz; ++j, f += t.nu) {
    double a1[4] = {0.0, 0.0, 0.0, 0.0}, a2[4] = {0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < mu; ++i) {
      a1[i] = W[j][i] * f[i];
      a2[i] = W[j][i] * f[plane + i];
    }
    r1[j] = (a1[0] + a1[1]) + (a1[2] + a1[3]);
    r2[j] = (a2[0] + a2[1]) + (a2[2] + a2[3]);
  }
  f1 = (r1[0] + r1[1]) + (r1[2] + r1[3]);
  f2 = (r2[0] + r2[1]) + (r2[2] + r2[3]);
}

void nine_point_blend(const Table2D& t, const AxisBlend& U, const AxisBlend& Z, double& f1,
                      double& f2) {
  const bool inside_u = U.lo - U.base == 1 && U.hi == U.lo + 1 && t.nu >= 4;
  const bool inside_z = Z.lo - Z.base == 1 && Z.hi == Z.lo + 1 && t.nz >= 4;
  if (inside_u && inside_z)
    nine_point_blend<true>(t, U, Z, f1, f2);
  else
    nine_point_blend<false>(t, U, Z, f1, f2);
}

}  // namespace

void table2d_interp(const Table2D& t, double z, double u, double& f1, double& f2) {
  // The z nodes lie at (k - 1) hz from the entrance, the u nodes at u1 +
  // (k - 1) du (k = 1..n).
  const AxisBlend Z = axis_blend(z, 0.0, t.hz, t.nz);
  if (t.coord == 3 && u < t.du) {
    // Paraxial expansion about the axis from the on-axis Ez(z): through the
    // three nodes about each z stencil's centre the parabola Ez(pz) = e0 +
    // pz D1 + pz^2 D2/2 (the rule the points off the axis use along z), the
    // two stencils weighted as off the axis; the transverse field -(r/2)
    // dEz/dz and the longitudinal field Ez(z) - (r^2/4) d2Ez/dz2.
    double ez = 0.0, dez = 0.0, d2ez = 0.0;  // Ez, hz dEz/dz, hz^2 d2Ez/dz2
    const int bz[2] = {Z.lo, Z.hi};
    const double pz[2] = {Z.p_lo, Z.p_hi}, wz[2] = {Z.w_lo, Z.w_hi};
    for (int j = 0; j < (Z.w_hi == 0.0 ? 1 : 2); ++j) {
      const int b = bz[j];
      const double em = t.at(1, 0, b - 1);
      const double e0 = t.at(1, 0, b);
      const double ep = t.at(1, 0, b + 1);
      const double D1 = 0.5 * (ep - em);
      const double D2 = ep - 2.0 * e0 + em;
      const double p = pz[j];
      // The parabola by the node weights, so that it gives each node's value
      // exactly there.
      ez += wz[j] * (0.5 * (p * p - p) * em + (1.0 - p * p) * e0 + 0.5 * (p * p + p) * ep);
      dez += wz[j] * (D1 + p * D2);
      d2ez += wz[j] * D2;
    }
    auto paraxial = [&](double r, double& p1, double& p2) {
      const double s = r / t.hz;
      p1 = -0.5 * s * dez;
      p2 = ez - 0.25 * s * s * d2ez;
    };
    // At the first node off the axis, r = du, the table's own field (as off
    // the axis) differs from the expansion by the terms of higher order in
    // r, r^3 in Er and r^4 in Ez (the next terms of the expansion of a
    // field of the Laplace equation): they are added in those powers of
    // r/du, so that the field is continuous across r = du and a ray's kick
    // continuous in its radius. A table that holds the expansion's field at
    // r = du (on-axis Ez linear or quadratic in z) adds nothing.
    double p1, p2, q1, q2, n1, n2;
    paraxial(u, p1, p2);
    paraxial(t.du, q1, q2);
    nine_point_blend(t, axis_blend(t.du, t.u1, t.du, t.nu), Z, n1, n2);
    const double w = u / t.du;
    const double w3 = w * w * w;
    f1 = p1 + w3 * (n1 - q1);
    f2 = p2 + w3 * w * (n2 - q2);
    return;
  }
  nine_point_blend(t, axis_blend(u, t.u1, t.du, t.nu), Z, f1, f2);
}

TableHit table2d_field(const Table2D& t, double L, double aperture_r, double x, double y,
                       double z, Vec3& E, Vec3& B) {
  E = {0.0, 0.0, 0.0};
  B = {0.0, 0.0, 0.0};
  if (z < 0.0 || z > L) return TableHit::outside;
  const double r = std::sqrt(x * x + y * y);
  // The aperture first: a particle beyond the table's transverse range is
  // lost as well when it is outside the aperture.
  if (r >= aperture_r) return TableHit::lost;
  const double u = t.coord == 1 ? x : (t.coord == 2 ? y : r);
  if (u < t.u1 || u > t.u_last || z > t.z_last - t.z1) return TableHit::inside;
  double f1 = 0.0, f2 = 0.0;
  table2d_interp(t, z, u, f1, f2);
  Vec3& F = t.field_kind == 2 ? B : E;
  if (r > 0.0) {
    F[0] = f1 * x / r;
    F[1] = f1 * y / r;
  }
  F[2] = f2;
  return TableHit::inside;
}

}  // namespace linac
