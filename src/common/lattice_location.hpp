// Where a lattice line stands in the user's lattice file, for messages:
// "sclinac.dat line 6 (drift)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace linac {

// The user's lattice file; linac.dat is the program's cleaned copy of it.
inline constexpr const char* kLatticeFile = "sclinac.dat";

// "sclinac.dat line 6 (drift)": the file, its line number and the keyword
// ("sclinac.dat line 6" for a blank keyword).
std::string lattice_location(std::int32_t line, std::string_view keyword);

// The location of element line n: its sclinac.dat line when the lattice
// reader recorded one, else "element n (drift)" ("element n" without a keyword).
std::string lattice_location(const ElementTable& e, std::int32_t n);

}  // namespace linac
