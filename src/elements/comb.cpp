/*
 * Describes the comb line to the shared field-map code, which enters the element and then steps
 * the beam through the summed two-table source.
 */
#include "elements/comb.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kCombKind = {.keyword = "comb", .itype = 30, .len_col = 2, .field2_col = 1,
    .ap_col = 3, .table = TableLoad::two_2d, .table_kind = 0, .table_sym = 0,
    .error_scales = kScaleField2, .scan_scales = kScaleNone, .steps = StepRule::p4};

void comb_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kCombKind;
  // A false return from entry ends the element with no stepping.
  if (!enter_field_map(sim, n, k)) return;
  step_field_map(sim, n, k, comb_source(sim), field_map_stepping());
}

}  // namespace linac
