#include "elements/uds.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kUdsKind = {.keyword = "uds", .itype = 22, .len_col = 1, .field2_col = 2,
    .ap_col = 3, .table = TableLoad::eh_ems_cached, .table_kind = 0, .table_sym = 0,
    .error_scales = kScaleField2, .scan_scales = kScaleNone, .steps = StepRule::line};

void uds_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kUdsKind;
  if (!enter_field_map(sim, n, k)) return;
  ElementStepping how = field_map_stepping();
  how.stat_every_step = true;
  step_field_map(sim, n, k, static_table_source(sim), how);
}

}  // namespace linac
