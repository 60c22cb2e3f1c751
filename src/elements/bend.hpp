// The bending magnet (bmag): a circular arc of radius R between two straight
// parts, with rotated, curved edges and Enge fringes. Its geometry is fitted
// to the design particle before the beam moves; the reference trajectory is
// then tabulated step by step, and every particle is pushed in time from
// one step plane to the next and re-expressed in the frame of the reference
// at each plane.
#pragma once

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
inline bool bmag_slot_to_plane(const Field& field, const TimeSlotView& p, int i,
                               const StepPlane& pl, double wavelength_2pi) {
  const double sub = pl.ds / pl.substeps;
  for (int j = 0; j + 1 < pl.substeps; ++j)
    if (push_slot_t(field, p, i, sub / p.beta[i], wavelength_2pi).lost) return true;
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
      if (push_slot_t(field, p, i, rest / k, wavelength_2pi).lost) return true;
  }
  for (int it = 0; it < kPlaneSearchSteps; ++it) {
    const double d = (p.z[i] - pl.zref) * pl.nz + (p.x[i] - pl.xref) * pl.nx;
    const double vn = pl.nz * p.betaz[i] + pl.nx * p.betax[i];
    if (!(vn > 0.0)) return true;
    if (push_slot_t(field, p, i, -d / vn, wavelength_2pi).lost) return true;
    const double d2 = (p.z[i] - pl.zref) * pl.nz + (p.x[i] - pl.xref) * pl.nx;
    if (std::abs(d2) <= kZrefTolerance) return false;
  }
  return true;
}

// Particle (i, iq) onto the plane of the current step; ilost := -1 when lost.
void bmag_step_to_plane(ElementsContext& sim, int i, int iq);

}  // namespace linac
