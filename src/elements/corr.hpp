// The thin steering corrector: kicks x' by P8 and y' by P9 (mrad), the
// particle tagged for a plane (test tags I8, I9) adding its trial step; a
// plane with a trial kick P6, P7 gives no steady kick until the steering of
// the section is set. A number below 0 switches the kicks off.
#pragma once

#include <cstdint>

namespace linac {

struct TransportContext;

void corr_element(TransportContext& sim, std::int32_t n);

}  // namespace linac
