// The phase corrector: shifts every particle's phase by P9, which the
// longitudinal correction of its section sets (0 until then), when its
// number is above 0.
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void phcor_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
