// The magnetic multipoles with Enge fringe fields: mult (quadrupole,
// sextupole and octupole pole-tip fields P3..P5) and m5 (five coefficients
// P3..P7, of which the first three enter the field, and the fringe position
// the last quad or mult line set). Line: P1 length (cm), P2 effective
// length (cm), the pole-tip fields (G), then the aperture radius (cm).
#pragma once

#include <cstdint>

namespace linac {

struct FieldTablesContext;

void mult_element(FieldTablesContext& sim, std::int32_t n);
void m5_element(FieldTablesContext& sim, std::int32_t n);

}  // namespace linac
