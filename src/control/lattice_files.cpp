#include "control/lattice_files.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "common/constants.hpp"
#include "common/lattice_location.hpp"
#include "common/text_utils.hpp"
#include "control/control_context.hpp"
#include "control/dispatcher.hpp"
#include "elements/rfq/rfq_cells.hpp"
#include "fieldtables/field_tables.hpp"
#include "platform/fatal.hpp"
#include "platform/units.hpp"

namespace linac {

namespace {

using H = HandlerId;

// Where a file is looked for.
enum class Dir { table_dir, working };

class FileCheck {
 public:
  explicit FileCheck(ControlContext& sim) : sim_(sim) {}

  // Table stem + two digits of n, read by line `line`; `more` adds a line
  // to the message (which cell names the table).
  void table(std::int32_t line, const char* stem, std::int32_t n, Dir dir, const std::string& more = {}) {
    if (n < 0 || n > 99)
      fatal(fmt::format(" {}: table number {}; the file {}NN takes 0..99", lattice_location(sim_.elements, line), n,
                        stem));
    const std::string file = numbered_name(stem, n, 2);
    present(line, dir == Dir::table_dir ? table_dir_name(sim_.tables.TABLE_DIR, file) : file, more);
  }

  // The file `name` (as the reader opens it) that line `line` reads.
  void present(std::int32_t line, const std::string& name, const std::string& more = {}) {
    if (!checked_.insert(name).second) return;
    try {
      read_element_table(sim_, name, line, [&] { (void)open_input_file(sim_.units, name); });
    } catch (const FatalStop& stop) {
      if (more.empty()) throw;
      rethrow_with_lines(stop, {more});
    }
  }

 private:
  ControlContext& sim_;
  std::set<std::string> checked_;  // names found present
};

std::int32_t number_of(const ControlContext& sim, std::int32_t n) {
  return sim.elements.elem_int[static_cast<std::size_t>(n)][kElemN];
}

// The cell after which a restart resumes the RFQ of line n: c of a restart
// line `k scrch c` when n is the first rfq line behind it, else 0.
std::int32_t resumed_after_cell(const ControlContext& sim, std::int32_t n) {
  const ElementTable& e = sim.elements;
  const std::int32_t start = sim.config.iel_first;
  const auto s = static_cast<std::size_t>(start);
  if (sim.state.iscrch <= 0 || !(e.elem_name[s] == "scrch") || e.elem_int[s][11] <= 0) return 0;
  for (std::int32_t k = start + 1; k < n; ++k)
    if (e.elem_name[static_cast<std::size_t>(k)] == "rfq") return 0;
  return nint(e.elem_par[s][1]);
}

// The tables the cells of the RFQ of line n name (eh_EM.#NN in the cell
// file), of the cells the run will run.
void rfq_cell_tables(ControlContext& sim, FileCheck& check, std::int32_t n) {
  const auto it = sim.rfq_lines.by_line.find(n);
  if (it == sim.rfq_lines.by_line.end()) return;
  const RfqCellSet& s = it->second;
  for (std::int32_t i = resumed_after_cell(sim, n) + 1; i <= s.ncells; ++i) {
    const std::int32_t t = s.cells[static_cast<std::size_t>(i)].table;
    if (t > 0)
      check.table(n, "eh_EMS.#", t, Dir::table_dir,
                  fmt::format(" cell {} of the RFQ (line {} of {}) names its table by eh_EM.#{:02d}", i, i,
                              s.file_name, t));
  }
}

// The files line n will read, by the road the dispatcher takes for it.
void line_files(ControlContext& sim, FileCheck& check, std::int32_t n) {
  const DispatchEntry* d = find_dispatch_entry(sim, n);
  if (d == nullptr) return;
  const std::int32_t number = number_of(sim, n);
  switch (d->handler) {
    case H::cav_element:
    case H::bunch_element:
      check.table(n, "eh_MWS.#", number, Dir::table_dir);
      break;
    case H::einz_element:
    case H::deck_element:
    case H::eq3d_element:
    case H::ehex_element:
    case H::sol3d_element:
    case H::eh3d_element:
    case H::extrc_element:
    case H::ecorr_element:
      check.table(n, "eh_EMS.#", number, Dir::table_dir);
      break;
    case H::uds_element:
      // Number 0 or below: the table the last uds line loaded.
      if (number > 0) check.table(n, "eh_EMS.#", number, Dir::table_dir);
      break;
    case H::sol_element:
      // Below 0: the table the last sol line loaded.
      if (number > 0) check.table(n, "solenoid.#", number, Dir::table_dir);
      break;
    case H::comb_element: {
      const auto& ints = sim.elements.elem_int[static_cast<std::size_t>(n)];
      const double second = sim.elements.elem_par[static_cast<std::size_t>(n)][static_cast<std::size_t>(ints[13])];
      check.table(n, "eh_EMS.#", number, Dir::table_dir);
      check.table(n, "eh_EMS.#", nint(second, lattice_location(sim.elements, n) + ": second table"),
                  Dir::table_dir);
      break;
    }
    case H::mhb_element:
      if (sim.config.IFLAG_MHB == 0) check.table(n, "eh_EMS.#", number, Dir::table_dir);
      // The r-z table's number is one digit; another is refused at the line.
      else if (number >= 0 && number <= 9) check.present(n, buncher_table_name(number));
      break;
    case H::mhb4_element:
      if (sim.config.IFLAG_MHB == 0) check.table(n, "eh_EMS.#", number, Dir::table_dir);
      break;
    case H::strip_element:
      // The model number names the file; a model other than 1 or 2 is
      // refused at the line.
      if (number == 1 || number == 2) check.table(n, "stripper.#", number, Dir::table_dir);
      break;
    case H::ebfld_cmd:
      check.table(n, "eh_EMS.#", number < 0 ? -number : number, Dir::working);
      break;
    case H::rfq_element:
      rfq_cell_tables(sim, check, n);
      break;
    default:
      break;
  }
}

// The error files of the seeds, read with IFLAG_VRAND = -1.
void vrand_files(ControlContext& sim) {
  const RunConfig& c = sim.config;
  if (c.IFLAG_CORR == 0 || c.IFLAG_VRAND != -1) return;
  for (std::int32_t seed = c.NRZ_MIN; seed <= c.NRZ_MIN + c.NRZ - 1; ++seed) {
    const std::string name = vrand_name(seed);
    try {
      (void)open_input_file(sim.units, name);
    } catch (const FatalStop& stop) {
      rethrow_with_lines(
          stop, {fmt::format(" the error study reads the errors of seed {} from {} in the working directory {} "
                             "(IFLAG_VRAND = -1 of velmo.dat, seeds NRZ_MIN = {} to {})",
                             seed, name, sim.units.directory().string(), c.NRZ_MIN, c.NRZ_MIN + c.NRZ - 1),
                 " a run with IFLAG_VRAND = 1 writes them; IFLAG_VRAND = 0 draws the errors afresh"});
    }
  }
}

}  // namespace

void check_lattice_files(ControlContext& sim) {
  FileCheck check(sim);
  for (std::int32_t n = sim.config.iel_first; n <= sim.config.iel_last; ++n) line_files(sim, check, n);
  vrand_files(sim);
}

}  // namespace linac
