// ehex: an electrostatic hexapole from the static 3-D table eh_EMS.#NN
// (NN = n) of hexapole symmetry, its field S times E; every particle live
// after the element leaves it with its entrance speed. Line: P1 S, P2
// length (cm), P3 aperture (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void ehex_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
