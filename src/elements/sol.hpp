// The solenoid sol, in one of two models chosen by the variant flag
// elem_int(n, 15) of its line: the on-axis field table pushed step by step
// (flag 1), or the hard-edge solenoid by transfer matrix (flag 0),
// which carries every particle from entrance to exit in one step by the
// first-order matrix of its own speed and Q/A.
//
// Line: P1 field B (G; for the table model the factor on the table's
// samples), P2 length L (cm), P3 effective length Lf of the matrix lens
// (cm), P4 aperture radius a (cm), I11 steps of the table model (IINT when
// 0). The table model reads solenoid.#NN, NN = elem_n, or with elem_n below
// 0 runs in the table the previous table solenoid loaded.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;
struct TransportContext;

void sol_element(FieldTablesContext& sim, std::int32_t n);
void sol_matrix_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
