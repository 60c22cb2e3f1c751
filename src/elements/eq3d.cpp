/*
 * Runs an eq3d line through the shared static-table path; its row takes the field scale from P1,
 * the length from P2 and the aperture from P3.
 */
#include "elements/eq3d.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kEq3dKind = {.keyword = "eq3d", .itype = 15, .len_col = 2, .field2_col = 1,
    .ap_col = 3, .table = TableLoad::eh_ems, .table_kind = 0, .table_sym = 2,
    .error_scales = kScaleField2, .scan_scales = kScaleNone, .steps = StepRule::line};

void eq3d_element(FieldTablesContext& sim, std::int32_t n) { run_table(sim, n, kEq3dKind); }

}  // namespace linac
