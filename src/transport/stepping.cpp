/*
 * Turns a refused step count into a stop message that says where the count came from. It also
 * records the particles lost in a step and does the exit bookkeeping that every element driver
 * shares.
 */
#include "transport/stepping.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace linac {

std::vector<std::string> step_count_origin(const TransportContext& sim, int n, bool too_many) {
  const char* change = too_many ? "a smaller" : "a larger";
  // An element index outside the table gets no origin lines, so refuse_step_count falls back to
  // its generic hint.
  if (n < 0 || n > kMaxElements) return {};
  const ReferenceBlock& r = sim.ref;
  switch (sim.elements.elem_steps_from[static_cast<std::size_t>(n)]) {
    case StepsFrom::line:
      return {};
    case StepsFrom::drift_rule: {
      // One step per quarter of the design particle's path in an RF period
      // of the operating harmonic (see drift_step_count).
      const double lambda = r.wavelength_2pi * kTwoPi;
      return {fmt::format(" the line gives no step count: the default takes one step per beta*lambda/4 = {:.6g} "
                          "cm, with beta = {:.6g} and the RF wavelength lambda = {:.6g} cm (FREQB = {:g} Hz of "
                          "velmo.dat, harmonic {:g})",
                          r.beta_s * lambda * 0.25, r.beta_s, lambda, r.FREQB, r.harm),
              " give a step count on the line (the drift's fourth number), or split the drift"};
    }
    case StepsFrom::iint:
      return {fmt::format(" the line gives no step count: it takes IINT = {} of velmo.dat", sim.config.IINT),
              fmt::format(" give a step count on the line, or {} IINT in velmo.dat", change)};
    case StepsFrom::nstep_cav:
      return nstep_cav_origin(sim.config.NSTEP_CAV, too_many);
  }
  return {};
}

void check_step_count(const TransportContext& sim, int n, double nstep) {
  // A NaN or infinite count, from a zero length or speed, stops here before the capacity test.
  if (!std::isfinite(nstep))
    fatal({fmt::format(" {}: no step count follows from length {} cm and design velocity {}",
                       element_label(sim, n), sim.ref.elem_len, sim.ref.beta_s),
           " give the step count on the element's line"},
          true);
  if (nstep > kMaxSteps) refuse_step_count(element_label(sim, n), nstep, step_count_origin(sim, n, true));
}

void refuse_step_count_below_one(const TransportContext& sim, int n, double nstep) {
  refuse_step_count(element_label(sim, n), nstep, step_count_origin(sim, n, false));
}

void record_step_losses(TransportContext& sim, int n, int iq, double s_prev, double z_from_entrance) {
  std::int32_t* status = sim.particles.status[iq];
  double* z = sim.particles.z[iq];
  // lost.dat is written before status and z change, so its records carry the state from before the
  // failed step.
  write_lost_particles(sim, n, sim.transport.step_losses, iq, 0, z_from_entrance);
  for (const std::int32_t i : sim.transport.step_losses) {
    status[i] = kLost;
    // z becomes the lab path position of the start of the step: the element's entry z plus s_prev.
    z[i] = s_prev + sim.ref.z_entry;
  }
}

void finish_element(TransportContext& sim, double length, bool field_map) {
  misalign_out(sim);
  stat(sim, sim.ref.nstep);
  exit_element(sim, length, field_map);
}

void exit_element(TransportContext& sim, double length, bool field_map) {
  // Acceptance runs always record and plot here, and skip field extraction and imoved.
  if (sim.config.IACCEP == 1) {
    stat_acceptance_exit(sim);
    plot_step(sim, length);
    return;
  }
  // Field extraction runs only for field-map elements in the first pass with dev_field > 0.
  if (field_map && sim.state.ipass == 1 && sim.state.dev_field > 0) sim.hooks.field_extraction(sim);
  sim.state.imoved = 1;
  if (sim.config.IGRAPH == 1) plot_step(sim, length);
}

}  // namespace linac
