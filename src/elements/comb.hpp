// comb: the sum of two 2-D (r, z) tables, eh_EMS.#n scaled by P1 and the
// second table the line names scaled by its factor. Line: P1 scale, P2
// length (cm), P3 aperture radius (cm), P4 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void comb_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
