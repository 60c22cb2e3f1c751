// Matrix sections as the lattice lays them out: which updat line each
// matrx line closes, and which block of test-particle slots behind the beam
// each section holds while it is open. Sections may nest or overlap; each
// open section keeps its own 13 test particles per charge state, so a
// section's matrix does not depend on the sections inside or around it.
#pragma once

#include <cstdint>

#include "common/records.hpp"

namespace linac {

// Sets the section columns of elem_int (kElemSection*) of the updat and
// matrx lines first..last, the lines a run runs. An updat line opens the
// section of its number; the next matrx line of that number closes it and
// frees its block of slots for the next section that opens. Stops the run
// naming the line at:
// - an updat line whose number a section still open holds (its matrx line
//   would not tell the two apart);
// - a matrx line whose number no open section holds: none opened before
//   it, the one opened was closed already, or its updat line lies in front
//   of the run's first line (an encor start). A restarted run (restart
//   true) leaves the last case to the restart, which refuses a save point
//   inside a section naming the updat line.
void link_matrix_sections(ElementTable& e, std::int32_t first, std::int32_t last, bool restart);

// The first slot behind the test particles of the section of updat line n
// in a charge state of npat beam particles, less one: its 13 test
// particles take slots base + 1 .. base + 13.
std::int32_t section_slot_base(const ElementTable& e, std::int32_t n, std::int32_t npat);

// Stops the run when the 13 test particles of the section of updat line n
// do not fit behind the npat particles of charge state iq (and behind the
// blocks of the sections open around it), naming the line, the open
// section whose block lies below (if any), the counts and the last slot.
void check_section_fits(const ElementTable& e, std::int32_t n, int iq, std::int32_t npat);

// check_section_fits for every updat line the run runs (iel_first ..
// iel_last) and every charge state in use, before the first pass.
void check_all_section_slots(const ElementTable& e, const RunConfig& c);

}  // namespace linac
