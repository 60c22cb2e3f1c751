/*
 * Drives the quadrupoles. quad and equad go through run_lens with their own FieldMapKind.
 * quad_matrix_element carries each particle across a hard-edge quad in one matrix step built from
 * its own speed and Q/A.
 */
#include "elements/quad.hpp"

#include <cmath>

#include "elements/enge.hpp"
#include "elements/fieldmap.hpp"
#include "elements/lens_matrices.hpp"
#include "elements/matrix_lens.hpp"
#include "transport/stepping.hpp"

namespace linac {

// The pole-tip field in column 1 becomes field1 and is the value that error and scan scaling act
// on.
constexpr FieldMapKind kQuadKind = {.keyword = "quad", .itype = 4, .len_col = 2, .field1_col = 1,
    .eff_len_col = 3, .ap_col = 4, .table = TableLoad::none, .table_kind = 0, .table_sym = -1,
    .error_scales = kScaleField1, .scan_scales = kScaleField1, .steps = StepRule::line,
    .enge = true, .sets_ifringe = true};

// The electrode voltage goes to field2, and kScaleNone leaves equad out of scans.
constexpr FieldMapKind kEquadKind = {.keyword = "equad", .itype = 17, .len_col = 2, .field2_col = 1,
    .eff_len_col = 3, .ap_col = 4, .table = TableLoad::none, .table_kind = 0, .table_sym = -1,
    .error_scales = kScaleField2, .scan_scales = kScaleNone, .steps = StepRule::line, .enge = true};

void quad_element(FieldTablesContext& sim, std::int32_t n) { run_lens(sim, n, kQuadKind, quad_source); }
void equad_element(FieldTablesContext& sim, std::int32_t n) { run_lens(sim, n, kEquadKind, equad_source); }

void quad_matrix_element(TransportContext& sim, std::int32_t n) {
  ReferenceBlock& r = sim.ref;
  sim.state.ipos += 1;
  sim.state.itype = 4;
  // Pole-tip field in T.
  const double Bt = sim.elements.elem_par[n][1] * 0.0001;
  // A field smaller in size than kLensFieldMin is replaced by +kLensFieldMin, so a tiny negative
  // field changes sign.
  r.field1 = std::abs(Bt) < kLensFieldMin ? kLensFieldMin : Bt;
  const LensLine l = read_lens_line(sim, n);
  // When lens_entrance returns false, the element ends here before any gradient is formed.
  if (!lens_entrance(sim, l)) return;
  // Gradient is pole-tip field over aperture radius, e.g. 0.5 T over a = 2 cm gives 0.25 T/cm
  // before scaled_field.
  const double G = scaled_field(sim, r.field1 / l.a);  // T/cm
  const LensDrifts e = lens_drifts(l.L, l.Lf, lens_design(r));
  carry_through_lens(sim, n, l,
                     [&e, G](double qa, const ParticleSpeed& v) { return quad_map(e, qa, G, v); });
  finish_element(sim, l.L, false);
}

}  // namespace linac
