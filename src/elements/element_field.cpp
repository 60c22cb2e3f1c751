/*
 * Evaluates the current element's field at one point by picking a source from sim.state.itype,
 * then adds the ebfld field and the 2-D space-charge field when they act, and reports the result
 * through note_field_evaluation. Branch order matters: drift, bend, ecorr, multi-harmonic buncher,
 * RFQ and lens types are tested before the fieldless list. Any remaining type is offered to the
 * table fields, and a type none of them accept stops the run.
 */
#include "elements/element_field.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "elements/ecorr.hpp"
#include "elements/enge.hpp"
#include "elements/mhb.hpp"
#include "fieldtables/table_fields.hpp"
#include "platform/fatal.hpp"
#include "transport/seams.hpp"

namespace linac {

bool type_without_field(int itype) {
  switch (itype) {
    case 0:   // commands
    case 7:   // corr, zero
    case 12:  // slit
    case 13:  // fhide
    case 14:
    case 19:
    case 20:
    case 23:  // shrt
    case 24:  // strip
    case 26:  // phcor
    case 27:
      return true;
    default:
      // Any type below 0 or above 32 also counts as fieldless, besides the listed ones.
      return itype > 32 || itype < 0;
  }
}

namespace {

[[noreturn]] void field_source_not_built(const ElementsContext& sim) {
  const int t = sim.state.itype;
  // The name is read only for a type in 0..kElementTypes; any other value prints "?".
  const std::string name =
      (t >= 0 && t <= kElementTypes) ? sim.types.type_names[t].trimmed() : std::string("?");
  fatal({fmt::format(" {}: the field of element type {} ({}) is not available yet",
                     element_label(sim, sim.state.ipos), t, name)},
        true);
}

}  // namespace

void element_field_at(ElementsContext& sim, double x, double y, double z, double t, Vec3& E, Vec3& B) {
  const ReferenceBlock& r = sim.ref;
  bool inside = true;
  const int itype = sim.state.itype;
  if (itype == 1) {
    const FieldAt<DriftAperture> drift{{r.drift_aper_x, r.drift_aper_y}};
    inside = drift(x, y, z, t, E, B);
  } else if (itype == 3) {
    inside = bend_field_at(sim, x, y, z, t, E, B);
  } else if (itype == 32) {
    inside = ecorr_field_at(sim, x, y, z, t, E, B);
  } else if (itype == 10 || itype == 31) {
    inside = mhb_field_at(sim, x, y, z, t, E, B);  // mhb, mhb4
  } else if (itype == 9) {
    inside = rfq_field_at(sim, x, y, z, t, E, B);
  } else if (is_lens_type(itype)) {
    inside = lens_field_at(sim, x, y, z, t, E, B);
  } else if (type_without_field(itype)) {
    const FieldAt<NoField> none{};
    inside = none(x, y, z, t, E, B);
  } else if (table_field_at(sim, x, y, z, t, E, B, inside)) {
    // the field tables: sol, bunch, cav, deck, einz, eq3d, sol3d, extrc,
    // uds, eh3d, ehex, comb
  } else {
    field_source_not_built(sim);
  }
  check_ebfld_table(sim);
  if (ebfld_active(sim)) add_ebfld_field(sim, x, y, z, E, B);
  const ScField2d sc2d = sc_field_2d_source(sim);
  if (sc2d.grid != nullptr) {
    // The element fields above come without the space-charge field; it is
    // added here in V/cm and converted alike.
    const bool on_axis = std::sqrt(x * x + y * y) < kAxisShift;
    Vec3 Es{0.0, 0.0, 0.0};
    add_sc_field_2d(sc2d, on_axis ? kAxisShift : x, on_axis ? 0.0 : y, z, Es);
    for (int k = 0; k < 3; ++k) E[k] = E[k] + Es[k] * kVoltPerCmScale / kSpeedOfLightSi;
  }
  // inside holds whatever the chosen branch reported; the table branch sets it through its out
  // parameter.
  note_field_evaluation(sim, inside, E, B);
}


}  // namespace linac
