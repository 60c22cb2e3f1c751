#include "control/restart_lines.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/lattice_location.hpp"
#include "control/control_context.hpp"
#include "control/dispatcher.hpp"
#include "control/prmtr.hpp"
#include "control/state_commands.hpp"
#include "platform/fatal.hpp"
#include "beam/beam_state.hpp"
#include "elements/ebfld.hpp"
#include "elements/fieldmap.hpp"

namespace linac {

namespace {

using S = RestartState;

// The rows of the parameters and keywords whose state the beam-state file
// does not hold; the carried ones come from the file's own table
// (carried_state), where each field names the line whose state it holds.
struct HandRow {
  std::string_view name;
  RestartState how;
  std::string_view what;
};

constexpr HandRow kPrmtrRows[] = {
    {"isol", S::none, "no later line reads it: the lattice reader chose every sol line's model already"},
    {"msln_dstr", S::none, "no action"},
    {"MonErr", S::none, "no action"},
    {"AijRFQ", S::rebuilt, "RFQ potential terms, set when the lattice is read"},
    {"iflag_accep", S::refused, "acceptance output of the initial beam"},
    {"trace", S::none, "writes its block at its place"},
};

constexpr HandRow kKeywordRows[] = {
    {"align", S::rebuilt, "error amplitudes of an element type"},
    {"enge", S::rebuilt, "fringe coefficients of an element type"},
    {"fit", S::none, "no action"},
    {"vary", S::none, "no action"},
    {"fblck", S::none, "not run"},
    {"ascii", S::none, "writes its dump at its place"},
    {"shrt", S::none, "acts at its place"},
    {"scrch", S::none, "saves at its place"},
    {"encor", S::none, "start of the run"},
    {"tdstr", S::none, "not run"},
    {"bunch", S::none, "acts at its place"},
    {"cav", S::none, "acts at its place"},
    {"cavcr", S::none, "stored as cav"},
    {"cavc", S::none, "stored as cav"},
    {"uds", S::rebuilt, "the field table a later line of number 0 reuses"},
    {"cdump", S::refused, "correction section of an error study"},
    {"trace", S::none, "not run"},
    {"zero", S::none, "acts at its place"},
    {"phcor", S::none, "acts at its place"},
    {"mon", S::none, "acts at its place"},
    {"updat", S::refused, "matrix section and its test particles"},
    {"matrx", S::none, "closes its matrix section"},
    {"corr", S::none, "acts at its place"},
    {"fper", S::none, "not run"},
    {"ecorr", S::none, "acts at its place"},
    {"sol", S::rebuilt, "the table of the table model, which a later line of number below 0 reuses"},
    {"mult", S::rebuilt, "fringe position of the later m5 and equad lenses"},
    {"quad", S::rebuilt, "fringe position of the later m5 and equad lenses (the Enge lens)"},
    {"equad", S::none, "acts at its place"},
    {"eq3d", S::none, "acts at its place"},
    {"ehex", S::none, "acts at its place"},
    {"m5", S::none, "acts at its place"},
    {"sol3d", S::none, "acts at its place"},
    {"einz", S::none, "acts at its place"},
    {"extrc", S::none, "acts at its place"},
    {"ebfld", S::rebuilt, "superimposed-field region and table"},
    {"mhb", S::none, "acts at its place"},
    {"mhb4", S::none, "acts at its place"},
    {"fhide", S::none, "not run"},
    {"deck", S::none, "acts at its place"},
    {"comb", S::none, "acts at its place"},
    {"slit", S::none, "acts at its place"},
    {"prmtr", S::carried, "by parameter (prmtr rows)"},
    {"swtch", S::none,
     "its one-shot field factor is read only in the second measurement pass of the correction section of its "
     "number, whose first pass runs the section's own swtch line again: one in front of the start is never read"},
    {"stop", S::none, "end of the lattice"},
};

bool is_line(const ElementTable& e, std::int32_t n, std::string_view word) {
  return e.elem_name[static_cast<std::size_t>(n)] == word;
}

std::int32_t number_of(const ElementTable& e, std::int32_t n) {
  return e.elem_int[static_cast<std::size_t>(n)][kElemN];
}

// The first line after `from` up to `to` that is a `word` line of number
// m, or 0.
std::int32_t next_line(const ElementTable& e, std::int32_t from, std::int32_t to, std::string_view word,
                       std::int32_t m) {
  for (std::int32_t k = from + 1; k <= to; ++k)
    if (is_line(e, k, word) && number_of(e, k) == m) return k;
  return 0;
}

// The first line a restarted run runs: its restart line, or for a restart
// inside an RFQ that RFQ's line (the lines between are passed over).
std::int32_t first_line_run(const ControlContext& sim) {
  const std::int32_t resume = sim.pass_start.resume_line;
  return resume > 0 ? resume : sim.config.iel_first;
}

// Refuses a restart whose start lies inside the `what` that line `opener`
// opens: the restart line, or for an opener between the restart line and
// the RFQ a restart inside that RFQ resumes in, the RFQ.
[[noreturn]] void refuse_start(const ControlContext& sim, std::int32_t opener, std::string_view what,
                               std::string_view why) {
  const ElementTable& e = sim.elements;
  const std::int32_t start = sim.config.iel_first;
  const std::string where =
      opener < start ? std::string("the restart line lies")
                     : fmt::format("the RFQ at {} that the restart line resumes in (passing over the lines between) lies",
                                   lattice_location(e, first_line_run(sim)));
  fatal(fmt::format(" {}: {} inside the {} that {} opens; {}", lattice_location(e, start), where, what,
                    lattice_location(e, opener), why));
}

// A matrix section runs from an updat line to the first matrx line of its
// number; its test particles are not in the beam-state file. A section
// that a restart inside an RFQ passes over whole is not run.
void refuse_inside_matrix_section(const ControlContext& sim) {
  const ElementTable& e = sim.elements;
  const std::int32_t start = sim.config.iel_first;
  const std::int32_t first = first_line_run(sim);
  for (std::int32_t k = 1; k < first; ++k) {
    if (!is_line(e, k, "updat")) continue;
    const std::int32_t close = next_line(e, k, sim.config.iel_last, "matrx", number_of(e, k));
    if (close >= (k < start ? start : first))
      refuse_start(sim, k, "matrix section",
                   "a restart cannot resume the section's test particles: save the beam outside updat..matrx");
  }
}

// A correction section runs from a cdump line to the next of its number,
// and its monitors up to a third; the error study sets the sections up
// from the lines of the run.
void refuse_inside_correction_section(const ControlContext& sim) {
  if (sim.config.IFLAG_CORR == 0) return;
  const ElementTable& e = sim.elements;
  const std::int32_t start = sim.config.iel_first;
  const std::int32_t last = sim.config.iel_last;
  for (std::int32_t k = 1; k < first_line_run(sim);) {
    if (!is_line(e, k, "cdump")) {
      ++k;
      continue;
    }
    const std::int32_t m = number_of(e, k);
    const std::int32_t close = next_line(e, k, last, "cdump", m);
    if (close == 0) break;
    const std::int32_t extend = next_line(e, close, last, "cdump", m);
    if (close >= start || extend >= start)
      refuse_start(sim, k, "correction section",
                   "a restart cannot resume a correction section: save the beam outside the cdump brackets");
    k = close + 1;
  }
}

// Whether the run from line `from` on needs the superimposed field that
// the lines in front of it loaded: it is on at the start, or a prmtr
// iflag_ebfld=1 line switches it on again before an ebfld line loads its
// own.
bool needs_superimposed_field(const ControlContext& sim, std::int32_t from) {
  if (sim.config.iflag_ebfld == 1) return true;
  const ElementTable& e = sim.elements;
  for (std::int32_t k = from; k <= sim.config.iel_last; ++k) {
    if (is_line(e, k, "ebfld")) return false;
    if (is_prmtr_line(e, k, PrmtrCode::iflag_ebfld) && e.elem_par[static_cast<std::size_t>(k)][1] == 1.0) return true;
  }
  return false;
}

// The superimposed field of the last ebfld line in front of the start,
// anchored where that line stood: its lab z is the saved path excess
// plus the line's lattice position, unless a bend between them changed
// the excess. Loaded when the run needs it, also when a prmtr line in
// front of the save switched it off and one behind switches it on again.
void reload_superimposed_field(ControlContext& sim) {
  const ElementTable& e = sim.elements;
  const std::int32_t start = first_line_run(sim);
  if (!needs_superimposed_field(sim, start)) return;
  std::int32_t line = 0;
  for (std::int32_t k = 1; k < start; ++k)
    if (is_line(e, k, "ebfld")) line = k;
  if (line == 0) return;
  for (std::int32_t k = line + 1; k < start; ++k)
    if (is_line(e, k, "bmag")) {
      if (sim.config.iflag_ebfld != 1) return;
      refuse_start(sim, line, "superimposed-field region",
                   fmt::format("its start cannot be placed again behind {}: save the beam in front of the "
                               "bend or restart at the ebfld line",
                               lattice_location(e, k)));
    }
  ebfld_region(sim, line, sim.pass_start.z_offset + e.elem_pos[static_cast<std::size_t>(line - 1)]);
}

// The acceptance output sorts the run's initial beam by its fate: a
// restarted run's initial beam is the saved one, not the saving run's.
void refuse_acceptance_output(const ControlContext& sim) {
  if (sim.state.iflag_accep != 1) return;
  const ElementTable& e = sim.elements;
  const std::int32_t start = sim.config.iel_first;
  std::int32_t line = 0;
  for (std::int32_t k = 1; k < first_line_run(sim); ++k)
    if (is_prmtr_line(e, k, PrmtrCode::iflag_accep)) line = k;
  const std::string set_by = line > 0 ? lattice_location(e, line) : std::string("the saving run");
  fatal(fmt::format(" {}: the acceptance output that {} asks for sorts the initial beam of the whole run, "
                    "which a restarted run does not hold; restart behind a prmtr iflag_accep=0 line or run "
                    "the whole lattice",
                    lattice_location(e, start), set_by));
}

HandlerId handler_of(const ControlContext& sim, std::int32_t n) {
  const DispatchEntry* d = find_dispatch_entry(sim, n);
  return d == nullptr ? HandlerId::count : d->handler;
}

// What the field-map lines in front of the start leave for the lines
// behind it: the fringe position of the last Enge quad or mult line (not
// the matrix quad), and the table of the last uds and table-model sol line
// that loaded one, read again only where a line behind the start reuses
// it (uds of number 0, sol below 0), so that a restart needs no table file
// that only the lines in front of it read.
void replay_field_map_lines(ControlContext& sim) {
  using H = HandlerId;
  const ElementTable& e = sim.elements;
  const std::int32_t start = first_line_run(sim);
  for (std::int32_t k = 1; k < start; ++k) {
    const H h = handler_of(sim, k);
    if (h == H::quad_element || h == H::mult_element) replay_field_map_line(sim, k);
  }
  for (const H table : {H::uds_element, H::sol_element}) {
    std::int32_t loaded = 0;
    for (std::int32_t k = 1; k < start; ++k)
      if (handler_of(sim, k) == table && number_of(e, k) > 0) loaded = k;
    if (loaded == 0) continue;
    for (std::int32_t k = start; k <= sim.config.iel_last; ++k)
      if (handler_of(sim, k) == table && number_of(e, k) <= 0) {
        replay_field_map_line(sim, loaded);
        break;
      }
  }
}

std::vector<RestartRow> rows_of(std::span<const HandRow> hand, Carrier::Kind kind) {
  std::vector<RestartRow> rows;
  for (const HandRow& r : hand) rows.push_back(RestartRow{r.name, r.how, std::string(r.what)});
  for (const CarriedState& c : carried_state()) {
    if (c.carrier.kind != kind) continue;
    std::string records = c.records.empty() ? "" : fmt::format("record {}", fmt::join(c.records, ", "));
    if (c.particle_records) records += records.empty() ? "the particle records" : " and the particle records";
    rows.push_back(RestartRow{c.carrier.name, RestartState::carried,
                              fmt::format("held in the beam-state file: {} ({})", fmt::join(c.fields, ", "), records)});
  }
  return rows;
}

}  // namespace

std::vector<RestartRow> prmtr_restart_rows() { return rows_of(kPrmtrRows, Carrier::Kind::prmtr); }
std::vector<RestartRow> keyword_restart_rows() { return rows_of(kKeywordRows, Carrier::Kind::keyword); }

const RestartRow* find_restart_row(std::span<const RestartRow> rows, std::string_view name) {
  for (const RestartRow& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

void resume_lines_before_start(ControlContext& sim) {
  refuse_acceptance_output(sim);
  refuse_inside_matrix_section(sim);
  refuse_inside_correction_section(sim);
  for (std::int32_t k = 1; k < first_line_run(sim); ++k) replay_state_command(sim, k);
  replay_field_map_lines(sim);
  reload_superimposed_field(sim);
}

}  // namespace linac
