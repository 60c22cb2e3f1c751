/*
 * Drives the electrostatic hexapole through the shared field-map stepping, with one change: the
 * speed of each live particle is saved at entry and written back after the exit statistics. The
 * saved speeds sit in one flat vector in the field-map context. They are indexed through
 * per-charge-state offsets that the after-exit hook captures by reference, so that hook has to run
 * while ehex_element is still on the stack.
 */
#include "elements/ehex.hpp"

#include <cstddef>
#include <vector>

#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kEhexKind = {.keyword = "ehex", .itype = 28, .len_col = 2, .field2_col = 1,
    .ap_col = 3, .table = TableLoad::eh_ems, .table_kind = 0, .table_sym = 3,
    .error_scales = kScaleField2, .scan_scales = kScaleNone, .steps = StepRule::line};

// ehex: every particle live after the element leaves it with its entrance
// speed, restored after the exit statistics (which show the changed
// energies).
void ehex_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kEhexKind;
  if (!enter_field_map(sim, n, k)) return;
  std::vector<double>& saved = sim.fieldmap.beta_saved;
  const int nq = sim.config.NQTOT;
  // offset[iq] is where state iq starts and offset[nq + 1] is the total; two states with last
  // slots 3 and 5 give offsets 0, 4, 10.
  std::vector<std::size_t> offset(static_cast<std::size_t>(nq) + 2, 0);
  for (int iq = 1; iq <= nq; ++iq)
    offset[static_cast<std::size_t>(iq) + 1] =
        offset[static_cast<std::size_t>(iq)] + static_cast<std::size_t>(last_slot(sim, iq)) + 1;
  saved.assign(offset[static_cast<std::size_t>(nq) + 1], 0.0);
  // Slots that are dead at entry keep 0.0, and the restore below touches only slots still live at
  // exit.
  for (int iq = 1; iq <= nq; ++iq)
    for (int i = 0; i <= last_slot(sim, iq); ++i)
      if (sim.particles.status[iq][i] >= 0)
        saved[offset[static_cast<std::size_t>(iq)] + static_cast<std::size_t>(i)] =
            sim.particles.beta[iq][i];
  ElementStepping how = field_map_stepping();
  how.after_exit_stats = [&offset](TransportContext& s) {
    const std::vector<double>& b = s.fieldmap.beta_saved;
    for (int iq = 1; iq <= s.config.NQTOT; ++iq)
      for (int i = 0; i <= last_slot(s, iq); ++i)
        if (s.particles.status[iq][i] >= 0)
          s.particles.beta[iq][i] =
              b[offset[static_cast<std::size_t>(iq)] + static_cast<std::size_t>(i)];
  };
  step_field_map(sim, n, k, static_table_source(sim), how);
}

}  // namespace linac
