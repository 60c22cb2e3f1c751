/*
 * Runs the phase corrector. It takes the zero-length reference step and the entrance statistics,
 * then subtracts P9 from the phase of every live particle when the line number is above 0. It
 * plots on exit when graphics are on.
 */
#include "elements/phcor.hpp"

#include "beam/stats.hpp"
#include "elements/slot_loops.hpp"
#include "elements/zero_length.hpp"

namespace linac {

void phcor_element(TransportContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  auto& P = sim.elements.elem_par[n];
  s.ipos += 1;
  // In a drawing pass only the position counter advances.
  if (s.idraw == 1) return;
  zero_length_reference(sim);
  stat(sim, 0);
  // No shift until the longitudinal correction of the section is set.
  if (sim.corr.corr_on_long == 0) P[9] = 0.0;
  if (sim.elements.elem_int[n][kElemN] > 0) {
    const double shift = P[9];
    ParticleArrays& p = sim.particles;
    for_each_live_slot(sim, [&](int iq, int i) { p.phase[iq][i] = p.phase[iq][i] - shift; });
    stat(sim, sim.ref.nstep);
  }
  exit_plain(sim);
}

}  // namespace linac
