#include "elements/extrc.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

namespace {

// The magnetic part of the extraction table acts at unit scale.
void extrc_rules(FieldTablesContext& sim, int, const FieldMapKind&) { sim.ref.field1 = 1.0; }

}  // namespace

constexpr FieldMapKind kExtrcKind = {.keyword = "extrc", .itype = 21, .len_col = 2, .field2_col = 1,
    .ap_col = 3, .table = TableLoad::eh_ems, .table_kind = 0, .table_sym = 0,
    .error_scales = kScaleNone, .scan_scales = kScaleNone, .steps = StepRule::line,
    .line_rules = extrc_rules};

void extrc_element(FieldTablesContext& sim, std::int32_t n) { run_table(sim, n, kExtrcKind); }

}  // namespace linac
