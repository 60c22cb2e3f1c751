// The start values of what prmtr lines change: one table that the start
// values of the run and the checks of the lattice corpus both read.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace linac {

// The start value of what a prmtr line changes, for each parameter that
// has one: the value the run holds from its start (a velmo.dat member at
// its default) until velmo.dat or a lattice line sets another. The design
// values, currents and charge-state counts (velmo.dat gives them), the
// requests (outSC, dev_field, trace, mhb), the phase chain and the lines
// that act at every value have none.
struct PrmtrStart {
  std::string_view name;         // the prmtr parameter, as its table writes it
  std::array<double, 6> values;  // in the order of the line's values
  int count;                     // how many of them
};

inline constexpr PrmtrStart kPrmtrStarts[] = {
    {"harm", {1.0}, 1},                                  // the operating harmonic
    {"isol", {0.0}, 1},                                  // ISOL: sol lines as matrix lenses
    {"iflag2D", {0.0}, 1},                               // IFLAG2D: 3-D space charge
    {"iflag_qq", {0.0}, 1},                              // IFLAG_QQ: the statistics up to NQTOT
    {"nqtot0", {1.0}, 1},                                // the statistics from charge state 1
    {"outQ", {0.0}, 1},                                  // no out_q.dat rows
    {"iflag_t", {0.0}, 1},                               // a bunched beam
    {"iflag_dudt", {0.0}, 1},                            // field maps in steps of z
    {"iflag_ebfld", {0.0}, 1},                           // no superimposed field before an ebfld line
    {"iflag_lev", {0.0}, 1},                             // IFLAG_LEV: no level curve
    {"zlhSC", {1000.0}, 1},                              // box half length, rms phase spreads
    {"delta2", {3.0}, 1},                                // bend fringe depth, gaps
    {"gridSC", {33.0, 33.0, 65.0}, 3},                   // NXGRD, NYGRD, NZGRD, nodes
    {"AijRFQ", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 6},       // every RFQ potential term on
    {"iflag_accep", {0.0}, 1},                           // no acceptance output (IACCEP 0)
    {"delta1", {0.45}, 1},                               // bend aperture half height, gaps
    {"aperRFQ", {0.0}, 1},                               // round RFQ apertures
    {"init_COSY", {0.0}, 1},                             // bend set-up by four reference passes
    {"Cneutr", {0.0}, 1},                                // no neutralisation
    {"write_ascii", {0.0}, 1},                           // binary particle file
    {"iwrite_rms", {0.0}, 1},                            // no rms.dat rows
};

// The start value k (0-based) of parameter `name`, at compile time: a name
// without a start value does not compile.
consteval double prmtr_start(std::string_view name, int k = 0) {
  for (const PrmtrStart& p : kPrmtrStarts)
    if (p.name == name && k >= 0 && k < p.count) return p.values[static_cast<std::size_t>(k)];
  throw "no start value of this prmtr parameter";
}

}  // namespace linac
