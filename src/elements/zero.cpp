#include "elements/zero.hpp"

#include "beam/stats.hpp"
#include "elements/slot_loops.hpp"
#include "elements/zero_length.hpp"
#include "numerics/random.hpp"

namespace linac {

void zero_element(TransportContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  const auto& P = sim.elements.elem_par[n];
  s.ipos += 1;
  s.itype = 7;
  if (s.idraw == 1) return;
  zero_length_reference(sim);
  stat(sim, 0);
  if (sim.elements.elem_int[n][kElemN] > 0 && sim.config.IFLAG_CORR == 0) {
    // One residual offset for the whole beam, drawn anew at every pass.
    double u[5] = {};
    dRNUN(sim, 4, &u[1]);
    const auto& cen = sim.beam_moments.centroid;
    // Centroid of the statistics beam at the entrance; residual offsets in
    // cm and slopes in rad (P2 is given in mrad).
    const double Xc = cen[1], XPc = cen[2], Yc = cen[3], YPc = cen[4];
    const double rx = (1.0 - 2.0 * u[1]) * P[1];
    const double rxp = (1.0 - 2.0 * u[2]) * P[2] / 1000.0;
    const double ry = (1.0 - 2.0 * u[3]) * P[1];
    const double ryp = (1.0 - 2.0 * u[4]) * P[2] / 1000.0;
    ParticleArrays& p = sim.particles;
    for_each_live_slot(sim, [&](int iq, int i) {
      p.x[iq][i] = p.x[iq][i] - Xc + rx;
      p.xp[iq][i] = p.xp[iq][i] - XPc + rxp;
      p.y[iq][i] = p.y[iq][i] - Yc + ry;
      p.yp[iq][i] = p.yp[iq][i] - YPc + ryp;
    });
    stat(sim, sim.ref.nstep);
  }
  exit_with_acceptance(sim);
}

}  // namespace linac
