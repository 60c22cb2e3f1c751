// The beam-state file: the whole beam, the run scalars and the output
// requests pending at its place that a later pass or a later run needs,
// saved to or restored from one unformatted file (ini_dis.dat,
// corr_dis.dat, scratch.#NN).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/records.hpp"
#include "numerics/random.hpp"

namespace linac {

struct BeamContext;

// The file opens with a record of two integers, the tag and the layout
// version. The tag's bytes read "BEAM" in a dump of the file.
inline constexpr std::int32_t kStateFileTag = 0x4D414542;
// Version 2 adds the record of the requests pending at the save point;
// version 3 the records of the save point's place and of the random
// stream. Versions 1 (files without the mark) and 2 are still read,
// without what they do not hold.
inline constexpr std::int32_t kStateFileVersion = 3;

// Byte count of the run scalars' record (36 scalars): 7 + 1 + 2 reals of 8
// bytes, 10 + 4 + 12 integers of 4 bytes. A file whose first record has
// this length is of the first layout.
inline constexpr int kStateScalarBytes = 184;
// Byte count of the pending requests' record: 6 integers, 7 reals.
inline constexpr int kStateRequestBytes = 6 * 4 + 7 * 8;
// Byte count of the save point's place: 26 reals (the element phase, the
// path excess, two frames of an origin and three axes), one integer.
inline constexpr int kStatePlaceBytes = 26 * 8 + 4;
// Byte count of the random stream's record: 9 integers, the two shuffle
// tables as reals, the register's integers.
inline constexpr int kStateStreamBytes = 9 * 4 + 2 * kRnShuffleSize * 8 + kRnRegisterSize * 4;

// What a beam-state file holds of its save point besides the beam and the
// run scalars. Reading a file puts it here and nowhere else: only a run
// restarted from the file takes it up (a file read back between passes
// leaves the run's own frame, reference and stream alone).
struct SavePoint {
  bool held = false;         // the file holds it (layout 3 on)
  double elem_phase = 0.0;   // element phase of the save position as wtmp.dat lists it, rad
  std::int32_t lost = 0;     // particles lost in the line whose statistics that position shows
  double z_offset = 0.0;     // bending-magnet path excess over the lattice lengths so far, cm
  ElementFrame frame;        // element frame there, entrance and exit copies
  RnState stream;            // the random stream, as the next draw would find it
  // Where the file holds the run scalars and this place (record numbers),
  // for the checks that only a run restarted from the file makes.
  long scalars_record = 0;
  long place_record = 0;
};

// mode holding "read" anywhere (any case) restores the file into the
// fields it holds; otherwise "write" anywhere saves them; any other mode
// stops the run with " Wrong argument in subroutine State ". Reading a
// missing file stops the run naming it and creates nothing. Every record
// is checked as it is read (beam/beam_state_checks.hpp): its length as the
// layout gives it, counts against the capacities before they are used,
// and the values against what a run can leave; a refusal names the file
// and the record. A record past the last is refused too.
void State(BeamContext& sim, std::string_view name, std::string_view mode);

}  // namespace linac
