/*
 * Builds the location text of lattice messages, either from a sclinac.dat line number and keyword
 * or from an element's slot in the table.
 */
#include "common/lattice_location.hpp"

#include <fmt/format.h>

#include "common/text_utils.hpp"

namespace linac {

std::string lattice_location(std::int32_t line, std::string_view keyword) {
  const std::string word = trimmed(keyword);
  // A keyword of blanks only gives the form without parentheses.
  if (word.empty() || word.find_first_not_of(' ') == std::string::npos)
    return fmt::format("{} line {}", kLatticeFile, line);
  return fmt::format("{} line {} ({})", kLatticeFile, line, word);
}

std::string lattice_location(const ElementTable& e, std::int32_t n) {
  // An index outside the table gives "element n (?)" without reading the element arrays.
  if (n < 0 || n >= kElementSlots) return fmt::format("element {} (?)", n);
  const auto i = static_cast<std::size_t>(n);
  // A positive recorded line number is used first; without one, the element number stands in its
  // place.
  if (e.elem_line[i] > 0) return lattice_location(e.elem_line[i], e.elem_name[i].view());
  const std::string word = e.elem_name[i].trimmed();
  if (word.empty()) return fmt::format("element {}", n);
  return fmt::format("element {} ({})", n, word);
}

}  // namespace linac
