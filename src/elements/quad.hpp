// The quadrupole quad, in one of two models chosen by the number elem_n of
// its line: the Enge field model pushed step by step (elem_n >= 0), or the
// hard-edge quadrupole by transfer matrix (elem_n = -1), which carries
// every particle from entrance to exit in one step by the first-order
// matrix of its own speed and Q/A.
//
// Matrix line: P1 pole-tip field (G), P2 length L (cm), P3 effective length
// Lf (cm), P4 aperture radius a (cm); gradient P1/a.
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void quad_matrix_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
