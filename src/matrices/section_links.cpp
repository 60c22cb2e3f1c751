#include "matrices/section_links.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/lattice_location.hpp"
#include "matrices/section_matrix.hpp"
#include "platform/fatal.hpp"

namespace linac {

namespace {

constexpr std::int32_t kLastSlot = kParticleSlots - 1;

bool is_line(const ElementTable& e, std::int32_t k, std::string_view word) {
  return e.elem_name[static_cast<std::size_t>(k)] == word;
}

std::int32_t number_of(const ElementTable& e, std::int32_t k) {
  return e.elem_int[static_cast<std::size_t>(k)][kElemN];
}

struct OpenSection {
  std::int32_t line;    // its updat line
  std::int32_t number;  // the section number
  std::int32_t block;   // its block of 13 slots behind the beam
};

// The updat line in front of line `first` whose section of number m is
// still open there (no matrx line of m between them), or 0.
std::int32_t opened_in_front(const ElementTable& e, std::int32_t first, std::int32_t m) {
  std::int32_t open = 0;
  for (std::int32_t k = 1; k < first; ++k) {
    if (number_of(e, k) != m) continue;
    if (is_line(e, k, "updat") && open == 0) open = k;
    if (is_line(e, k, "matrx")) open = 0;
  }
  return open;
}

// A section of the run that a matrx line closed: its updat and matrx lines.
struct ClosedSection {
  std::int32_t opener, number, closer;
};

// Stops the run at matrx line k, which finds no open section of its number;
// `closed` is the last section of that number the run closed before it
// (closer 0 when none).
[[noreturn]] void refuse_unopened_matrx(const ElementTable& e, std::int32_t first, std::int32_t k,
                                        const ClosedSection& closed) {
  const std::int32_t m = number_of(e, k);
  const std::string where = fmt::format(" {}, section {}", lattice_location(e, k), m);
  const std::string advice = " put an updat line with the same number before the matrx line";
  if (const std::int32_t u = opened_in_front(e, first, m); u > 0)
    fatal({fmt::format("{}: its updat line, {}, lies in front of the run's first line, {}, and is not run",
                       where, lattice_location(e, u), lattice_location(e, first)),
           " start the run in front of the updat line or behind the matrx line"});
  if (closed.closer > 0)
    fatal({fmt::format("{}: no open section has this number; {} closed the one that {} opened", where,
                       lattice_location(e, closed.closer), lattice_location(e, closed.opener)),
           advice});
  fatal({fmt::format("{}: no updat line opens a section before it", where), advice});
}

}  // namespace

void link_matrix_sections(ElementTable& e, std::int32_t first, std::int32_t last, bool restart) {
  std::vector<OpenSection> open;
  // The last section of each number closed so far, for the message of a
  // later matrx line of the number.
  std::vector<ClosedSection> closed;
  for (std::int32_t k = first; k <= last; ++k) {
    auto& I = e.elem_int[static_cast<std::size_t>(k)];
    const std::int32_t m = number_of(e, k);
    const auto same = std::find_if(open.begin(), open.end(), [m](const OpenSection& s) { return s.number == m; });
    if (is_line(e, k, "updat")) {
      if (same != open.end())
        fatal({fmt::format(" {}: section {} is open already: {} opened it and no matrx line has closed it",
                           lattice_location(e, k), m, lattice_location(e, same->line)),
               fmt::format(" close it with a '{} matrx' line first, or give the section inside it a number of its own",
                           m)});
      // The lowest block no open section holds.
      std::int32_t block = 0;
      while (std::any_of(open.begin(), open.end(), [block](const OpenSection& s) { return s.block == block; }))
        ++block;
      std::int32_t below = 0;
      for (const OpenSection& s : open)
        if (s.block == block - 1) below = s.line;
      open.push_back({k, m, block});
      std::int32_t in_use = 0;
      for (const OpenSection& s : open) in_use = std::max(in_use, s.block + 1);
      I[kElemSectionBlock] = block;
      I[kElemSectionBlocksInUse] = in_use;
      I[kElemSectionBelow] = below;
    } else if (is_line(e, k, "matrx")) {
      if (same == open.end()) {
        // A section opened in front of a restart line: the restart refuses it.
        if (restart && opened_in_front(e, first, m) > 0) continue;
        const auto c = std::find_if(closed.begin(), closed.end(), [m](const ClosedSection& s) { return s.number == m; });
        refuse_unopened_matrx(e, first, k, c == closed.end() ? ClosedSection{0, m, 0} : *c);
      }
      I[kElemSectionOpener] = same->line;
      std::erase_if(closed, [m](const ClosedSection& s) { return s.number == m; });
      closed.push_back({same->line, m, k});
      open.erase(same);
    }
  }
}

std::int32_t section_slot_base(const ElementTable& e, std::int32_t n, std::int32_t npat) {
  return npat + kSectionTestParticles * e.elem_int[static_cast<std::size_t>(n)][kElemSectionBlock];
}

void check_section_fits(const ElementTable& e, std::int32_t n, int iq, std::int32_t npat) {
  const std::int32_t last = section_slot_base(e, n, npat) + kSectionTestParticles;
  if (last <= kLastSlot) return;
  const std::int32_t below = e.elem_int[static_cast<std::size_t>(n)][kElemSectionBelow];
  std::string first = fmt::format(" {}: charge state {} has {} particles; its {} test particles need slots up to {}",
                                  lattice_location(e, n), iq, npat, kSectionTestParticles, last);
  std::string second = fmt::format(" the particle block ends at slot {}", kLastSlot);
  if (below > 0) {
    first += fmt::format(", behind those of the open section of {}", lattice_location(e, below));
    second += fmt::format("; close the section of {} before this one opens, or take fewer particles",
                          lattice_location(e, below));
  }
  fatal({first, second}, true);
}

void check_all_section_slots(const ElementTable& e, const RunConfig& c) {
  for (std::int32_t n = c.iel_first; n <= c.iel_last; ++n) {
    if (!is_line(e, n, "updat")) continue;
    for (int iq = 1; iq <= c.NQTOT; ++iq) check_section_fits(e, n, iq, c.NPAT[static_cast<std::size_t>(iq)]);
  }
}

}  // namespace linac
