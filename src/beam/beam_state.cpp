#include "beam/beam_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <limits>
#include <type_traits>
#include <utility>

#include <cmath>

#include "common/constants.hpp"
#include "common/input_ranges.hpp"
#include "beam/beam_context.hpp"
#include "beam/beam_state_checks.hpp"
#include "beam/phase_groups.hpp"
#include "common/text_utils.hpp"
#include "platform/fatal.hpp"
#include "platform/unformatted.hpp"

namespace linac {

namespace {

// The file layout, described once and walked by the writer, the reader
// and the reader's checks, so that the directions cannot disagree and no
// field goes unchecked. Each walker calls f(value, field) on the fields in
// file order: the value (a real or a 32-bit integer) and what the reader
// allows it to hold (a field added to a walker gets its check, and the
// test that sets every field just past its bound, from the same line).
// A field that carries the state of a lattice line to the lines behind the
// save point names that line (set_by): the restart's table of carried
// state is made from these names (carried_state), so a value is carried
// by a restart exactly where the file holds it.
// S is the context or its const form.
using state_check::Bound;

struct Field {
  std::string_view name;  // as a refusal names it
  Bound bound;
  int index = -1;         // an element of an array field, name(index), -1 none
  int index2 = -1;        // and of a matrix, name(index, index2)
  int state = 0;          // of a charge state's values, " of charge state N", 0 none
  std::string_view of{};  // whose, appended
  int particle = -1;      // of a particle of the state, named in front, -1 none
  Carrier carries{};      // the line whose state it carries, none

  constexpr Field set_by(Carrier c) const {
    Field f = *this;
    f.carries = c;
    return f;
  }
};

constexpr Carrier prmtr_line(std::string_view parameter) { return {Carrier::Kind::prmtr, parameter}; }
constexpr Carrier keyword_line(std::string_view keyword) { return {Carrier::Kind::keyword, keyword}; }

std::string field_name(const Field& f) {
  if (f.particle >= 0) return fmt::format("charge state {}, particle {}: {}", f.state, f.particle, f.name);
  std::string n(f.name);
  if (f.index >= 0) n += f.index2 >= 0 ? fmt::format("({}, {})", f.index, f.index2) : fmt::format("({})", f.index);
  if (f.state > 0) n += fmt::format(" of charge state {}", f.state);
  if (!f.of.empty()) n += fmt::format(" {}", f.of);
  return n;
}

using input_range::kMaxLatticeNumber;
// A whole number that the velmo.dat member or the prmtr line setting it
// takes without a bound of its own (every 32-bit integer).
constexpr Bound kAnyWhole = Bound::counts(-2147483647 - 1, 2147483647);
// A position, cm: within the bound of every number of a lattice line.
constexpr Bound kPosition = Bound::within(-kMaxLatticeNumber, kMaxLatticeNumber, " cm");
// A phase (rad) within +-limit.
constexpr Bound phase_bound(double limit) { return Bound::within(-limit, limit, " rad"); }

// The layout mark, record 1 of the current layout: the tag and the layout
// version. A file of the first layout begins with the run scalars instead.
constexpr int kMarkBytes = 8;

// Record 2 (record 1 of the first layout): the run scalars (7 + 1 + 2
// reals, 10 + 4 + 12 integers), each within what the velmo.dat member or
// the prmtr line that sets it allows, or what the element that sets it
// can leave:
// - the design charge never 0, the design mass above 0, the harmonic and
//   the reduced wavelength within the RF frequency range;
// - scur: the run starts it at the sum of the states' CURRENT (each up to
//   1e6 mA), a prmtr scur line sets up to 1e6;
// - IRIARFQ: an RFQ sets it to the half periods between its lowest
//   group's mean phase and 0 (or its highest group's), within the bound of
//   a particle's phase over pi;
// - iflag_chain: a prmtr iflag_chain line opens (1) and closes (0) a
//   chain;
// - the draw count: a run repeats an element's error draw only inside the
//   draw, which sets it back to 1 before any save;
// - nharm_sc: the bunch period in RF periods, 1 multiplied by each RFQ's
//   harmonic over the harmonic in use, within the harmonic range;
// - outSC and dev_field: the prmtr line of the pending request, 0 none;
// - the switches iflag_t, IFLAG_LEV, iflag_accep and iflag_ebfld 0 or 1,
//   MONERR 0..999, as velmo.dat and the prmtr lines allow them; ISOL,
//   iflag_dudt, IFLAG_LOG and IFLAG_UPD any integer (velmo.dat takes any,
//   and every non-zero ISOL, or IFLAG_LOG above 0, means on).
template <class S, class F>
void for_each_scalar(S& sim, F&& f) {
  using namespace input_range;
  auto& c = sim.config;
  auto& s = sim.state;
  auto& r = sim.ref;
  auto& g = sim.charge_groups;
  const double lambda_lo = kSpeedOfLightCm / (kTwoPi * kMaxFrequency);
  const double lambda_hi = kSpeedOfLightCm / (kTwoPi * kMinFrequency);
  const double half_periods = std::ceil(kMaxPhaseRad / kPi);
  f(r.QDESIGN, Field{"QDESIGN", Bound::not_zero(-kMaxChargeNumber, kMaxChargeNumber)}.set_by(prmtr_line("Qdesign")));
  f(r.ADESIGN, Field{"ADESIGN", Bound::positive(kMaxMassNumber)}.set_by(prmtr_line("Adesign")));
  f(r.w0, Field{"w0 (keV/u)", Bound::positive(kMaxEnergy)});
  f(r.harm, Field{"harm", Bound::positive(kMaxHarmonic)}.set_by(prmtr_line("harm")));
  f(r.wavelength_2pi, Field{"wavelength_2pi", Bound::within(lambda_lo, lambda_hi, " cm")}.set_by(prmtr_line("harm")));
  f(sim.current.scur, Field{"scur (mA)", Bound::within(0.0, kMaxChargeStates * kMaxCurrent)}.set_by(prmtr_line("scur")));
  f(sim.current.Cneutr, Field{"Cneutr", Bound::within(0.0, 1.0)}.set_by(prmtr_line("Cneutr")));
  f(c.ISOL, Field{"ISOL", kAnyWhole});
  f(c.IFLAG2D, Field{"IFLAG2D", Bound::counts(0, 1)}.set_by(prmtr_line("iflag2D")));
  f(c.NQTOT, Field{"NQTOT", Bound::counts(0, kMaxChargeStates)}.set_by(prmtr_line("nqtot")));
  f(c.nqtot0, Field{"nqtot0", Bound::counts(0, c.NQTOT)}.set_by(prmtr_line("nqtot0")));
  f(c.nqtot1, Field{"nqtot1", Bound::counts(0, c.NQTOT)}.set_by(prmtr_line("nqtot1")));
  f(c.IFLAG_QQ, Field{"IFLAG_QQ", Bound::counts(0, kMaxChargeStates)}.set_by(prmtr_line("iflag_qq")));
  f(s.IRIARFQ, Field{"IRIARFQ", Bound::within(-half_periods, half_periods)}.set_by(keyword_line("rfq")));
  f(s.iflag_t, Field{"iflag_t", Bound::counts(0, 1)}.set_by(prmtr_line("iflag_t")));
  f(c.iflag_dudt, Field{"iflag_dudt", kAnyWhole}.set_by(prmtr_line("iflag_dudt")));
  f(s.iflag_chain, Field{"iflag_chain", Bound::counts(0, 1)}.set_by(prmtr_line("iflag_chain")));
  f(sim.bend.delta1, Field{"delta1", Bound::positive(kMaxGapFactor)}.set_by(prmtr_line("delta1")));
  f(c.IFLAG_LEV, Field{"IFLAG_LEV", Bound::counts(0, 1)}.set_by(prmtr_line("iflag_lev")));
  f(s.IFLAG_LOG, Field{"IFLAG_LOG", kAnyWhole}.set_by(prmtr_line("iflag_log")));
  f(c.ndraw, Field{"the draw count", Bound::counts(1, 1)});
  f(sim.corr.MONERR, Field{"MONERR", Bound::counts(0, static_cast<std::int64_t>(kMaxMonitorSamples))});
  f(sim.sc.zlhSC, Field{"zlhSC", Bound::positive(kMaxBoxSpreads)}.set_by(prmtr_line("zlhSC")));
  f(sim.bend.delta2, Field{"delta2", Bound::within(0.0, kMaxGapFactor)}.set_by(prmtr_line("delta2")));
  f(c.nharm_sc, Field{"nharm_sc", Bound::counts(1, static_cast<std::int64_t>(kMaxHarmonic))}.set_by(keyword_line("rfq")));
  f(c.IFLAG_UPD, Field{"IFLAG_UPD", kAnyWhole});
  auto grid = [](const GridLimit& g) { return Field{g.member, Bound::counts(g.lo, g.hi)}.set_by(prmtr_line("gridSC")); };
  f(sim.sc.NXGRD, grid(kScGridLimits[0])), f(sim.sc.NYGRD, grid(kScGridLimits[1]));
  f(sim.sc.NZGRD, grid(kScGridLimits[2]));
  f(s.outSC, Field{"outSC", Bound::counts(0, kMaxElements)}.set_by(prmtr_line("outSC")));
  f(s.iflag_accep, Field{"iflag_accep", Bound::counts(0, 1)});
  f(s.dev_field, Field{"dev_field", Bound::counts(0, kMaxElements)}.set_by(prmtr_line("dev_field")));
  f(c.iflag_ebfld, Field{"iflag_ebfld", Bound::counts(0, 1)}.set_by(prmtr_line("iflag_ebfld")));
  f(g.n_groups, Field{"n_groups", Bound::counts(0, kMaxChargeStates)});
  f(g.group_lo, Field{"group_lo", Bound::counts(0, g.n_groups)});
  f(g.group_hi, Field{"group_hi", Bound::counts(0, g.n_groups)});
}

// Record 3: the phases of the element being run, which an RFQ resumes
// from (its RF phase, set by its lattice line) and a chain goes on from
// (the exit phase, among the particles' phases).
struct ElementPhases {
  double phase = 0.0, exit_phase = 0.0;
};
template <class P, class F>
void for_each_element_phase(P& ph, F&& f) {
  f(ph.phase, Field{"RF phase of the element being run", phase_bound(state_check::kMaxElementPhase)}.set_by(
                   keyword_line("rfq")));
  f(ph.exit_phase, Field{"exit phase of the element being run", phase_bound(state_check::kMaxBeamPhase)}.set_by(
                        prmtr_line("iflag_chain")));
}

// Record 4: the six AijRFQ switches, as their prmtr line gives them (each
// rounds to 0 or 1).
template <class S, class F>
void for_each_rfq_switch(S& sim, F&& f) {
  for (int j = 1; j <= 6; ++j) f(sim.rfq.AijRFQ[j], Field{"AijRFQ", Bound::inside(-0.5, 1.5), j});
}

// Record 5: the requests pending at the save point, so that a later run
// resumes them where the run that saved the file would go on: the out_q.dat
// switch (0 or 1), the space-charge output request (step, mode -1..3, RFQ cell, cell
// increment, files-pending flag; the crossing point of the field lines,
// cm, as its prmtr line allows it) and the field-extraction line (x, y,
// cm, as its prmtr line allows them; the z and the integrated E_z carried
// from element to element, cm and V).
template <class S, class F>
void for_each_request(S& sim, F&& f) {
  using input_range::kMaxOffset;
  auto& q = sim.prmtr.outsc;
  auto& d = sim.prmtr.dev_field_line;
  const Bound line_position = Bound::within(-kMaxOffset, kMaxOffset, " cm");
  f(sim.config.outQ, Field{"outQ", Bound::counts(0, 1)}.set_by(prmtr_line("outQ")));
  auto outsc = [](std::string_view name, Bound b) { return Field{name, b}.set_by(prmtr_line("outSC")); };
  auto dev = [](std::string_view name, Bound b) { return Field{name, b}.set_by(prmtr_line("dev_field")); };
  f(q.step, outsc("step of the outSC request", kAnyWhole));
  f(q.mode, outsc("mode of the outSC request", Bound::counts(-1, 3)));
  f(q.cell, outsc("RFQ cell of the outSC request", kAnyWhole));
  f(q.increment, outsc("cell increment of the outSC request", kAnyWhole));
  f(q.files_pending, outsc("files-pending flag of the outSC request", Bound::counts(0, 1)));
  f(q.cross_x, outsc("x of the outSC request", line_position));
  f(q.cross_y, outsc("y of the outSC request", line_position));
  f(q.cross_z, outsc("z of the outSC request", line_position));
  f(d.x0, dev("x of the dev_field line", line_position));
  f(d.y0, dev("y of the dev_field line", line_position));
  f(d.z_run, dev("z carried by the dev_field line", kPosition));
  f(d.u_run, dev("voltage carried by the dev_field line (V)", Bound::any()));
}

// Record 6: the place of the save point, so that a run restarted there
// goes on as the saving run went on: the element phase of the save
// position (a chain carries it; a lattice line sets it), the
// bending-magnet path excess, the element frame (entrance and exit
// copies: origin, then the three axes row by row; positions within the
// bound of every lattice number, the axes checked as a frame after) and
// the particles lost in the line whose statistics the position shows.
template <class P, class F>
void for_each_place_value(P& sp, F&& f) {
  f(sp.elem_phase, Field{"element phase of the save position", phase_bound(state_check::kMaxElementPhase)}.set_by(
                       prmtr_line("iflag_chain")));
  f(sp.z_offset, Field{"bending-magnet path excess", kPosition}.set_by(keyword_line("bmag")));
  constexpr std::string_view kOrigin[2][3] = {
      {"entrance frame origin x", "entrance frame origin y", "entrance frame origin z"},
      {"exit frame origin x", "exit frame origin y", "exit frame origin z"}};
  constexpr std::string_view kAxes[2] = {"entrance frame axes", "exit frame axes"};
  int which = 0;
  for (auto* frame : {&sp.frame.entry, &sp.frame.exit}) {
    for (int k = 0; k < 3; ++k)
      f(frame->origin[static_cast<std::size_t>(k)], Field{kOrigin[which][k], kPosition}.set_by(keyword_line("bmag")));
    int index = 0;
    for (auto& row : frame->axes)
      for (auto& v : row) f(v, Field{kAxes[which], Bound::any(), ++index}.set_by(keyword_line("bmag")));
    ++which;
  }
  f(sp.lost, Field{"lost count of the save position",
                   Bound::counts(0, std::int64_t{kMaxChargeStates} * kMaxParticles)});
}

// The number of members of an aggregate (a member array counts as one):
// the most initialisers it takes.
struct AnyMember {
  template <class T>
  operator T() const;  // only named in unevaluated braces
};
template <class T, std::size_t... I>
constexpr bool takes_initialisers(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (N > 64 || !takes_initialisers<T>(std::make_index_sequence<N + 1>{}))
    return N;
  else
    return member_count<T, N + 1>();
}

// The state lattice lines in front of the save point leave for the lines
// behind it that no other record holds, held in the run and in record 8,
// one row per value: the line that sets it (none: velmo.dat alone), where
// the run holds it, what its line allows and the first layout that holds
// it. Saving takes every row from the run, reading a file back reads and
// checks the rows its layout holds, a restarted run puts those back
// (restore_line_settings) and its table of carried state names the line
// (carried_state). A new carried value needs its member in LineSettings,
// its row here with the next layout number, and kStateFileVersion raised
// to that number; record 8's length, the reading of older layouts and the
// restart's row follow from the row (in record 8 reals come before
// integers, each in row order).
template <class T>
struct CarriedValue {
  std::string_view name;
  Carrier set_by;
  T LineSettings::*member;
  T& (*in_run)(BeamContext&);
  Bound bound;
  std::int32_t since;  // first layout whose record 8 holds it
};
constexpr CarriedValue<double> kCarriedReals[] = {
    {"DWWACC", keyword_line("filtr"), &LineSettings::DWWACC,
     [](BeamContext& s) -> double& { return s.config.DWWACC; }, Bound::positive(input_range::kMaxEnergySpread), 4},
    {"DWWMAX", {}, &LineSettings::DWWMAX, [](BeamContext& s) -> double& { return s.config.DWWMAX; },
     Bound::within(0.0, input_range::kMaxEnergySpread), 4},
    {"aperRFQ", prmtr_line("aperRFQ"), &LineSettings::aperRFQ, [](BeamContext& s) -> double& { return s.rfq.aperRFQ; },
     Bound::within(-input_range::kMaxApertureFactor, input_range::kMaxApertureFactor), 4},
};
constexpr CarriedValue<std::int32_t> kCarriedInts[] = {
    {"init_COSY", prmtr_line("init_COSY"), &LineSettings::init_COSY,
     [](BeamContext& s) -> std::int32_t& { return s.config.init_COSY; }, Bound::counts(0, 1), 4},
    {"write_ascii", prmtr_line("write_ascii"), &LineSettings::write_ascii,
     [](BeamContext& s) -> std::int32_t& { return s.config.write_ascii; }, Bound::counts(0, 1), 4},
    {"iwrite_rms", prmtr_line("iwrite_rms"), &LineSettings::iwrite_rms,
     [](BeamContext& s) -> std::int32_t& { return s.config.iwrite_rms; }, Bound::counts(0, 2), 4},
};
static_assert(member_count<LineSettings>() == std::size(kCarriedReals) + std::size(kCarriedInts),
              "LineSettings: every member needs its row among the carried values");
static_assert(member_count<SaveRow>() == 5, "SaveRow: every member needs its place in record 8");
template <class T, std::size_t N>
constexpr bool rows_within_layout(const CarriedValue<T> (&rows)[N]) {
  for (const auto& v : rows)
    if (v.since < 4 || v.since > kStateFileVersion) return false;
  return true;
}
static_assert(rows_within_layout(kCarriedReals) && rows_within_layout(kCarriedInts),
              "a carried value's first layout lies in 4..kStateFileVersion: a new value raises the layout");

// Record 8's length in layout `version`: the carried values it holds, the
// save row's three reals and two integers, the six test-particle counts,
// and from layout 5 on the statistics.
constexpr int lines_bytes(std::int32_t version) {
  int bytes = 3 * 8 + (2 + kMaxChargeStates) * 4;
  for (const auto& v : kCarriedReals) bytes += v.since <= version ? 8 : 0;
  for (const auto& v : kCarriedInts) bytes += v.since <= version ? 4 : 0;
  return bytes + (version >= 5 ? kStateSaveStatisticsBytes : 0);
}

LineSettings line_settings_in(const BeamContext& sim) {
  // The rows name the run's values for writing; here they are only read.
  auto& run = const_cast<BeamContext&>(sim);
  LineSettings set;
  for (const auto& v : kCarriedReals) set.*v.member = v.in_run(run);
  for (const auto& v : kCarriedInts) set.*v.member = v.in_run(run);
  return set;
}

SavePoint save_point_of(const BeamContext& sim, const SaveRow& row) {
  const auto pos = static_cast<std::size_t>(sim.state.ipos);
  SavePoint sp;
  sp.held = true;
  sp.elem_phase = sim.history.elem_rf_phase[pos];
  sp.lost = sim.stats.position_counts.n_lost[pos];
  sp.z_offset = sim.ref.z_offset;
  sp.frame = sim.frame;
  sp.stream = sim.numerics.rn;
  sp.lines_held = true;
  sp.settings = line_settings_in(sim);
  sp.row = row;
  sp.stats_held = true;
  sp.stats = save_statistics_at(sim, sim.state.ipos);
  return sp;
}

// Record 8 (layout 4 on): the values lines in front of the save point set
// for the lines behind it, where the save was made and the test particles
// behind the beam of each charge state: the carried reals (DWWACC,
// DWWMAX, aperRFQ), the save line's design energy, the row position, the
// statistics' phase origin (reals); the carried integers (init_COSY,
// write_ascii, iwrite_rms), the save line, the inside-an-element flag, the
// test-particle counts of states 1..6 (integers); of the carried values
// those layout `version` holds. From layout 5 on the statistics the save
// line's rows showed follow (for_each_statistics_value).
template <class L, class R, class N, class F>
void for_each_line_value(L& set, R& row, N& ntest, std::int32_t& inside, std::int32_t version, F&& f) {
  using namespace input_range;
  for (const auto& v : kCarriedReals)
    if (v.since <= version) f(set.*v.member, Field{v.name, v.bound}.set_by(v.set_by));
  f(row.line_energy, Field{"design energy at the save line (keV/u)", Bound::within(0.0, kMaxEnergy)});
  f(row.z, Field{"position of the save point's row", kPosition});
  f(row.origin_phase, Field{"phase origin of the save point's statistics", phase_bound(state_check::kMaxBeamPhase)});
  for (const auto& v : kCarriedInts)
    if (v.since <= version) f(set.*v.member, Field{v.name, v.bound}.set_by(v.set_by));
  f(row.line, Field{"save line", Bound::counts(0, kMaxElements)});
  f(inside, Field{"inside-an-element flag", Bound::counts(0, 1)});
  for (int iq = 1; iq <= kMaxChargeStates; ++iq)
    f(ntest[static_cast<std::size_t>(iq)],
      Field{"test particles", Bound::counts(0, kMaxParticles), -1, -1, iq}.set_by(prmtr_line("mhb")));
}

// The bounds of the statistics of the save line's rows (layout 5), from
// the bounds of the particles they are taken from. Every coordinate of a
// live particle lies within the bound of a lattice number, 1e15 (x, y
// within 1e4 cm, x', y' 1e4 rad, the phase 1e9 rad; dW/W, z and the
// positions of the frame within 1e15): a centroid, a largest excursion or
// an rms spread lies within it, a second moment within its square, and so
// does an emittance (at most the product of two rms spreads); the scaled
// emittances of the out.dat record (times beta*gamma or the energy-time
// factor) are bounded by their not being negative only. Twiss functions
// of a nearly degenerate beam grow without bound: finite.
constexpr double kMaxMoment1 = kMaxLatticeNumber;
constexpr double kMaxMoment2 = kMaxLatticeNumber * kMaxLatticeNumber;
constexpr Bound kCentroid = Bound::within(-kMaxMoment1, kMaxMoment1);
constexpr Bound kSpread = Bound::within(0.0, kMaxMoment1);
constexpr Bound kNotNegative = Bound::within(0.0, std::numeric_limits<double>::infinity());
constexpr Bound kSecond = Bound::within(-kMaxMoment2, kMaxMoment2);
constexpr Bound kEmittance = Bound::within(0.0, kMaxMoment2);

// A variance is taken as (sum v^2 - N c^2)/(N - 1) over at most every slot
// of the charge states: its rounding, a few units (2^-52) of every partial
// sum, leaves it below 0 by at most (slots + 3) 2^-52 times the mean
// square, the square of the centroid c plus the variance.
constexpr double kVarianceRounding =
    (static_cast<double>(kMaxChargeStates) * (kMaxParticles + 1) + 3.0) * std::numeric_limits<double>::epsilon();
Bound variance_bound(double centroid, double variance) {
  const double mean_square = centroid * centroid + (std::isfinite(variance) ? std::fabs(variance) : 0.0);
  return Bound::within(std::isfinite(mean_square) ? -kVarianceRounding * mean_square : 0.0, kMaxMoment2);
}

// The out.dat record of the save position, member by member (its 32 reals
// in member order, as the record holds them).
template <class T, class F>
void for_each_row_value(T& r, F&& f) {
  using D = std::remove_reference_t<decltype((r.xc))>;
  const std::pair<D&, Field> values[] = {
      {r.exn_rms4, {"4 exn_rms", kNotNegative}},       {r.eyn_rms4, {"4 eyn_rms", kNotNegative}},
      {r.ezn_rms4, {"4 ezn_rms", kNotNegative}},       {r.exn_max, {"exn_max", kNotNegative}},
      {r.eyn_max, {"eyn_max", kNotNegative}},          {r.ezn_max, {"ezn_max", kNotNegative}},
      {r.x_rms, {"x_rms", kSpread}},                   {r.xp_rms, {"x'_rms", kSpread}},
      {r.y_rms, {"y_rms", kSpread}},                   {r.yp_rms, {"y'_rms", kSpread}},
      {r.phi_rms, {"phi_rms", kSpread}},               {r.dww_rms, {"dW/W rms", kSpread}},
      {r.exn_level, {"exn level", kNotNegative}},      {r.eyn_level, {"eyn level", kNotNegative}},
      {r.ezn_level, {"ezn level", kNotNegative}},      {r.xc, {"Xc", kCentroid}},
      {r.xpc, {"X'c", kCentroid}},                     {r.yc, {"Yc", kCentroid}},
      {r.ypc, {"Y'c", kCentroid}},                     {r.phic, {"phase centroid", kCentroid}},
      {r.btgm, {"beta*gamma", kNotNegative}},          {r.w_mean, {"mean energy", kNotNegative}},
      {r.beam_max[0], {"unused slot", Bound::any()}},  {r.beam_max[1], {"Xmax", kSpread}},
      {r.beam_max[2], {"Ymax", kSpread}},              {r.beam_max[3], {"phi_max", kSpread}},
      {r.alpha_x, {"alpha_x", Bound::any()}},          {r.beta_x, {"beta_x", Bound::any()}},
      {r.alpha_y, {"alpha_y", Bound::any()}},          {r.beta_y, {"beta_y", Bound::any()}},
      {r.alpha_z, {"alpha_z", Bound::any()}},          {r.beta_z, {"beta_z", Bound::any()}},
  };
  static_assert(std::size(values) * sizeof(double) == sizeof(ElementStatsRow) &&
                    member_count<ElementStatsRow>() == 29,
                "ElementStatsRow: every member needs its place in record 8");
  for (const auto& [v, field] : values) {
    Field named = field;
    named.of = "of the save line's statistics";
    f(v, named);
  }
}

// A centroid of the six coordinates and their covariances (slot and row 0
// unused) of the beam or of a charge state.
template <class C, class F>
void for_each_centroid_value(C& centroid, int state, std::string_view of, F&& f) {
  for (int m = 0; m <= 6; ++m)
    f(centroid[static_cast<std::size_t>(m)], Field{"centroid", m == 0 ? Bound::any() : kCentroid, m, -1, state, of});
}
template <class C, class Sg, class F>
void for_each_covariance_value(const C& centroid, Sg& sigma, int state, std::string_view of, F&& f) {
  for (int m = 0; m <= 6; ++m)
    for (int j = 0; j <= 6; ++j) {
      const auto um = static_cast<std::size_t>(m), uj = static_cast<std::size_t>(j);
      Bound b = m == 0 || j == 0 ? Bound::any() : kSecond;
      if (m == j && m > 0) b = variance_bound(centroid[um], sigma[um][um]);
      f(sigma[um][uj], Field{"covariance", b, m, j, state, of});
    }
}

// The moments of the whole beam: per plane 1..3 the Twiss functions and
// the rms and largest emittances (slot 0 unused), the centroid and the
// covariances of the six coordinates.
template <class T, class F>
void for_each_moment_value(T& m, F&& f) {
  static_assert(member_count<BeamMoments>() == 7 && sizeof(BeamMoments) == (5 * 4 + 7 + 49) * sizeof(double),
                "BeamMoments: every member needs its place in record 8");
  constexpr std::string_view kOf = "of the save line's beam moments";
  using A = std::remove_reference_t<decltype((m.twiss_alpha))>;
  const std::pair<A&, std::string_view> planes[] = {{m.twiss_alpha, "Twiss alpha"},
                                                    {m.twiss_beta, "Twiss beta"},
                                                    {m.twiss_gamma, "Twiss gamma"},
                                                    {m.eps_rms, "rms emittance"},
                                                    {m.eps_max, "largest emittance"}};
  for (std::size_t k = 0; k < std::size(planes); ++k) {
    const Bound b = k < 3 ? Bound::any() : kEmittance;
    for (int pl = 0; pl <= 3; ++pl)
      f(planes[k].first[static_cast<std::size_t>(pl)],
        Field{planes[k].second, pl == 0 ? Bound::any() : b, pl, -1, 0, kOf});
  }
  for_each_centroid_value(m.centroid, 0, kOf, f);
  for_each_covariance_value(m.centroid, m.sigma, 0, kOf, f);
}

// The rest of record 8 from layout 5 on: the out.dat record of the save
// position, the beam moments, the centroids and the covariances of the
// charge states 0..6 (0 unused) and betgam0 (reals); the live and lost
// counts of the save position (integers).
static_assert(member_count<SaveStatistics>() == 7, "SaveStatistics: every member needs its place in record 8");
template <class T, class F>
void for_each_statistics_value(T& stats, F&& f) {
  constexpr std::string_view kOf = "of the save line's statistics";
  for_each_row_value(stats.row, f);
  for_each_moment_value(stats.moments, f);
  for (int iq = 0; iq <= kMaxChargeStates; ++iq)
    for_each_centroid_value(stats.centroids[static_cast<std::size_t>(iq)], iq, iq == 0 ? "(unused)" : kOf, f);
  for (int iq = 0; iq <= kMaxChargeStates; ++iq) {
    const auto q = static_cast<std::size_t>(iq);
    if (iq == 0) {
      for (auto& row : stats.sigma[0])
        for (auto& v : row) f(v, Field{"covariance of charge state 0 (unused)", Bound::any()});
    } else {
      for_each_covariance_value(stats.centroids[q], stats.sigma[q], iq, kOf, f);
    }
  }
  f(stats.betgam0, Field{"reference beta*gamma", kNotNegative, -1, -1, 0, kOf});
  const Bound capacity = Bound::counts(0, std::int64_t{kMaxChargeStates} * (kMaxParticles + 1));
  f(stats.live, Field{"live count", capacity, -1, -1, 0, kOf});
  f(stats.lost, Field{"lost count", capacity, -1, -1, 0, kOf});
}

// Record 7: the random stream: its member and variant, the flags of its
// set-up, seed and tables, the register's two indices (integers); the two
// shuffle tables (reals; the single-precision one widened exactly); the
// register (integers).
void put_stream(RecordOut& rec, const RnState& s) {
  rec.put(s.seed).put(s.option);
  for (const bool b : {s.init_needed, s.seed_set, s.table_filled, s.table_r4_filled, s.reg_filled})
    rec.put(std::int32_t{b ? 1 : 0});
  rec.put(s.reg_i).put(s.reg_j);
  rec.put(std::span<const double>(&s.table[1], kRnShuffleSize));
  for (int k = 1; k <= kRnShuffleSize; ++k)
    rec.put(static_cast<double>(s.table_r4[static_cast<std::size_t>(k)]));
  rec.put(std::span<const std::int32_t>(&s.reg[1], kRnRegisterSize));
}

// Records 8..15 (6..13 of the second layout, 4..11 of the first): one
// array per record, over the charge states 1..NQTOT (the group charges over
// the groups 1..n_groups), passed to f with the record's content as a
// message names it. The run scalars size them.
template <class S, class F>
void for_each_state_array(S& sim, F&& f) {
  auto& c = sim.config;
  auto& g = sim.charge_groups;
  auto states = [&](auto& a) { return std::span(&a[1], static_cast<std::size_t>(c.NQTOT)); };
  f("NPAT", states(c.NPAT));
  f("QQ", states(c.QQ));
  f("AMASS", states(c.AMASS));
  f("CURRENT", states(sim.current.CURRENT));
  f("the macro-particle charges", states(sim.current.qmacro));
  f("the mean phases", states(sim.qphase.qstate_phase_origin));
  f("the group charges", std::span(&g.q_group[1], static_cast<std::size_t>(g.n_groups)));
  f("the groups of the charge states", states(g.group_of_state));
}

// The values of those records with their bounds, f(k, value, field) with
// k = 0..7 the record's place among them: NPAT within the capacity, QQ and
// AMASS as velmo.dat allows them, CURRENT as velmo.dat and a prmtr current
// line allow it, the macro-particle charge CURRENT/FREQB/(NPAT + 1) within
// the largest current over the lowest frequency, the mean phases within
// the bound of a particle's phase, the group charges as charge numbers and
// each state's group among the groups.
template <class S, class F>
void for_each_state_value(S& sim, F&& f) {
  using namespace input_range;
  auto& c = sim.config;
  auto& g = sim.charge_groups;
  for (int iq = 1; iq <= c.NQTOT; ++iq) f(0, c.NPAT[iq], Field{"NPAT", Bound::counts(0, kMaxParticles), iq});
  for (int iq = 1; iq <= c.NQTOT; ++iq)
    f(1, c.QQ[iq], Field{"QQ", Bound::within(-kMaxChargeNumber, kMaxChargeNumber), iq}.set_by(keyword_line("strip")));
  for (int iq = 1; iq <= c.NQTOT; ++iq) f(2, c.AMASS[iq], Field{"AMASS", Bound::positive(kMaxMassNumber), iq});
  for (int iq = 1; iq <= c.NQTOT; ++iq)
    f(3, sim.current.CURRENT[iq], Field{"CURRENT", Bound::within(0.0, kMaxCurrent, " mA"), iq}.set_by(prmtr_line("current")));
  for (int iq = 1; iq <= c.NQTOT; ++iq)
    f(4, sim.current.qmacro[iq],
      Field{"macro-particle charge", Bound::within(0.0, kMaxCurrent * 1e-3 / kMinFrequency, " C"), iq}.set_by(
          prmtr_line("current")));
  for (int iq = 1; iq <= c.NQTOT; ++iq)
    f(5, sim.qphase.qstate_phase_origin[iq], Field{"mean phase", phase_bound(state_check::kMaxBeamPhase), -1, -1, iq});
  for (int k = 1; k <= g.n_groups; ++k)
    f(6, g.q_group[k], Field{"charge of group", Bound::within(-kMaxChargeNumber, kMaxChargeNumber), k});
  for (int iq = 1; iq <= c.NQTOT; ++iq)
    f(7, g.group_of_state[iq], Field{"group", Bound::counts(0, g.n_groups), -1, -1, iq});
}

// One record per particle slot 0..NPAT(iq) of each state (from layout 4
// on 0..NPAT(iq) + ntest(iq), the test particles behind the beam
// included, and z last: in the element the particle was lost in, where).
// A live particle (status 0) lies within the bounds of a particle file
// (read_dis.dat's): x, y within 1e4 cm, x', y' 1e4 rad, the phase 1e9
// rad, v/c in (1e-6, 1); its Q/A is that of its state, QQ/AMASS (the
// particles take it from QQ, which a later grouping of the charge states
// moves to its group's charge by less than kChargeTol: the bound allows
// that, and the rounding of the division, a few units of the last place).
// A lost one (status -1) keeps the values it was lost with, finite. Every z
// lies within the bound of a position.
template <class S, class F>
void for_each_particle_value(S& sim, std::int32_t iq, std::int32_t i, bool with_z, F&& f) {
  using namespace input_range;
  auto& p = sim.particles;
  const bool live = p.status[iq][i] == kLive;
  auto bound = [live](Bound b) { return live ? b : Bound::any(); };
  auto field = [&](std::string_view name, Bound b) { return Field{name, b, -1, -1, iq, {}, i}; };
  const double q = sim.config.QQ[iq];
  const double a = sim.config.AMASS[iq];
  const double slack = kChargeTol + 4.0 * std::numeric_limits<double>::epsilon() * (std::fabs(q) + kChargeTol);
  const Bound qa = Bound::within((q - slack) / a, (q + slack) / a);
  f(p.x[iq][i], field("x", bound(Bound::within(-kMaxCoordinate, kMaxCoordinate, " cm"))));
  f(p.xp[iq][i], field("x'", bound(Bound::within(-kMaxSlope, kMaxSlope, " rad"))));
  f(p.y[iq][i], field("y", bound(Bound::within(-kMaxCoordinate, kMaxCoordinate, " cm"))));
  f(p.yp[iq][i], field("y'", bound(Bound::within(-kMaxSlope, kMaxSlope, " rad"))));
  f(p.phase[iq][i], field("phase", bound(Bound::within(-kMaxPhaseRad, kMaxPhaseRad, " rad"))));
  f(p.beta[iq][i], field("speed beta", bound(Bound::inside(kMinBeta, 1.0))));
  f(p.status[iq][i], field("status", Bound::counts(kLost, kLive)));
  f(p.qa[iq][i], field("Q/A (its charge state's QQ/AMASS)", bound(qa)));
  if (with_z) f(p.z[iq][i], field("z", kPosition).set_by(keyword_line("drift")));
}

void take(RecordIn& rec, double& v) { v = rec.get_double(); }
void take(RecordIn& rec, std::int32_t& v) { v = rec.get_int(); }

void give(RecordOut& rec, double v) { rec.put(v); }
void give(RecordOut& rec, std::int32_t v) { rec.put(v); }

// The walkers' three uses: writing, reading, checking what was read.
auto writer(RecordOut& rec) {
  return [&rec](const auto& v, const Field&) { give(rec, v); };
}
auto reader(RecordIn& rec) {
  return [&rec](auto& v, const Field&) { take(rec, v); };
}
auto checker(std::string_view file, long record) {
  return [file, record](const auto& v, const Field& f) {
    if (!f.bound.holds(static_cast<double>(v)))
      state_check::bounded(file, record, field_name(f), static_cast<double>(v), f.bound);
  };
}

void write_state(const BeamContext& sim, std::string_view name, const SaveRow& row) {
  UnformattedOut out(sim.units, name);

  RecordOut mark;
  mark.put(kStateFileTag).put(kStateFileVersion);
  out.write(mark);

  RecordOut r1;
  for_each_scalar(sim, writer(r1));
  out.write(r1);

  // The phases of the element being run (an RFQ resumes from them).
  RecordOut r2;
  const ElementPhases phases{sim.ref.elem_phase, sim.history.ref_phase_out[sim.state.ipos]};
  for_each_element_phase(phases, writer(r2));
  out.write(r2);

  RecordOut r3;
  for_each_rfq_switch(sim, writer(r3));
  out.write(r3);

  RecordOut requests;
  for_each_request(sim, writer(requests));
  out.write(requests);

  const SavePoint sp = save_point_of(sim, row);
  RecordOut place;
  for_each_place_value(sp, writer(place));
  out.write(place);

  RecordOut stream;
  put_stream(stream, sp.stream);
  out.write(stream);

  RecordOut lines;
  std::int32_t inside = sp.row.inside_element ? 1 : 0;
  for_each_line_value(sp.settings, sp.row, sim.npat.ntest, inside, kStateFileVersion, writer(lines));
  for_each_statistics_value(sp.stats, writer(lines));
  out.write(lines);

  for_each_state_array(sim, [&](std::string_view, auto values) {
    RecordOut rec;
    rec.put(values);
    out.write(rec);
  });

  RecordOut rp;
  for (std::int32_t iq = 1; iq <= sim.config.NQTOT; ++iq)
    for (std::int32_t i = 0; i <= sim.config.NPAT[iq] + sim.npat.ntest[iq]; ++i) {
      rp.clear();
      for_each_particle_value(sim, iq, i, true, writer(rp));
      out.write(rp);
    }
  out.close();
}

// Record 8: each value within the bounds of the line or parameter that
// sets it; the statistics of the save line's rows from layout 5 on (a file
// of layout 4 holds none: its restart takes them afresh).
void read_line_settings(RecordIn& rec, std::string_view name, std::int32_t version, long record, SavePoint& sp,
                        std::array<std::int32_t, kMaxChargeStates + 1>& ntest) {
  std::int32_t inside = 0;
  for_each_line_value(sp.settings, sp.row, ntest, inside, version, reader(rec));
  if (version >= 5) for_each_statistics_value(sp.stats, reader(rec));
  for_each_line_value(sp.settings, sp.row, ntest, inside, version, checker(name, record));
  if (version >= 5) for_each_statistics_value(sp.stats, checker(name, record));
  sp.row.inside_element = inside == 1;
  sp.lines_held = true;
  sp.stats_held = version >= 5;
}

// The layout of the file from its first record: the mark of a later
// layout, or the run scalars of the first layout (which holds no pending
// requests). Anything else is refused by name. Returns the layout version
// and leaves the record of the run scalars in r1.
std::int32_t read_layout(UnformattedIn& in, std::string_view name, RecordIn& r1) {
  RecordIn first = in.read();
  const std::size_t bytes = first.bytes_left();
  if (bytes == static_cast<std::size_t>(kStateScalarBytes)) {
    r1 = std::move(first);
    return 1;
  }
  if (bytes != static_cast<std::size_t>(kMarkBytes) || first.get_int() != kStateFileTag)
    fatal(fmt::format(" beam-state file {}, record 1: its first record ({} bytes) is neither the layout "
                      "mark nor the run scalars of a beam-state file; it is not a beam state this "
                      "program wrote",
                      name, bytes));
  const std::int32_t version = first.get_int();
  if (version < 2 || version > kStateFileVersion)
    fatal(fmt::format(" beam-state file {}, record 1: layout version {}; this program reads the "
                      "versions 1 to {}",
                      name, version, kStateFileVersion));
  r1 = state_check::record(in, name, version, 2, static_cast<std::size_t>(kStateScalarBytes),
                           "the run scalars");
  return version;
}

void read_place(RecordIn& rec, std::string_view name, long record, SavePoint& sp) {
  for_each_place_value(sp, reader(rec));
  for_each_place_value(sp, checker(name, record));
  state_check::frame(name, record, "entrance", sp.frame.entry);
  state_check::frame(name, record, "exit", sp.frame.exit);
}

void read_stream(RecordIn& rec, std::string_view name, long record, RnState& s) {
  s = RnState{};
  s.seed = rec.get_int();
  s.option = rec.get_int();
  for (bool* b : {&s.init_needed, &s.seed_set, &s.table_filled, &s.table_r4_filled, &s.reg_filled}) {
    const std::int32_t v = rec.get_int();
    state_check::count(name, record, "a flag of the random stream", v, 0, 1);
    *b = v == 1;
  }
  s.reg_i = rec.get_int();
  s.reg_j = rec.get_int();
  rec.get(std::span<double>(&s.table[1], kRnShuffleSize));
  for (int k = 1; k <= kRnShuffleSize; ++k) state_check::finite(name, record, s.table[static_cast<std::size_t>(k)]);
  // The single-precision table, widened exactly in the file: within 0..1
  // before it is narrowed back (0 where it is not filled).
  for (int k = 1; k <= kRnShuffleSize; ++k) {
    const double v = rec.get_double();
    state_check::within(name, record,
                        fmt::format("entry {} of the single-precision shuffle table of the random stream", k), v,
                        0.0, 1.0);
    s.table_r4[static_cast<std::size_t>(k)] = static_cast<float>(v);
  }
  rec.get(std::span<std::int32_t>(&s.reg[1], kRnRegisterSize));
  state_check::stream(name, record, s);
}

void read_state(BeamContext& sim, std::string_view name) {
  RunConfig& c = sim.config;
  UnformattedIn in(sim.units, name);

  RecordIn r1({}, std::string(name), 0);
  const std::int32_t version = read_layout(in, name, r1);
  // Record numbers in messages: the mark shifts every record by one.
  const long scalars = version == 1 ? 1 : 2;
  long record = scalars;
  auto next = [&](std::size_t bytes, std::string_view content) {
    return state_check::record(in, name, version, ++record, bytes, content);
  };

  // The counts of the run scalars size the later records: every scalar is
  // checked before any later record is read.
  for_each_scalar(sim, reader(r1));
  for_each_scalar(sim, checker(name, scalars));

  // The next record holds the phases an RFQ resumes from, not the
  // element's own; the second is also the exit phase a chain goes on from.
  {
    RecordIn r2 = next(2 * 8, "the phases of the element being run");
    ElementPhases phases;
    for_each_element_phase(phases, reader(r2));
    for_each_element_phase(phases, checker(name, record));
    sim.ref.rfq_resume_phase = phases.phase;
    sim.ref.rfq_resume_exit_phase = phases.exit_phase;
  }

  {
    RecordIn r3 = next(6 * 8, "the AijRFQ switches");
    for_each_rfq_switch(sim, reader(r3));
    for_each_rfq_switch(sim, checker(name, record));
  }

  if (version == 1) {
    // A file of the first layout holds the switches of the pending output
    // requests but not the requests behind them: they are not resumed.
    sim.state.outSC = 0;
    sim.state.dev_field = 0;
  } else {
    RecordIn rq = next(static_cast<std::size_t>(kStateRequestBytes), "the pending requests");
    for_each_request(sim, reader(rq));
    for_each_request(sim, checker(name, record));
  }

  // The save point's place and the random stream (layout 3 on).
  SavePoint sp;
  sp.layout = version;
  sp.scalars_record = scalars;
  if (version >= 3) {
    RecordIn place = next(static_cast<std::size_t>(kStatePlaceBytes), "the place of the save point");
    read_place(place, name, record, sp);
    sp.place_record = record;
    RecordIn stream = next(static_cast<std::size_t>(kStateStreamBytes), "the random stream");
    read_stream(stream, name, record, sp.stream);
    sp.held = true;
  }
  // The state lines leave for later lines and the test particles (layout
  // 4 on); a file of an earlier layout holds no test particles.
  std::array<std::int32_t, kMaxChargeStates + 1> ntest{};
  long lines_record = 0;
  if (version >= 4) {
    RecordIn lines = next(static_cast<std::size_t>(lines_bytes(version)), "the line settings");
    lines_record = record;
    sp.lines_record = record;
    read_line_settings(lines, name, version, record, sp, ntest);
  }
  sim.save_point = sp;

  // One array per record, each value then checked in record order.
  const long npat_record = record + 1;
  for_each_state_array(sim, [&](std::string_view content, auto values) { next(values.size_bytes(), content).get(values); });
  for_each_state_value(sim, [&](int k, auto& v, const Field& f) { checker(name, npat_record + k)(v, f); });
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
    if (version >= 4)
      state_check::count(name, lines_record, fmt::format("test particles of charge state {}", iq),
                         ntest[static_cast<std::size_t>(iq)], 0, kMaxParticles - c.NPAT[iq]);
  sim.npat.ntest = ntest;

  const bool with_z = version >= 4;
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
    for (std::int32_t i = 0; i <= c.NPAT[iq] + ntest[static_cast<std::size_t>(iq)]; ++i) {
      RecordIn rp = next(static_cast<std::size_t>(with_z ? kStateParticleBytesV4 : kStateParticleBytes),
                         "a particle");
      for_each_particle_value(sim, iq, i, with_z, reader(rp));
      for_each_particle_value(sim, iq, i, with_z, checker(name, record));
    }
  state_check::file_end(in, name, version, record);
}

// Calls f(record, offset, integer, field) for every field of a file of
// the current layout holding sim's beam, in file order.
template <class F>
void for_each_field(BeamContext& sim, F&& f) {
  long record = 0;
  std::size_t offset = 0;
  auto at = [&](long r) {
    record = r;
    offset = 0;
    return [&](auto& v, const Field& field) {
      f(record, offset, std::is_same_v<std::decay_t<decltype(v)>, std::int32_t>, field);
      offset += sizeof(v);
    };
  };
  for_each_scalar(sim, at(2));
  ElementPhases phases{sim.ref.rfq_resume_phase, sim.ref.rfq_resume_exit_phase};
  for_each_element_phase(phases, at(3));
  for_each_rfq_switch(sim, at(4));
  for_each_request(sim, at(5));
  for_each_place_value(sim.save_point, at(6));
  std::int32_t inside = sim.save_point.row.inside_element ? 1 : 0;
  auto lines = at(8);
  for_each_line_value(sim.save_point.settings, sim.save_point.row, sim.npat.ntest, inside, kStateFileVersion, lines);
  for_each_statistics_value(sim.save_point.stats, lines);
  std::array<std::size_t, 8> state_offset{};
  for_each_state_value(sim, [&](int k, auto& v, const Field& field) {
    const auto uk = static_cast<std::size_t>(k);
    f(9 + k, state_offset[uk], std::is_same_v<std::decay_t<decltype(v)>, std::int32_t>, field);
    state_offset[uk] += sizeof(v);
  });
  long r = 8 + 8;
  for (std::int32_t iq = 1; iq <= sim.config.NQTOT; ++iq)
    for (std::int32_t i = 0; i <= sim.config.NPAT[iq] + sim.npat.ntest[iq]; ++i)
      for_each_particle_value(sim, iq, i, true, at(++r));
}

}  // namespace

SaveStatistics save_statistics_at(const BeamContext& sim, std::int32_t pos) {
  const auto p = static_cast<std::size_t>(pos);
  const BeamStats& bs = sim.stats;
  return SaveStatistics{bs.element_stats[p],  sim.beam_moments, bs.qstate_centroids,
                        bs.q_sigma,           sim.ref.betgam0,  bs.position_counts.n_live[p],
                        bs.position_counts.n_lost[p]};
}

void show_save_statistics(BeamContext& sim, std::int32_t pos, const SaveStatistics& stats) {
  const auto p = static_cast<std::size_t>(pos);
  BeamStats& bs = sim.stats;
  bs.element_stats[p] = stats.row;
  bs.position_counts.n_live[p] = stats.live;
  bs.position_counts.n_lost[p] = stats.lost;
  sim.beam_moments = stats.moments;
  bs.qstate_centroids = stats.centroids;
  bs.q_sigma = stats.sigma;
  sim.ref.betgam0 = stats.betgam0;
}

namespace {

// A saved statistic is the one its particles give where it agrees with it
// to this fraction of its size. The file stores every value bit for bit,
// and the statistics pass sums the same particles in the same order for
// any thread count, so the two agree exactly; the fraction leaves room for
// sums taken in another order (N eps, 2.2e-10 over the 996012 slots of a
// beam), and lies far below the five decimals out.dat shows them with.
constexpr double kStatisticsAgreement = 1e-9;

// The size a value is compared at: its own, and for a value that a beam
// about the axis makes zero (a centroid, a correlation, a Twiss alpha) the
// spread of its plane as well.
bool agrees(double fresh, double saved, double spread) {
  return std::fabs(fresh - saved) <= kStatisticsAgreement * (std::fabs(fresh) + std::fabs(saved) + spread);
}

}  // namespace

void check_save_statistics(std::string_view file, long record, const SaveStatistics& saved,
                           const SaveStatistics& fresh, StateRange range, bool energies) {
  auto check = [&](std::string_view what, double f, double v, double spread) {
    if (!agrees(f, v, spread))
      state_check::refuse_statistic(file, record, what, v, f);
  };
  constexpr std::string_view kRow = "of the save line's statistics";
  constexpr std::string_view kMoments = "of the save line's beam moments";
  // What the particles alone give: their transverse coordinates and their
  // mean energy. The phase and energy deviations are taken about the
  // reference's phase and energy (and a chain's, an RFQ bunch's, the
  // states' mean phases in time mode), which a restarted run sets up anew
  // at its entrance and which may differ from the saving run's in their
  // last digits; beta*gamma is the reference's, and normalises the
  // emittances, which are compared as its multiples.
  const ElementStatsRow& a = saved.row;
  const ElementStatsRow& b = fresh.row;
  const double bg = b.btgm != 0.0 ? a.btgm / b.btgm : 1.0;
  const struct {
    std::string_view name;
    double saved, fresh, spread;
  } row[] = {
      {"4 exn_rms", a.exn_rms4, b.exn_rms4 * bg, 0.0}, {"4 eyn_rms", a.eyn_rms4, b.eyn_rms4 * bg, 0.0},
      {"exn_max", a.exn_max, b.exn_max * bg, 0.0},     {"eyn_max", a.eyn_max, b.eyn_max * bg, 0.0},
      {"exn level", a.exn_level, b.exn_level * bg, 0.0}, {"eyn level", a.eyn_level, b.eyn_level * bg, 0.0},
      {"x_rms", a.x_rms, b.x_rms, 0.0},               {"x'_rms", a.xp_rms, b.xp_rms, 0.0},
      {"y_rms", a.y_rms, b.y_rms, 0.0},               {"y'_rms", a.yp_rms, b.yp_rms, 0.0},
      {"Xc", a.xc, b.xc, b.x_rms},                    {"X'c", a.xpc, b.xpc, b.xp_rms},
      {"Yc", a.yc, b.yc, b.y_rms},                    {"Y'c", a.ypc, b.ypc, b.yp_rms},
      {"mean energy", a.w_mean, b.w_mean, 0.0},       {"Xmax", a.beam_max[1], b.beam_max[1], 0.0},
      {"Ymax", a.beam_max[2], b.beam_max[2], 0.0},    {"alpha_x", a.alpha_x, b.alpha_x, 1.0},
      {"beta_x", a.beta_x, b.beta_x, 0.0},            {"alpha_y", a.alpha_y, b.alpha_y, 1.0},
      {"beta_y", a.beta_y, b.beta_y, 0.0},
  };
  for (const auto& v : row)
    if (energies || v.name != "mean energy") check(fmt::format("{} {}", v.name, kRow), v.fresh, v.saved, v.spread);
  // The centroid and covariances of x, x', y and y' (coordinates 1 to 4) of
  // the whole beam and of each charge state the statistics take, and each
  // state's mean energy (its sixth centroid): a centroid at its
  // coordinate's rms spread, a covariance at the product of its two.
  auto moments = [&](const std::array<double, 7>& c_saved, const std::array<double, 7>& c_fresh, const Sym6& s_saved,
                     const Sym6& s_fresh, std::string_view of, bool mean_energy) {
    auto spread = [&](int m) { return std::sqrt(std::fabs(s_fresh[static_cast<std::size_t>(m)][static_cast<std::size_t>(m)])); };
    for (int m = 1; m <= 4; ++m) {
      const auto um = static_cast<std::size_t>(m);
      check(fmt::format("centroid({}) {}", m, of), c_fresh[um], c_saved[um], spread(m));
      for (int j = 1; j <= 4; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        check(fmt::format("covariance({}, {}) {}", m, j, of), s_fresh[um][uj], s_saved[um][uj], spread(m) * spread(j));
      }
    }
    if (mean_energy && energies) check(fmt::format("centroid(6) {}", of), c_fresh[6], c_saved[6], 0.0);
  };
  moments(saved.moments.centroid, fresh.moments.centroid, saved.moments.sigma, fresh.moments.sigma, kMoments, false);
  for (int iq = range.first; iq <= range.last; ++iq) {
    const auto q = static_cast<std::size_t>(iq);
    moments(saved.centroids[q], fresh.centroids[q], saved.sigma[q], fresh.sigma[q],
            fmt::format("of charge state {} {}", iq, kRow), true);
  }
}

std::vector<StateField> beam_state_fields(BeamContext& sim) {
  std::vector<StateField> fields;
  for_each_field(sim, [&](long record, std::size_t offset, bool integer, const Field& f) {
    fields.push_back(StateField{record, offset, integer, field_name(f), f.bound, f.carries});
  });
  return fields;
}

std::vector<CarriedState> carried_state() {
  // The fields of a file holding one particle of one charge state: every
  // record that carries state has a field then.
  auto sim = std::make_unique<BeamContext>();
  sim->config.NQTOT = 1;
  sim->config.QQ[1] = 1.0;
  sim->config.AMASS[1] = 1.0;
  std::vector<CarriedState> carried;
  for_each_field(*sim, [&](long record, std::size_t, bool, const Field& f) {
    if (f.carries.kind == Carrier::Kind::none) return;
    auto c = std::find_if(carried.begin(), carried.end(), [&](const CarriedState& s) {
      return s.carrier.kind == f.carries.kind && s.carrier.name == f.carries.name;
    });
    if (c == carried.end()) c = carried.insert(carried.end(), CarriedState{f.carries, {}, {}});
    const std::string name(f.name);
    if (std::find(c->fields.begin(), c->fields.end(), name) == c->fields.end()) c->fields.push_back(name);
    if (f.particle >= 0)
      c->particle_records = true;
    else if (std::find(c->records.begin(), c->records.end(), record) == c->records.end())
      c->records.push_back(record);
  });
  for (CarriedState& c : carried) std::sort(c.records.begin(), c.records.end());
  return carried;
}

int state_lines_bytes(std::int32_t version) { return lines_bytes(version); }

void restore_line_settings(BeamContext& sim, const SavePoint& sp) {
  for (const auto& v : kCarriedReals)
    if (v.since <= sp.layout) v.in_run(sim) = sp.settings.*v.member;
  for (const auto& v : kCarriedInts)
    if (v.since <= sp.layout) v.in_run(sim) = sp.settings.*v.member;
}

void State(BeamContext& sim, std::string_view name, std::string_view mode) {
  if (index_nocase(mode, "read") > 0) {
    read_state(sim, name);
  } else if (index_nocase(mode, "write") > 0) {
    // Saved at a line: its row shows the line's end, and inside a phase
    // chain its statistics take the chain's exit phase as origin.
    const std::int32_t pos = sim.state.ipos;
    const auto p = static_cast<std::size_t>(pos);
    write_state(sim, name,
                SaveRow{pos, sim.history.ref_W_out[p], sim.elements.elem_pos[p], sim.history.ref_phase_out[p], false});
  } else {
    fatal(" Wrong argument in subroutine State ");
  }
}

void save_state_inside_element(BeamContext& sim, std::string_view name, std::int32_t save_line, double z) {
  const auto line = static_cast<std::size_t>(save_line);
  write_state(sim, name,
              SaveRow{save_line, sim.history.ref_W_out[line], z, sim.ref_path(sim.ref.nstep, kRefPhase), true});
}

}  // namespace linac
