// The solenoid sol, in one of two models chosen by the variant flag
// elem_int(n, 15) of its line: the on-axis field table pushed step by step
// (flag 1), or the hard-edge solenoid by transfer matrix (flag 0),
// which carries every particle from entrance to exit in one step by the
// first-order matrix of its own speed and Q/A.
//
// Matrix line: P1 field B (G), P2 length L (cm), P3 effective length Lf
// (cm), P4 aperture radius a (cm).
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void sol_matrix_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
