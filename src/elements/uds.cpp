#include "elements/uds.hpp"

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kUdsKind = {
    .keyword = "uds",
    .itype = 22,
    .len_col = 1,
    .field1_col = 0,
    .field2_col = 2,
    .eff_len_col = 0,
    .ap_col = 3,
    .mult_col = 0,
    .mult_count = 0,
    .table = TableLoad::eh_ems_cached,
    .table_kind = 0,
    .table_sym = 0,
    .error_scales = kScaleField2,
    .scan_scales = kScaleNone,
    .steps = StepRule::line,
    .enge = false,
    .sets_ifringe = false,
};

void uds_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kUdsKind;
  if (!enter_field_map(sim, n, k)) return;
  ElementStepping how = field_map_stepping();
  how.stat_every_step = true;
  step_field_map(sim, n, k, static_table_source(sim), how);
}

}  // namespace linac
