#include "control/initial_beam.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "beam/distribution_readers.hpp"
#include "beam/out_tables.hpp"
#include "beam/phase_groups.hpp"
#include "beam/record_chunks.hpp"
#include "beam/source_generators.hpp"
#include "beam/stats.hpp"
#include "beam/twiss_generators.hpp"
#include "common/lattice_location.hpp"
#include "common/input_ranges.hpp"
#include "common/prmtr_starts.hpp"
#include "control/control_context.hpp"
#include "control/dispatcher.hpp"
#include "beam/beam_state.hpp"
#include "beam/beam_state_checks.hpp"
#include "control/lattice_reader.hpp"
#include "control/parameter_file.hpp"
#include "control/prmtr.hpp"
#include "control/restart_lines.hpp"
#include "common/text_utils.hpp"
#include "elements/rfq/rfq_cells.hpp"
#include "elements/stripper.hpp"
#include "numerics/random.hpp"
#include "platform/fatal.hpp"
#include "elements/field_request.hpp"
#include "matrices/section_links.hpp"
#include "platform/format.hpp"
#include "platform/unformatted.hpp"
#include "platform/units.hpp"

namespace linac {

namespace {

bool is_restart(const ControlContext& sim) { return sim.state.iscrch > 0; }

void screen(ControlContext& sim, std::string_view fmt_text, std::initializer_list<FmtItem> items) {
  write_formatted(sim.units, kScreenUnit, fmt_text, items);
}

void check_state_count(const ControlContext& sim) {
  const std::int32_t nq = sim.config.NQTOT;
  if (nq < 0 || nq > kMaxChargeStates)
    fatal(fmt::format(" NQTOT = {} is outside 0..{} charge states", nq, kMaxChargeStates));
}

// The output requests pending at the save point go on in the restarted
// run, which holds none of the saving run's files open: the space-charge
// output opens its field-line files afresh, and dev_field.dat is opened
// now. The field extraction takes its mode from its prmtr line, which must
// be that line in this lattice too.
void resume_pending_requests(ControlContext& sim, const std::string& name) {
  RunState& st = sim.state;
  if (st.outSC != 0) sim.prmtr.outsc.files_pending = 1;
  if (st.dev_field <= 0) return;
  const ElementTable& e = sim.elements;
  if (!is_prmtr_line(e, st.dev_field, PrmtrCode::dev_field))
    fatal(fmt::format(" beam-state file {}, record {}: the field extraction pending at its save point "
                      "was requested by {}, which in this lattice is not a prmtr dev_field line; a "
                      "restarted run uses the lattice of the saving run up to its scrch line",
                      name, sim.save_point.scalars_record, lattice_location(e, st.dev_field)));
  open_dev_field_file(sim);
}

// A restarted run goes on from its save point as the saving run went on:
// the random stream draws what that run drew next, and every pass starts
// in the element frame, path excess and reference of the save point (the
// chain's exit phase from the phases of the element being run, the element
// phase and the lost count its statistics show). A file of an earlier
// layout holds the chain's exit phase but no frame, stream or element
// phase: its passes start on the straight axis at the restart line, and
// the stream goes on as velmo.dat seeded it. A restart inside an RFQ (its
// scrch line names a cell) takes the RFQ's phases there, and its passes
// start in the frame of the RFQ's entrance with the path excess there (for
// a file that holds no frame, on the straight axis at the RFQ's place).
//
// A file of layout 4 on also holds what lattice lines in front of the save
// point set for the lines behind it (the statistics' energy acceptance of
// a filtr line, the RFQ aperture factor, the bend set-up mode, the
// particle-file layout, the rms.dat rows, which reopens rms.dat), the test
// particles and where each particle was lost, from layout 5 on the
// statistics the save line's rows showed (which the nominal pass's
// entrance row repeats, see repeat_save_row_statistics), and where the
// save was made:
// a restart inside an RFQ repeats the row of the cell it resumes after
// (its position and phase origin) on its entrance row and scrch row, and
// its scrch line enters at the design energy the saving run had there and
// leaves at the cell's, where the RFQ resumes.

// The first rfq line behind line `from` up to line `last`, or 0.
std::int32_t rfq_behind(const ElementTable& e, std::int32_t from, std::int32_t last) {
  for (std::int32_t k = from + 1; k <= last; ++k)
    if (e.elem_name[static_cast<std::size_t>(k)] == "rfq") return k;
  return 0;
}

// The RFQ cell a file of layout 4 on was saved after, 0 if it was saved at
// a line: the cell of the first rfq line behind the restart line whose end
// lies where the saving run's statistics row placed it (that row's z less
// the path excess the file holds); -1 if no cell ends there.
std::int32_t saved_cell(const ControlContext& sim, std::int32_t rfq) {
  const SavePoint& sp = sim.save_point;
  if (!sp.row.inside_element) return 0;
  const auto it = sim.rfq_lines.by_line.find(rfq);
  if (it == sim.rfq_lines.by_line.end()) return -1;
  const RfqCellSet& cs = it->second;
  const double z0 = sim.elements.elem_pos[static_cast<std::size_t>(rfq - 1)];
  const double z = sp.row.z - sp.z_offset;
  for (std::int32_t k = 1; k <= cs.ncells; ++k) {
    const RfqCell& c = cs.cells[static_cast<std::size_t>(k)];
    if (std::fabs(z0 + c.zstart + c.len - z) <= 1e-9 * (1.0 + std::fabs(z))) return k;
  }
  return -1;
}

// A restart line with a cell number resumes after that cell of the next
// RFQ, a plain one at its own place: the file must have been saved there.
// Files of layout 4 on say whether they were saved after a cell; an older
// file is taken as the restart line says.
void check_save_place(const ControlContext& sim, const std::string& name) {
  const SavePoint& sp = sim.save_point;
  if (!sp.lines_held) return;
  const ElementTable& e = sim.elements;
  const std::int32_t start = sim.config.iel_first;
  const std::int32_t m = e.elem_int[static_cast<std::size_t>(start)][kElemN];
  const std::int32_t rfq = rfq_behind(e, start, sim.config.iel_last);
  const std::int32_t saved = saved_cell(sim, rfq);
  const std::int32_t wanted =
      sim.state.iscrch_elem > 0 ? static_cast<std::int32_t>(std::lround(e.elem_par[static_cast<std::size_t>(start)][1])) : 0;
  if (saved == wanted) return;
  const std::string restart = wanted > 0 ? fmt::format("{}: the restart line '{} scrch {}' resumes after cell {} of "
                                                       "the RFQ at {}",
                                                       lattice_location(e, start), m, wanted, wanted,
                                                       lattice_location(e, rfq))
                                         : fmt::format("{}: the restart line '{} scrch' starts at its own place",
                                                       lattice_location(e, start), m);
  if (saved == 0)
    fatal(fmt::format("{}, but {} was saved by a plain save line (element line {} of the saving run), after no "
                      "RFQ cell; restart it with a plain '{} scrch' line at its save line",
                      restart, name, sp.row.line, m));
  if (saved < 0)
    fatal(fmt::format("{}, but {} was saved inside an element at z = {:.6f} cm, where no cell of the next RFQ "
                      "ends; restart it at the line and cell it was saved after",
                      restart, name, sp.row.z));
  fatal(fmt::format("{}, but {} was saved after cell {} of the RFQ at {}; resume it with '{} scrch {}'", restart,
                    name, saved, lattice_location(sim.elements, rfq), m, saved));
}

// What the lines between the save line and the last line in front of it
// that took the statistics its rows show did to them. Every element takes
// its statistics from the beam it leaves; the lines between (commands,
// lines passed over) take none, and some change the particles or what the
// statistics take (harm, iflag_t, the charge-state range ...). A save
// inside an element (the RFQ after a cell) was made by the element that
// took them.
struct LinesSinceStatistics {
  std::int32_t taken_by = 0;    // the element line that took them, 0 none (or the RFQ saving inside itself)
  bool any = false;             // a line stands between, or the statistics are the entrance's
  bool range_changed = false;   // a prmtr nqtot0, nqtot1 or iflag_qq line among them
  bool states_dropped = false;  // a prmtr nqtot line among them
};

LinesSinceStatistics lines_since_statistics(const ControlContext& sim) {
  LinesSinceStatistics l;
  if (sim.save_point.row.inside_element) return l;
  const ElementTable& e = sim.elements;
  for (std::int32_t n = std::min(sim.config.iel_first - 1, kMaxElements); n >= 1; --n) {
    const DispatchEntry* d = find_dispatch_entry(sim, n);
    if (d != nullptr && d->handler != HandlerId::count && !d->passive && !d->command) {
      l.taken_by = n;
      return l;
    }
    l.any = true;
    l.states_dropped |= is_prmtr_line(e, n, PrmtrCode::nqtot);
    for (const PrmtrCode code : {PrmtrCode::nqtot0, PrmtrCode::nqtot1, PrmtrCode::iflag_qq})
      l.range_changed |= is_prmtr_line(e, n, code);
  }
  // The entrance's statistics are taken before a generated beam is
  // centred on its reference particles.
  l.any = true;
  return l;
}

void take_up_save_point(ControlContext& sim, const std::string& name) {
  check_save_place(sim, name);
  const SavePoint& sp = sim.save_point;
  // The particles lost in the save line are particles of the file.
  if (sp.held) {
    std::int64_t particles = 0;
    for (std::int32_t iq = 1; iq <= sim.config.NQTOT; ++iq) particles += sim.config.NPAT[iq];
    state_check::count(name, sp.place_record, "lost count of the save position", sp.lost, 0, particles);
    rn_resume(sim, sp.stream);
  }
  const bool inside_rfq = sim.state.iscrch_elem > 0;
  PassStart& ps = sim.pass_start;
  ps = PassStart{};
  if (inside_rfq) {
    // The RFQ starts where the saving run placed it: in the frame of its
    // entrance with the path excess there (on the straight axis at its
    // lattice position for a file that holds no frame).
    ps.resume_line = rfq_behind(sim.elements, sim.config.iel_first, sim.config.iel_last);
    if (sp.held) {
      ps.frame.entry = ps.frame.exit = sp.frame.entry;
      ps.z_offset = sp.z_offset;
    } else {
      const std::int32_t before = ps.resume_line > 0 ? ps.resume_line - 1 : sim.config.iel_first - 1;
      ps.frame.entry.origin[2] = ps.frame.exit.origin[2] = sim.elements.elem_pos[static_cast<std::size_t>(before)];
    }
  } else if (sp.held) {
    ps.frame = sp.frame;
    ps.z_offset = sp.z_offset;
    ps.elem_phase = sp.elem_phase;
    ps.lost = sp.lost;
  } else {
    ps.frame.entry.origin[2] = ps.frame.exit.origin[2] = sim.ref.s_entry;
  }
  if (!inside_rfq) ps.exit_phase = sim.ref.rfq_resume_exit_phase;
  ps.origin_phase = ps.exit_phase;
  ps.ntest = sim.npat.ntest;
  sim.restart_statistics.reset();
  if (!sp.lines_held) return;
  // A file of layout 4 holds no statistics of the save line's rows: the
  // entrance row takes them afresh from the saved beam.
  if (sp.stats_held) {
    // The statistics' lost count is that of the save position, which the
    // place holds to the file's particles: the row shows one count.
    state_check::count(name, sp.lines_record,
                       fmt::format("lost count of the save line's statistics (record {} gives the save position {} "
                                   "lost)",
                                   sp.place_record, sp.lost),
                       sp.stats.lost, sp.lost, sp.lost);
    // Its live count is that of the file's beam: the live particles of the
    // charge states the statistics take (slots 0..NPAT, test particles
    // apart), from which the next line counts its losses. A prmtr nqtot0,
    // nqtot1 or iflag_qq line between the line that took the statistics
    // and the save line changed those states after they were counted: the
    // count is then at most the live particles of every state the file
    // holds. A prmtr nqtot line there may have dropped states the count
    // took, which the file does not hold: each adds at most its slots.
    const LinesSinceStatistics since = lines_since_statistics(sim);
    const StateRange range = statistics_range(sim.config);
    const StateRange held{1, std::min(sim.config.NQTOT, kMaxChargeStates)};
    const StateRange counted = since.range_changed || since.states_dropped ? held : range;
    std::int64_t live = 0;
    for (int iq = counted.first; iq <= counted.last; ++iq) live += live_slots(sim, iq, 0, sim.config.NPAT[iq]);
    const std::int64_t dropped =
        since.states_dropped ? std::int64_t{kMaxChargeStates - held.last} * (kMaxParticles + 1) : 0;
    const bool exact = !since.range_changed && !since.states_dropped;
    state_check::count(name, sp.lines_record,
                       fmt::format("live count of the save line's statistics (the file holds {} live particles "
                                   "in the charge states {} to {}{})",
                                   live, counted.first, counted.last,
                                   exact            ? ""
                                   : since.states_dropped ? fmt::format(", and a prmtr nqtot line in front of the save "
                                                                  "line may have dropped states of {} slots",
                                                                  dropped)
                                                  : ", whose range a prmtr line in front of the save line changed"),
                       sp.stats.live, exact ? live : 0, live + dropped);
    sim.restart_statistics = sp.stats;
  }
  restore_line_settings(sim, sp);
  if (sim.config.iwrite_rms != 0) open_rms_file(sim);
  if (inside_rfq && sp.row.inside_element) {
    ps.inside_element = true;
    ps.row_z = sp.row.z;
    ps.origin_phase = sp.row.origin_phase;
    ps.line_energy = sp.row.line_energy;
  }
}

}  // namespace

std::string restart_file_name(int iscrch) { return numbered_name("scratch.#", iscrch, 2); }

namespace {

// A velmo.dat member that gives the run a beam of its own, set together
// with a restart line: the stop names the member, the restart line, its
// file and the way out.
[[noreturn]] void refuse_restart_with(const ControlContext& sim, const char* first, const char* member,
                                      const char* beam, const char* tail, const char* way_out) {
  fatal({first, fmt::format(" velmo.dat sets {} = 1 ({}), but {} restarts the run from {}{}; set {} = 0 to "
                            "restart, or run the whole lattice without the restart line {}",
                            member, beam, lattice_location(sim.elements, sim.config.iel_first),
                            restart_file_name(sim.state.iscrch), tail, member, way_out)});
}

}  // namespace

void check_beam_source_exclusions(ControlContext& sim) {
  const bool restart = is_restart(sim);
  const RunConfig& c = sim.config;
  // A restarted run's beam is the file's; read_dis.dat would replace it.
  if (restart && c.IREAD_DIS == 1)
    refuse_restart_with(sim, " iflag_scr.ge.1 .and. iread_dis.eq.1", "IREAD_DIS",
                        "the initial beam read from read_dis.dat", ", whose beam is the saved one",
                        "to read the beam");
  // An acceptance run fills its own initial beam and sorts it by survival;
  // a restarted run's beam is the file's.
  if (restart && c.IACCEP == 1)
    refuse_restart_with(sim, " iflag_scr.ge.1 .and. iaccep.eq.1", "IACCEP",
                        "an acceptance run, which fills its own initial beam and sorts it by survival at the end",
                        "", "for the acceptance");
  if (c.IACCEP == 1 && c.IREAD_DIS == 1) fatal(" iaccep.eq.1 .and. iread_dis.eq.1");
}

namespace {

// The currents "CURRENT = 1, 0.5 mA" of the first `states` charge states.
std::string current_list(const std::array<double, kMaxChargeStates + 1>& current, std::int32_t states) {
  const std::int32_t n = std::clamp(states, 0, kMaxChargeStates);
  return fmt::format("{:g} mA", fmt::join(&current[1], &current[1] + n, ", "));
}

// A restart takes the currents in force at the save point from its file;
// where velmo.dat gives others, a notice says which the run takes.
void restart_current_notice(ControlContext& sim, const std::string& name,
                            const std::array<double, kMaxChargeStates + 1>& velmo_current,
                            std::int32_t velmo_states) {
  if (velmo_current == sim.current.CURRENT) return;
  const std::string text = fmt::format(
      " NOTE: {}: the restart takes the beam currents of {}, CURRENT = {}, not those of velmo.dat ({}); a prmtr "
      "current line behind the restart line sets others",
      lattice_location(sim.elements, sim.config.iel_first), name,
      current_list(sim.current.CURRENT, sim.config.NQTOT), current_list(velmo_current, velmo_states));
  sim.units.write(kScreenUnit, text);
  sim.units.write(kUnitLog, text);
}

}  // namespace

// A restart file comes from another run: its harmonic must also fit the
// base frequency of this run's velmo.dat, since times and longitudinal
// emittances scale with FREQB * harm (a harmonic of 1e-300 left every
// longitudinal emittance column of out.dat in asterisks).
void read_restart_file(ControlContext& sim) {
  const std::string name = restart_file_name(sim.state.iscrch);
  const auto velmo_current = sim.current.CURRENT;
  const std::int32_t velmo_states = sim.config.NQTOT;
  State(sim, name, "read");
  // A state the file holds no beam particles of carries no charge, as in
  // the run that saved it: a file that gives it a current would hand the
  // state's whole bunch charge to its reference particle, which would push
  // the other states.
  for (std::int32_t iq = 1; iq <= sim.config.NQTOT; ++iq)
    if (sim.config.NPAT[iq] <= 0) set_state_current(sim.current, iq, 0.0, sim.ref.FREQB, sim.config.NPAT[iq]);
  restart_current_notice(sim, name, velmo_current, velmo_states);
  resume_pending_requests(sim, name);
  take_up_save_point(sim, name);
  resume_lines_before_start(sim);
  using input_range::kMaxFrequency;
  using input_range::kMinFrequency;
  const ReferenceBlock& r = sim.ref;
  const double f = r.FREQB * r.harm;
  if (!(f >= kMinFrequency && f <= kMaxFrequency))
    fatal(fmt::format(" beam-state file {}, record {}: harm = {} with FREQB = {} Hz; the operating "
                      "frequency FREQB * harm must lie in {:g}..{:g} Hz",
                      name, sim.save_point.scalars_record, r.harm, r.FREQB, kMinFrequency, kMaxFrequency));
}

void read_dis_dat(ControlContext& sim) {
  RunConfig& c = sim.config;
  ParticleArrays& p = sim.particles;
  const std::string name = "read_dis.dat";
  UnformattedIn in(sim.units, name);
  RecordIn r1 = in.read();
  const double w_file = r1.get_double();
  const std::int32_t nq = r1.get_int();
  screen(sim, "(A46,I3)", {" number of charge states in TRAN.dat nqtot=   ", c.NQTOT});
  screen(sim, "(A46,I3)", {" number of charge states in READ.dis nqtot=   ", nq});
  // The counts are compared before the particle records are read: a file
  // with another number of states cannot be read record by record.
  if (nq != c.NQTOT) fatal("    STOP-> nqtot in TRAN.DAT .ne. nqtot in READ_DIS");
  if (nq < 1 || nq > kMaxChargeStates)
    fatal(fmt::format(" {}: {} charge states; the run holds 1..{}", name, nq, kMaxChargeStates));
  const auto n = static_cast<std::size_t>(nq);
  in.read().get(std::span<std::int32_t>(&c.npat0[1], n));
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    if (c.npat0[iq] < 0 || c.npat0[iq] > kMaxParticles)
      fatal(fmt::format(" {}: npat({}) = {} is outside 0..{}", name, iq, c.npat0[iq],
                        kMaxParticles));
  in.read().get(std::span<double>(&sim.config.qq0[1], n));
  // A NaN charge would pass the comparison with the run's charges below.
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    input_range::check_charge_number(name, 3, fmt::format("qq({})", iq), c.qq0[iq]);
  if (!(std::isfinite(w_file) && w_file > 0.0 && w_file <= input_range::kMaxEnergy))
    fatal(fmt::format(" {}, record 1: design energy {} keV/u; allowed range (0, {}]", name, w_file,
                      input_range::kMaxEnergy));
  sim.ref.w0 = w_file;
  long record = 3;
  for (std::int32_t iq = 1; iq <= nq; ++iq)
    for (std::int32_t i = 0; i <= c.npat0[iq]; ++i) {
      RecordIn rp = in.read();
      ++record;
      input_range::ParticleRecord v{};
      v.x = rp.get_double();
      v.xp = rp.get_double();
      v.y = rp.get_double();
      v.yp = rp.get_double();
      v.phase = rp.get_double();
      v.beta = rp.get_double();
      v.status = rp.get_int();
      input_range::check_particle_record(name, record, iq, i, v);
      p.x[iq][i] = v.x;
      p.xp[iq][i] = v.xp;
      p.y[iq][i] = v.y;
      p.yp[iq][i] = v.yp;
      p.phase[iq][i] = v.phase;
      p.beta[iq][i] = v.beta;
      p.status[iq][i] = v.status;
    }

  // Charges of the run against those of the file.
  sim.units.write(kScreenUnit, "");
  screen(sim, "(A4,TR10,2A20)", {"  iq", " qq(iq) in TRAN.dat ", " qq(iq) in READ.dis "});
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq) {
    screen(sim, "(I4,2F20.3)", {iq, c.QQ[iq], c.qq0[iq]});
    if (std::fabs(c.QQ[iq] - c.qq0[iq]) > 1e-5)
      fatal(
          " STOP-> qq(iq) in  TRAN.dat .ne.                     !                     qq(iq) in "
          "READ.dis      ");
  }
  // Particle counts: the run uses the first min(NPAT, npat0) of the file.
  sim.units.write(kScreenUnit, "");
  screen(sim, "(A4,TR10,3A22)",
         {"  iq", " npat(iq) in TRAN.dat ", " npat(iq) in READ.dis ", "   npat(iq) in VELMO  "});
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq) {
    const std::int32_t used = std::min(c.NPAT[iq], c.npat0[iq]);
    screen(sim, "(I4,3I22)", {iq, c.NPAT[iq], c.npat0[iq], used});
    c.NPAT[iq] = used;
  }

  // The file's phases are at harmonic 1; the first lattice line gives the
  // harmonic at the entrance.
  const std::int32_t n1 = c.iel_first;
  if (is_harmonic_line(sim.elements, n1)) {
    const double h = sim.elements.elem_par[n1][1];
    if (!(h > 0.0))
      fatal(fmt::format(" {}, the first lattice line, sets harm = {}: the harmonic must be above 0",
                        lattice_location(sim.elements, n1), h));
    ReferenceBlock& r = sim.ref;
    if (h > widen(1.01f) * r.harm || h < widen(0.99f) * r.harm) {
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        for (std::int32_t i = 0; i <= c.NPAT[iq]; ++i)
          if (p.status[iq][i] >= 0) p.phase[iq][i] = h * p.phase[iq][i] / r.harm;
    }
    r.harm = h;
    r.wavelength_2pi = r.wavelength / h / kTwoPi;
  } else {
    for (const char* line : {"1st command in sclinac.dat must be 1 prmtr harm=N",
                             "for partice distribution from read_dis.dat       ",
                             "N is actual harmonic number at the entrance of   ",
                             "the given part of the accelerator                "})
      sim.units.write(kScreenUnit, list_directed({std::string_view(line)}));
  }
}

std::span<const DistributionType> distribution_types() { return kDistributionTypes; }

void generate_beam(ControlContext& sim) {
  RunConfig& c = sim.config;
  ReferenceBlock& r = sim.ref;
  const BeamParams& b = sim.beam;
  const std::int32_t type = c.IFLAG_DIS;
  const auto known = std::find_if(std::begin(kDistributionTypes), std::end(kDistributionTypes),
                                  [type](const DistributionType& d) { return d.type == type; });
  if (known == std::end(kDistributionTypes)) {
    std::vector<std::int32_t> types;
    for (const DistributionType& d : kDistributionTypes) types.push_back(d.type);
    fatal(fmt::format(" IFLAG_DIS = {} is not a distribution type; the types are {}", type,
                      fmt::join(types, ", ")));
  }
  const bool generator = known->generated;
  check_state_count(sim);
  if (generator && c.NQTOT > 0 && !(r.w0 > 0.0))
    fatal(fmt::format(" design energy w0 = {} keV/u: a generated beam needs w0 above 0 "
                      "(WIN or UDESIGN in velmo.dat)",
                      r.w0));
  const double beta0 = b.beta_design;
  switch (type) {
    case 0:
      r.qa_push = r.QDESIGN / r.ADESIGN;
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq) {
        // Every state falls through the same source voltage.
        const double wq = r.w0 * (std::fabs(c.QQ[iq]) / c.AMASS[iq]) / r.qa_push;
        const double beta_q = speed_of_energy(wq, r.amu_kev);
        gen_dist_uniform_box(sim, beta_q, b.DB_B, b.DF_4D, b.PHI0, b.epsx_geo, b.ALPHX, b.BETX,
                             b.epsy_geo, b.ALPHY, b.BETY, iq);
      }
      break;
    case 1:
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        gen_dist_waterbag6d(sim, beta0, b.epsx_geo, b.ALPHX, b.BETX, b.epsy_geo, b.ALPHY, b.BETY,
                            b.EPSNZ, b.ALPHZ, b.BETZ, iq);
      break;
    case 2:
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        gen_dist_ellipsoid3d(sim, beta0, b.epsx_geo, b.ALPHX, b.BETX, b.epsy_geo, b.ALPHY, b.BETY,
                             b.EPSNZ, b.ALPHZ, b.BETZ, iq);
      break;
    case 20:
    case 21:
    case 23:
      if (type == 20) read_lanl_distribution(sim);
      else if (type == 21) read_astra_distribution(sim);
      else read_kobra_distribution(sim);
      // The file's mean energy (WIN, keV/u) becomes the design energy.
      set_design_particle(sim);
      break;
    case 48:
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        gen_dist_random_direction(sim, beta0, b.BETX, b.BETZ, b.DF_4D, b.DB_B, iq);
      break;
    case 49:
      read_dinamion(sim);
      break;
    case 51:
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        gen_dist_dc_beam(sim, beta0, sim.sc.A_AXE, sim.sc.B_AXE, b.RAB, iq);
      break;
    case 52:
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        gen_dist_ball3d(sim, beta0, sim.sc.A_AXE, sim.sc.B_AXE, sim.sc.C_AXE, iq);
      break;
    case 53:
      for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq)
        gen_dist_gauss(sim, beta0, sim.sc.A_AXE, sim.sc.B_AXE, sim.sc.C_AXE, iq);
      break;
    default:
      break;
  }
}

void generate_acceptance_beam(ControlContext& sim) {
  const BeamParams& b = sim.beam;
  sim.config.NQTOT = 1;
  sim.state.istat_mode = 2;
  if (!(sim.ref.w0 > 0.0))
    fatal(fmt::format(" design energy w0 = {} keV/u: the acceptance beam needs w0 above 0 "
                      "(WIN or UDESIGN in velmo.dat)",
                      sim.ref.w0));
  gen_beam_twiss(sim, b.beta_design, b.epsx_geo, b.ALPHX, b.BETX, b.epsy_geo, b.ALPHY, b.BETY,
                 b.PHMAX, sim.config.DWWACC);
}

void set_charge_range(ControlContext& sim) {
  RunConfig& c = sim.config;
  if (c.IFLAG_QQ < 0)
    fatal(fmt::format(" IFLAG_QQ = {} is below 0; it is the last charge state of the statistics "
                      "(0: NQTOT)",
                      c.IFLAG_QQ));
  c.nqtot0 = static_cast<std::int32_t>(prmtr_start("nqtot0"));
  if (c.IFLAG_QQ > c.NQTOT || c.IFLAG_QQ == 0) c.IFLAG_QQ = c.NQTOT;
  c.nqtot1 = c.IFLAG_QQ;
}

void set_macro_charges(ControlContext& sim) {
  const RunConfig& c = sim.config;
  BeamCurrent& cur = sim.current;
  ParticleArrays& p = sim.particles;
  double s = 0.0;
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq) {
    const double qa = c.QQ[iq] / c.AMASS[iq];
    for (std::int32_t i = 0; i <= c.NPAT[iq]; ++i) p.qa[iq][i] = qa;
    // Charge of one macro-particle in C: I/FREQB shared by NPAT + 1
    // particles; a state without particles carries none.
    set_state_current(cur, iq, cur.CURRENT[iq], sim.ref.FREQB, c.NPAT[iq]);
    s += cur.CURRENT[iq];
  }
  if (s >= kScurMin) sim.units.open(kUnitScWarning, "sc_warning.dat");
  cur.scur = s;
}

void check_strips_without_space_charge(ControlContext& sim, double velmo_current) {
  const ElementTable& e = sim.elements;
  const bool from_start = velmo_current >= kScurMin;
  bool on = from_start || sim.current.scur >= kScurMin;
  SpaceChargeOrigin origin{from_start ? SpaceChargeOrigin::velmo_current : SpaceChargeOrigin::restart_file, 0,
                           sim.state.iscrch, from_start ? velmo_current : sim.current.scur};
  for (std::int32_t n = sim.config.iel_first; n <= sim.config.iel_last; ++n) {
    if (is_prmtr_line(e, n, PrmtrCode::scur)) {
      on = from_start || e.elem_par[static_cast<std::size_t>(n)][1] >= kScurMin;
      if (!from_start) origin = {SpaceChargeOrigin::scur_line, n, 0, e.elem_par[static_cast<std::size_t>(n)][1]};
    } else if (is_prmtr_line(e, n, PrmtrCode::current)) {
      on = from_start;
    } else if (on && e.elem_name[static_cast<std::size_t>(n)] == "strip") {
      refuse_strip_with_space_charge(e, n, origin);
    }
  }
}

void pass_entrance_statistics(ControlContext& sim) {
  RunState& s = sim.state;
  const PassStart& ps = sim.pass_start;
  s.ipos = sim.config.iel_first - 1;
  const auto p = static_cast<std::size_t>(s.ipos);
  ReferenceHistory& h = sim.history;
  h.elem_rf_phase[p] = ps.elem_phase;
  h.ref_phase_out[p] = ps.exit_phase;
  h.ref_W_out[p] = sim.ref.w0;
  sim.ref.nstep = 1;
  // Inside a chain the statistics take their phase origin from the exit
  // row of the reference path.
  sim.ref_path(0, kRefPhase) = ps.origin_phase;
  sim.ref_path(1, kRefPhase) = ps.origin_phase;
  // The entrance of a restarted run repeats the statistics of its save
  // point: an emittance-level output pending there is the next element's,
  // as in the saving run. Any other entrance takes the curve of IFLAG_LEV
  // = 1 and clears the flag, so that the beam-state file written behind
  // it (ini_dis.dat, which every seed of an error study reads again)
  // holds no request and the run writes the curve once.
  RunConfig& c = sim.config;
  if (is_restart(sim)) {
    const std::int32_t level = c.IFLAG_LEV;
    c.IFLAG_LEV = 0;
    stat(sim, sim.ref.nstep);
    c.IFLAG_LEV = level;
  } else {
    stat(sim, sim.ref.nstep);
  }
  sim.stats.position_counts.n_lost[p] = ps.lost;
}

namespace {

// The statistics of the save line's rows a restart file holds, which the
// restarted run's entry and scrch rows show: taken from the particles the
// file holds where no line stands between the line that took them and the
// save line (the entrance statistics just taken from those particles must
// give them again), and every number of those rows fits its column.
void check_restart_statistics(ControlContext& sim) {
  if (!sim.restart_statistics) return;
  const std::string name = restart_file_name(sim.state.iscrch);
  const long record = sim.save_point.lines_record;
  const std::int32_t pos = sim.state.ipos;
  const SaveStatistics fresh = save_statistics_at(sim, pos);
  // An ehex line gives every particle back its entrance speed behind its
  // exit statistics, which show the energies inside: the file holds the
  // particles' other coordinates only as those statistics took them.
  const LinesSinceStatistics since = lines_since_statistics(sim);
  const bool energies = since.taken_by == 0 || sim.elements.elem_name[static_cast<std::size_t>(since.taken_by)] != "ehex";
  if (!since.any)
    check_save_statistics(name, record, *sim.restart_statistics, fresh, statistics_range(sim.config), energies);
  show_save_statistics(sim, pos, *sim.restart_statistics);
  const PassStart& ps = sim.pass_start;
  const std::optional<std::string> misfit =
      element_output_misfit(sim, pos, "entry", ps.inside_element ? ps.row_z : sim.ref.s_entry);
  show_save_statistics(sim, pos, fresh);
  if (misfit)
    fatal(fmt::format(" beam-state file {}, record {}: the statistics of the save line's rows, which the restarted "
                      "run's entry and scrch rows show, do not fit them: {}",
                      name, record, *misfit));
}

}  // namespace

void repeat_save_row_statistics(ControlContext& sim) {
  if (sim.restart_statistics) show_save_statistics(sim, sim.state.ipos, *sim.restart_statistics);
}

void entrance_statistics(ControlContext& sim) {
  sim.state.istat_mode = sim.config.IACCEP == 1 ? 2 : 0;
  pass_entrance_statistics(sim);
  if (sim.config.IACCEP == 1) stat_acceptance_exit(sim);
}

void centre_generated_beam(ControlContext& sim) {
  const RunConfig& c = sim.config;
  ParticleArrays& p = sim.particles;
  const double amu_kev = sim.ref.amu_kev;
  for (std::int32_t iq = 1; iq <= c.NQTOT; ++iq) {
    // A state that the statistics did not count (outside the statistics
    // range, or no particle inside the energy acceptance) has no centroid.
    if (!(sim.qphase.qstate_count[iq] > 0.0)) continue;
    const auto& cen = sim.stats.qstate_centroids[iq];
    const double w_ref = kinetic_energy_kev(p.beta[iq][0], amu_kev);
    const double dw = cen[6] - w_ref;  // mean energy above the reference, keV/u
    const std::int32_t n = c.NPAT[iq];
#pragma omp parallel for schedule(static)
    for (std::int32_t i = 1; i <= n; ++i) {
      if (p.status[iq][i] < 0) continue;
      p.x[iq][i] -= cen[1];
      p.xp[iq][i] -= cen[2];
      p.y[iq][i] -= cen[3];
      p.yp[iq][i] -= cen[4];
      p.phase[iq][i] -= cen[5];
      const double w = kinetic_energy_kev(p.beta[iq][i], amu_kev) - dw;
      p.beta[iq][i] = speed_of_energy(w, amu_kev);
    }
  }
}

void make_initial_beam(ControlContext& sim) {
  RunConfig& c = sim.config;
  const bool restart = is_restart(sim);
  // 1. Sources that cannot be combined.
  check_beam_source_exclusions(sim);
  // 2.-5. The source of the beam. A restart takes its currents from its
  //    file; the summed CURRENT of velmo.dat, taken before, says whether
  //    the run it goes on from had space charge from its first line. A
  //    state the file holds no particles of carried no current there.
  sim.restart_statistics.reset();
  double velmo_current = 0.0;
  const BeamCurrent velmo_currents = sim.current;
  const std::int32_t velmo_states = std::min(c.NQTOT, kMaxChargeStates);
  if (restart) {
    read_restart_file(sim);
    for (std::int32_t iq = 1; iq <= velmo_states; ++iq)
      if (iq > c.NQTOT || c.NPAT[iq] > 0) velmo_current += velmo_currents.CURRENT[iq];
  }
  if (c.IREAD_DIS == 1) read_dis_dat(sim);
  if (c.IACCEP == 0 && c.IREAD_DIS == 0 && !restart) generate_beam(sim);
  if (c.IACCEP == 1) generate_acceptance_beam(sim);
  // 6. Design energy at the entrance. (The space-charge grid is built by
  //    the first step with space charge.)
  sim.ref.w_entry = sim.ref.w0;
  // 7. Range of charge states the statistics use (a restart keeps the
  //    file's).
  if (!restart) set_charge_range(sim);
  // 8. Macro-particle charges and space charge (a restart keeps the file's);
  //    no strip line may meet space charge.
  if (!restart) set_macro_charges(sim);
  check_strips_without_space_charge(sim, restart ? velmo_current : sim.current.scur);
  // 9. Entrance statistics; a restart's file holds those of its save line's
  //    rows, which its rows show.
  entrance_statistics(sim);
  if (restart) check_restart_statistics(sim);
  // 10. Generated beams are centred on their reference particles.
  if (c.IACCEP == 0 && c.IREAD_DIS == 0 && !restart && c.IFLAG_DIS != 20)
    centre_generated_beam(sim);
  // 11. Entrance copies.
  for (int iq = 1; iq <= kMaxChargeStates; ++iq) {
    c.npat0[iq] = c.NPAT[iq];
    c.qq0[iq] = c.QQ[iq];
    c.amass0[iq] = c.AMASS[iq];
    sim.npat.npat_pass[iq] = c.NPAT[iq];
  }
  // The test particles of every matrix section, nested ones behind those of
  // the sections around them, fit behind the beam now that its counts are
  // known: a section that would not fit stops the run before its first pass.
  check_all_section_slots(sim.elements, c);
  // 12. Charge groups and the initial beam-state file.
  group_charge_states(sim, sim.ref.QDESIGN);
  State(sim, "ini_dis.dat", "write");
  if (c.IACCEP == 1 && sim.current.scur >= kScurMin)
    fatal(" Can not calculate acceptance with space charge for iaccep=1");
}

void write_particle_file(ControlContext& sim) {
  const RunConfig& c = sim.config;
  const ParticleArrays& p = sim.particles;
  const std::int32_t nq = c.NQTOT;
  const auto n = static_cast<std::size_t>(std::max(nq, 0));
  if (c.write_ascii == 0) {
    // Unformatted, phases brought back to harmonic 1.
    UnformattedOut out(sim.units, "read_dis.out");
    RecordOut r1, r2, r3;
    r1.put(sim.ref.w0).put(nq);
    r2.put(std::span<const std::int32_t>(&c.NPAT[1], n));
    r3.put(std::span<const double>(&c.QQ[1], n));
    out.write(r1);
    out.write(r2);
    out.write(r3);
    const double harm = sim.ref.harm;
    RecordOut rp;
    for (std::int32_t iq = 1; iq <= nq; ++iq)
      for (std::int32_t i = 0; i <= c.NPAT[iq]; ++i) {
        rp.clear();
        rp.put(p.x[iq][i]).put(p.xp[iq][i]).put(p.y[iq][i]).put(p.yp[iq][i]);
        rp.put(p.phase[iq][i] / harm).put(p.beta[iq][i]).put(p.status[iq][i]);
        out.write(rp);
      }
    out.close();
  } else if (c.write_ascii == 1) {
    // Text, phases at the operating harmonic.
    static const FortranFormat kParticle("(6(E25.15,TR3),I15)");
    TextOut out(sim.units, "read_dis_ascii.out", Publish::when_complete);
    out.write(format_records("(E25.15,I15)", {sim.ref.w0, nq}));
    std::vector<FmtItem> items;
    for (std::int32_t iq = 1; iq <= nq; ++iq) items.emplace_back(c.NPAT[iq]);
    out.write(format_records("(6I15)", items));
    items.clear();
    for (std::int32_t iq = 1; iq <= nq; ++iq) items.emplace_back(c.QQ[iq]);
    out.write(format_records("(6E25.15)", items));
    // The records are formed on threads and written in particle order.
    for (std::int32_t iq = 1; iq <= nq; ++iq)
      write_record_chunks(
          0, c.NPAT[iq],
          [&](int i, std::string& text) -> std::optional<FieldMisfit> {
            const FmtItem row[] = {p.x[iq][i],     p.xp[iq][i],   p.y[iq][i],     p.yp[iq][i],
                                   p.phase[iq][i], p.beta[iq][i], p.status[iq][i]};
            kParticle.write_to(text, row);
            return std::nullopt;
          },
          [&](std::string_view text, std::size_t lines) { out.write_block(text, lines); }, [](int) {});
    out.close();
  }
}

}  // namespace linac
