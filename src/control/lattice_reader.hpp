// The lattice reader: linac.dat into the element table, one slot per
// command line, with the end position of every element.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linac {

struct ControlContext;
struct TypeTables;

// Reads linac.dat from the working directory into sim.elements (slots
// 1..nel), sets iel_first, iel_last, s_entry, the restart line (iscrch,
// iscrch_elem), the AijRFQ switches of prmtr lines and, for rfq lines,
// calls the RFQ cell-file reader; pairs the matrix sections' updat and
// matrx lines (link_matrix_sections). Returns nel, the number of element
// lines.
std::int32_t ReadElements(ControlContext& sim);

// Stops the run, naming the line, at a scrch line run with a cell number
// (save or restart after cell c of the next rfq line) whose save could
// never be made: no rfq line behind it before another scrch line with a
// cell number, or no
// cell c (1..N, a whole number) in that RFQ.
void check_cell_scrch_lines(const ControlContext& sim);

// A prmtr parameter: its name as written on a lattice line and its code.
struct PrmtrParameter {
  const char* name;
  std::int32_t code;
};
// The parameter table of prmtr lines, in the order the names are searched.
std::span<const PrmtrParameter> prmtr_parameters();

// The values a parameter's action uses and the range each must lie in: a
// value the action rounds to an integer must round to a 32-bit one (the
// action checks narrower ranges itself); a real value lies in the range of
// its quantity (common/input_ranges.hpp). Values beyond those named are
// not used.
struct PrmtrValueRule {
  std::int32_t code;
  int first, last;  // values P(first)..P(last), as far as the line gives them
  bool whole;       // rounded to the nearest integer by the action
  double lo = 0.0, hi = 0.0;
  bool lo_open = false;  // lo itself excluded
  const char* unit = "";
  const char* why = "";  // what the range comes from, where that is not the value's type
  bool nonzero = false;  // 0 lies in the range but is refused
  bool unless_cancelled = false;  // not checked on a line whose leading number -1 cancels the request
};
// The range rules the reader checks the values of prmtr lines by.
std::span<const PrmtrValueRule> prmtr_value_rules();

// Every keyword the lattice reader accepts on a lattice line (the keyword
// table and the stop line), in table order.
std::vector<std::string_view> lattice_keywords();

// The forms of a lattice line that the reader and the element drivers tell
// apart beyond its keyword, each "keyword form": the leading number of a
// sol line (above 0 its table solenoid.#NN, below 0 the table the previous
// table solenoid loaded, 0 the matrix lens) and of a uds line (not 0 its
// table, 0 the previous uds line's), the fringe position of the long quad
// and mult lines (1 centred at the exit, 2 at the entrance; 0, centred in
// the element, is the short lines' too), the edge of an enge line (1
// entrance, 2 exit, 0 back to the built-in set) and the element type it
// names (every type with Enge edges), and the element type of an align
// line (every type of the type table). types: the run's type table
// (set_start_values).
std::vector<std::string> lattice_line_forms(const TypeTables& types);

// The form of one lattice line of sclinac.dat (comment and stop lines
// excluded), "" when its keyword has none of the forms above; an enge line
// gives two, its edge and its type, joined by "; " (none for k < 0, which
// does nothing).
std::string lattice_line_form(const TypeTables& types, std::string line);

// Code of a prmtr parameter name field (the text between "prmtr" and "="):
// the last name of the parameter table, in table order, that occurs in it
// (case-blind); 0 when none does.
std::int32_t prmtr_code(std::string_view name_field);

}  // namespace linac
