/*
 * Turns the transverse coordinates of every live particle by P1 degrees about the beam axis, then
 * shifts the positions by (P2, P3); the slopes are turned but not shifted. Statistics are taken
 * before and after the turn, and the rotation is stored as the element matrix.
 */
#include "elements/shrt.hpp"

#include <cmath>

#include "beam/stats.hpp"
#include "elements/lens_matrices.hpp"
#include "elements/slot_loops.hpp"
#include "elements/zero_length.hpp"
#include "transport/seams.hpp"

namespace linac {

void shrt_element(TransportContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  const auto& P = sim.elements.elem_par[n];
  s.ipos += 1;
  s.itype = 23;
  // A draw pass only advances the element position and type.
  if (s.idraw == 1) return;
  const double theta = P[1] * kDegToRad;
  const double dx = P[2];
  const double dy = P[3];
  zero_length_reference(sim);
  stat(sim, 0);
  sim.transport.elem_matrix = rotation_matrix(theta);
  const double c = std::cos(theta);
  const double sn = std::sin(theta);
  ParticleArrays& p = sim.particles;
  // The beam turns; the element frame does not.
  for_each_live_slot(sim, [&](int iq, int i) {
    const double x = p.x[iq][i], xp = p.xp[iq][i], y = p.y[iq][i], yp = p.yp[iq][i];
    // For theta = 90 deg this gives x := y + dx and y := -x + dy.
    p.x[iq][i] = c * x + sn * y + dx;
    p.xp[iq][i] = c * xp + sn * yp;
    p.y[iq][i] = -sn * x + c * y + dy;
    p.yp[iq][i] = -sn * xp + c * yp;
  });
  stat(sim, sim.ref.nstep);
  // With acceptance on, the element exits through the acceptance statistics, and imoved stays
  // unset.
  if (sim.config.IACCEP == 1) {
    stat_acceptance_exit(sim);
    plot_step(sim, sim.ref.elem_len);
    return;
  }
  s.imoved = 1;
  if (sim.config.IGRAPH == 1) plot_step(sim, sim.ref.elem_len);
}

}  // namespace linac
