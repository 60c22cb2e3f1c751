// The field of the current element at a point, switched on its element
// type: the one dynamic entry for the design particle and the other
// single-particle integrations (the particle loops are instantiated on each
// element's own field source instead). The elements context installs it as
// the transport layer's element_field hook, through which field_at reaches
// it.
#pragma once

#include "elements/elements_context.hpp"

namespace linac {

// The field of the current element (type sim.state.itype) at (x, y, z) of
// its frame with RF phase t, as field_at gives it: E and B in the units of
// the equations of motion, the superimposed ebfld field and the 2-D
// space-charge field added while they act, copies in last_E and last_B of
// the reference block and ilost := -1 when the point is outside the
// aperture. A type whose field source is not built yet stops the run.
void element_field_at(ElementsContext& sim, double x, double y, double z, double t, Vec3& E, Vec3& B);

// True when the element type has no field and no aperture test.
bool type_without_field(int itype);

}  // namespace linac
