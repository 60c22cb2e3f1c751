// What a run restarted from a beam-state file does with the state that
// the lattice lines in front of its start left for the lines behind it.
// Every prmtr parameter and every lattice keyword has a row here saying
// how that state reaches the restarted run: held in the beam-state file,
// rebuilt from the lines in front of the start (which the restarted run
// reads but does not run), refused naming the line that set it, or none
// to carry (the line acts only at its own place).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linac {

struct ControlContext;

enum class RestartState {
  none,     // the line leaves nothing for later lines
  carried,  // the beam-state file holds what it leaves
  rebuilt,  // the restarted run replays the lines in front of its start
  refused,  // a restart whose start lies where the line's state is open stops, naming the line
};

struct RestartRow {
  std::string_view name;  // prmtr parameter or lattice keyword, as its table spells it
  RestartState how;
  std::string what;       // the state, in words
};

// One row per prmtr parameter (by its name in the parameter table) and one
// per lattice keyword (by its word in the keyword table, stop included).
// The carried rows are those of the lines the beam-state file's fields
// name (carried_state): a value a new field carries needs no row here.
std::vector<RestartRow> prmtr_restart_rows();
std::vector<RestartRow> keyword_restart_rows();

// The row named `name`, or nullptr.
const RestartRow* find_restart_row(std::span<const RestartRow> rows, std::string_view name);

// Before a restarted run's first pass (for a restart inside an RFQ the
// start is that RFQ: the lines between its restart line and the RFQ are
// passed over): refuses a restart whose saving run asked for the
// acceptance output (prmtr iflag_accep=1), a start inside a matrix
// section (updat to matrx), inside a correction section of an error study
// with corrections (between two cdump lines of one number, or before the
// third that extends the section), or inside a superimposed-field region
// whose ebfld line lies in front of a bending magnet before the start;
// then replays the align and enge lines in front of the start, sets the
// fringe position of the last Enge quad or mult line there, reads again
// the table of the last uds and table-model sol line there that loaded
// one where a line behind the start reuses it (number 0, below 0), and
// loads the region of the last ebfld line there while the superimposed
// field is on or a prmtr line behind the start switches it on again.
void resume_lines_before_start(ControlContext& sim);

}  // namespace linac
