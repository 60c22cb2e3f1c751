#include "elements/slit.hpp"

#include <cmath>

#include <fmt/format.h>

#include "beam/stats.hpp"
#include "elements/slot_loops.hpp"
#include "elements/zero_length.hpp"
#include "platform/fatal.hpp"
#include "transport/seams.hpp"

namespace linac {

void slit_element(TransportContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  const auto& P = sim.elements.elem_par[n];
  s.ipos += 1;
  s.itype = 12;
  const double ax = P[1];
  const double ay = P[2];
  // A zero horizontal half size with a cut in y would divide by zero.
  if (ax == 0.0 && ay != 0.0)
    fatal({fmt::format(" {}: slit half size P1 = 0 with P2 = {} cm", element_label(sim, n), ay),
           " give both half sizes, or P2 = 0 for no cut"},
          true);
  if (s.idraw == 1) return;
  zero_length_reference(sim);
  stat(sim, 0);

  // Cut: an ellipse of half axes (P1, |P2|) for P2 < 0 (the boundary is
  // lost), a rectangle of half sizes (P1, P2) for P2 > 0 (the boundary
  // passes), nothing for P2 = 0.
  sim.ref.aper_x = ax;
  sim.ref.aper_y = ay;
  if (ay != 0.0) {
    for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
      const double* x = sim.particles.x[iq];
      const double* y = sim.particles.y[iq];
      judge_slots(sim, n, iq, [=](int i) {
        const double u = std::abs(x[i] / ax);
        const double v = std::abs(y[i] / ay);
        const bool out = ay < 0.0 ? u * u + v * v >= 1.0 : (u > 1.0 || v > 1.0);
        return out ? kSlotLost : kSlotIdle;
      });
    }
  }
  stat(sim, sim.ref.nstep);
  exit_with_acceptance(sim);
}

}  // namespace linac
