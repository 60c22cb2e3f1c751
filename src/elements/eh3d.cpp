/*
 * Runs eh3d through the shared field-map driver; its descriptor names length column 3 and aperture
 * column 4 and applies errors to both field scales.
 */
#include "elements/eh3d.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kEh3dKind = {.keyword = "eh3d", .itype = 25, .len_col = 3, .field1_col = 2,
    .field2_col = 1, .ap_col = 4, .table = TableLoad::eh_ems, .table_kind = 2, .table_sym = -1,
    .error_scales = kScaleField1 | kScaleField2, .scan_scales = kScaleNone,
    .steps = StepRule::line};

void eh3d_element(FieldTablesContext& sim, std::int32_t n) { run_table(sim, n, kEh3dKind); }

}  // namespace linac
