#include "control/lattice_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "beam/particle_dump.hpp"
#include "common/input_ranges.hpp"
#include "common/lattice_location.hpp"
#include "control/control_context.hpp"
#include "control/lattice_prepass.hpp"
#include "control/prmtr.hpp"
#include "elements/rfq/rfq_cells.hpp"
#include "matrices/section_links.hpp"
#include "common/text_utils.hpp"
#include "control/velmo_main.hpp"
#include "platform/fatal.hpp"
#include "platform/format.hpp"
#include "platform/freeformat.hpp"
#include "platform/units.hpp"

namespace linac {

namespace {

constexpr const char* kLinac = "linac.dat";

// The sclinac.dat line of linac.dat line k: from the pre-pass's record,
// or k itself when linac.dat was not written by the pre-pass of this run.
int source_line(const ControlContext& sim, int k) {
  const auto& map = sim.linac_dat_source;
  if (k >= 1 && static_cast<std::size_t>(k) <= map.size()) return map[static_cast<std::size_t>(k - 1)];
  return k;
}

// Prmtr parameter names and codes, in table order (ascending code).
constexpr PrmtrParameter kParams[] = {
    {"Qdesign", 1},      {"Adesign", 2},      {"harm", 3},         {"scur", 4},
    {"isol", 5},         {"iflag2D", 6},      {"iflag_qq", 7},     {"nqtot", 8},
    {"nqtot0", 9},       {"nqtot1", 10},      {"outQ", 11},        {"iflag_t", 12},
    {"iflag_dudt", 13},  {"iflag_ebfld", 14}, {"iflag_chain", 15}, {"iflag_lev", 17},
    {"iflag_log", 19},   {"msln_dstr", 20},   {"MonErr", 21},      {"zlhSC", 22},
    {"current", 23},     {"delta2", 24},      {"gridSC", 25},      {"outSC", 26},
    {"AijRFQ", 27},      {"iflag_accep", 28}, {"dev_field", 29},   {"delta1", 30},
    {"aperRFQ", 31},     {"init_COSY", 32},   {"Cneutr", 33},      {"trace", 34},
    {"mhb", 35},         {"write_ascii", 36}, {"iwrite_rms", 50},
};
constexpr std::int32_t kCodeHarm = kPrmtrCodeHarm;
constexpr std::int32_t kCodeIflagT = 12;
constexpr std::int32_t kCodeAijRFQ = 27;
constexpr std::int32_t kCodeIflagLog = 19;
constexpr std::int32_t kCodeMslnDstr = 20;
constexpr std::int32_t kCodeMonErr = 21;
constexpr std::int32_t kCodeMhb = 35;

// The quad runs as a matrix model when its two gradients differ by less
// than this fraction (a single-precision constant).
constexpr double kQuadMatrixTolerance = static_cast<double>(0.05f);

// The line being read and the slot it fills.
struct Row {
  ControlContext& sim;
  std::int32_t i;
  LatticeSplit sp;
  std::string line;  // the 132-character record, lower case
  int line_no;       // its sclinac.dat line
  TextIn& in;
  double length = 0.0;  // cm, added to the end position of the previous slot

  double& P(int j) { return sim.elements.elem_par[i][j]; }
  std::int32_t& I(int j) { return sim.elements.elem_int[i][j]; }
  std::int32_t& elem_n() { return sim.elements.elem_int[i][kElemN]; }
  StepsFrom& steps_from() { return sim.elements.elem_steps_from[i]; }

  // The line's items behind the leading integer and the keyword.
  FreeLine numbers() const {
    FreeLine fl(line, kLatticeFile, line_no, trimmed(keyword));
    (void)fl.read_int();
    (void)fl.read_text(5);
    return fl;
  }
  void read_P(FreeLine& fl, int from, int to) {
    for (int j = from; j <= to; ++j) P(j) = fl.read_real();
  }
  // "sclinac.dat line 6 (drift)".
  std::string loc() const { return lattice_location(line_no, keyword); }
  // The location and the line itself.
  std::string where() const { return fmt::format("{} '{}'", loc(), trimmed(line)); }
  // A keyword whose numbers count is not one it takes stores nothing; the
  // line is kept (existing lattices rely on it) with a warning.
  void warn_count(const char* accepted) {
    const std::string text =
        fmt::format(" WARNING: {}: {} takes {} numbers, this line has {}; its numbers are not "
                    "stored",
                    where(), trimmed(keyword), accepted, sp.k);
    sim.units.write(kScreenUnit, text);
    sim.units.write(kUnitLog, text);
  }
  // Rows that store all k numbers of the line.
  void check_stored(int most) {
    if (sp.k > most)
      fatal(fmt::format(" {}: {} numbers, but a {} line stores at most {}", where(), sp.k,
                        trimmed(keyword), most));
  }
  void read_all_P() {
    check_stored(kElemPar);
    FreeLine fl = numbers();
    read_P(fl, 1, sp.k);
  }

  std::string keyword;
};

using RowFn = void (*)(Row&);

// align and enge: the element type behind the keyword, then the numbers,
// stored only for a switched-on line (n > 0).
void row_enge(Row& r) {
  r.I(15) = r.sp.t;
  if (r.sp.n > 0) {
    r.check_stored(kElemPar);
    FreeLine fl = r.numbers();
    (void)fl.read_text(5);  // type name
    r.read_P(fl, 1, r.sp.k);
  }
}

void row_align(Row& r) {
  // A cavity align line names its field table 1..99 (or -99..-1 off).
  if (r.sp.t == 6 && (r.sp.n == 0 || std::abs(r.sp.n) > 99))
    fatal(std::vector<std::string>{list_directed({std::string_view(r.line)}),
                                   fmt::format(" {}: wrong 'align' element", r.loc())});
  row_enge(r);
}

void row_fit(Row& r) {
  FreeLine fl = r.numbers();
  r.I(11) = fl.read_int();
  r.I(12) = fl.read_int();
  r.read_P(fl, 1, 2);
}

void row_vary(Row& r) {
  constexpr int kMaxVary = kElemInt - 10;  // integers I11..I16
  if (r.sp.k > kMaxVary)
    fatal(fmt::format(" {}: {} element numbers, but a vary line takes at most {}", r.where(), r.sp.k,
                      kMaxVary));
  FreeLine fl = r.numbers();
  for (int j = 1; j <= r.sp.k; ++j) {
    r.I(10 + j) = fl.read_int();
    r.P(j) = 1.313e14;
  }
  r.elem_n() = r.sp.k;
}

void row_any(Row& r) { r.read_all_P(); }

void row_ascii(Row& r) {
  // The line number names the file ascii.#NNN: three digits at most.
  if (r.sp.n > kMaxDumpNumber)
    fatal(fmt::format(" {}: ascii number {}; the dump file ascii.#NNN takes numbers up to {}",
                      r.where(), r.sp.n, kMaxDumpNumber));
  // Without numbers: the live beam (mode 0) in the nominal run.
  if (r.sp.k == 0) return;
  if (r.sp.k != 1 && r.sp.k != 2) return r.warn_count("1 or 2");
  FreeLine fl = r.numbers();
  r.I(11) = fl.read_int();
  r.I(12) = r.sp.k == 2 ? fl.read_int() : 0;
}

template <int N>
void row_P(Row& r) {
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, N);
}

void row_scrch(Row& r) {
  if (r.sp.n == 0)
    fatal(list_directed({std::string_view(fmt::format(" {}: n can't be equal 0  in 'n scrch' ", r.loc()))}));
  // The number names the restart file scratch.#NN by two digits.
  if (std::abs(r.sp.n) > 99)
    fatal(fmt::format(" {}: scrch number {}; the restart file scratch.#NN takes -99..99", r.where(), r.sp.n));
  if (r.sp.k > 0) {
    r.read_all_P();
    r.I(11) = r.i;
  }
}

void row_nothing(Row&) {}

void row_drift(Row& r) {
  if (r.sp.k != 3 && r.sp.k != 4) return r.warn_count("3 or 4");
  FreeLine fl = r.numbers();
  r.I(11) = 0;
  r.read_P(fl, 1, 3);
  if (r.sp.k == 4) r.I(11) = fl.read_int();
  if (r.I(11) == 0) r.steps_from() = StepsFrom::drift_rule;
  r.length = r.P(1);
}

void row_tdstr(Row& r) {
  if (r.sp.k != 4 && r.sp.k != 5) return r.warn_count("4 or 5");
  FreeLine fl = r.numbers();
  r.I(12) = -1;
  r.read_P(fl, 1, 3);
  r.I(11) = fl.read_int();
  if (r.sp.k == 5) r.I(12) = fl.read_int();
  r.length = r.P(1);
}

// n numbers P1..P(n-1) then an integer into I11; length P(len_par).
template <int N, int Len>
void row_P_then_int(Row& r) {
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, N - 1);
  r.I(11) = fl.read_int();
  if (Len > 0) r.length = r.P(Len);
}

// equad and m5 lines may end with their aperture radius before the step
// count (5 and 9 items); the shorter forms (4 and 7 items) leave it 0, which
// the lens drivers refuse.
void row_equad(Row& r) {
  if (r.sp.k == 5) return row_P_then_int<5, 2>(r);
  row_P_then_int<4, 2>(r);
}

void row_m5(Row& r) {
  if (r.sp.k == 9) return row_P_then_int<9, 1>(r);
  row_P_then_int<7, 1>(r);
}

void row_cav(Row& r) {
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, 5);
  r.I(11) = fl.read_int();
  // The corrector cavity runs as a cavity with its own flag.
  const bool corrector = r.keyword != "cav  ";
  r.I(15) = corrector ? 1 : 0;
  r.sim.elements.elem_name[r.i] = "cav  ";
  const auto& defaults = r.sim.cav_default_step_lines;
  if (std::find(defaults.begin(), defaults.end(), r.line_no) != defaults.end())
    r.steps_from() = StepsFrom::nstep_cav;
  r.length = r.P(1);
}

void row_uds(Row& r) {
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, 4);
  r.I(11) = fl.read_int();
  const std::int32_t m = fl.read_int();
  r.I(12) = m;
  if (m > 5) fatal(fmt::format(" {}: bed defined element UDS ({} further numbers; at most 5)", r.loc(), m));
  // The m further numbers follow on the next lines, which take no slot.
  int got = 0;
  std::string raw;
  while (got < m) {
    if (!r.in.next_line(raw))
      fatal(fmt::format(" {}: {} further numbers expected on the lines after it, but {} ends after {}",
                        r.loc(), m, kLatticeFile, got));
    FreeLine more(raw, kLatticeFile, source_line(r.sim, r.in.line_number()), "numbers of the uds line");
    while (got < m && !more.at_end()) r.P(5 + got++) = more.read_real();
  }
  // The element takes its field table (P1) and the field-free extension
  // behind it (P4): the driver places and steps it over both.
  r.length = r.P(1) + r.P(4);
}

void row_phcor(Row& r) {
  r.P(1) = 0.0;
  r.P(2) = 0.0;
  r.P(3) = 1.0;
  r.P(4) = 1.0;
  r.read_all_P();
}

void row_mon(Row& r) {
  r.read_all_P();
  if (r.P(4) == 0.0) r.P(4) = r.P(2);
  if (r.P(5) == 0.0) r.P(5) = r.P(3);
  if (r.P(4) == 0.0 || r.P(5) == 0.0) {
    std::vector<std::string> lines = format_records(
        "(A6,I4,A)", {std::string_view("  ne="), r.i, std::string_view(r.line).substr(0, 79)});
    lines.push_back(fmt::format(" {}: wrongly defined device", r.loc()));
    fatal(std::move(lines));
  }
}

// Steering correctors: the integer code sits at position c; the two kicks
// follow it, and a zero kick takes its default from P2 or P3.
template <int C>
void row_corrector(Row& r) {
  r.read_all_P();
  r.I(11) = nint(r.P(C), fmt::format("{}: corrector code", r.loc()));
  r.P(C) = r.P(C + 1);
  r.P(C + 1) = r.P(C + 2);
  if (std::fabs(r.P(C)) <= 1e-7) r.P(8) = r.P(2);
  if (std::fabs(r.P(C + 1)) <= 1e-7) r.P(9) = r.P(3);
  r.length = r.P(1);
}

void row_sol(Row& r) {
  if (r.sp.k == 4 || r.sp.k == 5) {
    FreeLine fl = r.numbers();
    r.read_P(fl, 1, 4);
  } else if (r.sp.k == 6) {
    FreeLine fl = r.numbers();
    r.read_P(fl, 1, 5);
    r.I(11) = fl.read_int();
  } else {
    r.warn_count("4, 5 or 6");
  }
  r.I(15) = (r.sp.n != 0 && r.sim.config.ISOL != 0) ? 1 : 0;
  if (r.I(11) == 0) r.steps_from() = StepsFrom::iint;
  r.length = r.P(2);
}

void row_mult(Row& r) {
  if (r.sp.k != 7 && r.sp.k != 8) return r.warn_count("7 or 8");
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, 6);
  if (r.sp.k == 7) {
    r.I(11) = fl.read_int();
    r.I(12) = 0;
  } else {
    r.I(12) = fl.read_int();
    r.I(11) = fl.read_int();
  }
  r.length = r.P(1);
}

void row_quad(Row& r) {
  if (r.sp.k == 4 || r.sp.k == 5 || r.sp.k == 6) {
    FreeLine fl = r.numbers();
    r.I(11) = 0;
    r.read_P(fl, 1, 4);
    if (r.sp.k == 5) r.I(11) = fl.read_int();
    if (r.sp.k == 6) {
      r.I(12) = fl.read_int();
      r.I(11) = fl.read_int();
    }
  } else {
    r.warn_count("4, 5 or 6");
  }
  // Matrix model without a step count or with nearly equal gradients.
  if (r.I(11) == 0 || std::fabs((r.P(2) - r.P(3)) / r.P(2)) < kQuadMatrixTolerance) r.elem_n() = -1;
  r.length = r.P(2);
}

// The numbers of an rfq line that the cells and the driver rely on: the
// cell count within the record's capacity, a step count the per-cell
// records hold, a reference radius, voltage and phase in their ranges and a
// positive harmonic.
void check_rfq_line(Row& r) {
  auto refuse = [&](const std::string& what) { fatal(fmt::format(" {}: {}", r.where(), what)); };
  if (r.sp.n < 1 || r.sp.n > kRfqMaxCells)
    refuse(fmt::format("{} cells; an RFQ holds 1..{}", r.sp.n, kRfqMaxCells));
  if (r.I(11) < kRfqMinSteps || r.I(11) > kRfqMaxSteps)
    refuse(fmt::format("{} steps per cell (made even); a cell takes {}..{}", r.I(11), kRfqMinSteps,
                       kRfqMaxSteps));
  if (!input_range::within(r.P(3), kRfqMinAperture, kRfqMaxAperture))
    refuse(fmt::format("aperture radius R = {} cm; it must be within {} .. {} cm", r.P(3), kRfqMinAperture,
                       kRfqMaxAperture));
  if (!input_range::within(r.P(1), -kRfqMaxVoltage, kRfqMaxVoltage))
    refuse(fmt::format("inter-vane voltage V = {} kV; it must be within -{} .. {} kV", r.P(1), kRfqMaxVoltage,
                       kRfqMaxVoltage));
  if (!input_range::within(r.P(4), -input_range::kMaxPhaseDeg, input_range::kMaxPhaseDeg))
    refuse(fmt::format("phase phi = {} deg; it must be within -{} .. {} deg", r.P(4), input_range::kMaxPhaseDeg,
                       input_range::kMaxPhaseDeg));
  if (!(r.P(5) > 0.0)) refuse(fmt::format("harmonic P5 = {}; it must be above 0", r.P(5)));
  if (r.I(12) < 0 || r.I(12) > 99) refuse(fmt::format("cell file number {}; it takes 0..99", r.I(12)));
}

void row_rfq(Row& r) {
  r.I(12) = 1;
  r.I(13) = 1;
  if (r.sp.k >= 6 && r.sp.k <= 8) {
    FreeLine fl = r.numbers();
    r.read_P(fl, 1, 5);
    r.I(11) = fl.read_int();
    if (r.sp.k >= 7) r.I(12) = fl.read_int();
    if (r.sp.k == 8) {
      r.I(13) = fl.read_int();
      if (r.I(13) != 1 && r.I(13) != -1)
        fatal(list_directed({std::string_view(
            fmt::format("{}: parameter \"concave\" must be equal to +1 or -1", r.loc()))}));
    }
  } else {
    r.warn_count("6, 7 or 8");
  }
  // An even number of steps per cell.
  if (r.I(11) % 2 != 0) r.I(11) += 1;
  check_rfq_line(r);
  RfqFlags& q = r.sim.rfq;
  q.rfq_ncells = r.sp.n;
  q.rfq_file_no = r.I(12);
  q.rfq_volt = r.P(1);
  q.rfq_R = r.P(3);
  q.rfq_phi0 = r.P(4);
  q.rfq_concave = static_cast<double>(r.I(13));
  if (r.I(13) == -1) r.P(4) += 180.0;
  read_rfq_cells(r.sim, r.i, r.I(12));
  r.length = q.rfq_length;
}

void row_mhb(Row& r) {
  if (r.sp.k != 9 && r.sp.k != 10) return r.warn_count("9 or 10");
  FreeLine fl = r.numbers();
  r.I(11) = r.sim.config.IINT;
  r.read_P(fl, 1, 5);
  for (int j = 12; j <= 15; ++j) r.I(j) = fl.read_int();
  if (r.sp.k == 10) r.I(11) = fl.read_int();
  else r.steps_from() = StepsFrom::iint;
  r.length = r.P(3);
}

void row_mhb4(Row& r) {
  if (r.sp.k != 15 && r.sp.k != 16) return r.warn_count("15 or 16");
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, 3);
  r.I(11) = fl.read_int();
  // Three harmonics, each two numbers and an integer.
  for (int h = 0; h < 3; ++h) {
    r.read_P(fl, 4 + 2 * h, 5 + 2 * h);
    r.I(12 + h) = fl.read_int();
  }
  r.read_P(fl, 10, 11);
  r.I(15) = r.sp.k == 16 ? fl.read_int() : r.sim.config.IINT;
  if (r.sp.k != 16) r.steps_from() = StepsFrom::iint;
  r.length = r.P(1);
}

void row_comb(Row& r) {
  const int a = r.sp.a;
  if (a < 1 || a > kElemPar - 1)
    fatal(fmt::format(" {}: the first item holding '&' is item {}; in a comb line it must be item 3 "
                      "to {}",
                      r.where(), a + 2, kElemPar + 1));
  FreeLine fl = r.numbers();
  r.read_P(fl, 1, a - 1);
  (void)fl.read_text(5);
  r.P(a) = fl.read_real();
  (void)fl.read_text(5);
  r.P(a + 1) = fl.read_real();
  r.I(13) = a;
  r.length = r.P(2);
}

// A prmtr line holds up to nine values after "=".
constexpr int kPrmtrValues = 9;

const char* prmtr_name(std::int32_t code) {
  for (const auto& p : kParams)
    if (p.code == code) return p.name;
  return "?";
}

// Values of a prmtr line: the items after "=" up to the ninth are all
// numbers (an item that is not, such as NaN, Inf or a word, would end the
// list and leave the parameter at 0 unseen); a parameter that acts on a
// value has at least one; mhb takes one value or three.
void check_prmtr_values(const Row& r, std::int32_t code, FreeLine& values, int count) {
  const char* name = prmtr_name(code);
  if (count < kPrmtrValues && !values.at_end()) {
    const std::string item = values.read_text(std::string::npos);
    fatal(fmt::format(" {}: value {} '{}' is not a finite number; prmtr values are "
                      "decimal numbers such as 2, -0.5 or 1.5e-3",
                      lattice_location(r.line_no, fmt::format("prmtr {}", name)), count + 1, item.substr(0, 40)));
  }
  const bool needs_value = code != kCodeIflagLog && code != kCodeMslnDstr && code != kCodeMonErr;
  if (needs_value && count == 0)
    fatal(fmt::format(" {}: no value after '='; this parameter takes a number",
                      lattice_location(r.line_no, fmt::format("prmtr {}", name))));
  if (code == kCodeMhb && count != 1 && count != 3)
    fatal(fmt::format(" {}: {} values; mhb takes one value (the harmonic analysis) "
                      "or three (a ring of test particles)",
                      lattice_location(r.line_no, "prmtr mhb"), count));
}

constexpr double kWholeLo = -2147483648.0;
constexpr double kWholeHi = 2147483647.0;

constexpr PrmtrValueRule whole_rule(std::int32_t code, int first = 1, int last = 1) {
  return {code, first, last, true, kWholeLo, kWholeHi};
}
// A switch its action tests for 1 (on) against 0 (off); any other value
// would be taken as off while the line reads as a request.
constexpr PrmtrValueRule switch_rule(std::int32_t code, const char* why) {
  return {code, 1, 1, true, 0.0, 1.0, false, "", why};
}
// The label of a trace block stands in a field of three characters (I3) in
// its log.dat heading.
constexpr PrmtrValueRule kTraceLabelRule{static_cast<std::int32_t>(PrmtrCode::trace), 1, 1, true, -99.0, 999.0,
                                         false, "", " (the label of the trace block, written in three characters in "
                                                    "its log.dat heading)"};
constexpr PrmtrValueRule real_rule(std::int32_t code, int first, int last, double lo, double hi, bool lo_open,
                                   const char* unit = "") {
  return {code, first, last, false, lo, hi, lo_open, unit};
}
// The design charge, as QDESIGN of velmo.dat: a design particle without
// charge has no rigidity for a bend or a gain for a cavity to be set by.
constexpr PrmtrValueRule kDesignChargeRule{static_cast<std::int32_t>(PrmtrCode::Qdesign),
                                           1,
                                           1,
                                           false,
                                           -input_range::kMaxChargeNumber,
                                           input_range::kMaxChargeNumber,
                                           false,
                                           "",
                                           " (the design charge, as QDESIGN of velmo.dat)",
                                           true};

// The output mode of an outSC request: 3 (2-D: -1) charge, potential and
// field lines, 2 (2-D: 0) potential and lines, 1 lines only.
constexpr PrmtrValueRule kOutScModeRule{static_cast<std::int32_t>(PrmtrCode::outSC),
                                        5,
                                        5,
                                        true,
                                        -1.0,
                                        3.0,
                                        false,
                                        "",
                                        " (the output mode: 3 or 2-D -1 charge, potential and lines; 2 or 2-D 0 "
                                        "potential and lines; 1 lines only)"};

// The last charge state of the statistics, as IFLAG_QQ of velmo.dat: at
// most the states a run holds (the action refuses one above the NQTOT in
// use).
constexpr PrmtrValueRule kLastStateRule{static_cast<std::int32_t>(PrmtrCode::iflag_qq),
                                        1,
                                        1,
                                        true,
                                        0.0,
                                        static_cast<double>(kMaxChargeStates),
                                        false,
                                        "",
                                        " (the last charge state of the statistics, 0 for NQTOT, as IFLAG_QQ of "
                                        "velmo.dat)"};

// The step of an outSC request: the integration steps of an element count
// from 1, so a step below 1 is never reached and the request would write
// nothing. A line with the leading number -1 cancels the request and takes
// no step.
constexpr PrmtrValueRule kOutScStepRule{static_cast<std::int32_t>(PrmtrCode::outSC),
                                        1,
                                        1,
                                        true,
                                        1.0,
                                        2147483647.0,
                                        false,
                                        "",
                                        " (the integration step of the next element with space charge at which the "
                                        "output is written, from 1; a line with the leading number -1 cancels the "
                                        "request)",
                                        false,
                                        true};

namespace ir = input_range;
using PC = PrmtrCode;
constexpr std::int32_t pc(PC c) { return static_cast<std::int32_t>(c); }

constexpr PrmtrValueRule kPrmtrValueRules[] = {
    kDesignChargeRule,
    real_rule(pc(PC::Adesign), 1, 1, 0.0, ir::kMaxMassNumber, true),
    real_rule(pc(PC::harm), 1, 1, 0.0, ir::kMaxHarmonic, true),
    real_rule(pc(PC::scur), 1, 1, 0.0, ir::kMaxCurrent, false, " mA"),
    whole_rule(pc(PC::isol)),
    whole_rule(pc(PC::iflag2D)),
    kLastStateRule,
    whole_rule(pc(PC::nqtot)),
    whole_rule(pc(PC::nqtot0)),
    whole_rule(pc(PC::nqtot1)),
    switch_rule(pc(PC::outQ), " (the out_q.dat switch: 0 off, 1 on)"),
    switch_rule(pc(PC::iflag_t), " (0: bunched beam, 1: phases spread as a continuous beam)"),
    whole_rule(pc(PC::iflag_dudt)),
    switch_rule(pc(PC::iflag_ebfld), " (the superimposed ebfld field: 0 off, 1 on)"),
    real_rule(pc(PC::iflag_chain), 1, 1, -ir::kMaxPhaseDeg, ir::kMaxPhaseDeg, false, " deg"),
    switch_rule(pc(PC::iflag_lev), " (1: the next statistics write a level curve, 0: none)"),
    real_rule(pc(PC::zlhSC), 1, 1, 0.0, ir::kMaxBoxSpreads, true, " rms phase spreads"),
    real_rule(pc(PC::current), 1, kPrmtrValues, 0.0, ir::kMaxCurrent, false, " mA"),
    real_rule(pc(PC::delta2), 1, 1, 0.0, ir::kMaxGapFactor, false, " gaps"),
    whole_rule(pc(PC::gridSC), 1, 3),
    kOutScStepRule,
    real_rule(pc(PC::outSC), 2, 4, -ir::kMaxOffset, ir::kMaxOffset, false, " cm"),
    kOutScModeRule,
    whole_rule(pc(PC::outSC), 6, 7),
    whole_rule(pc(PC::AijRFQ), 1, 6),
    switch_rule(pc(PC::iflag_accep), " (1: accepted.dat and stopped.dat at the end, 0: none)"),
    real_rule(pc(PC::dev_field), 1, 2, -ir::kMaxOffset, ir::kMaxOffset, false, " cm"),
    whole_rule(pc(PC::dev_field), 3, 3),
    real_rule(pc(PC::delta1), 1, 1, 0.0, ir::kMaxGapFactor, true, " gaps"),
    real_rule(pc(PC::aperRFQ), 1, 1, -ir::kMaxApertureFactor, ir::kMaxApertureFactor, false),
    switch_rule(pc(PC::init_COSY), " (bend set-up: 0 four reference passes, 1 exit plane only)"),
    real_rule(pc(PC::Cneutr), 1, 1, 0.0, 1.0, false),
    kTraceLabelRule,
    whole_rule(pc(PC::mhb), 1, 1),
    real_rule(pc(PC::mhb), 2, 3, -ir::kMaxOffset, ir::kMaxOffset, false, " cm"),
    switch_rule(pc(PC::write_ascii), " (0: read_dis.out, 1: read_dis_ascii.out)"),
    whole_rule(pc(PC::iwrite_rms)),
};

// Stops naming the line, the parameter (with the value's place when the
// parameter takes several) and the range of the first value outside it.
void check_prmtr_ranges(Row& r, std::int32_t code, int count) {
  const char* name = prmtr_name(code);
  const bool several = count > 1;
  for (const PrmtrValueRule& rule : kPrmtrValueRules) {
    if (rule.code != code || (rule.unless_cancelled && r.sp.n == -1)) continue;
    for (int j = rule.first; j <= std::min(rule.last, count); ++j) {
      const double v = r.P(j);
      // Rounding halves away from zero: the integers lo..hi (hi >= 0) come
      // from values above lo - 0.5 and below hi + 0.5, and from lo - 0.5
      // itself where lo is above 0.
      const bool above_lo = rule.lo > 0.0 ? v >= rule.lo - 0.5 : v > rule.lo - 0.5;
      const bool inside = rule.whole ? above_lo && v < rule.hi + 0.5
                                     : (rule.lo_open ? v > rule.lo : v >= rule.lo) && v <= rule.hi;
      if (inside && !(rule.nonzero && v == 0.0)) continue;
      const std::string value = several ? fmt::format("{} value {}", name, j) : std::string(name);
      const std::string where = lattice_location(r.line_no, fmt::format("prmtr {}", name));
      if (inside)
        fatal(fmt::format(" {}: {} = 0{}; allowed range [{}, {}] without 0{}", where, value, rule.unit, rule.lo,
                          rule.hi, rule.why));
      if (rule.whole)
        fatal(fmt::format(" {}: {} = {}; {} is rounded to an integer, which must lie within {}..{}{}", where, value,
                          v, several ? "the value" : name, rule.lo, rule.hi, rule.why));
      fatal(fmt::format(" {}: {} = {}{}; allowed range {}{}, {}]", where, value, v, rule.unit,
                        rule.lo_open ? "(" : "[", rule.lo, rule.hi));
    }
  }
}

// A prmtr line whose name field names no parameter: the word and the
// parameter names nearest to it.
[[noreturn]] void unknown_prmtr_name(const Row& r, std::string_view field) {
  const std::size_t b = field.find_first_not_of(' ');
  const std::string_view word =
      b == std::string_view::npos ? std::string_view() : field.substr(b, field.find_last_not_of(' ') - b + 1);
  std::vector<std::string_view> names;
  for (const auto& p : kParams) names.emplace_back(p.name);
  if (word.empty())
    fatal(fmt::format(" {}: wrong name of the parameter: no name before '='; a prmtr line reads NAME=values, the "
                      "names are {}",
                      r.loc(), name_list(names)));
  fatal(fmt::format(" {}: wrong name of the parameter: '{}' is not a prmtr parameter; the nearest names are {}",
                    r.loc(), word, name_list(nearest_names(word, names))));
}

// A prmtr line without '=' (text: what follows the word prmtr): the form
// of the line, and the line as it should read when its first word is a
// parameter name, or the names nearest to that word.
[[noreturn]] void prmtr_without_equals(const Row& r, std::string_view text) {
  const std::size_t b = text.find_first_not_of(' ');
  text = b == std::string_view::npos ? std::string_view() : text.substr(b, text.find_last_not_of(' ') - b + 1);
  const std::string_view word = text.substr(0, text.find(' '));
  std::string_view values = text.substr(word.size());
  values.remove_prefix(std::min(values.size(), values.find_first_not_of(' ')));
  std::string way = "a prmtr line reads NAME=values";
  if (!word.empty()) {
    const PrmtrParameter* known = nullptr;
    for (const auto& p : kParams)
      if (edit_distance_nocase(word, p.name) == 0) known = &p;
    std::vector<std::string_view> names;
    for (const auto& p : kParams) names.emplace_back(p.name);
    if (known == nullptr)
      way += fmt::format(", and '{}' is not a prmtr parameter; the nearest names are {}", word,
                         name_list(nearest_names(word, names)));
    else if (values.empty())
      way += fmt::format(": write {}= and its values", known->name);
    else
      way += fmt::format(": write {}={}", known->name, values);
  }
  fatal(fmt::format(" {}: wrong name of the parameter (no '='): '{}'; {}", r.loc(), text, way));
}

// A restart inside an RFQ resumes the beam whose phases the saving run's
// iflag_t line already spread: such a line between the restart line and
// the RFQ it resumes does nothing. One behind that RFQ (in front of a
// later RFQ) acts as in the whole run.
bool before_resumed_rfq(const Row& r) {
  const std::int32_t start = r.sim.state.iscrch_elem;
  if (start <= 0) return false;
  const ElementTable& e = r.sim.elements;
  for (std::int32_t k = start + 1; k < r.i; ++k)
    if (e.elem_name[static_cast<std::size_t>(k)] == "rfq") return false;
  return true;
}

void row_prmtr(Row& r) {
  const std::int32_t p = index_nocase(r.line, "prmtr");
  const std::int32_t q = index_nocase(r.line, "=");
  if (q == 0) prmtr_without_equals(r, std::string_view(r.line).substr(static_cast<std::size_t>(p) + 4));
  // Name field: columns p+6 .. q-1.
  const std::int32_t len = q - p - 6;
  const std::string field = len > 0 ? r.line.substr(p + 5, len) : std::string();
  const std::int32_t code = prmtr_code(field);
  if (code == 0) unknown_prmtr_name(r, field);
  FreeLine values(std::string_view(r.line).substr(q), kLatticeFile, r.line_no, "prmtr");
  const int count = values.read_reals_counting(&r.P(1), kPrmtrValues);
  check_prmtr_values(r, code, values, count);
  check_prmtr_ranges(r, code, count);
  r.elem_n() = r.sp.n;
  r.I(11) = code;
  r.I(12) = count;
  if (code == kCodeIflagT && before_resumed_rfq(r)) r.P(1) = 0.0;
  if (code == kCodeAijRFQ) {
    for (int j = 1; j <= 6; ++j) {
      const std::int32_t v = nint(r.P(j), fmt::format("{}: AijRFQ value {}", r.loc(), j));
      if (v != 0 && v != 1)
        fatal(list_directed({std::string_view(fmt::format(" {}: AijRFQ must be equal 0 or 1", r.loc()))}));
      r.sim.rfq.AijRFQ[j] = r.P(j);
    }
  }
}

struct KeywordRow {
  const char* keyword;
  RowFn fn;
  int least = 0;                 // numbers the line needs at least
  const char* takes = nullptr;   // the counts it takes, when more than `least` are allowed
};

// Keyword table. The comparison is exact on five blank-filled characters.
constexpr KeywordRow kRows[] = {
    {"align", row_align},
    {"enge", row_enge},
    {"fit", row_fit, 4},
    {"vary", row_vary},
    {"fblck", row_any},
    {"ascii", row_ascii},
    {"shrt", row_P<3>, 3},
    {"filtr", row_any},
    {"scrch", row_scrch},
    {"encor", row_nothing},
    {"drift", row_drift, 3, "3 or 4"},
    {"tdstr", row_tdstr, 4, "4 or 5"},
    {"bunch", row_P_then_int<5, 1>, 5},
    {"cav", row_cav, 6},
    {"cavcr", row_cav, 6},
    {"cavc", row_cav, 6},
    {"uds", row_uds, 6},
    {"bmag", row_P_then_int<10, 1>, 10},
    {"strip", row_P<4>, 4},
    {"cdump", row_nothing},
    {"trace", row_nothing},
    {"zero", row_P<2>, 2},
    {"phcor", row_phcor},
    {"mon", row_mon},
    {"updat", row_any},
    {"matrx", row_any},
    {"corr", row_corrector<5>, 3, "L kx ky and up to six more"},
    {"fper", row_nothing},
    {"ecorr", row_corrector<6>, 6, "L kx ky ax ay steps and up to four more"},
    {"sol", row_sol, 4, "4, 5 or 6"},
    {"mult", row_mult, 7, "7 or 8"},
    {"quad", row_quad, 4, "4, 5 or 6"},
    {"equad", row_equad, 4, "4 or 5"},
    {"eq3d", row_P_then_int<4, 2>, 4},
    {"ehex", row_P_then_int<4, 2>, 4},
    {"sol3d", row_P_then_int<4, 2>, 4},
    {"einz", row_P_then_int<4, 2>, 4},
    {"extrc", row_P_then_int<4, 2>, 4},
    {"m5", row_m5, 7, "7 or 9"},
    {"ebfld", row_P<4>, 4},
    {"rfq", row_rfq, 6, "6, 7 or 8"},
    {"mhb", row_mhb, 9, "9 or 10"},
    {"mhb4", row_mhb4, 15, "15 or 16"},
    {"fhide", row_P<2>, 2},
    {"deck", row_P_then_int<4, 2>, 4},
    {"comb", row_comb},
    {"slit", row_P<2>, 2},
    {"prmtr", row_prmtr},
    {"swtch", row_P<1>, 1},
};

// A line with fewer numbers than its keyword needs stops the run naming
// what is missing (a shorter line would leave items 0 that the element
// then refuses for another reason, or takes as meant).
void check_least_count(const Row& r, const KeywordRow& row) {
  if (r.sp.k >= row.least) return;
  const std::string have = fmt::format("{} number{}", r.sp.k, r.sp.k == 1 ? "" : "s");
  const std::string kw = trimmed(r.keyword);
  if (row.takes == nullptr)
    fatal(fmt::format(" {}: {}, but {} needs {}", r.where(), have, kw, row.least));
  fatal(fmt::format(" {}: {}, but {} needs at least {} (it takes {})", r.where(), have, kw, row.least,
                    row.takes));
}

const KeywordRow* find_row(const Keyword& word) {
  for (const auto& row : kRows)
    if (word == row.keyword) return &row;
  return nullptr;
}

// The second item of a lattice line, the keyword as the user wrote it.
std::string_view second_item(std::string_view line) {
  std::size_t begin = line.find_first_not_of(' ');
  for (int k = 0; k < 2 && begin != std::string_view::npos; ++k) {
    const std::size_t end = std::min(line.find(' ', begin), line.size());
    if (k == 1) return line.substr(begin, end - begin);
    begin = line.find_first_not_of(' ', end);
  }
  return {};
}

// Line line_no of sclinac.dat as the user typed it, in the form of its
// linac.dat copy (one blank, then 131 characters; tabs and line ends made
// blanks) but with its letters as typed and none of the pre-pass's
// completions: a line that looked like a cavity line to the pre-pass has
// its phase and step count filled in and its keyword cut to five letters
// in linac.dat. The linac.dat line when sclinac.dat does not hold it.
std::string typed_line(const ControlContext& sim, int line_no, const std::string& copy) {
  if (line_no < 1 || !file_exists(sim.units, kLatticeFile)) return copy;
  TextIn in(sim.units, kLatticeFile);
  std::string raw;
  while (in.next_line(raw)) {
    if (in.line_number() < line_no) continue;
    std::string rec = lattice_record(raw);
    for (char& c : rec)
      if (c == '\t' || c == '\b' || c == '\n' || c == '\r') c = ' ';
    return copied_record(rec);
  }
  return copy;
}

[[noreturn]] void unknown_command(ControlContext& sim, const std::string& line, int line_no,
                                  const Keyword& word) {
  const std::string typed = typed_line(sim, line_no, line);
  const std::string_view item = second_item(typed);
  std::string folded(item);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string why;
  std::string_view named = item.empty() ? word.view() : item;
  if (index_nocase(item, "comb") > 0) {
    named = word.view();
    why = "; a comb line is known by the item that ends its first name with '&' (n comb S1 L a steps name1& "
          "N2 name2 S2)";
  } else {
    const std::vector<std::string_view> words = lattice_keywords();
    why = fmt::format(": '{}' is not a lattice keyword; the nearest keywords are {}", item,
                      name_list(nearest_names(folded, words)));
  }
  const std::string text = fmt::format("{}: ERROR--unknown command{}",
                                       lattice_location(line_no, named), why);
  sim.units.write(kUnitLog, typed);
  sim.units.write(kUnitLog, list_directed({std::string_view(text)}));
  fatal(std::vector<std::string>{typed, text});
}

}  // namespace

std::span<const PrmtrValueRule> prmtr_value_rules() { return kPrmtrValueRules; }

std::span<const PrmtrParameter> prmtr_parameters() { return kParams; }

std::vector<std::string_view> lattice_keywords() {
  std::vector<std::string_view> words;
  for (const auto& row : kRows) words.emplace_back(row.keyword);
  // The stop line ends the lattice before any row is looked up.
  words.emplace_back("stop");
  return words;
}

std::int32_t prmtr_code(std::string_view name_field) {
  std::int32_t code = 0;
  for (const auto& p : kParams)
    if (index_nocase(name_field, p.name) > 0) code = p.code;
  return code;
}

// The items of each keyword that are lengths or aperture sizes (cm). Each
// is 0 (which keeps its documented meaning: no aperture, the table's, or a
// value the element's driver refuses) or at least kMinLatticeSize in size:
// a length or aperture of 1e-320 cm would make a step or a grid spacing
// underflow and its inverse infinite.
struct SizeItem {
  const char* keyword;
  int item;
  const char* what;
};
constexpr SizeItem kSizeItems[] = {
    {"drift", 1, "length L"},          {"drift", 2, "aperture ax"},       {"drift", 3, "aperture ay"},
    {"tdstr", 1, "length L"},          {"quad", 2, "length L"},           {"quad", 3, "effective length Lf"},
    {"quad", 4, "aperture radius a"},  {"sol", 2, "length L"},            {"sol", 3, "effective length Lf"},
    {"sol", 4, "aperture radius a"},   {"mult", 1, "length L"},           {"mult", 2, "effective length Lf"},
    {"mult", 6, "aperture radius a"},  {"m5", 1, "length L"},             {"m5", 2, "effective length Lf"},
    {"m5", 8, "aperture radius a"},    {"equad", 2, "length L"},          {"equad", 3, "effective length Lf"},
    {"equad", 4, "aperture radius a"}, {"einz", 2, "length L"},           {"einz", 3, "aperture a"},
    {"deck", 2, "length L"},           {"deck", 3, "aperture a"},         {"eq3d", 2, "length L"},
    {"eq3d", 3, "aperture a"},         {"ehex", 2, "length L"},           {"ehex", 3, "aperture a"},
    {"sol3d", 2, "length L"},          {"sol3d", 3, "aperture a"},        {"extrc", 2, "length L"},
    {"extrc", 3, "aperture a"},        {"ecorr", 1, "length L"},          {"ecorr", 4, "aperture ax"},
    {"ecorr", 5, "aperture ay"},       {"corr", 1, "length L"},           {"comb", 2, "length L"},
    {"comb", 3, "aperture radius a"},  {"uds", 1, "table length Lt"},     {"uds", 3, "aperture a"},
    {"uds", 4, "extension Lx"},        {"bmag", 1, "path length L"},      {"bmag", 2, "radius R"},
    {"bmag", 4, "gap g"},              {"bmag", 5, "width w"},            {"cav", 1, "length L"},
    {"cav", 4, "aperture radius a"},   {"cavc", 1, "length L"},           {"cavc", 4, "aperture radius a"},
    {"cavcr", 1, "length L"},          {"cavcr", 4, "aperture radius a"}, {"bunch", 1, "length L"},
    {"mhb", 3, "length L"},            {"mhb", 4, "aperture radius a"},   {"mhb4", 1, "length L"},
    {"mhb4", 2, "aperture radius a"},  {"rfq", 3, "aperture radius R"},   {"slit", 1, "aperture ax"},
    {"slit", 2, "aperture ay"},        {"ebfld", 3, "length Lr"},         {"ebfld", 4, "radius r"},
};

// Every number of a lattice line is finite and within kMaxLatticeNumber,
// and an element is at most kMaxLatticeLength long (see
// common/input_ranges.hpp): a typed 1e300 would otherwise turn into NaN
// positions and phases with no message.
void check_line_numbers(const Row& r) {
  using namespace input_range;
  for (int j = 1; j <= kElemPar; ++j) {
    const double v = r.sim.elements.elem_par[r.i][j];
    if (!within(v, -kMaxLatticeNumber, kMaxLatticeNumber))
      fatal(fmt::format(" {}: number P{} = {}; lattice numbers must be finite and within "
                        "[-{}, {}]",
                        r.loc(), j, v, kMaxLatticeNumber, kMaxLatticeNumber));
  }
  for (const SizeItem& z : kSizeItems) {
    if (!(r.sp.word == z.keyword)) continue;
    // A comb line's items from its '&' on are the second table's.
    if (r.sp.word == "comb" && z.item >= r.sim.elements.elem_int[r.i][13]) continue;
    const double v = r.sim.elements.elem_par[r.i][z.item];
    if (v != 0.0 && !(std::fabs(v) >= kMinLatticeSize))
      fatal(fmt::format(" {}: {} {} (item {}) = {} cm; lengths and apertures are 0 or at "
                        "least {} cm in size",
                        r.loc(), trimmed(r.keyword), z.what, z.item, v, kMinLatticeSize));
  }
  // The kicks of a corr line: kx, ky, the trial kick t and the fitted hx, hy.
  if (r.sp.word == "corr")
    for (const int item : {2, 3, 7, 8, 9}) {
      const double v = r.sim.elements.elem_par[r.i][item];
      if (!within(v, -kMaxCorrectorKick, kMaxCorrectorKick))
        fatal(fmt::format(" {}: corr kick (item {}) = {} mrad; corrector kicks are within "
                          "[-{}, {}] mrad",
                          r.loc(), item, v, kMaxCorrectorKick, kMaxCorrectorKick));
    }
  if (!within(r.length, -kMaxLatticeLength, kMaxLatticeLength) ||
      (r.length != 0.0 && std::fabs(r.length) < kMinLatticeSize))
    fatal(fmt::format(" {}: element length {} cm; allowed 0 or a size within [{}, {}]", r.loc(),
                      r.length, kMinLatticeSize, kMaxLatticeLength));
}

std::int32_t ReadElements(ControlContext& sim) {
  ElementTable& e = sim.elements;
  RunConfig& c = sim.config;
  std::int32_t nel = 0;
  c.iel_first = 1;
  sim.ref.s_entry = 0.0;
  for (int i = 0; i <= kMaxElements; ++i) {
    e.elem_name[i] = "";
    e.elem_pos[i] = 0.0;
    e.elem_int[i].fill(0);
    e.elem_par[i].fill(0.0);
    e.elem_line[i] = 0;
    e.elem_steps_from[i] = StepsFrom::line;
  }
  bool start_found = false;

  TextIn in(sim.units, kLinac);
  std::string raw;
  while (in.next_line(raw)) {
    std::string line = lattice_record(raw);
    if (is_comment_line(line)) continue;
    const int line_no = source_line(sim, in.line_number());
    const LatticeSplit sp = split_lattice_line(sim.types, line, kLatticeFile, line_no);
    if (sp.word == "stop") break;
    if (nel == kMaxElements)
      fatal(fmt::format(" {}: more than {} element lines; the lattice holds at most {}",
                        lattice_location(line_no, sp.word.view()), kMaxElements, kMaxElements));
    const std::int32_t i = ++nel;
    e.elem_int[i][kElemN] = sp.n;
    e.elem_name[i] = sp.word;
    e.elem_line[i] = line_no;
    const KeywordRow* row = find_row(sp.word);
    if (row == nullptr) unknown_command(sim, line, line_no, sp.word);

    Row r{sim, i, sp, line, line_no, in, 0.0, sp.word.str()};
    check_least_count(r, *row);
    row->fn(r);
    check_line_numbers(r);
    e.elem_pos[i] = e.elem_pos[i - 1] + r.length;

    // The first scrch or encor line with a positive number starts the run.
    const bool scrch = sp.word == "scrch";
    if (!start_found && (scrch || sp.word == "encor") && sp.n > 0) {
      if (!scrch && sim.state.iscrch > 0)
        fatal(fmt::format(" {}: the run would start at this encor line, before the "
                          "restart line {} scrch whose beam state it reads; a restarted run starts "
                          "at its scrch line",
                          lattice_location(line_no, sp.word.view()), sim.state.iscrch));
      start_found = true;
      c.iel_first = i;
      sim.ref.s_entry = e.elem_pos[i - 1];
      if (scrch) {
        sim.state.iscrch = sp.n;
        sim.state.iscrch_elem = e.elem_int[i][11];
      }
    }
  }
  c.iel_last = nel;
  link_matrix_sections(e, c.iel_first, c.iel_last, sim.state.iscrch > 0);
  return nel;
}

// A scrch line with a cell number c saves (m < 0) or resumes (m > 0) the
// beam after cell c of the next rfq line: that line must come before any
// other scrch line with a cell number (which would replace the request)
// and have a cell c. Otherwise the save would never be made (or the
// restart resume nothing), so the run stops here naming the line. Lines in
// front of the run's first line are not run.
void check_cell_scrch_lines(const ControlContext& sim) {
  const ElementTable& e = sim.elements;
  const std::int32_t nel = sim.config.iel_last;
  for (std::int32_t k = sim.config.iel_first; k <= nel; ++k) {
    const auto u = static_cast<std::size_t>(k);
    if (!(e.elem_name[u] == "scrch") || e.elem_int[u][11] <= 0) continue;
    const std::int32_t m = e.elem_int[u][kElemN];
    const double c = e.elem_par[u][1];
    const char* act = m < 0 ? "saves the beam" : "resumes";
    // Only the restart line resumes from a file; a later one would skip
    // the RFQ's first cells with the beam of this run.
    if (m > 0 && k != sim.config.iel_first)
      fatal(fmt::format(" {}: '{} scrch {:g}' would resume after cell {:g} of the next rfq line, but the run "
                        "{} there; only the first scrch line with a positive number is a restart",
                        lattice_location(e, k), m, c, c,
                        sim.state.iscrch > 0 ? "restarts at " + lattice_location(e, sim.config.iel_first)
                                             : std::string("does not restart")));
    std::int32_t rfq = 0;
    for (std::int32_t j = k + 1; j <= nel && rfq == 0; ++j) {
      const auto w = static_cast<std::size_t>(j);
      if (e.elem_name[w] == "rfq") rfq = j;
      else if (e.elem_name[w] == "scrch" && e.elem_int[w][11] > 0)
        fatal(fmt::format(" {}: '{} scrch {:g}' {} after cell {:g} of the next rfq line, but {} comes "
                          "first and would replace its request; give each save inside an RFQ its own rfq line",
                          lattice_location(e, k), m, c, act, c, lattice_location(e, j)));
    }
    if (rfq == 0)
      fatal(fmt::format(" {}: '{} scrch {:g}' {} after cell {:g} of the next rfq line, but no rfq line "
                        "follows it; a plain '{} scrch' line {} at its place",
                        lattice_location(e, k), m, c, act, c, m, m < 0 ? "saves" : "restarts"));
    const std::int32_t n = e.elem_int[static_cast<std::size_t>(rfq)][kElemN];
    if (!(c >= 1.0 && c <= n && c == std::floor(c)))
      fatal(fmt::format(" {}: '{} scrch {:g}' names cell {:g} of the RFQ at {}, which has cells 1..{}; "
                        "the cell number is a whole number in 1..{}",
                        lattice_location(e, k), m, c, c, lattice_location(e, rfq), n, n));
  }
}

}  // namespace linac
