// sol3d: a solenoid from the static 3-D magnetic table eh_EMS.#NN
// (NN = n), its field S times B. Line: P1 S, P2 length (cm), P3 aperture
// (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void sol3d_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
