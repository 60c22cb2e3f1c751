#include "beam/beam_state.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <limits>
#include <type_traits>
#include <utility>

#include <cmath>

#include "common/constants.hpp"
#include "common/input_ranges.hpp"
#include "beam/beam_context.hpp"
#include "beam/beam_state_checks.hpp"
#include "common/text_utils.hpp"
#include "platform/fatal.hpp"
#include "platform/unformatted.hpp"

namespace linac {

namespace {

// The file layout, described once and walked by both the writer and the
// reader, so that the two directions cannot disagree. Each walker calls f
// on the fields in file order; S is the context or its const form.

// The layout mark, record 1 of the current layout: the tag and the layout
// version. A file of the first layout begins with the run scalars instead.
constexpr int kMarkBytes = 8;

// Record 2 (record 1 of the first layout): the run scalars (7 + 1 + 2
// reals, 10 + 4 + 12 integers).
template <class S, class F>
void for_each_scalar(S& sim, F&& f) {
  auto& c = sim.config;
  auto& s = sim.state;
  auto& r = sim.ref;
  auto& g = sim.charge_groups;
  f(r.QDESIGN), f(r.ADESIGN), f(r.w0), f(r.harm), f(r.wavelength_2pi);
  f(sim.current.scur), f(sim.current.Cneutr);
  f(c.ISOL), f(c.IFLAG2D), f(c.NQTOT), f(c.nqtot0), f(c.nqtot1), f(c.IFLAG_QQ);
  f(s.IRIARFQ), f(s.iflag_t), f(c.iflag_dudt), f(s.iflag_chain);
  f(sim.bend.delta1);
  f(c.IFLAG_LEV), f(s.IFLAG_LOG), f(c.ndraw), f(sim.corr.MONERR);
  f(sim.sc.zlhSC), f(sim.bend.delta2);
  f(c.nharm_sc), f(c.IFLAG_UPD), f(sim.sc.NXGRD), f(sim.sc.NYGRD), f(sim.sc.NZGRD);
  f(s.outSC), f(s.iflag_accep), f(s.dev_field), f(c.iflag_ebfld);
  f(g.n_groups), f(g.group_lo), f(g.group_hi);
}

// Record 5: the requests pending at the save point, so that a later run
// resumes them where the run that saved the file would go on: the out_q.dat
// switch, the space-charge output request (step, mode, RFQ cell, cell
// increment, files-pending flag; the crossing point of the field lines,
// cm) and the field-extraction line (x, y, cm; the z and the integrated
// E_z carried from element to element, cm and V).
template <class S, class F>
void for_each_request(S& sim, F&& f) {
  auto& q = sim.prmtr.outsc;
  auto& d = sim.prmtr.dev_field_line;
  f(sim.config.outQ);
  f(q.step), f(q.mode), f(q.cell), f(q.increment), f(q.files_pending);
  f(q.cross_x), f(q.cross_y), f(q.cross_z);
  f(d.x0), f(d.y0), f(d.z_run), f(d.u_run);
}

// Record 6: the place of the save point, so that a run restarted there
// goes on as the saving run went on: the element phase of the save
// position (a chain carries it), the bending-magnet path excess, the
// element frame (entrance and exit copies: origin, then the three axes row
// by row) and the particles lost in the line whose statistics the position
// shows.
template <class P, class F>
void for_each_place_value(P& sp, F&& f) {
  f(sp.elem_phase), f(sp.z_offset);
  for (auto* frame : {&sp.frame.entry, &sp.frame.exit}) {
    for (auto& v : frame->origin) f(v);
    for (auto& row : frame->axes)
      for (auto& v : row) f(v);
  }
  f(sp.lost);
}

// A record of reals carried whole (every member a real): its values are
// its bytes as reals in member order, so a member added to it later is
// carried, and checked finite, without a change here.
template <class T>
struct Whole {
  T& value;
  std::string_view what;  // the record, as a message names it
  static constexpr std::size_t kReals = sizeof(T) / sizeof(double);
  static_assert(std::is_trivially_copyable_v<std::remove_const_t<T>> && sizeof(T) % sizeof(double) == 0 &&
                    alignof(T) == alignof(double),
                "a record carried whole holds reals only");
};
template <class T>
Whole<T> whole(T& value, std::string_view what) {
  return Whole<T>{value, what};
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
  const RunConfig& c = sim.config;
  sp.settings = LineSettings{c.DWWACC, c.DWWMAX, sim.rfq.aperRFQ, c.init_COSY, c.write_ascii, c.iwrite_rms};
  sp.row = row;
  sp.stats_held = true;
  sp.stats = save_statistics_at(sim, sim.state.ipos);
  return sp;
}

// Record 8 (layout 4 on): the values lines in front of the save point set
// for the lines behind it, where the save was made and the test particles
// behind the beam of each charge state: DWWACC, DWWMAX, aperRFQ, the save
// line's design energy, the row position, the statistics' phase origin
// (reals); init_COSY, write_ascii, iwrite_rms, the save line, the
// inside-an-element flag, the test-particle counts of states 1..6
// (integers). From layout 5 on the statistics the save line's rows showed
// follow (for_each_statistics_value). The walker lists every member of
// LineSettings and SaveRow: a member added to either without a place here
// stops the build.
static_assert(sizeof(LineSettings) == 3 * 8 + 3 * 4 + 4, "LineSettings: every member needs its place in record 8");
static_assert(sizeof(SaveRow) == 8 + 3 * 8 + 8, "SaveRow: every member needs its place in record 8");
template <class L, class R, class N, class F>
void for_each_line_value(L& set, R& row, N& ntest, std::int32_t& inside, F&& f) {
  f(set.DWWACC), f(set.DWWMAX), f(set.aperRFQ), f(row.line_energy), f(row.z), f(row.origin_phase);
  f(set.init_COSY), f(set.write_ascii), f(set.iwrite_rms), f(row.line), f(inside);
  for (int iq = 1; iq <= kMaxChargeStates; ++iq) f(ntest[static_cast<std::size_t>(iq)]);
}

// The rest of record 8 from layout 5 on: the out.dat record of the save
// position, the beam moments, the centroids and the covariances of the
// charge states 0..6, each whole, and betgam0 (reals); the live and lost
// counts of the save position (integers). The walker lists every member of
// SaveStatistics: a member added to it without a place here stops the
// build (the records carried whole carry their new members themselves).
static_assert(sizeof(SaveStatistics) == static_cast<std::size_t>(kStateSaveStatisticsBytes),
              "SaveStatistics: every member needs its place in record 8");
template <class T, class F>
void for_each_statistics_value(T& stats, F&& f) {
  f(whole(stats.row, "the save line's out.dat statistics")), f(whole(stats.moments, "the save line's beam moments"));
  f(whole(stats.centroids, "the save line's charge-state centroids"));
  f(whole(stats.sigma, "the save line's charge-state covariances"));
  f(stats.betgam0), f(stats.live), f(stats.lost);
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

// One record per particle slot 0..NPAT(iq) of each state (from layout 4
// on 0..NPAT(iq) + ntest(iq), the test particles behind the beam
// included, and z last: in the element the particle was lost in, where).
template <class P, class F>
void for_each_particle_value(P& p, std::int32_t iq, std::int32_t i, F&& f) {
  f(p.x[iq][i]), f(p.xp[iq][i]), f(p.y[iq][i]), f(p.yp[iq][i]);
  f(p.phase[iq][i]), f(p.beta[iq][i]), f(p.status[iq][i]), f(p.qa[iq][i]);
}

void take(RecordIn& rec, double& v) { v = rec.get_double(); }
void take(RecordIn& rec, std::int32_t& v) { v = rec.get_int(); }
template <class T>
void take(RecordIn& rec, Whole<T> w) {
  std::array<double, Whole<T>::kReals> reals{};
  rec.get(std::span<double>(reals));
  w.value = std::bit_cast<T>(reals);
}

void give(RecordOut& rec, double v) { rec.put(v); }
void give(RecordOut& rec, std::int32_t v) { rec.put(v); }
template <class T>
void give(RecordOut& rec, Whole<T> w) {
  const auto reals = std::bit_cast<std::array<double, Whole<T>::kReals>>(w.value);
  rec.put(std::span<const double>(reals));
}

void write_state(const BeamContext& sim, std::string_view name, const SaveRow& row) {
  UnformattedOut out(sim.units, name);
  auto put = [](RecordOut& rec) { return [&rec](const auto& v) { give(rec, v); }; };

  RecordOut mark;
  mark.put(kStateFileTag).put(kStateFileVersion);
  out.write(mark);

  RecordOut r1;
  for_each_scalar(sim, put(r1));
  out.write(r1);

  // The phases of the element being run (an RFQ resumes from them).
  RecordOut r2;
  r2.put(sim.ref.elem_phase).put(sim.history.ref_phase_out[sim.state.ipos]);
  out.write(r2);

  RecordOut r3;
  r3.put(std::span<const double>(&sim.rfq.AijRFQ[1], 6));
  out.write(r3);

  RecordOut requests;
  for_each_request(sim, put(requests));
  out.write(requests);

  const SavePoint sp = save_point_of(sim, row);
  RecordOut place;
  for_each_place_value(sp, put(place));
  out.write(place);

  RecordOut stream;
  put_stream(stream, sp.stream);
  out.write(stream);

  RecordOut lines;
  std::int32_t inside = sp.row.inside_element ? 1 : 0;
  SaveRow save_row = sp.row;
  LineSettings settings = sp.settings;
  std::array<std::int32_t, kMaxChargeStates + 1> ntest = sim.npat.ntest;
  SaveStatistics stats = sp.stats;
  for_each_line_value(settings, save_row, ntest, inside, put(lines));
  for_each_statistics_value(stats, put(lines));
  out.write(lines);

  for_each_state_array(sim, [&](std::string_view, auto values) {
    RecordOut rec;
    rec.put(values);
    out.write(rec);
  });

  const ParticleArrays& p = sim.particles;
  RecordOut rp;
  for (std::int32_t iq = 1; iq <= sim.config.NQTOT; ++iq)
    for (std::int32_t i = 0; i <= sim.config.NPAT[iq] + sim.npat.ntest[iq]; ++i) {
      rp.clear();
      for_each_particle_value(p, iq, i, put(rp));
      rp.put(p.z[iq][i]);
      out.write(rp);
    }
  out.close();
}

// The statistics of the save line's rows: every value finite (checked as
// read); the sizes, spreads, emittances and largest excursions of the row,
// its mean energy and its reference beta*gamma and the run's not below 0
// (an acceptance run takes no statistics and leaves them 0), and the
// counts within the slots 0..NPAT of every charge state (a prmtr nqtot line
// just in front of the save line leaves counts of states the file no
// longer holds).
void check_save_statistics(std::string_view name, long record, const SaveStatistics& s) {
  const ElementStatsRow& r = s.row;
  constexpr double kAny = std::numeric_limits<double>::max();
  const std::pair<const char*, double> not_negative[] = {
      {"x_rms", r.x_rms},         {"x'_rms", r.xp_rms},       {"y_rms", r.y_rms},         {"y'_rms", r.yp_rms},
      {"phi_rms", r.phi_rms},     {"dW/W rms", r.dww_rms},    {"4 exn_rms", r.exn_rms4},  {"4 eyn_rms", r.eyn_rms4},
      {"4 ezn_rms", r.ezn_rms4},  {"exn_max", r.exn_max},     {"eyn_max", r.eyn_max},     {"ezn_max", r.ezn_max},
      {"exn level", r.exn_level}, {"eyn level", r.eyn_level}, {"ezn level", r.ezn_level}, {"Xmax", r.beam_max[1]},
      {"Ymax", r.beam_max[2]},    {"phi_max", r.beam_max[3]}, {"mean energy", r.w_mean},
      {"beta*gamma", r.btgm},     {"reference beta*gamma", s.betgam0}};
  for (const auto& [what, v] : not_negative)
    state_check::within(name, record, fmt::format("{} of the save line's statistics", what), v, 0.0, kAny);
  const std::int64_t capacity = std::int64_t{kMaxChargeStates} * (kMaxParticles + 1);
  state_check::count(name, record, "live count of the save line's statistics", s.live, 0, capacity);
  state_check::count(name, record, "lost count of the save line's statistics", s.lost, 0, capacity);
}

// Record 8: each value within the bounds of the line or parameter that
// sets it; the statistics of the save line's rows from layout 5 on (a file
// of layout 4 holds none: its restart takes them afresh).
void read_line_settings(RecordIn& rec, std::string_view name, std::int32_t version, long record, SavePoint& sp,
                        std::array<std::int32_t, kMaxChargeStates + 1>& ntest) {
  std::int32_t inside = 0;
  for_each_line_value(sp.settings, sp.row, ntest, inside, [&](auto& v) { take(rec, v); });
  if (version >= 5) {
    for_each_statistics_value(sp.stats, [&](auto&& v) {
      take(rec, v);
      // The values of a record carried whole; the others by name in
      // check_save_statistics.
      using V = std::decay_t<decltype(v)>;
      if constexpr (!std::is_same_v<V, double> && !std::is_same_v<V, std::int32_t>) {
        const auto reals = std::bit_cast<std::array<double, V::kReals>>(v.value);
        for (std::size_t k = 0; k < reals.size(); ++k)
          state_check::finite(name, record, fmt::format("value {} of {}", k + 1, v.what), reals[k]);
      }
    });
  }
  const LineSettings& set = sp.settings;
  const SaveRow& row = sp.row;
  using namespace input_range;
  state_check::positive(name, record, "DWWACC", set.DWWACC, kMaxEnergySpread);
  state_check::within(name, record, "DWWMAX", set.DWWMAX, 0.0, kMaxEnergySpread);
  state_check::within(name, record, "aperRFQ", set.aperRFQ, -kMaxApertureFactor, kMaxApertureFactor);
  state_check::count(name, record, "iwrite_rms", set.iwrite_rms, 0, 2);
  state_check::within(name, record, "design energy at the save line (keV/u)", row.line_energy, 0.0, kMaxEnergy);
  state_check::within(name, record, "position of the save point's row (cm)", row.z, -kMaxLatticeNumber,
                      kMaxLatticeNumber);
  state_check::phase(name, record, "phase origin of the save point's statistics", row.origin_phase,
                     state_check::kMaxBeamPhase);
  state_check::count(name, record, "save line", row.line, 0, kMaxElements);
  state_check::count(name, record, "inside-an-element flag", inside, 0, 1);
  sp.row.inside_element = inside == 1;
  sp.lines_held = true;
  if (version >= 5) {
    check_save_statistics(name, record, sp.stats);
    sp.stats_held = true;
  }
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
  for_each_place_value(sp, [&](auto& v) {
    take(rec, v);
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) state_check::finite(name, record, v);
  });
  state_check::phase(name, record, "element phase of the save position", sp.elem_phase,
                     state_check::kMaxElementPhase);
  state_check::frame(name, record, "entrance", sp.frame.entry);
  state_check::frame(name, record, "exit", sp.frame.exit);
  state_check::count(name, record, "lost count of the save position", sp.lost, 0,
                     std::int64_t{kMaxChargeStates} * kMaxParticles);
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

  // The counts of the run scalars size the later records: they are checked
  // first.
  for_each_scalar(sim, [&](auto& v) { take(r1, v); });
  auto count = [&](std::string_view what, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    state_check::count(name, scalars, what, v, lo, hi);
  };
  count("NQTOT", c.NQTOT, 0, kMaxChargeStates);
  count("n_groups", sim.charge_groups.n_groups, 0, kMaxChargeStates);
  // Indices into the charge states and groups, and the design values every
  // element divides by.
  count("nqtot0", c.nqtot0, 0, c.NQTOT);
  count("nqtot1", c.nqtot1, 0, c.NQTOT);
  count("IFLAG_QQ", c.IFLAG_QQ, 0, kMaxChargeStates);
  count("group_lo", sim.charge_groups.group_lo, 0, sim.charge_groups.n_groups);
  count("group_hi", sim.charge_groups.group_hi, 0, sim.charge_groups.n_groups);
  // The pending field extraction names its prmtr line: an element line.
  count("dev_field", sim.state.dev_field, 0, kMaxElements);
  for_each_scalar(sim, [&](auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) state_check::finite(name, scalars, v);
  });
  state_check::positive(name, scalars, "w0 (keV/u)", sim.ref.w0, input_range::kMaxEnergy);
  // The reduced RF wavelength of the run, within the frequencies a linac
  // runs at (every phase and time scales with it).
  const double lambda_lo = kSpeedOfLightCm / (kTwoPi * input_range::kMaxFrequency);
  const double lambda_hi = kSpeedOfLightCm / (kTwoPi * input_range::kMinFrequency);
  if (!input_range::within(sim.ref.wavelength_2pi, lambda_lo, lambda_hi))
    fatal(fmt::format(" beam-state file {}, record {}: wavelength_2pi = {} cm; the RF wavelength over 2 "
                      "pi must lie in {:g}..{:g} cm",
                      name, scalars, sim.ref.wavelength_2pi, lambda_lo, lambda_hi));
  state_check::positive(name, scalars, "harm", sim.ref.harm, 1e6);
  // The space-charge grid sizes the solver's storage; the model picks it.
  for (const std::string& fault : {sc_grid_size_fault(sim.sc.NXGRD, sim.sc.NYGRD, sim.sc.NZGRD),
                                   sc_model_fault(c.IFLAG2D)})
    if (!fault.empty()) fatal(fmt::format(" beam-state file {}, record {}: {}", name, scalars, fault));
  input_range::check_charge_number(name, scalars, "QDESIGN", sim.ref.QDESIGN);
  input_range::check_mass_number(name, scalars, "ADESIGN", sim.ref.ADESIGN);

  // The next record holds the phases an RFQ resumes from, not the
  // element's own; the second is also the exit phase a chain goes on from.
  {
    RecordIn r2 = next(2 * 8, "the phases of the element being run");
    sim.ref.rfq_resume_phase = r2.get_double();
    sim.ref.rfq_resume_exit_phase = r2.get_double();
    state_check::phase(name, record, "RF phase of the element being run", sim.ref.rfq_resume_phase,
                       state_check::kMaxElementPhase);
    state_check::phase(name, record, "exit phase of the element being run", sim.ref.rfq_resume_exit_phase,
                       state_check::kMaxBeamPhase);
  }

  next(6 * 8, "the AijRFQ switches").get(std::span<double>(&sim.rfq.AijRFQ[1], 6));
  for (int j = 1; j <= 6; ++j) state_check::finite(name, record, sim.rfq.AijRFQ[j]);

  if (version == 1) {
    // A file of the first layout holds the switches of the pending output
    // requests but not the requests behind them: they are not resumed.
    sim.state.outSC = 0;
    sim.state.dev_field = 0;
  } else {
    RecordIn rq = next(static_cast<std::size_t>(kStateRequestBytes), "the pending requests");
    for_each_request(sim, [&](auto& v) {
      take(rq, v);
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) state_check::finite(name, record, v);
    });
  }

  // The save point's place and the random stream (layout 3 on).
  SavePoint sp;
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
    RecordIn lines = next(static_cast<std::size_t>(version >= 5 ? kStateLinesBytes : kStateLinesBytesV4),
                          "the line settings");
    lines_record = record;
    sp.lines_record = record;
    read_line_settings(lines, name, version, record, sp, ntest);
  }
  sim.save_point = sp;

  // NPAT, QQ and AMASS are the first three arrays, the mean phases the
  // sixth.
  const long npat_record = record + 1;
  for_each_state_array(sim, [&](std::string_view content, auto values) {
    next(values.size_bytes(), content).get(values);
    for (const auto v : values)
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) state_check::finite(name, record, v);
  });
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq) {
    state_check::count(name, npat_record, fmt::format("NPAT({})", iq), c.NPAT[iq], 0, kMaxParticles);
    input_range::check_charge_number(name, npat_record + 1, fmt::format("QQ({})", iq), c.QQ[iq]);
    input_range::check_mass_number(name, npat_record + 2, fmt::format("AMASS({})", iq), c.AMASS[iq]);
    state_check::phase(name, npat_record + 5, fmt::format("mean phase of charge state {}", iq),
                       sim.qphase.qstate_phase_origin[iq], state_check::kMaxBeamPhase);
    state_check::count(name, npat_record + 7, fmt::format("group of charge state {}", iq),
                       sim.charge_groups.group_of_state[iq], 0, sim.charge_groups.n_groups);
    if (version >= 4)
      state_check::count(name, lines_record, fmt::format("test particles of charge state {}", iq),
                         ntest[static_cast<std::size_t>(iq)], 0, kMaxParticles - c.NPAT[iq]);
  }
  sim.npat.ntest = ntest;

  ParticleArrays& p = sim.particles;
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
    for (std::int32_t i = 0; i <= c.NPAT[iq] + ntest[static_cast<std::size_t>(iq)]; ++i) {
      RecordIn rp = next(static_cast<std::size_t>(version >= 4 ? kStateParticleBytesV4 : kStateParticleBytes),
                         "a particle");
      for_each_particle_value(p, iq, i, [&](auto& v) { take(rp, v); });
      state_check::finite(name, record, p.qa[iq][i]);
      if (version >= 4) {
        p.z[iq][i] = rp.get_double();
        state_check::within(name, record, "z of a particle (cm)", p.z[iq][i], -input_range::kMaxLatticeNumber,
                            input_range::kMaxLatticeNumber);
      }
      input_range::check_particle_record(
          name, record, iq, i,
          {p.x[iq][i], p.xp[iq][i], p.y[iq][i], p.yp[iq][i], p.phase[iq][i], p.beta[iq][i], p.status[iq][i]});
    }
  state_check::file_end(in, name, version, record);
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
