#include "elements/corr.hpp"

#include <cmath>

#include <fmt/format.h>

#include "beam/stats.hpp"
#include "elements/slot_loops.hpp"
#include "elements/zero_length.hpp"
#include "platform/fatal.hpp"
#include "transport/seams.hpp"

namespace linac {

namespace {

// A trial-kick amplitude above this (mrad) marks the plane of a corrector
// as one the steering measurement uses.
constexpr double kTrialKickMin = 1e-7;

// Test tag of a corrector line, checked against the trial steps 0..100.
int corrector_tag(const TransportContext& sim, std::int32_t n, int column) {
  const std::int32_t tag = sim.elements.elem_int[n][column];
  if (tag < 0 || tag >= kCorrectorKicks)
    fatal({fmt::format(" {}: test tag {} outside 0..{}", element_label(sim, n), tag,
                       kCorrectorKicks - 1)},
          true);
  return tag;
}

}  // namespace

void corr_element(TransportContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  auto& P = sim.elements.elem_par[n];
  s.ipos += 1;
  s.itype = 7;
  if (s.idraw == 1) return;
  zero_length_reference(sim);
  stat(sim, 0);
  // A plane with a trial kick gives no steady kick until the steering of
  // the section is set.
  if (sim.corr.corr_on_steer == 0) {
    if (std::abs(P[6]) > kTrialKickMin) P[8] = 0.0;
    if (std::abs(P[7]) > kTrialKickMin) P[9] = 0.0;
  }
  if (sim.elements.elem_int[n][kElemN] >= 0) {
    const int tag_x = corrector_tag(sim, n, 8);
    const int tag_y = corrector_tag(sim, n, 9);
    const double kx = P[8];
    const double ky = P[9];
    const double trial_x = sim.corr.kicks[static_cast<std::size_t>(tag_x)];
    const double trial_y = sim.corr.kicks[static_cast<std::size_t>(tag_y)];
    ParticleArrays& p = sim.particles;
    // Kicks in mrad; the particle tagged for a plane adds the trial step.
    for_each_live_slot(sim, [&](int iq, int i) {
      const std::int32_t st = p.status[iq][i];
      const double ax = st == tag_x ? kx + trial_x : kx;
      const double ay = st == tag_y ? ky + trial_y : ky;
      p.xp[iq][i] = p.xp[iq][i] + ax / 1000.0;
      p.yp[iq][i] = p.yp[iq][i] + ay / 1000.0;
    });
    stat(sim, sim.ref.nstep);
  }
  exit_plain(sim);
}

}  // namespace linac
