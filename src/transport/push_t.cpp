/*
 * Binds the header's slot-level push in time to the run context. Each particle wrapper builds a
 * TimeSlotView of charge state iq, copies the particle's charge-to-mass ratio into qa_push and
 * passes SimField over the current element's field as the field source. A loss comes back as ilost
 * = -1. The three design-particle overloads hand SimField to the templated versions, and
 * exit_plane_not_reached ends the run with the element, position and design-energy lines.
 */
#include "transport/push_t.hpp"

#include <fmt/format.h>

#include "platform/fatal.hpp"
#include "transport/integrate_z.hpp"
#include "transport/reference.hpp"
#include "transport/seams.hpp"

namespace linac {

TimeSlotView time_slot_view(TransportContext& sim, int iq) {
  ParticleArrays& p = sim.particles;
  return TimeSlotView{p.x[iq],     p.xp[iq],    p.y[iq],    p.yp[iq],    p.z[iq],  p.betax[iq],
                      p.betay[iq], p.betaz[iq], p.beta[iq], p.phase[iq], p.qa[iq]};
}

void derivs_t(TransportContext& sim, double t, const State6& Y, State6& dY) {
  derivs_t(sim, SimField{&sim}, t, Y, dY);
}

void rk4_t(TransportContext& sim, double& t, double h, State6& Y) { rk4_t(sim, SimField{&sim}, t, h, Y); }

void ref_to_exit_plane_t(TransportContext& sim, double& t, double h, State6& Y) {
  ref_to_exit_plane_t(sim, SimField{&sim}, t, h, Y);
}

void push_particle_t(TransportContext& sim, int i, int iq, double h) {
  // Cleared first, so that a successful step leaves ilost at 0.
  sim.state.ilost = 0;
  sim.ref.qa_push = sim.particles.qa[iq][i];
  const TimeStepResult r =
      push_slot_t(SimField{&sim}, time_slot_view(sim, iq), i, h, sim.ref.wavelength_2pi);
  // The start-point field goes into slots 1..3 of last_E and last_B, and slot 0 is not written. On
  // a loss the field is the default value or whatever was reached before the failing stage.
  for (int k = 0; k < 3; ++k) {
    sim.ref.last_E[k + 1] = r.E[k];
    sim.ref.last_B[k + 1] = r.B[k];
  }
  if (r.lost) sim.state.ilost = -1;
}

double time_step(TransportContext& sim, int i, int iq) {
  sim.state.ilost = 0;
  sim.ref.qa_push = sim.particles.qa[iq][i];
  bool lost = false;
  const double T = time_step_slot(SimField{&sim}, time_slot_view(sim, iq), i, sim.ref.step_len,
                                  sim.ref.wavelength_2pi, lost);
  if (lost) sim.state.ilost = -1;
  return T;
}

void advance_to_zref(TransportContext& sim, int i, int iq) {
  // Without the time push the particle takes a single push in z of one full step length, and that
  // push sets ilost itself.
  if (sim.config.iflag_dudt != 1) {
    push_particle_z(sim, i, iq, sim.ref.step_len);
    return;
  }
  sim.state.ilost = 0;
  sim.ref.qa_push = sim.particles.qa[iq][i];
  const bool lost = advance_slot_to_zref(SimField{&sim}, time_slot_view(sim, iq), i,
                                         sim.transport.step.zref, sim.ref.step_len,
                                         sim.ref.wavelength_2pi);
  // Written on both outcomes, so a stale -1 from an earlier particle cannot remain.
  sim.state.ilost = lost ? -1 : 0;
}

void exit_plane_not_reached(const TransportContext& sim, const State6& Y, const char* why) {
  fatal({fmt::format(" {}: the design particle cannot reach the exit plane of the element: {}",
                     element_label(sim, sim.state.ipos), why),
         fmt::format(" it stands at x = {} cm, z = {} cm with beta_z = {}", Y[0], Y[2], Y[5]),
         design_energy_line(sim)},
        true);
}

}  // namespace linac
