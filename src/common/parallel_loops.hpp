// The loops of a run that share their work among the threads of a team.
// Each forks only from a least amount of work (particle slots, grid nodes,
// points of a picture), below which starting a team costs more than it saves;
// the run context counts, per loop, how often the work was enough, so
// that a test can see which loops a run made parallel (on a team of one
// thread the count is the same: it counts the work, not the threads).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linac {

enum class ParallelLoop : int {
  push,              // transport/stepping.hpp: one step of a charge state in a field
  push_field_free,   // transport/stepping.hpp: one step of a charge state without field
  push_steps,        // transport/stepping.hpp: every step of the states, piece by piece
  live_slots,        // elements/slot_loops.hpp: every live slot (zero, shrt, corr, phcor, filtr)
  judge_slots,       // elements/slot_loops.hpp: the slots an element without length may lose
  misalign,          // transport/misalign.cpp: the move into and out of a misaligned frame
  stripper,          // elements/stripper.cpp: the new charge states behind a foil
  energy_cut,        // elements/filtr.cpp: the energy acceptance of a filtr line
  harmonic_switch,   // elements/rf_scan.cpp: the phases at a change of harmonic
  bend_steps,        // elements/bend.cpp: the steps through a bending magnet
  sc_kick,           // spacecharge/space_charge.cpp: the space-charge kick
  sc_clear,          // spacecharge/deposit.cpp: the 3-D grid cleared
  sc_deposit_3d,     // spacecharge/deposit.cpp: the charge on the 3-D grid
  sc_deposit_2d,     // spacecharge/deposit.cpp: the charge on the 2-D grid
  poisson_3d,        // spacecharge/poisson.cpp: the 3-D Poisson solve
  poisson_2d,        // spacecharge/poisson.cpp: the 2-D Poisson solve
  statistics,        // beam/stats.cpp: the moments of the beam
  level_emittances,  // beam/stats.cpp: the emittances of the levels
  plot_dots,         // beam/plots.cpp: the dots of the phase-space windows
  count
};

inline constexpr std::size_t kParallelLoops = static_cast<std::size_t>(ParallelLoop::count);

// The loop's name as the enumeration gives it.
constexpr std::string_view parallel_loop_name(ParallelLoop loop) {
  constexpr std::array<std::string_view, kParallelLoops> names = {
      "push",       "push_field_free", "push_steps",    "live_slots",  "judge_slots",   "misalign",   "stripper",
      "energy_cut", "harmonic_switch", "bend_steps",    "sc_kick",     "sc_clear",      "sc_deposit_3d",
      "sc_deposit_2d", "poisson_3d",   "poisson_2d",    "statistics",  "level_emittances", "plot_dots"};
  return names[static_cast<std::size_t>(loop)];
}

// How often each loop of a run had work enough for a team.
class ParallelForks {
 public:
  // `enough`, counted for the loop when true: the condition of the loop's
  // team, called once by the thread that meets the loop.
  bool team(ParallelLoop loop, bool enough) {
    if (enough) teams_[static_cast<std::size_t>(loop)].fetch_add(1, std::memory_order_relaxed);
    return enough;
  }
  std::int64_t teams(ParallelLoop loop) const {
    return teams_[static_cast<std::size_t>(loop)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::int64_t>, kParallelLoops> teams_{};
};

// The same for a routine that may run without a run context (forks null).
inline bool counted_team(ParallelForks* forks, ParallelLoop loop, bool enough) {
  return forks != nullptr ? forks->team(loop, enough) : enough;
}

}  // namespace linac
