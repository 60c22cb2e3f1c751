// eq3d: an electrostatic quadrupole from the static 3-D table eh_EMS.#NN
// (NN = n) of quadrupole symmetry, its field S times E. Line: P1 S, P2
// length (cm), P3 aperture (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void eq3d_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
