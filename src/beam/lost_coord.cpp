/*
 * Writes single-particle records to lost.dat and coord.dat. For a lost particle, lost_items builds
 * 28 items: charge and mass, then position and velocity in the laboratory, the same two in the
 * element's entrance frame, and that frame's origin and axes. write_lost_particles formats one
 * record per slot through write_record_chunks, which takes three callbacks: one appends a record
 * and returns any misfit, one writes a finished block to the unit, and one rebuilds a record for
 * check_result_line. write_coord_dat writes one block per call: the header, then one line for each
 * charge state's unlost particles, with phase turned into time and speed into an energy deviation.
 */
#include "beam/lost_coord.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>

#include "beam/beam_context.hpp"
#include "beam/record_chunks.hpp"
#include "common/text_utils.hpp"
#include "common/unit_numbers.hpp"
#include "platform/format.hpp"
#include "beam/out_tables.hpp"

namespace linac {

namespace {

// The quantities of the lost.dat and coord.dat columns, item by item.
constexpr std::string_view kLostColumns[] = {
    "n_el",    "name",    "Q",       "A",       "Xfirst,cm", "Yfirst,cm", "Zfirst,cm", "VXfirst", "VYfirst", "VZfirst",
    "Xdev,cm", "Ydev,cm", "Zdev,cm", "VXdev",   "VYdev",     "VZdev",     "Xc,cm",     "Yc,cm",   "Zc,cm",   "O(11)",
    "O(12)",   "O(13)",   "O(21)",   "O(22)",   "O(23)",     "O(31)",     "O(32)",     "O(33)"};
// Column labels for check_result_line, one per item of a coord.dat line, in the order of
// kCoordHeader.
constexpr std::string_view kCoordColumns[] = {"Nseed", "iq", "dt[nsec]", "dW[Mev/u]", "x[cm]", "x'[mrad]",
                                              "y[cm]", "y'[mrad]"};

}  // namespace

// Pins the header texts to the widths stated in the header file, so any edit of a header must keep
// its length.
static_assert(kLostHeader.size() == 313);
static_assert(kCoordHeader.size() == 120);

void write_lost_header(BeamContext& sim) { sim.units.write(kUnitLost, kLostHeader); }

namespace {

// Parsed on the first call only, and the language makes that initialization thread-safe, which
// matters because records may be formatted on threads. The 28 items are I4 and A5, then 2F6.1 for
// Q and A, then 12 lab and entrance values, 3 origin values and 9 axis values.
const FortranFormat& lost_record() {
  static const FortranFormat kRecord("(I4,TR2,A5,2F6.1,2(3F12.3,3F12.7),3F12.3,3(3F12.7))");
  return kRecord;
}

using LostItems = std::array<FmtItem, 28>;

// The items of the lost.dat record of particle i of state iq; name is the
// element's name, which the items refer to.
void lost_items(const BeamContext& sim, std::int32_t n_el, std::int32_t i, std::int32_t iq, std::int32_t mode,
                double z_from_entrance, std::string_view name, LostItems& items) {
  const ParticleArrays& p = sim.particles;
  // z is moved by z_from_entrance so that an RFQ cell's z, counted from the cell's own entrance,
  // becomes a distance from the element's entrance.
  const double pos[3] = {p.x[iq][i], p.y[iq][i], z_from_entrance + p.z[iq][i]};
  double vel[3];
  // Any mode other than kLostPushedInTime takes the slope branch.
  if (mode == kLostPushedInTime) {
    vel[0] = p.betax[iq][i];
    vel[1] = p.betay[iq][i];
    vel[2] = p.betaz[iq][i];
  } else {
    // Speed along the slopes: v = beta (x', y', 1) / sqrt(1 + x'^2 + y'^2).
    const double xp = p.xp[iq][i];
    const double yp = p.yp[iq][i];
    // Example: x' = 0.3, y' = 0.4, beta = 0.1 gives sqrt(1.25) = 1.118, vz = 0.08944, vx =
    // 0.02683, vy = 0.03578, whose magnitude is again 0.1.
    vel[2] = p.beta[iq][i] / std::sqrt(1.0 + xp * xp + yp * yp);
    vel[0] = xp * vel[2];
    vel[1] = yp * vel[2];
  }
  // Entrance frame of the element: lab = origin + sum_k r_k O(k, l).
  const Frame& f = sim.frame.entry;
  double lab_pos[3];
  double lab_vel[3];
  // Row k of axes holds the k-th local axis in lab coordinates, so lab_l = origin_l + sum_k r_k
  // axes[k][l]. The velocity is only rotated, never shifted by the origin.
  for (int l = 0; l < 3; ++l) {
    double sp = 0.0;
    double sv = 0.0;
    for (int k = 0; k < 3; ++k) {
      sp += pos[k] * f.axes[k][l];
      sv += vel[k] * f.axes[k][l];
    }
    lab_pos[l] = f.origin[l] + sp;
    lab_vel[l] = sv;
  }
  // The order must match both lost_record's layout and kLostColumns, because items are matched to
  // fields and headings by position.
  items = {n_el,          name,                 sim.config.QQ[iq], sim.config.AMASS[iq],
           lab_pos[0],    lab_pos[1],           lab_pos[2],        lab_vel[0],
           lab_vel[1],    lab_vel[2],           pos[0],            pos[1],
           pos[2],        vel[0],               vel[1],            vel[2],
           f.origin[0],   f.origin[1],          f.origin[2],       f.axes[0][0],
           f.axes[0][1],  f.axes[0][2],         f.axes[1][0],      f.axes[1][1],
           f.axes[1][2],  f.axes[2][0],         f.axes[2][1],      f.axes[2][2]};
}

}  // namespace

void write_lost_particles(BeamContext& sim, std::int32_t n_el, std::span<const std::int32_t> slots,
                          std::int32_t iq, std::int32_t mode, double z_from_entrance) {
  // The name is held in one local string for the whole call, so the string_view items of every
  // record, including those formed on threads, refer to storage that outlives the formatting.
  const std::string name = sim.elements.elem_name[n_el].str();
  const auto count = static_cast<int>(slots.size());
  // Slots are indexed 0..count-1 inclusive, so record k belongs to slots[k] and the records keep
  // the slots' order.
  write_record_chunks(
      0, count - 1,
      [&](int k, std::string& text) {
        LostItems items;
        lost_items(sim, n_el, slots[static_cast<std::size_t>(k)], iq, mode, z_from_entrance, name, items);
        return lost_record().write_to(text, items);
      },
      [&](std::string_view text, std::size_t lines) { sim.units.write_block(kUnitLost, text, lines); },
      [&](int k) {
        // Rebuilds record k rather than reusing the first callback's items, so it needs nothing
        // kept from formatting.
        const std::int32_t i = slots[static_cast<std::size_t>(k)];
        LostItems items;
        lost_items(sim, n_el, i, iq, mode, z_from_entrance, name, items);
        check_result_line(sim, lost_record(), items, "lost.dat",
                          fmt::format("element {} ({}), charge state {}, particle {}", n_el, trimmed(name), iq, i),
                          kLostColumns);
      });
}

void write_lost_particle(BeamContext& sim, std::int32_t n_el, std::int32_t i, std::int32_t iq,
                         std::int32_t mode) {
  // A span of length one over the local i; z_from_entrance takes its default 0.
  write_lost_particles(sim, n_el, std::span<const std::int32_t>(&i, 1), iq, mode);
}

void write_coord_dat(BeamContext& sim) {
  // Two integer fields, the seed and the charge state, then E15.5 fields each after three blanks
  // for dt, dW, x, x', y, y'.
  static const FortranFormat kLine("(I7,I7,8(TR3,E15.5))");
  sim.units.write(kUnitCoord, kCoordHeader);
  const ParticleArrays& p = sim.particles;
  const ReferenceBlock& r = sim.ref;
  // Reference gamma of the current design energy.
  const double gamma_ref = (r.w0 + r.amu_kev) / r.amu_kev;
  const std::int32_t iseed = sim.state.iseed;
  // Charge states are numbered from 1.
  for (std::int32_t iq = 1; iq <= sim.config.NQTOT; ++iq) {
    // The line of particle i; false for a particle not written (lost).
    auto line = [&](std::int32_t i, std::array<FmtItem, 8>& items) {
      // Only a negative status drops the particle; status 0 and any positive status are written.
      if (p.status[iq][i] < 0) return false;
      // RF phase to time: t = phase * lambda/(2 pi harm) / c, in ns.
      const double dt = p.phase[iq][i] * r.wavelength_2pi / kSpeedOfLightCm * 1e9;
      const double b = p.beta[iq][i];
      const double gamma = 1.0 / std::sqrt(1.0 - b * b);
      // dW = (gamma − gamma_ref)·m in MeV/u; a particle at the reference speed gives exactly 0.
      const double dw = (gamma - gamma_ref) * r.amu_mev;  // MeV/u
      items = {iseed, iq, dt, dw, p.x[iq][i], p.xp[iq][i] * 1000.0, p.y[iq][i], p.yp[iq][i] * 1000.0};
      return true;
    };
    write_record_chunks(
        0, sim.config.NPAT[iq],
        [&](int i, std::string& text) -> std::optional<FieldMisfit> {
          std::array<FmtItem, 8> items;
          // A dropped particle appends no text and reports no misfit, so it leaves no line in the
          // block.
          if (!line(i, items)) return std::nullopt;
          return kLine.write_to(text, items);
        },
        [&](std::string_view text, std::size_t lines) { sim.units.write_block(kUnitCoord, text, lines); },
        [&](int i) {
          std::array<FmtItem, 8> items;
          line(i, items);
          check_result_line(sim, kLine, items, "coord.dat", fmt::format("charge state {}, particle {}", iq, i),
                            kCoordColumns);
        });
  }
}

}  // namespace linac
