/*
 * Builds the per-position lines of out.dat and out_q.dat and the level curves of emit_level.dat
 * from the run's statistics. out_line_items and outq_lines turn statistics rows, reference
 * energies and particle counts into item lists whose order must match their layout strings and
 * column headings. The writers pass each line through check_result_line and then write it.
 * element_output_misfit runs the same item builders through value_misfit and writes nothing. The
 * out.dat header is written whenever the position's name contains "entry". out_q.dat and
 * emit_level.dat are each opened once per run, guarded by the RunState flags ifirst_out and
 * ifirst_stat, which start at −1.
 */
#include "beam/out_tables.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "beam/stats.hpp"
#include "beam/beam_context.hpp"
#include "common/text_utils.hpp"
#include "common/unit_numbers.hpp"
#include "platform/fatal.hpp"

namespace linac {

namespace {

// Degrees per radian, 180/pi.
constexpr double kRadToDeg = 57.29577951308232;

// I4 and A5, then 10+9+11+1+2 = 33 real fields, which gives the 35 items of out_line_items and the
// 35 headings of OutDatColumns. The two F12.1 fields hold the particle counts, passed as doubles.
constexpr std::string_view kOutLine =
    "(I4,TR2,A5,10(TR1,F12.5,TR2),9(TR4,F12.5,TR4),11(TR1,F12.5,TR2),1(TR4,F12.5,TR4),2(TR1,F12.1,TR3))";
// 21 items, matching kOutQColumns: n and name, then dist, btgm and Q, the 16 values shared with
// kOutQOther, and Ntot in the last I7.
constexpr std::string_view kOutQFirst =
    "(I4,TR2,A5,1(TR1,F12.5,TR2),1(TR3,F10.6,TR2),1(TR4,F4.1),6(TR1,F12.5,TR2),1(TR3,F13.6,TR3),TR2,"
    "3(TR1,F12.5,TR2),1(TR3,F13.6,TR3),3(TR1,F12.5,TR2),2(TR4,I7,TR4))";
// TR41 skips exactly the width of the first layout's leading fields (4+2+5+15+15 = 41), so the Q
// column and those after it line up with the first line.
constexpr std::string_view kOutQOther =
    "(TR41,1(TR4,F4.1),6(TR1,F12.5,TR2),1(TR3,F13.6,TR3),TR2,3(TR1,F12.5,TR2),1(TR3,F13.6,TR3),"
    "3(TR1,F12.5,TR2),2(TR4,I7,TR4))";
constexpr std::string_view kOutQHeader =
    "n_el  name       dist[m]         btgm         Q        W[keV/u]       dw/w[%]        Xc[cm]       "
    "X'c[mrad]        Yc[cm]       Y'c[mrad]      Exn_rms[cm*mrad]     x_rms[cm]      x'_rms[cm]        "
    "Rxx'       Eyn_rms[cm*mrad]     y_rms[cm]      y'_rms[cm]        Ryy'          Npat          Ntot       ";
static_assert(kOutQHeader.size() == 301);

// Six character fields of width 15, after two blanks.
constexpr std::string_view kEmitHeader = "(TR2,6A15)";
constexpr std::string_view kEmitRow = "(6E15.5)";
constexpr std::string_view kEmitColumns[] = {"ex [cm*mrad]", "1-N/N0", "ey [cm*mrad]",
                                             "1-N/N0",       "ez [keV/u*ns]", "1-N/N0"};

// The headings of the out_q.dat columns, item by item (a line after the
// first of a block lacks the first four).
constexpr std::string_view kOutQColumns[] = {
    "n_el",      "name",       "dist[m]",          "btgm",      "Q",         "W[keV/u]",
    "dw/w[%]",   "Xc[cm]",     "X'c[mrad]",        "Yc[cm]",    "Y'c[mrad]", "Exn_rms[cm*mrad]",
    "x_rms[cm]", "x'_rms[cm]", "Rxx'",             "Eyn_rms[cm*mrad]", "y_rms[cm]", "y'_rms[cm]",
    "Ryy'",      "Npat",       "Ntot"};

// The headings of the out.dat columns, item by item, as the header of a
// run with level fraction part gives them (rfq: the RFQ's b_z heading).
struct OutDatColumns {
  // level is declared first because exn, eyn and ezn are built from it.
  std::string level;
  std::string exn, eyn, ezn;
  std::string_view names[35];
  OutDatColumns(double part, bool rfq)
      : level(level_label(part)),
        exn("exn" + level + "[cm*mrad]"),
        eyn("eyn" + level + "[cm*mrad]"),
        ezn("ezn" + level + "[keV/u*ns]"),
        names{"n_el",          "name",          "dist[m]",           "Energy[MeV/u]",      "(W-Wtmp)/Wtmp,%",
              "x_rms[cm]",     "y_rms[cm]",     "Xmax[cm]",          "Ymax[cm]",           "phi_rms[deg]",
              "phi_max[deg]",  "DW/W[rel.u.]",  "4*exn_rms[cm*mrad]", exn,                 "exn_max[cm*mrad]",
              "4*eyn_rms[cm*mrad]", eyn,        "eyn_max[cm*mrad]",  "4*ezn_rms[keV/u*ns]", ezn,
              "ezn_max[keV/u*ns]", "Xc[cm]",    "X'c[mrad]",         "Yc[cm]",             "Y'c[mrad]",
              "btgm",          "Zc[deg]",       "a_x",               "b_x[cm/mrad]",       "a_y",
              "b_y[cm/mrad]",  "a_z",           rfq ? "b_z[deg*(%ofD_W/W)]" : "b_z[deg/(%ofD_W/W)]",
              "#of_lost_part", "total#of_par"} {}
  // Copying is deleted because a copy's names would still view the source object's strings.
  OutDatColumns(const OutDatColumns&) = delete;
  OutDatColumns& operator=(const OutDatColumns&) = delete;
};

std::string element_where(std::int32_t n, std::string_view name) {
  return fmt::format("element {} ({})", n, trimmed(name));
}

// The items of the out.dat data line of position n (label: the number in
// column 1, n when negative).
std::vector<FmtItem> out_line_items(const BeamContext& sim, std::int32_t n, std::string_view name, double z,
                                    std::int32_t label) {
  const ElementStatsRow& r = sim.stats.element_stats[static_cast<std::size_t>(n)];
  const PositionCounts& pc = sim.stats.position_counts;
  // W is the reference energy held for position n.
  const double W = sim.history.ref_W_out[static_cast<std::size_t>(n)];
  // Deviation of the mean energy from the reference, %; 0 without a reference energy.
  const double dev = W != 0.0 ? (1000.0 * r.w_mean - W) / W * 100.0 : 0.0;
  // The order must match kOutLine and OutDatColumns::names item by item. The factors change units,
  // for example z in cm to m and slopes to mrad.
  return {
      label >= 0 ? label : n,
      name,
      z * 0.01,
      r.w_mean,
      dev,
      r.x_rms,
      r.y_rms,
      r.beam_max[1],
      r.beam_max[2],
      r.phi_rms * kRadToDeg,
      r.beam_max[3] * kRadToDeg,
      r.dww_rms,
      r.exn_rms4 * 1000.0,
      r.exn_level * 1000.0,
      r.exn_max * 1000.0,
      r.eyn_rms4 * 1000.0,
      r.eyn_level * 1000.0,
      r.eyn_max * 1000.0,
      r.ezn_rms4,
      r.ezn_level,
      r.ezn_max,
      r.xc,
      r.xpc * 1000.0,
      r.yc,
      r.ypc * 1000.0,
      r.btgm,
      r.phic / kDegToRad,
      r.alpha_x,
      r.beta_x * 0.001,
      r.alpha_y,
      r.beta_y * 0.001,
      r.alpha_z,
      r.beta_z * 0.01 / kDegToRad,
      static_cast<double>(pc.n_lost[static_cast<std::size_t>(n)]),
      static_cast<double>(pc.n_live[static_cast<std::size_t>(n)]),
  };
}

// The out.dat data line of position n. The layout's closing TR3 belongs to
// the record: lines are padded to the header's width.
// label: the number in column 1 (n when negative).
void write_out_line(BeamContext& sim, std::int32_t n, std::string_view name, double z, std::int32_t label = -1) {
  const std::vector<FmtItem> items = out_line_items(sim, n, name, z, label);
  const FortranFormat& layout = sim.beam_out.formats.get(kOutLine);
  // A label is given only for RFQ lines, so label >= 0 selects the RFQ's b_z heading for the
  // misfit report.
  const OutDatColumns columns(sim.PART, label >= 0);
  // The check runs before anything is written, so a line with a number that does not fit is
  // reported before it reaches the file.
  check_result_line(sim, layout, items, "out.dat", element_where(n, name), columns.names);
  std::vector<std::string> recs = layout.write(items);
  for (auto& rec : recs)
    if (rec.size() < kOutDatWidth) rec.resize(kOutDatWidth, ' ');
  sim.units.write(kUnitOut, recs);
}

// The lines of the out_q.dat block of position n: one per charge state of
// the statistics range, the first with the position's columns in front.
struct OutQLine {
  std::string_view layout;
  std::vector<FmtItem> items;
  std::span<const std::string_view> columns;
};
// The lines are built apart from the writing so that write_outq_block and element_output_misfit
// share one builder.
std::vector<OutQLine> outq_lines(const BeamContext& sim, std::int32_t n, std::string_view name, double z) {
  std::vector<OutQLine> lines;
  const StateRange range = statistics_range(sim.config);
  const double bg = sim.ref.betgam0;
  for (int iq = range.first; iq <= range.last; ++iq) {
    const Sym6& s = sim.stats.q_sigma[static_cast<std::size_t>(iq)];
    const auto& qc = sim.stats.qstate_centroids[static_cast<std::size_t>(iq)];
    // rms sizes, correlation and emittance of a plane; a plane without
    // spread (fewer than two counted particles) shows zeros.
    auto plane = [](double s11, double s12, double s22, double& sx, double& sxp, double& rxx, double& ex) {
      // fabs keeps the square roots defined when a diagonal term is slightly negative. Example:
      // s11 = 4, s12 = 1, s22 = 1 gives sx = 2, sxp = 1, rxx = 0.5, ex = sqrt(3) = 1.732.
      sx = std::sqrt(std::fabs(s11));
      sxp = std::sqrt(std::fabs(s22));
      rxx = sx * sxp > 0.0 ? s12 / (sx * sxp) : 0.0;
      // A negative determinant is clamped to 0 before the root.
      ex = std::sqrt(std::max(0.0, s11 * s22 - s12 * s12));
    };
    double sx, sxp, rxx, ex, sy, syp, ryy, ey;
    plane(s[1][1], s[1][2], s[2][2], sx, sxp, rxx, ex);
    plane(s[3][3], s[3][4], s[4][4], sy, syp, ryy, ey);
    // Counts the live particles of state iq in slots 0..NPAT.
    const std::int32_t npat = live_slots(sim, iq, 0, sim.config.NPAT[static_cast<std::size_t>(iq)]);
    const std::vector<FmtItem> common = {
        sim.config.QQ[static_cast<std::size_t>(iq)],
        qc[6],
        std::sqrt(std::fabs(s[6][6])) * 100.0,
        qc[1],
        qc[2] * 1000.0,
        qc[3],
        qc[4] * 1000.0,
        bg * ex * 1000.0,
        sx,
        sxp * 1000.0,
        rxx,
        bg * ey * 1000.0,
        sy,
        syp * 1000.0,
        ryy,
        npat,
    };
    // Only the first state's line carries n, name, dist and btgm in front and the position's total
    // live count at the end.
    if (iq == range.first) {
      std::vector<FmtItem> items = {n, name, z * 0.01, bg};
      items.insert(items.end(), common.begin(), common.end());
      items.push_back(nint(static_cast<double>(sim.stats.position_counts.n_live[static_cast<std::size_t>(n)])));
      lines.push_back({kOutQFirst, std::move(items), kOutQColumns});
    } else {
      // The headings skip the first four, so the headings still line up with the items of the
      // shorter line.
      lines.push_back({kOutQOther, common, std::span(kOutQColumns).subspan(4)});
    }
  }
  return lines;
}

// The out_q.dat block of position n: one line per charge state of the
// statistics range.
void write_outq_block(BeamContext& sim, std::int32_t n, std::string_view name, double z) {
  RunState& st = sim.state;
  // The file is opened and headed on the first block of a run only; later blocks append to it.
  if (st.ifirst_out == -1) {
    sim.units.open(kUnitOutQ, "out_q.dat");
    st.ifirst_out = 1;
    sim.units.write(kUnitOutQ, kOutQHeader);
  }
  for (const OutQLine& line : outq_lines(sim, n, name, z)) {
    const FortranFormat& layout = sim.beam_out.formats.get(line.layout);
    check_result_line(sim, layout, line.items, "out_q.dat", element_where(n, name), line.columns);
    sim.units.write(kUnitOutQ, layout.write(line.items));
  }
}

}  // namespace

// The fraction is truncated, not rounded, to three digits; for example 0.9 gives 900, which
// becomes "90.0".
std::string level_label(double part) {
  const std::string d = int_to_3digits(static_cast<std::int32_t>(part * 1000.0));
  return d.substr(0, 2) + "." + d.substr(2, 1);
}

// The level label is put into three headings. The rfq flag only changes the b_z heading, which has
// the same length either way.
std::string out_dat_header(double part, bool rfq) {
  const std::string L = level_label(part);
  std::string h;
  h += "n_el  name       dist[m]     Energy[MeV/u] (W-Wtmp)/Wtmp,%   x_rms[cm]      y_rms[cm]      Xmax[cm]       "
       "Ymax[cm]     phi_rms[deg]   phi_max[deg]   DW/W[rel.u.]   4*exn_rms[cm*mrad]   exn";
  h += L;
  h += "[cm*mrad]  ";
  h += "  exn_max[cm*mrad]  ";
  h += " 4*eyn_rms[cm*mrad] ";
  h += "  eyn";
  h += L;
  h += "[cm*mrad]  ";
  h += "  eyn_max[cm*mrad]  ";
  h += " 4*ezn_rms[keV/u*ns]";
  h += "  ezn";
  h += L;
  h += "[keV/u*ns]  ";
  h += "  ezn_max[keV/u*ns] ";
  h += "    Xc[cm]     ";
  h += "  X'c[mrad]    ";
  h += "    Yc[cm]      ";
  h += " Y'c[mrad]     ";
  h += "   btgm        ";
  h += "  Zc[deg]      ";
  h += "    a_x        ";
  h += "b_x[cm/mrad]   ";
  h += "    a_y        ";
  h += "b_y[cm/mrad]   ";
  h += "    a_z        ";
  h += rfq ? "b_z[deg*(%ofD_W/W)] " : "b_z[deg/(%ofD_W/W)] ";
  h += " #of_lost_part ";
  h += " total#of_par";
  return h;
}

void write_element_output(BeamContext& sim, std::int32_t n, std::string_view name, double z) {
  // The header comes before the line, so an "entry" position starts a fresh header block.
  if (index_nocase(name, "entry") > 0) sim.units.write(kUnitOut, out_dat_header(sim.PART, false));
  write_out_line(sim, n, name, z);
  if (sim.config.outQ == 1) write_outq_block(sim, n, name, z);
}

std::optional<std::string> element_output_misfit(BeamContext& sim, std::int32_t n, std::string_view name,
                                                 double z) {
  // These lines carry label −1, so the non-RFQ headings apply.
  const OutDatColumns columns(sim.PART, false);
  // value_misfit reports only the first number that does not fit. The out.dat line is checked
  // before out_q.dat, so out_q.dat is only checked when out.dat has no misfit.
  if (const auto m = value_misfit(sim.beam_out.formats.get(kOutLine), out_line_items(sim, n, name, z, -1),
                                  columns.names))
    return fmt::format("out.dat column {} = {} {}", m->column, m->value, m->why);
  if (sim.config.outQ != 1) return std::nullopt;
  const StateRange range = statistics_range(sim.config);
  // iq follows the lines because outq_lines emits one line per state from range.first upward.
  int iq = range.first;
  for (const OutQLine& line : outq_lines(sim, n, name, z)) {
    if (const auto m = value_misfit(sim.beam_out.formats.get(line.layout), line.items, line.columns))
      return fmt::format("out_q.dat column {} of charge state {} = {} {}", m->column, iq, m->value, m->why);
    ++iq;
  }
  return std::nullopt;
}

void write_rfq_output(BeamContext& sim, std::int32_t cell, std::int32_t n, std::string_view name, double z) {
  // The cell number is the label, which selects the RFQ headings both here and in write_out_line.
  if (index_nocase(name, "entry") > 0) sim.units.write(kUnitOut, out_dat_header(sim.PART, true));
  write_out_line(sim, n, name, z, cell);
}

void write_emit_level(BeamContext& sim, const LevelCurve& curve) {
  RunState& st = sim.state;
  // The file is opened once per run, but a heading row is written on every call, so each curve
  // gets its own heading.
  if (st.ifirst_stat == -1) {
    sim.units.open(kUnitEmitLevel, "emit_level.dat");
    st.ifirst_stat = 1;
  }
  const FortranFormat& head = sim.beam_out.formats.get(kEmitHeader);
  sim.units.write(kUnitEmitLevel, head.write({std::string_view(" ex [cm*mrad]  "), std::string_view("     1-N/N0    "),
                                              std::string_view(" ey [cm*mrad]  "), std::string_view("     1-N/N0    "),
                                              std::string_view(" ez [keV/u*ns] "), std::string_view("     1-N/N0    ")}));
  const FortranFormat& row = sim.beam_out.formats.get(kEmitRow);
  // Each row takes entries 1 to 3 of e and f, which are the x, y and z columns.
  for (int i = 0; i < kLevelCurveRows; ++i) {
    const auto& e = curve.e[static_cast<std::size_t>(i)];
    const auto& f = curve.f[static_cast<std::size_t>(i)];
    const FmtItem items[] = {e[1], f[1], e[2], f[2], e[3], f[3]};
    write_checked(sim, kUnitEmitLevel, row, items, {}, kEmitColumns);
  }
}

}  // namespace linac
