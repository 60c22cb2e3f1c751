/*
 * Prepares a lens run by transfer matrix. read_lens_line first puts the lens line into the
 * reference block, lens_entrance then places the element and sets the reference for the beam, and
 * scaled_field applies the scan factor and field error to the field used after entrance.
 */
#include "elements/matrix_lens.hpp"

#include <fmt/format.h>

#include "beam/stats.hpp"
#include "platform/fatal.hpp"
#include "transport/frame.hpp"
#include "transport/misalign.hpp"
#include "transport/reference.hpp"
#include "transport/seams.hpp"

namespace linac {

LensLine read_lens_line(TransportContext& sim, std::int32_t n) {
  const auto& P = sim.elements.elem_par[n];
  LensLine l{P[2], P[3], P[4]};
  // The gradient P1/a and the aperture test need a positive radius.
  if (!(l.a > 0.0))
    fatal({fmt::format(" {}: aperture radius P4 = {} cm of a lens by matrix", element_label(sim, n),
                       l.a),
           " give a positive radius"},
          true);
  sim.ref.elem_len = l.L;
  sim.ref.eff_len = l.Lf;
  sim.ref.aperture_r = l.a;
  return l;
}

double scaled_field(TransportContext& sim, double scale) {
  ScanState& sc = sim.scan;
  if (sc.scan_mode == 2 && sc.elem == sc.cur_cdump) {
    scale = scale * sc.factor;
    // The factor is used once: after it is reset to 1, a later call multiplies by 1.
    sc.factor = 1.0;
  }
  return scale * (1.0 + sim.transport.misalign.rel_field_error);
}

bool lens_entrance(TransportContext& sim, const LensLine& l) {
  ReferenceBlock& r = sim.ref;
  RunState& s = sim.state;
  place_element(sim, 0.0, l.L, 1.0, 0.0);
  // In the error-drawing pass only the misalignment is drawn; no reference or beam work follows,
  // and the caller must stop.
  if (s.idraw == 1) {
    misalign_draw(sim);
    return false;
  }
  r.aper_x = l.a;
  r.aper_y = l.a;
  ref_path_straight(sim, l.L);
  // Only the first pass records the entrance energy, the zero RF phase and the design phase
  // advance; later passes read these stored values back.
  if (s.ipass == 1) {
    ReferenceHistory& h = sim.history;
    h.ref_W_in[s.ipos] = r.w0;
    h.elem_rf_phase[s.ipos] = 0.0;
    r.gamma_s = r.w0 / r.amu_kev + 1.0;
    r.beta_s = std::sqrt(1.0 - 1.0 / (r.gamma_s * r.gamma_s));
    // The design particle's phase advance over L.
    h.ref_phase_out[s.ipos] = l.L / (r.beta_s * r.wavelength_2pi);
    h.ref_W_out[s.ipos] = r.w0;
    ref_path_ends(sim);
  }
  ref_path_ends(sim);
  misalign_reuse(sim);
  misalign_in(sim);
  stat(sim, 0);
  return true;
}

}  // namespace linac
