/*
 * Formats the stop messages for a refused element step count and names an element by where it
 * stands in the lattice file.
 */
#include "transport/seams.hpp"

#include <fmt/format.h>

#include "common/lattice_location.hpp"
#include "platform/fatal.hpp"
#include "transport/transport_context.hpp"

namespace linac {

std::string element_label(const TransportContext& sim, int n) { return lattice_location(sim.elements, n); }

void refuse_step_count(const std::string& where, double nstep, std::vector<std::string> origin) {
  // A count that is not above kMaxSteps is refused here only as below 1, so the wording switches
  // on this test.
  const bool too_many = nstep > kMaxSteps;
  std::vector<std::string> lines{
      too_many ? fmt::format(" {}: {:.0f} integration steps, more than the {} steps an element can hold", where, nstep,
                             kMaxSteps)
               : fmt::format(" {}: {:.0f} integration steps", where, nstep)};
  // An empty origin means the count stood on the line itself, so a generic hint on what to change
  // replaces it.
  if (origin.empty())
    origin.emplace_back(too_many ? std::string(" give the element fewer steps on its line, or split it")
                                 : fmt::format(" give the element a step count from 1 to {}", kMaxSteps));
  lines.insert(lines.end(), origin.begin(), origin.end());
  fatal(std::move(lines), true);
}

// too_many picks whether NSTEP_CAV should be made smaller or larger.
std::vector<std::string> nstep_cav_origin(std::int32_t nstep_cav, bool too_many) {
  return {fmt::format(" the line gives no step count: it takes NSTEP_CAV = {} of velmo.dat", nstep_cav),
          fmt::format(" give a step count on the line (the cavity's fifth number), or {} NSTEP_CAV in velmo.dat",
                      too_many ? "a smaller" : "a larger")};
}

}  // namespace linac
