#include "elements/extrc.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kExtrcKind = {
    .keyword = "extrc",
    .itype = 21,
    .len_col = 2,
    .field1_col = 0,
    .field2_col = 1,
    .eff_len_col = 0,
    .ap_col = 3,
    .mult_col = 0,
    .mult_count = 0,
    .table = TableLoad::eh_ems,
    .table_kind = 0,
    .table_sym = 0,
    .error_scales = kScaleNone,
    .scan_scales = kScaleNone,
    .steps = StepRule::line,
    .enge = false,
    .sets_ifringe = false,
};

void extrc_element(FieldTablesContext& sim, std::int32_t n) { run_table(sim, n, kExtrcKind); }

}  // namespace linac
