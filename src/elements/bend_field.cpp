#include "elements/bend_field.hpp"

#include <cmath>

#include "elements/elements_context.hpp"

namespace linac {

namespace {

// The fringe field at height y above the midplane of a point at distance s
// (cm) outside the edge, with (cu, cv) the unit gradient of s: the Enge
// profile F(s) and its derivatives, expanded to y^6 in B_y and y^5 in B_s
// (B_s along the gradient), in G as (B_u, B_y, B_v).
Vec3 edge_field_expansion(const BendFieldData& d, bool exit_edge, double s, double cu, double cv,
                          double y) {
  const EngeValues F = enge_function(d.geom.bend_gap, s, exit_edge ? d.enge_out : d.enge_in);
  const double y2 = y * y;
  const double By = d.Bf * (F[0] - y2 * F[2] / 2.0 + y2 * y2 * F[4] / 24.0 -
                            y2 * y2 * y2 * F[6] / 720.0);
  const double Bs = d.Bf * y * (F[1] - y2 * F[3] / 6.0 + y2 * y2 * F[5] / 120.0);
  return {cu * Bs, By, cv * Bs};
}

}  // namespace

namespace {

// Distance s (cm) of a point outside an edge and the unit gradient (cu, cv)
// of s, in the edge coordinates (u, v) of the point. The edge is a circle of
// radius |k| with its centre at v = -k on the normal.
struct EdgeDistance {
  double s = 0.0;
  double cu = 0.0, cv = 0.0;
};

EdgeDistance edge_distance(const BendGeom& g, bool exit_edge, double u, double v) {
  const double k = 1.0 / (exit_edge ? g.edge_curv_out : g.edge_curv_in);
  EdgeDistance e;
  if (k > 0.0) {
    const double w = k + v;
    const double rho = std::sqrt(w * w + u * u);
    e.s = rho - k;
    e.cu = u / rho;
    e.cv = w / rho;
  } else {
    const double w = -(k + v);
    const double rho = std::sqrt(w * w + u * u);
    e.s = -(k + rho);
    e.cu = -u / rho;
    e.cv = w / rho;
  }
  return e;
}

}  // namespace

Vec3 bmag_edge_field(const BendFieldData& d, std::int32_t region, double u, double y, double v) {
  const bool exit_edge = region == kBendExitFringe;
  const EdgeDistance e = edge_distance(d.geom, exit_edge, u, v);
  return edge_field_expansion(d, exit_edge, e.s, e.cu, e.cv, y);
}

Vec3 bmag_edge_field2(const BendFieldData& d, std::int32_t region, double u, double y, double v) {
  const BendGeom& g = d.geom;
  const bool exit_edge = region == kBendExitFringe;
  const double k = 1.0 / (exit_edge ? g.edge_curv_out : g.edge_curv_in);
  // Signed distance outside the edge circle (convex edge k > 0: outside
  // the circle; concave edge k < 0: inside it) and its unit gradient.
  const double sg = k > 0.0 ? 1.0 : -1.0;
  const double w = k + v;
  const double rho = std::sqrt(w * w + u * u);
  const double s = sg * (rho - std::abs(k));
  const double cu = sg * u / rho;
  const double cv = sg * w / rho;
  return edge_field_expansion(d, exit_edge, s, cu, cv, y);
}

namespace {

// (B_u, B_y, B_v) of an edge with direction (c, s) into element-frame
// components.
Vec3 edge_to_frame(const Vec3& e, double c, double s) {
  return {c * e[0] + s * e[2], e[1], c * e[2] - s * e[0]};
}

// How far (x, z) lies beyond the pole's side of an edge, cm: the distance
// past the line through the arc centre along the edge's normal, on the side
// of that line away from the edge point (ex, ez) of the edge with direction
// (c, s); 0 or less on the pole's side. That line cuts the edge line where
// it comes nearest the centre; the half through the edge point crosses the
// pole, the other half the far side of the arc, where the edge is not.
double bend_edge_past(const BendGeom& g, double x, double z, double ex, double ez, double c, double s) {
  const double edge = (ex - g.arc_xc) * c - (ez - g.arc_zc) * s;
  const double point = (x - g.arc_xc) * c - (z - g.arc_zc) * s;
  if (edge == 0.0) return 0.0;  // an edge through the foot: all of its line bounds the pole
  return edge < 0.0 ? point : -point;
}

// Share of an edge's fringe at the distance `past` beyond the pole's side
// of the edge (bend_edge_past): 1 on the pole's side, falling as
// cos^2(pi past / 2 g) to 0 one gap g beyond it, so that an edge's fringe
// ends without a step where its line stops bounding the pole.
double bend_edge_share(double past, double gap) {
  if (!(past > 0.0)) return 1.0;
  const double c = std::cos(0.5 * kPi * past / gap);
  return c * c;
}

// Whether (x, z) lies within the angle of the arc, seen from its centre,
// more than the fringe depth from the exit edge: the angle from the
// entrance radius in the direction of the bend, taken in [0, 2 pi).
bool bend_within_arc(const BendGeom& g, double x, double z) {
  const double side = g.bend_angle < 0.0 ? -1.0 : 1.0;
  double th = std::atan2(z - g.arc_zc, side * (x - g.arc_xc));
  if (th < 0.0) th += kTwoPi;
  return th <= std::abs(g.bend_angle) + g.fringe_out_lo / g.bend_radius;
}

// The Enge profile of an edge delta2 g inside it, where its fringe region
// ends (0.99905 with the default coefficients).
double edge_end_level(const BendFieldData& d, bool exit_edge) {
  const BendGeom& g = d.geom;
  return exit_edge ? enge_function(g.bend_gap, g.fringe_out_lo, d.enge_out)[0]
                   : enge_function(g.bend_gap, g.fringe_in_lo, d.enge_in)[0];
}

// The field of one edge (region kBendEntranceFringe or kBendExitFringe) in
// element-frame components, its departure from c times the body field
// taken with the share `share` (bend_edge_share): beyond the pole's side of
// the edge the field goes over into c Bf, the level at which the fringe
// region ends delta2 g inside the edge.
template <class Level>
Vec3 shared_edge_field(const BendFieldData& d, std::int32_t region, double u, double v, double share,
                       const Level& c, double y) {
  const BendGeom& g = d.geom;
  const bool exit_edge = region == kBendExitFringe;
  const Vec3 b = edge_to_frame(bmag_edge_field(d, region, u, y, v), exit_edge ? g.edge_out_c : g.edge_in_c,
                               exit_edge ? g.edge_out_s : g.edge_in_s);
  if (share == 1.0) return b;
  const double base = c() * d.Bf;
  return {share * b[0], base + share * (b[1] - base), share * b[2]};
}

// The field where both edges' fringes reach: the two edge fields added,
// less the body field they both hold, B = B_in + B_out - (0, c Bf, 0). On
// the midplane B_y = Bf (F_in + F_out - c), the superposition of two edges
// that the lenses' Enge profile also takes; the sum of two fields that
// each satisfy the Laplace equation to the order kept does too. Its
// integral along the path is not Bf a R: over the length where both
// fringes reach it holds (1 - c) Bf more than the body field, and the
// set-up turns the exit plane to where the design particle leaves, so the
// magnet bends it by that much more than its angle. c is the
// mean of the two edge functions delta2 g inside their edges, where the
// fringes end (1 - 9.5e-4 with the default coefficients): the sum goes
// over into either edge's own field where the point leaves the other's
// fringe, without a step when both edges have the same coefficients (half
// the difference of their values there otherwise).
Vec3 overlap_field(const BendFieldData& d, double u_in, double v_in, double share_in, double u_out,
                   double v_out, double share_out, double y) {
  const double c = (edge_end_level(d, false) + edge_end_level(d, true)) / 2.0;
  const auto level = [c] { return c; };
  const Vec3 bi = shared_edge_field(d, kBendEntranceFringe, u_in, v_in, share_in, level, y);
  const Vec3 bo = shared_edge_field(d, kBendExitFringe, u_out, v_out, share_out, level, y);
  return {bi[0] + bo[0], bi[1] + bo[1] - c * d.Bf, bi[2] + bo[2]};
}

}  // namespace

BendFieldPoint bmag_field(const BendFieldData& d, double x, double y, double z, const BendSides* held) {
  const BendGeom& g = d.geom;
  const BendExitPlane& ex = d.exit;
  BendFieldPoint p;
  // The exit straight part, in the frame of the exit axis: from the exit
  // edge's point on along the axis, within half the width of it. Where the
  // fringes overlap (bend_fringes_overlap) the width is taken about the
  // exit axis itself, where the design particle leaves: the set-up's second
  // pass moves the edge's point along the edge by R x2', which a wide gap
  // over a short arc makes more than half the width off the path. The exit
  // fringe region: behind the exit edge, within fringe_lo of it, on the
  // pole's side and up to one gap beyond it, where its share fades out (see
  // bend_edge_past and bend_edge_share).
  const double dxo = x - g.edge_out_x;
  const double dzo = z - g.edge_out_z;
  const double t = bend_fringes_overlap(g) ? ex.nz * (x - ex.px) - ex.nx * (z - ex.pz)
                                           : ex.nz * dxo - ex.nx * dzo;
  const double l = ex.nx * dxo + ex.nz * dzo;
  const bool out_straight = l >= 0.0 && std::abs(t) <= g.half_width;
  const double u_out = g.edge_out_c * dxo - g.edge_out_s * dzo;
  const double v_out = g.edge_out_c * dzo + g.edge_out_s * dxo;
  const double out_past = bend_edge_past(g, x, z, g.edge_out_x, g.edge_out_z, g.edge_out_c, g.edge_out_s);
  const bool out_deep = held != nullptr ? held->out : v_out >= g.fringe_out_lo;
  const bool out_fringe = l < 0.0 && out_deep && out_past < g.bend_gap;
  // Beyond the exit plane and behind the entrance plane, outside the exit
  // straight part and the exit fringe (which a magnet of more than a half
  // turn leaves there): no field, no loss.
  const double beyond = (x - ex.px) * ex.nx + (z - ex.pz) * ex.nz;
  if (beyond > 0.0 && z < 0.0 && !out_straight && !out_fringe) return p;
  p.inside = false;
  if (std::abs(y) >= g.half_gap) return p;
  // Edge coordinates: u along the edge, v along its outward normal.
  const double dxi = x - g.edge_in_x;
  const double dzi2 = z - g.edge_in_z;
  const double u_in = dxi * g.edge_in_c - dzi2 * g.edge_in_s;
  const double v_in = dxi * g.edge_in_s + dzi2 * g.edge_in_c;
  const bool in_deep = held != nullptr ? held->in : v_in >= g.fringe_in_lo;
  bool in_flag = false;
  bool out_flag = false;
  // Entrance straight part, from the entrance plane to the entrance edge:
  // its edge's fringe in full, but only on the fringe's side of its inner
  // end. A point of it more than delta2 g inside a turned edge lies in the
  // magnet and has the body field, as behind the straight part: the field
  // then steps only where the fringe ends (BendSides), also where that end
  // is the edge itself (delta2 = 0), and not again where the straight part
  // ends.
  const double dzi = g.edge_in_z - z;
  const bool in_straight = dzi >= 0.0 && z >= 0.0 && std::abs(g.edge_in_x - x) <= g.half_width;
  if (in_straight) {
    in_flag = in_deep;
    p.inside = true;
  }
  if (out_straight) {
    out_flag = out_deep;
    p.inside = true;
  }
  // Within half the width of the arc.
  const double r = std::sqrt((z - g.arc_zc) * (z - g.arc_zc) + (x - g.arc_xc) * (x - g.arc_xc));
  const bool on_arc = std::abs(r - g.bend_radius) <= g.half_width;
  if (on_arc) {
    p.region = kBendBody;
    p.inside = true;
  }
  if (!p.inside) return p;
  // The fringe region of an edge lies along the part of its line that
  // bounds the pole, from fringe_lo inside the magnet outwards, and fades
  // out over one gap beyond it (bend_edge_share); the straight parts hold
  // their edge's fringe in full on its side of fringe_lo.
  double in_share = 1.0;
  double out_share = 1.0;
  if (!in_flag && dzi < 0.0 && in_deep) {
    const double in_past = bend_edge_past(g, x, z, g.edge_in_x, g.edge_in_z, g.edge_in_c, g.edge_in_s);
    if (in_past < g.bend_gap) {
      in_flag = true;
      in_share = bend_edge_share(in_past, g.bend_gap);
    }
  }
  if (out_fringe && !out_flag) {
    out_flag = true;
    out_share = bend_edge_share(out_past, g.bend_gap);
  }
  // Past a half turn the exit straight part, run on beyond the exit plane,
  // can come back across the magnet's entrance part or its arc. The first
  // sub-step length beyond the plane is the exit's (the time step that
  // crosses the plane ends there); farther on the entrance part and the
  // arc keep their points.
  if (out_straight && beyond > 0.0 && std::abs(g.bend_angle) > kPi) {
    if (beyond <= bend_substep_length(g.bend_radius, g.bend_gap))
      in_flag = false;
    else if (in_straight || in_flag || (on_arc && bend_within_arc(g, x, z)))
      out_flag = false;
  }
  if (in_flag && out_flag) {
    // Overlapping fringes: the sum of both edge fields (overlap_field),
    // in the region of the edge the point lies nearer to inside (or
    // farther from outside): past the middle of the magnet the exit's.
    p.B = overlap_field(d, u_in, v_in, in_share, u_out, v_out, out_share, y);
    p.region = edge_distance(g, true, u_out, v_out).s >= edge_distance(g, false, u_in, v_in).s
                   ? kBendExitFringe
                   : kBendEntranceFringe;
  } else if (in_flag) {
    p.B = shared_edge_field(d, kBendEntranceFringe, u_in, v_in, in_share,
                            [&d] { return edge_end_level(d, false); }, y);
    p.region = kBendEntranceFringe;
  } else if (out_flag) {
    p.B = shared_edge_field(d, kBendExitFringe, u_out, v_out, out_share,
                            [&d] { return edge_end_level(d, true); }, y);
    p.region = kBendExitFringe;
  } else {
    p.B = {0.0, d.Bf, 0.0};
  }
  return p;
}

BendPathStep bend_path_step(double x0, double z0, double nz0, double nx0, double s1, double x1,
                            double z1, double nz1, double nx1) {
  BendPathStep st;
  st.s = s1;
  st.xref = x1;
  st.zref = z1;
  st.nz = nz1;
  st.nx = nx1;
  // The planes are the lines P + a e with e = (nz, -nx) the local x axis
  // in (x, z) components; they meet where a e0 - b e1 = P1 - P0.
  const double e0x = nz0, e0z = -nx0;
  const double e1x = nz1, e1z = -nx1;
  const double den = e0x * e1z - e0z * e1x;
  if (std::abs(den) < 1e-12) return st;
  const double dx = x1 - x0, dz = z1 - z0;
  const double a = (dx * e1z - dz * e1x) / den;
  st.xc = x0 + a * e0x;
  st.zc = z0 + a * e0z;
  st.radius = (x1 - st.xc) * e1x + (z1 - st.zc) * e1z;
  return st;
}

BendPathPoint bend_path_point(const BendPathStep& st, double x, double z) {
  BendPathPoint q;
  if (st.radius == 0.0) {
    const double dx = x - st.xref, dz = z - st.zref;
    q.x = st.nz * dx - st.nx * dz;
    q.s = st.s + st.nx * dx + st.nz * dz;
    q.ux = st.nz;
    q.uz = -st.nx;
    return q;
  }
  // On the arc: the local x axis is the radius through the point (turned
  // to the side of the reference's own x axis), the path coordinate the
  // angle from the end plane times the reference's radius.
  const double sgn = st.radius > 0.0 ? 1.0 : -1.0;
  const double R = std::abs(st.radius);
  const double wx = x - st.xc, wz = z - st.zc;
  const double rho = std::sqrt(wx * wx + wz * wz);
  const double along = st.nx * wx + st.nz * wz;
  const double across = sgn * (st.nz * wx - st.nx * wz);
  q.s = st.s + R * std::atan2(along, across);
  q.x = sgn * (rho - R);
  if (rho > 0.0) {
    q.ux = sgn * wx / rho;
    q.uz = sgn * wz / rho;
  }
  return q;
}

BendFieldData bend_field_data(const ElementsContext& sim) {
  BendFieldData d;
  d.geom = sim.bmag_geom;
  const StepGeometry& s = sim.transport.step;
  d.exit = {s.exit_px, s.exit_pz, s.exit_nx, s.exit_nz};
  d.enge_in = sim.fieldmap.enge_coef[1];
  d.enge_out = sim.fieldmap.enge_coef[2];
  d.Bf = sim.ref.field1;
  return d;
}

bool bend_field_at(ElementsContext& sim, double x, double y, double z, double t, Vec3& E, Vec3& B) {
  const FieldAt<BendSource> field{{bend_field_data(sim), &sim.state.bmag_region}};
  return field(x, y, z, t, E, B);
}

}  // namespace linac
