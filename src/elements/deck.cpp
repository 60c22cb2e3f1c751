/*
 * Hands a deck line to the shared table runner, with a kind record that names its length, field
 * and aperture columns.
 */
#include "elements/deck.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

// The step count comes from the line, and the table is read as axial 2-D.
constexpr FieldMapKind kDeckKind = {.keyword = "deck", .itype = 11, .len_col = 2, .field2_col = 1,
    .ap_col = 3, .table = TableLoad::eh_ems, .table_kind = 0, .table_sym = 0,
    .error_scales = kScaleNone, .scan_scales = kScaleNone, .steps = StepRule::line, .axial_2d = true};

void deck_element(FieldTablesContext& sim, std::int32_t n) { run_table(sim, n, kDeckKind); }

}  // namespace linac
