/*
 * Forwards the field queries of the transport context to the hooks installed in it, and records
 * each evaluation in the reference block.
 */
#include "transport/field_at.hpp"

#include "transport/transport_context.hpp"

namespace linac {

ScField2d sc_field_2d_source(const TransportContext& sim) { return sim.hooks.sc_field_2d(sim); }

void check_added_fields(const TransportContext& sim) {
  if (sim.hooks.check_added_fields != nullptr) sim.hooks.check_added_fields(sim);
}

void field_at(TransportContext& sim, double x, double y, double z, double t, Vec3& E, Vec3& B) {
  sim.hooks.element_field(sim, x, y, z, t, E, B);
}

void note_field_evaluation(TransportContext& sim, bool inside, const Vec3& E, const Vec3& B) {
  if (!inside) sim.state.ilost = -1;
  // The record is 1-based: components 0 to 2 go to entries 1 to 3.
  for (int k = 0; k < 3; ++k) {
    sim.ref.last_E[k + 1] = E[k];
    sim.ref.last_B[k + 1] = B[k];
  }
}

}  // namespace linac
