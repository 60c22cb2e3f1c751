// shrt: turns the transverse coordinates about the beam axis and shifts
// them; the element frame does not turn. Line: P1 angle (deg), P2, P3
// shifts dx, dy (cm).
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void shrt_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
