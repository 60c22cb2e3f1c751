// eh3d: the static 3-D table eh_EMS.#NN (NN = n) of both E and B, scaled
// by P1 (electric) and P2 (magnetic). Line: P1, P2 the scales, P3 length
// (cm), P4 aperture (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void eh3d_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
