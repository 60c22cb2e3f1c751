// The monitor: its exit statistics are the reading; the beam is untouched.
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void mon_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
