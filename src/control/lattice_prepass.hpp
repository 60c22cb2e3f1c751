// The lattice pre-pass: sclinac.dat (the user's lattice) and fi_in.dat (RF
// phases of the cavities) into linac.dat, the file the lattice reader reads.
// Also the line splitter shared with the lattice reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace linac {

struct ControlContext;

// A lattice line as a 132-character record: cut after column 132, filled
// with blanks behind.
std::string lattice_record(std::string_view raw);
// A 132-character record as linac.dat holds its copy: one blank, then its
// first 131 characters.
std::string copied_record(const std::string& rec);

// Line kinds, by case-blind search on the 132-character record.
bool is_comment_line(std::string_view line);  // holds "!"
bool is_stop_line(std::string_view line);     // holds "stop" and no "!"
bool is_restart_candidate(std::string_view line);  // holds "scrch" and no "!"
bool is_cavity_line(std::string_view line);   // holds "cav", no "align", no "!"

// The column (0-based) of the first character a lattice line does not
// take, npos when every one is allowed: letters, digits, blanks and
// + - = _ . ! &, besides backspace, tab, line feed and carriage return.
std::size_t forbidden_column(std::string_view line);

// Character check of one 132-character line, changed in place: upper-case
// letters folded, backspace, tab, line feed and carriage return made
// blanks. A forbidden character stops the run with a message naming
// sclinac.dat line line_no. Returns the blank count after the changes (132
// for a blank line).
std::int32_t icheck_sclinac(std::string& line, int line_no);

// What the splitter finds on a lattice line.
struct LatticeSplit {
  std::int32_t n = 0;  // the line's leading integer
  Keyword word;        // first five characters of the second item
  std::int32_t t = 0;  // element type named by an align or enge line
  std::int32_t k = 0;  // count of numbers behind the keyword (behind the type name for align/enge)
  std::int32_t a = 0;  // position marker of a comb line
};

// Splits a (non-comment) lattice line; folds its letters in place. file and
// line_no name the line in messages.
LatticeSplit split_lattice_line(const TypeTables& types, std::string& line, std::string_view file,
                                int line_no);

// Checks every line of sclinac.dat up to the stop line for forbidden
// characters (naming all such lines in one stop), scans it for the restart
// line (sets iscrch) and writes linac.dat with every cavity line completed by
// its RF phase from fi_in.dat and its step count. Keeps in
// sim.linac_dat_source the sclinac.dat line of every linac.dat line. A
// lattice without cav lines reads no fi_in.dat: a missing one is created
// empty, anything else under the name is left alone. Without a readable
// fi_in.dat (missing, a directory, not readable) a cav line stops the run
// naming where the file was looked for, and no file is left behind.
void make_linac_dat(ControlContext& sim);

}  // namespace linac
