// The beam-state file: the whole beam, the run scalars and the output
// requests pending at its place that a later pass or a later run needs,
// saved to or restored from one unformatted file (ini_dis.dat,
// corr_dis.dat, scratch.#NN).
#pragma once

#include <cstdint>
#include <string_view>

namespace linac {

struct BeamContext;

// The file opens with a record of two integers, the tag and the layout
// version. The tag's bytes read "BEAM" in a dump of the file.
inline constexpr std::int32_t kStateFileTag = 0x4D414542;
// Version 2 adds the record of the requests pending at the save point;
// version 1 (files without the mark) is still read, without them.
inline constexpr std::int32_t kStateFileVersion = 2;

// Byte count of the run scalars' record (36 scalars): 7 + 1 + 2 reals of 8
// bytes, 10 + 4 + 12 integers of 4 bytes. A file whose first record has
// this length is of the first layout.
inline constexpr int kStateScalarBytes = 184;
// Byte count of the pending requests' record: 6 integers, 7 reals.
inline constexpr int kStateRequestBytes = 6 * 4 + 7 * 8;

// mode holding "read" anywhere (any case) restores the file into the
// fields it holds; otherwise "write" anywhere saves them; any other mode
// stops the run with " Wrong argument in subroutine State ". Reading a
// missing file stops the run naming it and creates nothing; counts read
// from the file are checked against the capacities before they are used.
void State(BeamContext& sim, std::string_view name, std::string_view mode);

}  // namespace linac
