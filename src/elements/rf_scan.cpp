/*
 * Provides the RF-gap line setup, the harmonic switch and a scan of the design particle over RF
 * phases. enter_rf_gap_line advances the position, checks the harmonic and step count, and loads
 * length and amplitude into the reference block. scan_design_phases integrates the design particle
 * through the element at evenly spaced phases, via design_exit, and records exit energy and
 * whether it got through.
 */
#include "elements/rf_scan.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "elements/elements_context.hpp"
#include "platform/fatal.hpp"
#include "transport/integrate_z.hpp"
#include "transport/reference.hpp"
#include "transport/seams.hpp"
#include "transport/stepping.hpp"

namespace linac {

namespace {

// The 1 % tolerance of the harmonic switch, as single-precision factors.
constexpr double kHarmAbove = 1.0099999904632568;
// A switch happens only when the new harmonic differs from the current one by more than 1 %, e.g.
// harm 2 and h 2.01 keep 2.
constexpr double kHarmBelow = 0.9900000095367432;

}  // namespace

void rf_step_count(ElementsContext& sim, int n, std::int32_t nstep) {
  // Counts below one are refused here, before the general step-count check.
  if (nstep < 1) refuse_step_count_below_one(sim, n, nstep);
  check_step_count(sim, n, nstep);
  sim.ref.nstep = nstep;
}

RfGapLine enter_rf_gap_line(ElementsContext& sim, int n) {
  const auto& line = sim.elements.elem_par[static_cast<std::size_t>(n)];
  const auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
  sim.state.ipos += 1;
  sim.state.itype = kRfGapType;
  RfGapLine g;
  g.pos = static_cast<std::size_t>(sim.state.ipos);
  g.NN = ints[kElemN];
  g.L = line[1];
  g.harmonic = line[2];
  sim.ref.elem_len = g.L;
  sim.ref.rf_amp = line[3];
  check_rf_harmonic(sim, n, g.harmonic);
  rf_step_count(sim, n, ints[11]);
  return g;
}

void load_rf_gap_table(ElementsContext& sim, std::int32_t NN) {
  read_eh_MWS(sim, NN);
  remember_type_table(sim, kRfGapType, NN);
}

void check_rf_harmonic(const ElementsContext& sim, int n, double harmonic) {
  // The negated test also rejects a NaN harmonic.
  if (!(harmonic > 0.0))
    fatal({fmt::format(" {}: harmonic number P2 = {}", element_label(sim, n), harmonic),
           " the harmonic of an RF gap divides its wavelength: give a number above 0"},
          true);
}

void switch_harmonic(ElementsContext& sim, double h) {
  ReferenceBlock& r = sim.ref;
  // Particle phases are rescaled by h/harm, e.g. harm 1 to h 2 doubles every live phase.
  if (!(h > kHarmAbove * r.harm || h < kHarmBelow * r.harm)) return;
  const double factor = h / r.harm;
  for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
    double* phase = sim.particles.phase[iq];
    const std::int32_t* status = sim.particles.status[iq];
    const int last = last_slot(sim, iq);
    // The loop forks threads only when the slot count reaches kMinParallelSlots.
    const bool fork = sim.forks.team(ParallelLoop::harmonic_switch, last + 1 >= kMinParallelSlots);
#pragma omp parallel for schedule(static) if (fork)
    for (int i = 0; i <= last; ++i)
      if (status[i] >= 0) phase[i] = phase[i] * factor;
  }
  // The scaled wavelength is rebuilt from the base wavelength, so repeated switches do not
  // compound.
  r.wavelength_2pi = r.wavelength / h / kTwoPi;
  r.harm = h;
}

DesignExit design_exit(ElementsContext& sim, double beta0) {
  const ReferenceBlock& r = sim.ref;
  const RefPath& path = sim.ref_path;
  // The design particle starts on axis at entrance speed beta0; Y[4] is its phase and Y[5] its
  // beta.
  State6 Y{0.0, 0.0, 0.0, 0.0, 0.0, beta0};
  double z = 0.0;
  long substeps = 0;
  for (int k = 1; k <= r.nstep; ++k) {
    const double z_end = path(k, kRefZ);
    sim.transport.step.exit_pz = z_end;
    // A remainder shorter than 1e-6 cm is not stepped, which keeps rounding from producing a
    // vanishing sub-step.
    while (z <= z_end - 1e-6) {
      double h = z_end - z;
      // A zero-length call refreshes last_E at the start point, so the step bound below uses the
      // field there.
      rk4_z(sim, z, 0.0, Y);  // field probe at the start of the sub-step
      const double gamma = 1.0 / std::sqrt(1.0 - Y[5] * Y[5]);
      h = std::min(h, reference_max_step(gamma, r.qa_push, r.last_E[3]));
      const double z_before = z;
      rk4_z(sim, z, h, Y);
      // Stopped (the step bound fell below the shortest step), turned back
      // or not finite: the particle does not leave the element.
      if (!state_usable(Y) || !(z > z_before)) return DesignExit{};
      if (++substeps > kScanMaxSubsteps)
        fatal({fmt::format(" {}: the design particle needs more than {} sub-steps to cross the "
                           "element in the phase scan",
                           element_label(sim, sim.state.ipos), kScanMaxSubsteps),
               fmt::format(" it stands at z = {} cm with beta = {} at RF phase {} rad", z, Y[5],
                           r.elem_phase)},
              true);
    }
  }
  DesignExit e;
  e.through = true;
  // Kinetic energy (gamma - 1) times amu_kev from the exit beta.
  e.W = (1.0 / std::sqrt(1.0 - Y[5] * Y[5]) - 1.0) * r.amu_kev;
  e.phase = Y[4];
  return e;
}

int PhaseScan::count_through() const {
  return static_cast<int>(std::count(through.begin(), through.end(), true));
}

PhaseScan scan_design_phases(ElementsContext& sim) {
  ReferenceBlock& r = sim.ref;
  const double scur_saved = sim.current.scur;
  // The current scur is zeroed for the scan and restored on return and when a fatal error throws.
  sim.current.scur = 0.0;
  r.qa_push = r.QDESIGN / r.ADESIGN;
  // Entrance energy recorded for this position gives gamma_s and so beta0.
  r.gamma_s = sim.history.ref_W_in[static_cast<std::size_t>(sim.state.ipos)] / r.amu_kev + 1.0;
  const double beta0 = std::sqrt(1.0 - 1.0 / (r.gamma_s * r.gamma_s));
  PhaseScan scan;
  try {
    for (int j = 0; j < kScanPhases; ++j) {
      // The phases run evenly from 0 to 2π with both ends included.
      scan.phi[j] = j * kTwoPi / (kScanPhases - 1);
      r.elem_phase = scan.phi[j];
      const DesignExit e = design_exit(sim, beta0);
      scan.W[j] = e.W;
      scan.through[j] = e.through;
    }
  } catch (...) {
    sim.current.scur = scur_saved;
    throw;
  }
  sim.current.scur = scur_saved;
  return scan;
}

}  // namespace linac
