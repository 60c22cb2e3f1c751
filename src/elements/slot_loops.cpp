/*
 * Holds the per-slot outcome buffer used by the judging loops, and after the parallel loop turns
 * its lost marks into losses serially, in slot order.
 */
#include "elements/slot_loops.hpp"

#include "beam/lost_coord.hpp"

namespace linac {

std::int8_t* clear_slot_outcomes(TransportContext& sim, int last) {
  std::vector<std::int8_t>& v = sim.transport.slot_outcome;
  // The buffer grows once to the full slot count; each call resets only slots 0..last.
  if (v.size() < static_cast<std::size_t>(kParticleSlots)) v.resize(kParticleSlots);
  std::fill(v.begin(), v.begin() + (last + 1), kSlotIdle);
  return v.data();
}

void record_slot_losses(TransportContext& sim, int n, int iq, int last, const std::int8_t* outcome) {
  std::int32_t* status = sim.particles.status[iq];
  double* z = sim.particles.z[iq];
  for (int i = 0; i <= last; ++i) {
    // Both lost outcomes pass this test. z is moved after the lost.dat line, so that line shows
    // the particle's z before z_entry is added.
    if (outcome[i] < kSlotLost) continue;
    status[i] = kLost;
    write_lost_particle(sim, n, i, iq, 0);
    z[i] = z[i] + sim.ref.z_entry;
  }
}

}  // namespace linac
