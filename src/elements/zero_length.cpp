/*
 * Gives elements without length their reference and their exit: a straight reference path of the
 * element's length, the held history in pass 1 only, then plot steps and, in an acceptance run,
 * acceptance statistics.
 */
#include "elements/zero_length.hpp"

#include "beam/stats.hpp"
#include "transport/reference.hpp"
#include "transport/seams.hpp"
#include "transport/transport_context.hpp"

namespace linac {

void zero_length_reference(TransportContext& sim) {
  ref_path_straight(sim, sim.ref.elem_len);
  if (sim.state.ipass == 1)
    hold_reference(sim.history, sim.state.ipos, sim.ref.w0, sim.state.iflag_chain == 1);
  ref_path_ends(sim);
}

void exit_with_acceptance(TransportContext& sim) {
  if (sim.config.IACCEP == 1) {
    stat_acceptance_exit(sim);
    plot_step(sim, sim.ref.elem_len);
  } else if (sim.config.IGRAPH == 1) {
    plot_step(sim, sim.ref.elem_len);
  }
}

void exit_plain(TransportContext& sim) {
  if (sim.config.IGRAPH == 1) plot_step(sim, sim.ref.elem_len);
}

}  // namespace linac
