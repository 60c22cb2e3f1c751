/*
 * Writes particle dump files and drives the dump command of the lattice. write_particle_dump opens
 * a TextOut under the given name and picks one of four layouts by mode. Modes 1 and 2 write every
 * slot, test particles included, with the particle's status. Modes 0 and −1 write only live
 * particles, with their kinetic energy. Rows are formed through write_slots, which passes no
 * misfit on. ascii_cmd advances the position counter, holds the reference on the first pass, and
 * writes a dump named by the element's number when the element's seed field matches the run's
 * seed, then copies the statistics.
 */
#include "beam/particle_dump.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "beam/phase_groups.hpp"
#include "beam/stats.hpp"
#include "beam/record_chunks.hpp"
#include "beam/beam_context.hpp"
#include "common/text_utils.hpp"
#include "platform/format.hpp"
#include "platform/units.hpp"

namespace linac {

namespace {

using T = std::string_view;

// Ten items: Q and A as F8.2, seven E15.6 values, and the status in I3.
constexpr T kSlotRow = "(2F8.2,7E15.6,I3)";
// Nine items: a one-based index, four E14.5 values, the phase in F10.5, W in E18.5, and Q and A as
// F10.2.
constexpr T kLiveRow = "(I5,4E14.5,F10.5,E18.5,2F10.2)";
constexpr T kLiveHeader =
    "   #        x(cm)       x'(rad)         y(cm)      y'(rad)     phi(rad)       W(MeV/amu)       "
    "Q(e)    A(amu)";
static_assert(kLiveHeader.size() == 109);

// Writes the records row(i, text) appends for slots i = first..last, in
// slot order, formatted in chunks on threads (see record_chunks.hpp); row
// appends nothing for a slot that is left out. The dump shows a number that
// does not fit as its asterisks and goes on.
template <class Row>
void write_slots(TextOut& out, int first, int last, const Row& row) {
  write_record_chunks(
      first, last,
      [&](int i, std::string& text) -> std::optional<FieldMisfit> {
        row(i, text);
        return std::nullopt;
      },
      [&](std::string_view text, std::size_t lines) { out.write_block(text, lines); }, [](int) {});
}

// Appends the records of one formatted row, each with its line end.
void append(std::string& t, const FortranFormat& f, std::span<const FmtItem> items) { f.write_to(t, items); }

// Modes 1 and 2: the charge states, a header and every slot 0..NPAT+ntest.
void write_all_slots(BeamContext& sim, TextOut& out, bool deviations) {
  const RunConfig& c = sim.config;
  const ParticleArrays& p = sim.particles;
  const ReferenceBlock& ref = sim.ref;
  // The count of charge states comes first, then their charges five to a line.
  out.write(format_records("(I6)", {c.NQTOT}));
  std::vector<FmtItem> qs;
  for (int iq = 1; iq <= c.NQTOT; ++iq) qs.emplace_back(c.QQ[iq]);
  // With no charge states the charge line is skipped rather than written empty.
  if (!qs.empty()) out.write(format_records("(5F12.2)", qs));
  const T xp = deviations ? "   x' [mrad]  " : "   x' [rad]   ";
  const T yp = deviations ? "   y' [mrad]  " : "   y' [rad]   ";
  const T t5 = deviations ? "  time [nsec]  " : "  phase [rad]  ";
  const T t6 = deviations ? "  W-W0 [MeV/ u]" : "     beta      ";
  out.write(format_records("(2A8,7A15,A8)",
                           {T(" charge "), T("  Amass "), T("    x [cm]     "), xp,
                            T("    y [cm]     "), yp, t5, t6, T("  zloss [cm]   "), T("  spin  ")}));
  const FortranFormat row(kSlotRow);
  const double slope = deviations ? 1000.0 : 1.0;
  // Nanoseconds per radian of phase, from the same wavelength term that write_coord_dat uses.
  const double ns_per_rad = ref.wavelength_2pi * 1e9 / kSpeedOfLightCm;
  const double amu = ref.amu_kev, w0 = ref.w0;
  for (int iq = 1; iq <= c.NQTOT; ++iq) {
    const double Q = c.QQ[iq], A = c.AMASS[iq];
    // Slots 0..NPAT+ntest inclusive, so test particles follow the beam particles of each state.
    write_slots(out, 0, c.NPAT[iq] + sim.npat.ntest[iq], [&](int i, std::string& t) {
      const double b = p.beta[iq][i];
      double v5 = p.phase[iq][i], v6 = b;
      if (deviations) {
        v5 = p.phase[iq][i] * ns_per_rad;
        // Kinetic energy from beta: (gamma − 1)·m; for example beta = 0.1 gives gamma = 1.005038
        // and W = 0.005038·m. Subtracting w0 and multiplying by 0.001 gives the deviation in
        // MeV/u.
        const double W = (1.0 / std::sqrt(1.0 - b * b) - 1.0) * amu;
        v6 = (W - w0) * 0.001;
      }
      const FmtItem items[] = {Q,  A,  p.x[iq][i],  slope * p.xp[iq][i], p.y[iq][i], slope * p.yp[iq][i],
                               v5, v6, p.z[iq][i], p.status[iq][i]};
      append(t, row, items);
    });
  }
}

// Modes 0 and -1: the live beam particles (status exactly 0, slots 0..NPAT).
void write_live(BeamContext& sim, TextOut& out, bool folded) {
  const RunConfig& c = sim.config;
  const ParticleArrays& p = sim.particles;
  out.write(std::string(kLiveHeader));
  const FortranFormat row(kLiveRow);
  // IRIARFQ·pi is added before folding, so the folded phase is shifted by that many half turns.
  const double shift = sim.state.IRIARFQ * kPi;
  const std::int32_t nharm = c.nharm_sc;
  const double amu = sim.ref.amu_kev;
  for (int iq = 1; iq <= c.NQTOT; ++iq) {
    const double Q = c.QQ[iq], A = c.AMASS[iq];
    write_slots(out, 0, c.NPAT[iq], [&](int i, std::string& t) {
      // Any status other than kLive, including positive ones, is left out of this dump.
      if (p.status[iq][i] != kLive) return;
      const double phase = folded ? phase_wrap_harm(p.phase[iq][i] + shift, nharm) : p.phase[iq][i];
      const double W = kinetic_energy_kev(p.beta[iq][i], amu);
      // Particles are numbered from 1, and W is changed from keV to MeV per amu.
      const FmtItem items[] = {i + 1, p.x[iq][i], p.xp[iq][i], p.y[iq][i], p.yp[iq][i],
                               phase, W * 0.001,  Q,           A};
      append(t, row, items);
    });
  }
}

}  // namespace

void write_particle_dump(BeamContext& sim, std::int32_t mode, const char* name) {
  TextOut out(sim.units, name);
  switch (mode) {
    case 1:
      write_all_slots(sim, out, false);
      break;
    case 2:
      write_all_slots(sim, out, true);
      break;
    case 0:
      write_live(sim, out, false);
      break;
    case -1:
      write_live(sim, out, true);
      break;
    default:
      break;  // an unknown layout leaves the file empty
  }
  out.close();
}

void ascii_cmd(BeamContext& sim, std::int32_t n) {
  RunState& s = sim.state;
  // The position counter advances even on a drawing pass, so ipos stays in step with the lattice.
  s.ipos += 1;
  if (s.idraw == 1) return;
  // The reference energy is held only on the first pass.
  if (s.ipass == 1) hold_reference(sim.history, s.ipos, sim.ref.w0, s.iflag_chain == 1);
  const auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
  const std::int32_t number = ints[kElemN];
  // A dump is written only when the element's field 12 equals the current seed and its number is
  // not negative; field 11 then picks the layout.
  if (ints[12] == s.iseed && number >= 0) {
    const std::string name = numbered_name("ascii.#", number, 3);
    write_particle_dump(sim, ints[11], name.c_str());
  }
  // Runs whether or not a dump was written.
  stat_copy_prev(sim, s.ipos);
}

}  // namespace linac
