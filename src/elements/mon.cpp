#include "elements/mon.hpp"

#include "beam/stats.hpp"
#include "elements/zero_length.hpp"
#include "transport/transport_context.hpp"

namespace linac {

void mon_element(TransportContext& sim, std::int32_t) {
  RunState& s = sim.state;
  s.ipos += 1;
  if (s.idraw == 1) return;
  zero_length_reference(sim);
  // The exit statistics are the monitor reading.
  stat(sim, sim.ref.nstep);
}

}  // namespace linac
