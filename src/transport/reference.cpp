/*
 * Builds the design particle's reference of the current element and the messages about it. It
 * writes straight path rows and the end rows of elements without length into sim.ref_path, and
 * reads and writes the per-position history arrays that carry the design energy and phase from one
 * element to the next. It composes the stop message for a design particle that cannot reach a row
 * end, and turns the on-axis field of a field-table solenoid into its effective length and Larmor
 * angle.
 */
#include "transport/reference.hpp"

#include <fmt/format.h>

#include "common/distribution_types.hpp"
#include "numerics/spline.hpp"
#include "platform/fatal.hpp"
#include "transport/seams.hpp"

namespace linac {

void ref_path_straight(TransportContext& sim, double L) {
  StepGeometry& g = sim.transport.step;
  g.exit_nz = 1.0;
  g.exit_nx = 0.0;
  g.exit_px = 0.0;
  g.exit_pz = L;
  RefPath& path = sim.ref_path;
  const int nstep = sim.ref.nstep;
  // Rows are equally spaced in s, with s equal to z and no curvature: L = 10, nstep = 4 gives s =
  // 0, 2.5, 5, 7.5, 10.
  for (int k = 0; k <= nstep; ++k) {
    const double s = k * L / nstep;
    path(k, kRefS) = s;
    path(k, kRefX) = 0.0;
    path(k, kRefZ) = s;
    path(k, kRefDirZ) = 1.0;
    path(k, kRefDirX) = 0.0;
    path(k, kRefInvR) = 0.0;
  }
}

void ref_path_ends(TransportContext& sim) {
  RefPath& path = sim.ref_path;
  const int ipos = sim.state.ipos;
  // Inside a phase chain the element starts at the chain's phase.
  path(0, kRefPhase) = sim.state.iflag_chain == 1 ? sim.history.ref_phase_out[ipos - 1] : 0.0;
  path(0, kRefW) = sim.history.ref_W_in[ipos];
  path(sim.ref.nstep, kRefPhase) = sim.history.ref_phase_out[ipos];
  path(sim.ref.nstep, kRefW) = sim.history.ref_W_out[ipos];
  // w0 takes the exit energy, as ref_particle_element sets it for elements with length.
  sim.ref.w0 = sim.history.ref_W_out[ipos];
}

void reference_cannot_reach(const TransportContext& sim, double z, double z_end, const State6& Y) {
  fatal({fmt::format(" {}: the design particle cannot reach z = {} cm of the element", 
                     element_label(sim, sim.state.ipos), z_end),
         fmt::format(" it stands at z = {} cm with beta = {} (stopped, reflected or not finite)", z,
                     Y[5]),
         design_energy_line(sim)},
        true);
}

std::string design_energy_line(const TransportContext& sim) {
  const ReferenceBlock& r = sim.ref;
  const RunConfig& c = sim.config;
  const double w_in = sim.history.ref_W_in[static_cast<std::size_t>(sim.state.ipos)];
  std::string origin;
  // The first matching case names the source: a restart file, then a particle file, then UDESIGN,
  // then WIN. With r.WIN = 0.03 the last case prints "WIN = 30 eV/u of velmo.dat (0.03 keV/u; ...
  // 30 keV/u is WIN = 30D3)".
  if (sim.state.iscrch > 0)
    origin = fmt::format("the run resumed at the design energy {:g} keV/u of its restart file", r.w_entry);
  else if (c.IREAD_DIS == 1 || reads_particle_file(c.IFLAG_DIS))
    origin = fmt::format("the lattice begins at the design energy {:g} keV/u of the particle file", r.w_entry);
  else if (r.UDESIGN != 0.0)
    origin = fmt::format("the lattice begins at the design energy {:g} keV/u = UDESIGN QDESIGN/ADESIGN, UDESIGN = "
                         "{:g} V of velmo.dat",
                         r.w_entry, r.UDESIGN);
  else
    origin = fmt::format("the lattice begins at the design energy WIN = {0:g} eV/u of velmo.dat ({1:g} keV/u; WIN "
                         "is in eV/u: {0:g} keV/u is WIN = {0:g}D3)",
                         1000.0 * r.WIN, r.WIN);
  return fmt::format(" it entered this element with {:g} keV/u; {}", w_in, origin);
}

void reference_solenoid(TransportContext& sim, std::span<const double> z, std::span<const double> Bz,
                        double beta_exit) {
  ReferenceBlock& r = sim.ref;
  const int ipos = sim.state.ipos;
  if (std::abs(r.field1) < 1e-10) {
    r.eff_len = 0.0;
    sim.history.larmor_angle[ipos] = 0.0;
  } else {
    CubicSpline sp;
    DCSINT(sim, static_cast<std::int32_t>(z.size()), z, Bz, sp);
    // The spline integral of Bz (T) over the element, in T cm, is divided by field1 converted from
    // G to T, so eff_len is in cm.
    r.eff_len = DCSITG(sim, 0.0, r.elem_len, sp.nintv(), sp) / (r.field1 * 1e-4);
    // Rigidity in G cm; 3.3356409072875977 is 1/0.299792458 in single precision.
    const double gamma = 1.0 / std::sqrt(1.0 - beta_exit * beta_exit);
    const double brho = 3.3356409072875977 * r.amu_kev * beta_exit * gamma / (r.QDESIGN / r.ADESIGN);
    // The angle is eff_len * field1 / (2 brho); both field1 and brho are in gauss units.
    sim.history.larmor_angle[ipos] = r.eff_len / (2.0 * brho / r.field1);
  }
  // Set from the entrance energy after the exit speed has been used. For example, W_in = amu_kev
  // gives gamma_s = 2 and beta_s ≈ 0.866.
  r.gamma_s = sim.history.ref_W_in[ipos] / r.amu_kev + 1.0;
  r.beta_s = std::sqrt(1.0 - 1.0 / (r.gamma_s * r.gamma_s));
}

// Binds the run's own field source to the template push in reference.hpp.
void ref_particle_element(TransportContext& sim) { ref_particle_element(sim, SimField{&sim}); }

}  // namespace linac
