// The bending magnet (bmag): a circular arc of radius R between two straight
// parts, with rotated, curved edges and Enge fringes. Its geometry is fitted
// to the design particle before the beam moves; the reference trajectory is
// then tabulated step by step, and every particle is pushed in time from
// one step plane to the next and re-expressed in the frame of the reference
// at each plane.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "elements/bend_field.hpp"
#include "transport/push_t.hpp"

namespace linac {

struct ElementsContext;

// Time steps one particle may take to settle onto a step plane: the first
// carries it over the step, the others correct the residual distance.
inline constexpr int kPlaneSearchSteps = 20;

// Time steps the reference may take over one magnet (the step count times
// the time steps of each step): half the time steps of a reference pass to
// the exit plane, which leaves room for the path the fringes add.
inline constexpr int kMaxBendTimeSteps = kMaxTimeSteps / 2;

// The bmag driver for element line n.
void bmag_element(ElementsContext& sim, std::int32_t n);

// Reads and checks line n (stopping with a message naming the line and the
// value on a step count below 1 or above the path capacity, R <= 0, a zero
// angle or |angle| >= 360 deg, L < |a| R, g <= 0, w <= 0, or more than
// kMaxBendTimeSteps time steps over the magnet), and fills the
// members of bmag_geom taken from the line and derived from it; elem_len :=
// L, nstep from the line.
void bmag_read_line(ElementsContext& sim, std::int32_t n);

// The ideal geometry of the magnet for |angle|: arc centre, edges and exit
// plane through the ends of the arc.
void bmag_ideal_geometry(ElementsContext& sim);

// Geometry set-up of mode 0 (four reference passes, path length, optional
// fringe listing) and mode 1 (one pass correcting the exit plane).
void bmag_setup_fringe(ElementsContext& sim);
void bmag_setup_simple(ElementsContext& sim);
// Not called by the run. The ideal geometry (for |angle|, not mirrored) and
// one reference pass from the entrance without space charge, whose result
// moves nothing; scur is restored afterwards.
void bmag_setup_ideal(ElementsContext& sim);

// The fringe listing of the current magnet in log.dat.
void bmag_fringe_listing(ElementsContext& sim);

// Reference trajectory into the reference path (columns 0..4, 7..9) with
// the optional trajectory listing; reference phase and energy (columns 5, 6).
void bmag_ref_path(ElementsContext& sim);
void bmag_ref_energy(ElementsContext& sim);

// The field of a magnet (any field callable that holds it: the particle
// loop's, or the run context's through field_at) with the magnet's share
// taken from the given sides of the fringes' inner ends (BendSides): at a
// point on those sides it is the field itself; beyond an end, where only
// the stages of a time step that ends on it reach, the magnet's field of
// the held side replaces that of the point's own. The sides are those of
// the point at which the field is evaluated (source_point): within 1e-6 cm
// of the entrance axis that point lies up to 2e-6 cm off the particle, on
// the other side of an end that the particle has just been placed on
// (a design particle crossing the end of a turned edge's shallow fringe
// near the axis), whose field would then be taken for the first stage of
// the step on.
template <class Field>
struct BendHeldField {
  const Field* field;
  const BendFieldData* data;
  BendSides held;
  bool operator()(double x, double y, double z, double t, Vec3& E, Vec3& B) const {
    const bool inside = (*field)(x, y, z, t, E, B);
    if (bend_sides(data->geom, source_point(x, y).x, z) == held) return inside;
    const FieldAt<BendSource> own{{*data, nullptr, nullptr}};
    const FieldAt<BendSource> kept{{*data, nullptr, &held}};
    Vec3 Eo;
    Vec3 Bo;
    Vec3 Ek;
    Vec3 Bk;
    own(x, y, z, t, Eo, Bo);
    const bool kept_inside = kept(x, y, z, t, Ek, Bk);
    for (int k = 0; k < 3; ++k) B[k] = B[k] + (Bk[k] - Bo[k]);
    return kept_inside;
  }
};

// Fringe ends one time step may cross at most; the rest of a step that
// crosses more is taken on the sides of the last.
inline constexpr int kMaxFringeEndCrossings = 4;
// Newton steps that place the end of a part of a time step on a fringe end.
inline constexpr int kMaxFringeEndNewtonSteps = 8;
// A part of a time step ends this near a fringe end, cm (below the field's
// step of 1e-3 Bf, it moves a slope by less than 1e-11 cm/R).
inline constexpr double kFringeEndTolerance = 1e-9;

// One time step of length h (c t, cm) that ends on every fringe end it
// crosses (BendSides) and goes on from there: the field steps at such an
// end (or its slope does), which a fourth-order step across it would take
// to first order only, whatever the step count. `mover` is the integrated
// state: sides() and distance(exit_edge), rate(exit_edge) of
// bend_fringe_end_distance and bend_fringe_end_rate at its position and
// velocity, save() and restore() of the state, and advance(held, h), one
// Runge-Kutta step with the field of the held sides, true when the particle
// is lost; speed() the particle's speed and advance_free(h) the step in the
// field as it is. Returns true when it is lost. The step first goes all the way;
// where it ends on another side of an end, it is taken again from its
// start to that end (the first crossed when both were), placed on it by
// Newton steps in the step length, and the rest follows on the new side.
template <class Mover>
inline bool bend_split_step(double h, Mover& mover) {
  // A step whose stages all stay farther from both ends than it reaches
  // (no stage moves farther than |h| times the speed: the field is
  // magnetic) takes the field as it is.
  const double reach = 1.01 * std::abs(h) * mover.speed() + kFringeEndTolerance;
  if (std::abs(mover.distance(false)) > reach && std::abs(mover.distance(true)) > reach)
    return mover.advance_free(h);
  BendSides held = mover.sides();
  double left = h;
  for (int part = 0; part < kMaxFringeEndCrossings; ++part) {
    const double f0[2] = {mover.distance(false), mover.distance(true)};
    mover.save();
    if (mover.advance(held, left)) return true;
    const BendSides now = mover.sides();
    if (now == held) return false;
    // The end crossed first along the step, by the straight-line share of
    // the step at which its distance changes sign.
    int edge = -1;
    double share = 2.0;
    for (int e = 0; e < 2; ++e) {
      const bool was = e == 0 ? held.in : held.out;
      const bool is = e == 0 ? now.in : now.out;
      if (was == is) continue;
      const double f1 = mover.distance(e == 1);
      const double q = f0[e] == f1 ? 0.0 : std::clamp(f0[e] / (f0[e] - f1), 0.0, 1.0);
      if (q < share) {
        share = q;
        edge = e;
      }
    }
    double hc = share * left;
    for (int it = 0; it < kMaxFringeEndNewtonSteps; ++it) {
      mover.restore();
      if (mover.advance(held, hc)) return true;
      const double f = mover.distance(edge == 1);
      const double rate = mover.rate(edge == 1);
      if (std::abs(f) <= kFringeEndTolerance || !(rate != 0.0)) break;
      hc -= f / rate;
    }
    left -= hc;
    if (edge == 0)
      held.in = !held.in;
    else
      held.out = !held.out;
    if (std::abs(left) < kTimeMinStep) return false;
  }
  return mover.advance(held, left);
}

// One time step of length h of slot i in the magnet's field `field` (data
// `d`), ending on the fringe ends it crosses (bend_split_step). Reads and
// writes slot i only. True when the particle is lost.
template <class Field>
inline bool bend_push_slot(const Field& field, const BendFieldData& d, const TimeSlotView& p, int i,
                           double h, double wavelength_2pi) {
  struct Mover {
    const Field& field;
    const BendFieldData& d;
    const TimeSlotView& p;
    int i;
    double wl;
    double keep[10] = {};
    BendSides sides() const { return bend_sides(d.geom, p.x[i], p.z[i]); }
    double distance(bool exit_edge) const { return bend_fringe_end_distance(d.geom, exit_edge, p.x[i], p.z[i]); }
    double rate(bool exit_edge) const { return bend_fringe_end_rate(d.geom, exit_edge, p.betax[i], p.betaz[i]); }
    void save() {
      double* const v[10] = {p.x, p.xp, p.y, p.yp, p.z, p.betax, p.betay, p.betaz, p.beta, p.phase};
      for (int k = 0; k < 10; ++k) keep[k] = v[k][i];
    }
    void restore() const {
      double* const v[10] = {p.x, p.xp, p.y, p.yp, p.z, p.betax, p.betay, p.betaz, p.beta, p.phase};
      for (int k = 0; k < 10; ++k) v[k][i] = keep[k];
    }
    double speed() const { return p.beta[i]; }
    bool advance(const BendSides& held, double hh) const {
      const BendHeldField<Field> f{&field, &d, held};
      return push_slot_t(f, p, i, hh, wl).lost;
    }
    bool advance_free(double hh) const { return push_slot_t(field, p, i, hh, wl).lost; }
  } mover{field, d, p, i, wavelength_2pi};
  return bend_split_step(h, mover);
}

// A step plane: the point of the reference and its direction there.
struct StepPlane {
  double xref = 0.0, zref = 0.0;  // cm
  double nz = 1.0, nx = 0.0;
  int substeps = 1;  // time steps of the first advance onto the plane
  double ds = 0.0;   // path length of the reference from the previous plane, cm
};

// Pushes slot i (element-frame position and velocity) onto the plane by
// time steps of the magnet's field; true when it is lost: outside the
// aperture, not moving towards the plane, or not within 1e-6 cm of it after
// kPlaneSearchSteps advances. The first advance, over the whole step, takes
// pl.substeps time steps: all but the last carry the particle along its
// path by the share 1/substeps of the reference's path pl.ds, as the
// reference itself was integrated (and, where the particle's own path is
// longer or shorter by more than that share, more such time steps towards
// the plane); the last aims at the plane by the distance left along the
// plane's normal. The normal distance alone would
// misjudge a long step: the plane of a step that turns the path by an
// angle a lies a cos a of the path's length ahead at first, so the first
// estimate overshoots and the correction back crosses the exit fringe in
// one long time step. Reads and writes slot i only.
template <class Field>
inline bool bmag_slot_to_plane(const Field& field, const BendFieldData& data, const TimeSlotView& p, int i,
                               const StepPlane& pl, double wavelength_2pi) {
  const double sub = pl.ds / pl.substeps;
  for (int j = 0; j + 1 < pl.substeps; ++j)
    if (bend_push_slot(field, data, p, i, sub / p.beta[i], wavelength_2pi)) return true;
  if (pl.substeps > 1) {
    // A particle whose own path to the plane is longer (or shorter) than
    // the reference's by a good part of a sub-step (off the design energy
    // or orbit, over a step of a large angle) goes on (or back) in equal
    // time steps no longer than a sub-step until the last aim: as many as
    // the straight line to the plane along its velocity needs, at most
    // pl.substeps. That line is up to (sub/R)^2/3, 0.33 %, longer than the
    // arc of a sub-step to the plane: the design particle itself aims at
    // once where the line is less than 1 % longer than a sub-step.
    const double d = (p.z[i] - pl.zref) * pl.nz + (p.x[i] - pl.xref) * pl.nx;
    const double vn = pl.nz * p.betaz[i] + pl.nx * p.betax[i];
    if (!(vn > 0.0)) return true;
    const double rest = -d / vn;
    double k = std::ceil(std::abs(rest) * p.beta[i] / (1.01 * sub));
    if (!(k > 1.0))
      k = 1.0;
    else if (k > pl.substeps)
      k = pl.substeps;
    for (int j = 0; j + 1 < static_cast<int>(k); ++j)
      if (bend_push_slot(field, data, p, i, rest / k, wavelength_2pi)) return true;
  }
  for (int it = 0; it < kPlaneSearchSteps; ++it) {
    const double d = (p.z[i] - pl.zref) * pl.nz + (p.x[i] - pl.xref) * pl.nx;
    const double vn = pl.nz * p.betaz[i] + pl.nx * p.betax[i];
    if (!(vn > 0.0)) return true;
    if (bend_push_slot(field, data, p, i, -d / vn, wavelength_2pi)) return true;
    const double d2 = (p.z[i] - pl.zref) * pl.nz + (p.x[i] - pl.xref) * pl.nx;
    if (std::abs(d2) <= kZrefTolerance) return false;
  }
  return true;
}

// One Runge-Kutta time step of length h of a single state Y at phase t
// (the design particle of the set-up and the reference path) through
// field_at, ending on the fringe ends it crosses (bend_split_step).
void bmag_rk4_t(ElementsContext& sim, double& t, double h, State6& Y);

// ref_to_exit_plane_t in such time steps: the state from the entrance to
// the exit plane (once in the exit fringe and on or past the plane), onto
// it within 1e-6 cm, as (x_e, x'_e, y, y', t, beta) of the exit plane.
void bmag_to_exit_plane(ElementsContext& sim, double& t, double h, State6& Y);

// Particle (i, iq) onto the plane of the current step; ilost := -1 when lost.
void bmag_step_to_plane(ElementsContext& sim, int i, int iq);

}  // namespace linac
