// einz: an electrostatic lens, its field S times the E of the static 3-D
// table eh_EMS.#NN (NN = n), or of a 2-D (r, z) table when IAXIAL is 1.
// Line: P1 S, P2 length (cm), P3 aperture (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void einz_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
