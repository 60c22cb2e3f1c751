// The zero element: re-centres the beam on the axis with a random residual
// offset (P1 cm) and slope (P2 mrad), drawn anew at every pass, when its
// number is above 0 and IFLAG_CORR is 0.
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void zero_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
