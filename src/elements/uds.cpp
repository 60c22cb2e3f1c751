#include "elements/uds.hpp"

#include "elements/fieldmap.hpp"
#include "transport/reference.hpp"

namespace linac {

namespace {

// The uds field takes the particle's own phase: the element lists the
// previous exit phase as its element phase and pushes its design particle
// twice in the nominal pass (here, and then on the common road); both
// pushes start from the stored entrance values and give the same result.
void uds_nominal_pass(FieldTablesContext& sim) {
  const std::int32_t pos = sim.state.ipos;
  sim.history.elem_rf_phase[pos] = sim.history.ref_phase_out[pos - 1];
  ref_particle_element(sim);
}

}  // namespace

// The element spans its table length P1 and the field-free extension P4.
constexpr FieldMapKind kUdsKind = {.keyword = "uds", .itype = 22, .len_col = 1, .field2_col = 2,
    .ap_col = 3, .table = TableLoad::eh_ems_cached, .table_kind = 0, .table_sym = 0,
    .error_scales = kScaleField2, .scan_scales = kScaleNone, .steps = StepRule::line,
    .extension_col = 4, .nominal_pass = uds_nominal_pass};

void uds_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kUdsKind;
  if (!enter_field_map(sim, n, k)) return;
  ElementStepping how = field_map_stepping();
  how.stat_every_step = true;
  step_field_map(sim, n, k, static_table_source(sim), how);
}

}  // namespace linac
