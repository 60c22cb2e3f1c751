/*
 * Describes sol3d by a constant field-map record (P1 scale, P2 length, P3 aperture, line steps)
 * and passes every call to run_table.
 */
#include "elements/sol3d.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kSol3dKind = {.keyword = "sol3d", .itype = 18, .len_col = 2, .field1_col = 1,
    .ap_col = 3, .table = TableLoad::eh_ems, .table_kind = 1, .table_sym = 0,
    .error_scales = kScaleField1, .scan_scales = kScaleField1, .steps = StepRule::line};

void sol3d_element(FieldTablesContext& sim, std::int32_t n) { run_table(sim, n, kSol3dKind); }

}  // namespace linac
