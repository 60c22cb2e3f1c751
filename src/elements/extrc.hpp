// extrc: an extraction element from the static 3-D table eh_EMS.#NN
// (NN = n), its field S times E with the magnetic part of the table at
// unit scale. Line: P1 S, P2 length (cm), P3 aperture (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void extrc_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
