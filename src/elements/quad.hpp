// The quadrupoles. quad runs in one of two models chosen by the number
// elem_n of its line: the Enge field model pushed step by step (elem_n >=
// 0), or the hard-edge quadrupole by transfer matrix (elem_n = -1), which
// carries every particle from entrance to exit in one step by the
// first-order matrix of its own speed and Q/A. equad is its electrostatic
// twin with Enge fringes, field (V/a^2)(-x, y) inside the body, and the
// fringe position the last quad or mult line set.
//
// Lines: quad P1 pole-tip field (G), P2 length L (cm), P3 effective length
// Lf (cm), P4 aperture radius a (cm), gradient P1/a; equad P1 electrode
// voltage (V), P2 L, P3 Lf, P4 a.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;
struct TransportContext;

void quad_element(FieldTablesContext& sim, std::int32_t n);
void equad_element(FieldTablesContext& sim, std::int32_t n);
void quad_matrix_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
