#include "elements/quad.hpp"

#include <cmath>

#include "elements/lens_matrices.hpp"
#include "elements/matrix_lens.hpp"
#include "transport/stepping.hpp"

namespace linac {

void quad_matrix_element(TransportContext& sim, std::int32_t n) {
  ReferenceBlock& r = sim.ref;
  sim.state.ipos += 1;
  sim.state.itype = 4;
  // Pole-tip field in T.
  const double Bt = sim.elements.elem_par[n][1] * 0.0001;
  r.field1 = std::abs(Bt) < kLensFieldMin ? kLensFieldMin : Bt;
  const LensLine l = read_lens_line(sim, n);
  if (!lens_entrance(sim, l)) return;
  const double G = scaled_field(sim, r.field1 / l.a);  // T/cm
  const LensDrifts e = lens_drifts(l.L, l.Lf, lens_design(r));
  carry_through_lens(sim, n, l,
                     [&e, G](double qa, const ParticleSpeed& v) { return quad_map(e, qa, G, v); });
  finish_element(sim, l.L, false);
}

}  // namespace linac
