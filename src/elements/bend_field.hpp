// The bending magnet's geometry and field. The magnet bends the reference
// towards negative x in its element frame (z along the entrance axis from the
// entrance plane, y vertical); a negative bending angle mirrors the geometry
// in x. The body field (0, Bf, 0) is uniform between two edges; near each
// edge the field follows an Enge profile of the distance s to the edge,
// expanded off the midplane so that it satisfies the Laplace equation to
// the order kept (B_y to y^6, B_s to y^5).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "elements/enge.hpp"
#include "transport/field_at.hpp"
#include "fieldtables/table_fields.hpp"

namespace linac {

struct ElementsContext;

// The bend's slot in the element-type table (bmag): its enge lines are
// those of this type.
inline constexpr std::int32_t kBendType = 3;

// Enge coefficients of a bend edge when no enge line gives them: the
// single-precision values -0.003183 and 2.32.
inline constexpr EngeSet kBendEngeDefault{static_cast<double>(-0.003183f),
                                          static_cast<double>(2.32f), 0.0, 0.0, 0.0, 0.0};

// An edge curvature of smaller magnitude is replaced by this, 1/cm: a
// straight edge is a circle of radius 1e6 cm.
inline constexpr double kMinEdgeCurvature = 1e-6;

// Field regions of the magnet. A point within both edges' fringes is in the
// region of the edge whose distance s outside it is the larger (the edge
// it lies less deep inside), so that past the middle of a short magnet it
// is the exit fringe's.
inline constexpr std::int32_t kBendBody = 0;
inline constexpr std::int32_t kBendEntranceFringe = 1;
inline constexpr std::int32_t kBendExitFringe = 2;
inline constexpr std::int32_t kBendBothFringes = 3;

// Geometry of the magnet being run (element frame; cm, rad).
struct BendGeom {
  // From the line.
  double bend_radius = 0.0;    // R, radius of the central arc, cm
  double bend_angle = 0.0;     // signed bending angle, rad
  double edge_in = 0.0;        // entrance edge angle e1, rad
  double edge_out = 0.0;       // exit edge angle e2, rad
  double edge_curv_in = kMinEdgeCurvature;   // entrance edge curvature, 1/cm
  double edge_curv_out = kMinEdgeCurvature;  // exit edge curvature, 1/cm
  double bend_gap = 0.0;       // g: Enge length scale and fringe depth, cm
  double bend_width = 0.0;     // w, full width of the good-field region, cm
  // Derived.
  double half_gap = 0.0;       // delta1 g: vertical aperture, cm
  double half_width = 0.0;     // w/2: horizontal aperture about the path, cm
  double straight_len = 0.0;   // (L - a R)/2, straight part before and after the arc, cm
  double fringe_in_lo = 0.0, fringe_in_hi = 0.0;    // entrance fringe extent along the normal, cm
  double fringe_out_lo = 0.0, fringe_out_hi = 0.0;  // exit fringe extent along the normal, cm
  double arc_xc = 0.0, arc_zc = 0.0;                // arc centre, cm
  double edge_in_x = 0.0, edge_in_z = 0.0;          // a point of the entrance edge, cm
  double edge_in_c = 0.0, edge_in_s = 0.0;          // direction of the entrance edge
  double edge_out_x = 0.0, edge_out_z = 0.0;        // a point of the exit edge, cm
  double edge_out_c = 0.0, edge_out_s = 0.0;        // direction of the exit edge
  double ref_path_len = 0.0;   // path length of the reference through the magnet, cm
  // Time steps the reference and the particles take over one step of the
  // line: 1 unless a step is longer than the sub-step length (see
  // bend_substep_count).
  int substeps = 1;
};

// Whether the two edges' fringe regions overlap along the design path: an
// arc shorter than the depths (delta2 g each) they reach into the magnet.
// Such magnets have a design path that leaves the ideal exit plane far off
// its axis, so they take the exit straight part's width about the exit
// axis (bmag_field), and the exit plane's angle always as atan of the
// slope (the set-up, which turns other magnets by atan too where it
// differs from the slope by more than 1e-7 rad); in every other magnet
// the exit edge's point stays within a small fraction of the width of the
// path.
inline bool bend_fringes_overlap(const BendGeom& g) {
  return std::abs(g.bend_angle) * g.bend_radius < -(g.fringe_in_lo + g.fringe_out_lo);
}

// The sub-step length (cm) of a magnet of radius R and gap g: g/2, and at
// most R/10 (0.1 rad of arc). The Enge edge field rises over about one gap:
// single time steps of 1.5 g across it moved the exit slopes of a 90 deg
// magnet by 5e-3 of the beam's rms divergence from those of a fine count,
// time steps of g/2 and shorter by 1e-3.
inline double bend_substep_length(double R, double gap) { return std::min(0.5 * gap, 0.1 * R); }

// Time steps over one step of length ds (cm): 1 for a step no longer than
// the sub-step length, else as many equal time steps as make each no
// longer than it. In floating point: the caller bounds it (see
// bmag_read_line) before it becomes an integer.
inline double bend_substep_count(double ds, double R, double gap) {
  const double h = bend_substep_length(R, gap);
  return ds <= h ? 1.0 : std::ceil(ds / h);
}

// Exit plane of the magnet: a point and the unit normal (the exit axis).
struct BendExitPlane {
  double px = 0.0, pz = 0.0;  // cm
  double nx = 0.0, nz = 1.0;
};

// Everything the field of one magnet depends on; a value type, read only
// by the field.
struct BendFieldData {
  BendGeom geom;
  BendExitPlane exit;
  EngeSet enge_in = kBendEngeDefault;   // entrance edge coefficients c0..c5
  EngeSet enge_out = kBendEngeDefault;  // exit edge coefficients
  double Bf = 0.0;                      // body field, G (signed)
};

// The field at a point: B in G, the region of the point (-1: the
// evaluation leaves the region as it was) and whether the point lies inside
// the magnet's aperture.
struct BendFieldPoint {
  Vec3 B{};
  std::int32_t region = -1;
  bool inside = true;
};

// Which side of each fringe region's inner end, delta2 g inside its edge
// (v = fringe_lo), a point lies on: true on the fringe's side (v >=
// fringe_lo), false on the body's. The field steps there, from c Bf to Bf
// (c = 0.99905 with the default coefficients, 0.5008 where the fringe ends
// on its edge, delta2 = 0), or where both fringes overlap its slope steps.
// A time step that crosses such an end is ended on it and the rest of the
// step taken from there (bend_split_step); the stages of each part take the
// field of the side the part lies on, held through small overshoots of the
// stages beyond the end.
struct BendSides {
  bool in = false;   // within the entrance fringe's depth
  bool out = false;  // within the exit fringe's depth
  bool operator==(const BendSides&) const = default;
};

// The distance (cm) of (x, z) outside the inner end of the entrance
// (exit_edge false) or exit fringe region along the edge's normal:
// v - fringe_lo, the point on the fringe's side where it is >= 0.
inline double bend_fringe_end_distance(const BendGeom& g, bool exit_edge, double x, double z) {
  if (exit_edge)
    return g.edge_out_c * (z - g.edge_out_z) + g.edge_out_s * (x - g.edge_out_x) - g.fringe_out_lo;
  return (x - g.edge_in_x) * g.edge_in_s + (z - g.edge_in_z) * g.edge_in_c - g.fringe_in_lo;
}

// The rate (per cm of c t) at which that distance grows for a velocity
// (beta_x, beta_z).
inline double bend_fringe_end_rate(const BendGeom& g, bool exit_edge, double bx, double bz) {
  return exit_edge ? g.edge_out_c * bz + g.edge_out_s * bx : g.edge_in_s * bx + g.edge_in_c * bz;
}

inline BendSides bend_sides(const BendGeom& g, double x, double z) {
  return {bend_fringe_end_distance(g, false, x, z) >= 0.0, bend_fringe_end_distance(g, true, x, z) >= 0.0};
}

// Field of one edge in its edge coordinates (u along the edge, v along its
// normal, positive outside the magnet): (B_u, B_y, B_v) in G. region 2
// selects the exit edge, any other value the entrance edge.
Vec3 bmag_edge_field(const BendFieldData& d, std::int32_t region, double u, double y, double v);

// Not called by the run. The same field of one edge with the distance to
// the edge written once for both signs of k = 1/curvature: s = sign(k)
// (rho - |k|) with rho the distance to the edge circle's centre at v = -k,
// and the gradient sign(k) (u, k + v)/rho.
Vec3 bmag_edge_field2(const BendFieldData& d, std::int32_t region, double u, double y, double v);

// Field of the magnet at (x, y, z) of its element frame (cm). With `held`
// the point is taken to lie on the given sides of the fringes' inner ends
// whatever its own (see BendSides): each side's field continued smoothly
// across the end.
BendFieldPoint bmag_field(const BendFieldData& d, double x, double y, double z,
                          const BendSides* held = nullptr);

// The magnet as a field source of the push (element_field in G). When
// `region` is set, every evaluation records the region there (the
// single-particle integrations of the set-up and the listings); the particle
// loop leaves it null and writes nothing shared.
struct BendSource {
  BendFieldData data;
  std::int32_t* region = nullptr;
  const BendSides* held = nullptr;  // see bmag_field
  bool element_field(double x, double y, double z, double, Vec3&, Vec3& B) const {
    const BendFieldPoint p = bmag_field(data, x, y, z, held);
    B = p.B;
    if (region != nullptr && p.region >= 0) *region = p.region;
    return p.inside;
  }
};

// One integration step of the magnet as a frame along the reference: the
// reference point, its direction and its path length from the entrance at
// the step's end plane, and the arc from the previous plane to it (radius
// 0: a straight step). The superimposed ebfld field follows the beam line
// through the magnet in this frame, as it does through the straight
// elements in theirs.
struct BendPathStep {
  double s = 0.0;                // path length of the reference at the end plane, cm
  double xref = 0.0, zref = 0.0;  // the reference point there (element frame), cm
  double nz = 1.0, nx = 0.0;     // the reference direction there
  double xc = 0.0, zc = 0.0;     // centre of the arc between the two planes, cm
  double radius = 0.0;           // signed distance of the reference from the centre
                                 // along the local x axis at the end plane, cm
};

// The step between the planes (x0, z0; direction nz0, nx0) and (x1, z1;
// nz1, nx1) with path length s1 at the second: the arc's centre is where
// the two planes meet; parallel planes make a straight step.
BendPathStep bend_path_step(double x0, double z0, double nz0, double nx0, double s1, double x1,
                            double z1, double nz1, double nx1);

// A point (x, z) of the element frame in the path frame of a step: its
// offset from the reference across the path (cm), its path coordinate s
// (cm) and the local x axis (ux, uz) in element-frame components; the
// local z axis is (-uz, ux).
struct BendPathPoint {
  double x = 0.0, s = 0.0;
  double ux = 1.0, uz = 0.0;
};
BendPathPoint bend_path_point(const BendPathStep& st, double x, double z);

// The magnet with the superimposed field: the ebfld field is evaluated at
// the point's path coordinates, the region measured along the reference's
// path, and turned from the path frame into the element frame. `step`
// is the step being run (the push updates it from step to step).
struct BendWithEbfld {
  BendSource element;
  EbfldSource added;
  const BendPathStep* step = nullptr;
  bool element_field(double x, double y, double z, double t, Vec3& E, Vec3& B) const {
    const bool inside = element.element_field(x, y, z, t, E, B);
    const BendPathPoint q = bend_path_point(*step, x, z);
    Vec3 El{0.0, 0.0, 0.0};
    Vec3 Bl{0.0, 0.0, 0.0};
    added.add(q.x, y, q.s, El, Bl);
    E[0] = E[0] + (q.ux * El[0] - q.uz * El[2]);
    E[1] = E[1] + El[1];
    E[2] = E[2] + (q.uz * El[0] + q.ux * El[2]);
    B[0] = B[0] + (q.ux * Bl[0] - q.uz * Bl[2]);
    B[1] = B[1] + Bl[1];
    B[2] = B[2] + (q.uz * Bl[0] + q.ux * Bl[2]);
    return inside;
  }
};

// The field data of the magnet being run from the run context: bmag_geom,
// the exit plane of the step geometry, the Enge sets in use and field1.
BendFieldData bend_field_data(const ElementsContext& sim);

// field_at of element type 3: the field as FieldAt gives it; the region of
// the evaluation goes to state.bmag_region.
bool bend_field_at(ElementsContext& sim, double x, double y, double z, double t, Vec3& E, Vec3& B);

}  // namespace linac
