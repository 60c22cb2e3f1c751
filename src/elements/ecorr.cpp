#include "elements/ecorr.hpp"

#include <cmath>

#include "common/unit_numbers.hpp"
#include "elements/fieldmap.hpp"
#include "fieldtables/fieldtables_context.hpp"
#include "platform/format.hpp"

namespace linac {

namespace {

double trial_kick(const std::array<double, kCorrectorKicks>& trial, std::int32_t tag) {
  return (tag >= 0 && tag < kCorrectorKicks) ? trial[static_cast<std::size_t>(tag)] : 0.0;
}

}  // namespace

namespace {

// The aperture test divides by the horizontal half size P4 where the
// vertical one P5 is given.
void ecorr_rules(FieldTablesContext& sim, int n, const FieldMapKind&) {
  const auto& line = sim.elements.elem_par[static_cast<std::size_t>(n)];
  if (line[4] == 0.0 && line[5] != 0.0)
    refuse_aperture(sim, n, 4, line[4], "the horizontal half size divides the aperture test");
}

}  // namespace

// The aperture is a rectangle of half sizes P4, P5.
constexpr FieldMapKind kEcorrKind = {.keyword = "ecorr", .itype = 32, .len_col = 1, .field1_col = 3,
    .field2_col = 2, .table = TableLoad::eh_ems, .table_kind = 0, .table_sym = 1,
    .error_scales = kScaleNone, .scan_scales = kScaleNone, .steps = StepRule::line,
    .half_size_cols = 4, .line_rules = ecorr_rules};

EcorrSource ecorr_source(const FieldTablesContext& sim, const CorrectorKicks& k) {
  const StaticTableSource table = static_table_source(sim);
  EcorrSource s;
  s.table = table.table;
  s.geom = table.geom;
  s.kick_x = sim.fieldmap.kick_x;
  s.kick_y = sim.fieldmap.kick_y;
  s.base_x = k.base_x;
  s.base_y = k.base_y;
  s.tag_x = k.tag_x;
  s.tag_y = k.tag_y;
  s.trial_x = trial_kick(k.trial, k.tag_x);
  s.trial_y = trial_kick(k.trial, k.tag_y);
  return s;
}

bool ecorr_field_at(FieldTablesContext& sim, double x, double y, double z, double t, Vec3& E, Vec3& B) {
  const CorrectorKicks none{0.0, 0.0, -1, -1, sim.corr.kicks};
  const FieldAt<EcorrSource> field{ecorr_source(sim, none)};
  if (z >= 0.0 && z <= sim.ref.elem_len) sim.state.ilost = 0;
  return field(x, y, z, t, E, B);
}

// ecorr: the table field at the exchanged coordinates scaled by kick_x and
// the field at the point by kick_y, with the strengths P8, P9 of the line
// plus the trial kick of a tagged particle.
void ecorr_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kEcorrKind;
  if (!enter_field_map(sim, n, k)) return;
  auto& line = sim.elements.elem_par[static_cast<std::size_t>(n)];
  if (sim.corr.corr_on_steer == 0) {
    if (std::abs(line[6]) > 1e-7) line[8] = 0.0;
    if (std::abs(line[7]) > 1e-7) line[9] = 0.0;
  }
  const auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
  const EcorrSource source =
      ecorr_source(sim, CorrectorKicks{line[8], line[9], ints[8], ints[9], sim.corr.kicks});
  ElementStepping how = field_map_stepping();
  // Before the particles of each charge state: x and x' of slot 1 of state
  // 1, when slot 1 of the state is pushed.
  how.before_state = [](TransportContext& s, int iq) {
    if (last_slot(s, iq) < 1 || s.particles.status[iq][1] < 0) return;
    s.units.write(kUnitLog, list_directed({s.particles.x[1][1], s.particles.xp[1][1]}));
  };
  step_field_map(sim, n, k, source, how);
}

}  // namespace linac
