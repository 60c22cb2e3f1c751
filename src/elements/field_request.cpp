/*
 * Turns a dev_field line into the pending field request, or cancels the request when the line is
 * numbered -1. The file is opened at most once per run, because ifirst_dev_field stays 1 after the
 * first opening.
 */
#include "elements/field_request.hpp"

#include "transport/transport_context.hpp"

namespace linac {

bool dev_field_request(TransportContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
  if (ints[kElemN] == -1) {
    s.dev_field = 0;
    return false;
  }
  const auto& P = sim.elements.elem_par[static_cast<std::size_t>(n)];
  sim.prmtr.dev_field_line = DevFieldLine{P[1], P[2], 0.0, 0.0};
  ints[15] = -1;
  s.dev_field = n;
  open_dev_field_file(sim);
  return true;
}

void open_dev_field_file(TransportContext& sim) {
  RunState& s = sim.state;
  if (s.ifirst_dev_field != -1) return;
  s.ifirst_dev_field = 1;
  sim.units.open(kUnitDevField, "dev_field.dat");
}

}  // namespace linac
