#include "transport/seams.hpp"

#include "common/lattice_location.hpp"
#include "transport/transport_context.hpp"

namespace linac {

std::string element_label(const TransportContext& sim, int n) { return lattice_location(sim.elements, n); }

}  // namespace linac
