// The common road of a lens run by transfer matrix (the hard-edge solenoid
// and quadrupole): the lens line, placement and reference, the field with
// the scan factor and the field error, and the carry of every particle from
// entrance to exit in one step by the first-order matrix of its own speed
// and Q/A.
//
// Lens line: P2 length L (cm), P3 effective length Lf (cm), P4 aperture
// radius a (cm).
#pragma once

#include <cmath>
#include <cstdint>

#include "elements/lens_matrices.hpp"
#include "elements/slot_loops.hpp"
#include "transport/transport_context.hpp"

namespace linac {

// A field magnitude below this (G for the solenoid, T for the pole tip of
// the quadrupole) is replaced by it.
inline constexpr double kLensFieldMin = 1e-10;

// The lens line of element n: length, effective length and aperture radius.
struct LensLine {
  double L = 0.0;   // cm
  double Lf = 0.0;  // cm
  double a = 0.0;   // cm
};

// Reads the lens line of element n into the reference block; a radius not
// above 0 stops the run naming the line.
LensLine read_lens_line(TransportContext& sim, std::int32_t n);

// The one-shot scan factor, when it is meant for this lens, then the
// element's relative field error, on the field scale.
double scaled_field(TransportContext& sim, double scale);

// Steps 2..6 of a matrix lens: placement (and the error draw), reference,
// and the beam into the element. False in the error-drawing pass.
bool lens_entrance(TransportContext& sim, const LensLine& l);

// Carries every live particle through the lens whose map for (qa, beta) is
// map(qa, speed): entrance aperture, u = M v, exit aperture. The phase takes
// the design advance plus M(5,6) dW/W; beta (the energy) is unchanged.
// Losses are recorded in (charge state, slot) order, and elem_matrix is
// the matrix of the last particle carried through in that order.
template <class MapFn>
void carry_through_lens(TransportContext& sim, std::int32_t n, const LensLine& l, const MapFn& map) {
  ParticleArrays& p = sim.particles;
  ReferenceBlock& r = sim.ref;
  const int ipos = sim.state.ipos;
  const double W_in = sim.history.ref_W_in[ipos];
  const double phase_out = sim.history.ref_phase_out[ipos];
  const double amu = r.amu_kev;
  const double a2 = l.a * l.a;
  const double L = l.L;
  int last_iq = 0;
  int last_i = -1;
  for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
    double* x = p.x[iq];
    double* xp = p.xp[iq];
    double* y = p.y[iq];
    double* yp = p.yp[iq];
    double* phase = p.phase[iq];
    double* z = p.z[iq];
    const double* beta = p.beta[iq];
    const double* qa = p.qa[iq];
    const std::int8_t* outcome = judge_slots(sim, n, iq, [&](int i) {
      if (x[i] * x[i] + y[i] * y[i] > a2) return kSlotLostAtEntry;
      const ParticleSpeed sp = particle_speed(beta[i]);
      const LensMap m = map(qa[i], sp);
      const double dww = ((sp.gamma - 1.0) * amu - W_in) / W_in;
      const double v[4] = {x[i], xp[i], y[i], yp[i]};
      double u[4];
      for (int row = 0; row < 4; ++row)
        u[row] = m.t[row][0] * v[0] + m.t[row][1] * v[1] + m.t[row][2] * v[2] + m.t[row][3] * v[3];
      x[i] = u[0];
      xp[i] = u[1];
      y[i] = u[2];
      yp[i] = u[3];
      phase[i] = phase[i] + m.m56 * dww + phase_out;
      z[i] = L;
      return u[0] * u[0] + u[2] * u[2] > a2 ? kSlotLost : kSlotPassed;
    });
    for (int i = last_slot(sim, iq); i >= 0; --i) {
      if (outcome[i] == kSlotPassed || outcome[i] == kSlotLost) {
        last_iq = iq;
        last_i = i;
        break;
      }
    }
  }
  if (last_i < 0) return;
  const double qa_last = p.qa[last_iq][last_i];
  sim.transport.elem_matrix = lens_matrix6(map(qa_last, particle_speed(p.beta[last_iq][last_i])));
  // Scratch values the matrix routines leave: the last particle's Q/A and
  // the design speed of the drift parts.
  r.qa_push = qa_last;
  r.gamma_s = r.w0 / amu + 1.0;
  r.beta_s = std::sqrt(1.0 - 1.0 / (r.gamma_s * r.gamma_s));
}

}  // namespace linac
