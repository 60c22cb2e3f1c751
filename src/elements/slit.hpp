// The slit: a transverse cut at one point of the lattice. Line: P1, P2 the
// half sizes (cm); P2 < 0 cuts an ellipse of half axes (P1, |P2|) and loses
// its boundary, P2 > 0 a rectangle whose boundary passes, P2 = 0 nothing.
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void slit_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
