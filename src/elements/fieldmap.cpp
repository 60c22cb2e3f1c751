/*
 * Drives every field-map keyword through one shared path, set by the keyword's FieldMapKind row.
 * enter_field_map reads the line into the reference block and applies the aperture and keyword
 * rules, then finds the step count and places the element. It then loads the Enge coefficients or
 * the table, pushes the reference particle, and scales the field by the scan factor and the field
 * error. run_table or run_lens then steps the beam. Cached types (uds, sol) keep each type's last
 * table; replay_field_map_line rebuilds it for a restarted run and restores the run state it
 * borrows.
 */
#include "elements/fieldmap.hpp"

#include <array>

#include <fmt/format.h>

#include "fieldtables/fieldtables_context.hpp"
#include "platform/fatal.hpp"
#include "elements/enge.hpp"
#include "fieldtables/field_tables.hpp"
#include "transport/frame.hpp"
#include "transport/reference.hpp"
#include "transport/stepping.hpp"
#include "fieldtables/table_fields.hpp"

namespace linac {

namespace {

// Every field-map keyword's row, each defined in the keyword's own file.
constexpr std::array<const FieldMapKind*, 15> kKinds = {{
    &kUdsKind, &kSolKind, &kMultKind, &kQuadKind, &kEquadKind, &kM5Kind, &kCombKind, &kEinzKind,
    &kEq3dKind, &kEhexKind, &kSol3dKind, &kEh3dKind, &kDeckKind, &kEcorrKind, &kExtrcKind,
}};

// Column 0 stands for a value the line does not give, so it reads as 0.0 instead of reaching
// elem_par[n][0].
double P(const FieldTablesContext& sim, int n, int col) {
  return col > 0 ? sim.elements.elem_par[static_cast<std::size_t>(n)][static_cast<std::size_t>(col)]
                 : 0.0;
}

// Reads the line of element n into the reference block and the run state.
void read_field_map_line(FieldTablesContext& sim, int n, const FieldMapKind& k) {
  ReferenceBlock& r = sim.ref;
  // The length is always overwritten, while field1, field2, eff_len and the aperture keep their
  // earlier values when the row has no column for them.
  r.elem_len = P(sim, n, k.len_col);
  if (k.field1_col > 0) r.field1 = P(sim, n, k.field1_col);
  if (k.field2_col > 0) r.field2 = P(sim, n, k.field2_col);
  if (k.eff_len_col > 0) r.eff_len = P(sim, n, k.eff_len_col);
  if (k.ap_col > 0) r.aperture_r = P(sim, n, k.ap_col);
  // Fills coefficients 1..5 and zeroes those past mult_count. With mult_col 5 and mult_count 3,
  // for example, P5..P7 are copied and coefficients 4 and 5 become 0.
  if (k.mult_count > 0)
    for (int j = 1; j <= 5; ++j)
      sim.fieldmap.mult_coef[static_cast<std::size_t>(j)] =
          j <= k.mult_count ? P(sim, n, k.mult_col + j - 1) : 0.0;
  sim.state.itype = k.itype;
  sim.state.table_kind = k.table_kind;
  // A row with table_sym -1 leaves the symmetry class as the dispatcher set it.
  if (k.table_sym >= 0) sim.state.table_sym = k.table_sym;
}

// The lens formulas divide by the aperture radius.
void check_lens_aperture(const FieldTablesContext& sim, int n, const FieldMapKind& k) {
  const double ap = sim.ref.aperture_r;
  // Written as !(ap > 0.0) so that a NaN radius is refused as well as zero or a negative one.
  if (!(ap > 0.0))
    fatal({fmt::format(" {}: aperture radius P{} = {} cm", element_label(sim, n), k.ap_col, ap),
           " the lens field is scaled by its aperture: give a radius above 0"},
          true);
}

// Multiplies the field scales `which` of the element by factor.
void scale(FieldTablesContext& sim, unsigned which, double factor) {
  if (which & kScaleField1) sim.ref.field1 *= factor;
  if (which & kScaleField2) sim.ref.field2 *= factor;
  if (which & kScaleMult1) sim.fieldmap.mult_coef[1] *= factor;
}

// The tables of a cached type (uds, sol): read again only for another number
// (and, for sol, another length); a line without a number runs in the table
// its type loaded last, and stops when there is none.
void load_cached_table(FieldTablesContext& sim, int n, const FieldMapKind& k, double L) {
  const std::int32_t number = sim.elements.elem_int[static_cast<std::size_t>(n)][kElemN];
  const std::size_t t = static_cast<std::size_t>(k.itype);
  const double keyL = k.table == TableLoad::solenoid ? L : 0.0;
  // A positive number is first looked up in the type's cache, keyed by number and, for sol, by
  // length. Only a miss reads the file and stores the result.
  if (number > 0) {
    if (recall_type_table(sim, k.itype, number, keyL)) return;
    if (k.table == TableLoad::solenoid)
      read_solenoid_table(sim, L, number);
    else
      read_eh_EMS(sim, number);
    remember_type_table(sim, k.itype, number, keyL);
    return;
  }
  // A number of 0 or below falls back to the number this type stored last. It stops when no table
  // was ever stored or the cache no longer holds that key.
  const std::int32_t last = sim.field_tables.by_type[t].number;
  if (last <= 0 || !recall_type_table(sim, k.itype, last, keyL))
    fatal({fmt::format(" {}: table number {}, and no {} line has loaded a table before",
                       element_label(sim, n), number, k.keyword),
           " give the number of the element's field table"},
          true);
}

// Loads the element's table (after the error-drawing test) and checks the
// apertures a 2-D table field divides by.
void load_table(FieldTablesContext& sim, int n, const FieldMapKind& k, double L) {
  const auto& line = sim.elements.elem_par[static_cast<std::size_t>(n)];
  const std::int32_t number = sim.elements.elem_int[static_cast<std::size_t>(n)][kElemN];
  switch (k.table) {
    case TableLoad::none:
      return;
    case TableLoad::eh_ems:
      read_eh_EMS(sim, number);
      break;
    case TableLoad::eh_ems_cached:
    case TableLoad::solenoid:
      load_cached_table(sim, n, k, L);
      break;
    case TableLoad::two_2d: {
      // I13 names the column m that holds the second table's number, and column m+1 holds field1.
      // With m = 5, for example, P5 picks the second table and P6 sets field1.
      const int m = sim.elements.elem_int[static_cast<std::size_t>(n)][13];
      read_2Dtable(sim, number, 1);
      read_2Dtable(sim, nint(line[static_cast<std::size_t>(m)]), 2);
      sim.ref.field1 = line[static_cast<std::size_t>(m + 1)];
      break;
    }
  }
  const double ap = sim.ref.aperture_r;
  // Only the radial 2-D fields are checked here, because the 3-D tables do not divide by the
  // radius.
  const bool two_d = k.table == TableLoad::two_2d || (k.axial_2d && sim.state.IAXIAL == 1);
  if (two_d && !(ap > 0.0)) refuse_aperture(sim, n, k.ap_col, ap, "the 2-D table field is radial");
}

// The rules on the line before placement: an Enge lens's aperture, then
// the keyword's own.
void line_rules(FieldTablesContext& sim, int n, const FieldMapKind& k) {
  if (k.enge) check_lens_aperture(sim, n, k);
  if (k.line_rules != nullptr) k.line_rules(sim, n, k);
}

}  // namespace

void refuse_aperture(const FieldTablesContext& sim, int n, int col, double ap, const char* why) {
  fatal({fmt::format(" {}: aperture P{} = {} cm", element_label(sim, n), col, ap),
         fmt::format(" {}: give an aperture above 0", why)},
        true);
}

bool enter_field_map(FieldTablesContext& sim, int n, const FieldMapKind& k) {
  ReferenceBlock& r = sim.ref;
  RunState& s = sim.state;
  // The position advances before placement, so the history entries below are written at this
  // element's slot.
  s.ipos += 1;
  read_field_map_line(sim, n, k);
  line_rules(sim, n, k);
  r.nstep = field_map_step_count(sim, n, k);
  const double L = placed_length(sim, n, k);
  place_element(sim, 0.0, L, 1.0, 0.0);
  // The error-drawing pass needs only the placement and the misalignment draw, so it returns
  // before any table is read.
  if (s.idraw == 1) {
    misalign_draw(sim);
    return false;
  }
  if (k.enge) {
    load_enge_coefficients(sim, k.itype, kEngeDefault);
    if (k.sets_ifringe) sim.config.ifringe = sim.elements.elem_int[static_cast<std::size_t>(n)][12];
    // The drift's vertical aperture is the full gap, twice the lens radius.
    r.drift_aper_y = 2.0 * r.aperture_r;
  }
  load_table(sim, n, k, L);
  // half_size_cols names two consecutive columns: the horizontal half size, then the vertical one.
  if (k.half_size_cols > 0) {
    r.aper_x = P(sim, n, k.half_size_cols);
    r.aper_y = P(sim, n, k.half_size_cols + 1);
  } else {
    r.aper_x = r.aperture_r;
    r.aper_y = r.aperture_r;
  }
  // field_map_step_count has already guaranteed nstep >= 1. For example, L = 10 cm with 20 steps
  // gives 0.5 cm per step.
  r.step_len = L / r.nstep;
  ref_path_straight(sim, L);
  // The design particle sees no corrector field.
  sim.fieldmap.kick_x = 0.0;
  sim.fieldmap.kick_y = 0.0;
  // Only the nominal pass records the entrance energy and the keyword's own history entries.
  if (s.ipass == 1) {
    sim.history.ref_W_in[s.ipos] = r.w0;
    sim.history.elem_rf_phase[s.ipos] = 0.0;
    if (k.nominal_pass != nullptr) k.nominal_pass(sim);
  }
  ref_particle_element(sim);
  misalign_reuse(sim);
  misalign_in(sim);
  stat(sim, 0);
  // Scaling is applied last, after ref_particle_element and stat(sim, 0), so those use the
  // unscaled field.
  apply_scan_and_field_error(sim, k);
  return true;
}

double placed_length(const FieldTablesContext& sim, int n, const FieldMapKind& k) {
  // The extension lengthens only the placed and stepped length; elem_len keeps the table length.
  // P2 = 20 with an extension of 5 gives 25.
  if (k.extension_col > 0) return P(sim, n, k.len_col) + P(sim, n, k.extension_col);
  return sim.ref.elem_len;
}

ElementStepping field_map_stepping() {
  // Only the field_map flag is set; every other stepping option keeps its default.
  ElementStepping how;
  how.field_map = true;
  return how;
}

void run_table(FieldTablesContext& sim, std::int32_t n, const FieldMapKind& k) {
  if (!enter_field_map(sim, n, k)) return;
  const ElementStepping how = field_map_stepping();
  // einz and deck switch to their 2-D r-z table when IAXIAL is 1; all other rows use the 3-D
  // static table.
  if (k.axial_2d && sim.state.IAXIAL == 1)
    step_field_map(sim, n, k, table2d_source(sim), how);
  else
    step_field_map(sim, n, k, static_table_source(sim), how);
}

const FieldMapKind* field_map_kind(std::string_view keyword) {
  while (!keyword.empty() && keyword.back() == ' ') keyword.remove_suffix(1);
  for (const FieldMapKind* k : kKinds)
    if (k->keyword == keyword) return k;
  return nullptr;
}

void replay_field_map_line(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind* k = field_map_kind(sim.elements.elem_name[static_cast<std::size_t>(n)].view());
  if (k == nullptr) return;
  const auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
  if (k->sets_ifringe) sim.config.ifringe = ints[12];
  const std::int32_t number = ints[kElemN];
  const bool cached = k->table == TableLoad::eh_ems_cached || k->table == TableLoad::solenoid;
  // Only uds and table-model sol lines with a positive number have a table to rebuild; the other
  // lines end after the fringe setting.
  if (!cached || number <= 0) return;
  // The read takes the element's type and table kind and names the line
  // it fails on by the position; the tables it makes current are the
  // element's own until the next element loads its own.
  RunState& st = sim.state;
  FieldTables& ft = sim.field_tables;
  // The read depends on the run's position, type, kind, symmetry and IAXIAL, and it replaces the
  // current tables. These are saved here and restored below, so the replay changes only the type's
  // cache.
  const std::int32_t ipos = st.ipos, itype = st.itype, kind = st.table_kind, sym = st.table_sym, iaxial = st.IAXIAL;
  const auto field3d = ft.field3d;
  const auto table2d = ft.table2d;
  const auto axis = ft.axis_table;
  st.ipos = n;
  st.itype = k->itype;
  st.table_kind = k->table_kind;
  if (k->table_sym >= 0) st.table_sym = k->table_sym;
  // The read runs with IAXIAL 0, whatever the run's setting.
  st.IAXIAL = 0;
  const double keyL = k->table == TableLoad::solenoid ? P(sim, n, k->len_col) : 0.0;
  if (k->table == TableLoad::solenoid)
    read_solenoid_table(sim, keyL, number, false);
  else
    read_eh_EMS(sim, number);
  remember_type_table(sim, k->itype, number, keyL);
  st.ipos = ipos, st.itype = itype, st.table_kind = kind, st.table_sym = sym, st.IAXIAL = iaxial;
  ft.field3d = field3d;
  ft.table2d = table2d;
  ft.axis_table = axis;
}

std::int32_t field_map_step_count(const FieldTablesContext& sim, int n, const FieldMapKind& k) {
  const auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
  // A double holds the count so that I11, nint(P4) and IINT share one test. For a sol line with
  // I11 = 0 and IINT = 50, for example, the count is 50.
  double nstep = ints[11];
  if (k.steps == StepRule::p4) nstep = nint(P(sim, n, 4));
  if (k.steps == StepRule::line_or_iint && nstep == 0.0) nstep = sim.config.IINT;
  // The negated test also refuses NaN and negative counts.
  if (!(nstep >= 1.0)) refuse_step_count_below_one(sim, n, nstep);
  check_step_count(sim, n, nstep);
  return static_cast<std::int32_t>(nstep);
}

void apply_scan_and_field_error(FieldTablesContext& sim, const FieldMapKind& k) {
  ScanState& sc = sim.scan;
  // The scan factor applies only in scan mode 2 and only at the current dump element. It is reset
  // to 1 afterwards, so it acts once.
  if (k.scan_scales != kScaleNone && sc.scan_mode == 2 && sc.elem == sc.cur_cdump) {
    scale(sim, k.scan_scales, sc.factor);
    sc.factor = 1.0;
  }
  // A rel_field_error of 0.02 multiplies the row's error scales by 1.02; a row with kScaleNone is
  // left unchanged.
  scale(sim, k.error_scales, 1.0 + sim.transport.misalign.rel_field_error);
}

void load_enge_coefficients(FieldTablesContext& sim, std::int32_t itype, const EngeSet& defaults) {
  for (std::size_t set = 1; set <= 2; ++set) {
    // enge_src holds the index of the enge line that named the set, with 0 meaning none. P1..P6 of
    // that line fill c[0..5]; otherwise the defaults are copied.
    const std::int32_t src = sim.type_rec.enge_src[static_cast<std::size_t>(itype)][set];
    EngeSet& c = sim.fieldmap.enge_coef[set];
    for (std::size_t j = 0; j < 6; ++j)
      c[j] = src != 0 ? sim.elements.elem_par[static_cast<std::size_t>(src)][j + 1] : defaults[j];
  }
}

}  // namespace linac
