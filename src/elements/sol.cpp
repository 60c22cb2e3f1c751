/*
 * Runs the solenoid in either of its two models. sol_element hands the line to the shared
 * field-map path, whose line rules clamp a near-zero field and refuse a missing aperture.
 * sol_matrix_element carries each particle through a hard-edge lens matrix built from its own
 * speed and Q/A. It also stores the design particle's Larmor angle for this element's position.
 */
#include "elements/sol.hpp"

#include <cmath>

#include "elements/fieldmap.hpp"
#include "elements/lens_matrices.hpp"
#include "elements/matrix_lens.hpp"
#include "transport/stepping.hpp"

namespace linac {

namespace {

// A zero scale would leave the Larmor angle undefined; a solenoid without
// aperture would lose every particle.
void sol_rules(FieldTablesContext& sim, int n, const FieldMapKind& k) {
  ReferenceBlock& r = sim.ref;
  // Any field below 1e-10 in magnitude becomes +1e-10, so a tiny negative field also loses its
  // sign.
  if (std::abs(r.field1) < 1e-10) r.field1 = 1e-10;
  if (!(r.aperture_r > 0.0))
    refuse_aperture(sim, n, k.ap_col, r.aperture_r, "a solenoid without aperture loses every particle");
}

}  // namespace

constexpr FieldMapKind kSolKind = {.keyword = "sol", .itype = 2, .len_col = 2, .field1_col = 1,
    .eff_len_col = 3, .ap_col = 4, .table = TableLoad::solenoid, .table_kind = 0, .table_sym = -1,
    .error_scales = kScaleField1, .scan_scales = kScaleField1, .steps = StepRule::line_or_iint,
    .line_rules = sol_rules};

void sol_element(FieldTablesContext& sim, std::int32_t n) {
  const FieldMapKind& k = kSolKind;
  if (!enter_field_map(sim, n, k)) return;
  step_field_map(sim, n, k, solenoid_source(sim), field_map_stepping());
}

void sol_matrix_element(TransportContext& sim, std::int32_t n) {
  ReferenceBlock& r = sim.ref;
  // Incrementing ipos first makes it index this element in the larmor_angle history written below.
  sim.state.ipos += 1;
  sim.state.itype = 2;
  const double B = sim.elements.elem_par[n][1];
  // The clamp acts on the raw P1 field before scaled_field, so the scaling sees the clamped value.
  r.field1 = std::abs(B) < kLensFieldMin ? kLensFieldMin : B;
  const LensLine l = read_lens_line(sim, n);
  if (!lens_entrance(sim, l)) return;
  r.field1 = scaled_field(sim, r.field1);
  const double field = r.field1;
  const LensDrifts e = lens_drifts(l.L, l.Lf, lens_design(r));
  // The design particle's Larmor angle Lf / Rb (rad), for the sections that
  // undo the solenoid rotation.
  const double gamma0 = 1.0 + r.w0 / r.amu_kev;
  // For example, w0 equal to amu_kev gives gamma0 = 2 and beta = sqrt(3)/2, about 0.866.
  const ParticleSpeed v0 = particle_speed(std::sqrt(1.0 - 1.0 / (gamma0 * gamma0)));
  sim.history.larmor_angle[sim.state.ipos] =
      e.Lf * field * (r.QDESIGN / r.ADESIGN) / (e.rigidity_scale * v0.bg);
  carry_through_lens(sim, n, l,
                     [&e, field](double qa, const ParticleSpeed& v) { return sol_map(e, qa, field, v); });
  finish_element(sim, l.L, false);
}

}  // namespace linac
