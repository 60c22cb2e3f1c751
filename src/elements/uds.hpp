// uds: the static 3-D table eh_EMS.#NN (NN = n) of length P1 whose electric
// field, scaled by P2, oscillates with each particle's own RF phase,
// followed by a field-free extension of length P4; a line of number 0 runs
// in the table the previous uds line loaded. Line: P1 table length (cm),
// P2 scale, P3 aperture (cm), P4 extension (cm), I11 steps.
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void uds_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
