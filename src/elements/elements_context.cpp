#include "elements/elements_context.hpp"

#include "elements/dev_field.hpp"
#include "elements/element_field.hpp"

namespace linac {

namespace {

// The hooks are installed by the elements context itself, so the transport
// context they receive is always one.
ElementsContext& elements_context(TransportContext& t) { return static_cast<ElementsContext&>(t); }

}  // namespace

ElementsContext::ElementsContext() {
  hooks.element_field = [](TransportContext& t, double x, double y, double z, double ph, Vec3& E,
                           Vec3& B) { element_field_at(elements_context(t), x, y, z, ph, E, B); };
  hooks.field_extraction = [](TransportContext& t) { field_extraction_output(elements_context(t)); };
}

}  // namespace linac
