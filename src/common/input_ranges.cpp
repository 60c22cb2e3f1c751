/*
 * Checks input values against their ranges: particle records, charge numbers, space-charge grid
 * sizes, the space-charge model switch and particle fractions. The particle and charge checks stop
 * the run themselves through refuse_record, which puts the file and record number before the
 * fault. The grid and model checks instead return a sentence, empty when the value is accepted, so
 * that velmo.dat and the lattice reader can each report it in their own way.
 */
#include "common/input_ranges.hpp"

#include <fmt/format.h>

#include "common/constants.hpp"
#include "common/records.hpp"
#include "platform/fatal.hpp"

namespace linac::input_range {

namespace {

// Never returns; the message starts with a space, then the file, the record number and the fault.
[[noreturn]] void refuse_record(std::string_view file, long record, const std::string& what) {
  fatal(fmt::format(" {}, record {}: {}", file, record, what));
}

}  // namespace

void check_particle_record(std::string_view file, long record, int iq, long slot,
                           const ParticleRecord& p) {
  // Each column paired with the bound on its absolute value; every column is first tested for
  // being finite, and the ranges are tested only for a live particle.
  const struct {
    const char* name;
    double value, limit;
  } cols[] = {{"x", p.x, kMaxCoordinate},  {"x'", p.xp, kMaxSlope},         {"y", p.y, kMaxCoordinate},
              {"y'", p.yp, kMaxSlope},     {"phase", p.phase, kMaxPhaseRad}, {"beta", p.beta, 1.0}};
  const std::string who = fmt::format("charge state {}, particle {}", iq, slot);
  for (const auto& c : cols)
    if (!std::isfinite(c.value))
      refuse_record(file, record, fmt::format("{}: {} = {}; every value must be a finite number", who,
                                              c.name, c.value));
  // A run writes 0 for a live particle and -1 for a lost one; any other
  // status would be taken as live or lost here and refused in the files
  // the run writes from it (ini_dis.dat, scratch.#NN).
  if (p.status != kLive && p.status != kLost)
    refuse_record(file, record, fmt::format("{}: status = {}; a particle's status is 0 (live) or -1 (lost)", who,
                                            p.status));
  // A lost particle keeps the finite values it was lost with, so neither its speed nor its ranges
  // are checked.
  if (p.status < 0) return;
  // The open interval refuses both ends: beta = 1e-6 or beta = 1.0 stops the run, while beta = 0.5
  // passes.
  if (!(p.beta > kMinBeta && p.beta < 1.0))
    refuse_record(file, record, fmt::format("{}: speed beta = {}; a particle's v/c must lie in ({}, 1)",
                                            who, p.beta, kMinBeta));
  for (const auto& c : cols)
    if (std::fabs(c.value) > c.limit)
      refuse_record(file, record, fmt::format("{}: {} = {}; allowed range [-{}, {}]", who, c.name,
                                              c.value, c.limit, c.limit));
}

void check_charge_number(std::string_view file, long record, std::string_view what, double q) {
  // within is false for NaN or an infinite q as well, so a non-finite charge is reported with the
  // range message.
  if (!within(q, -kMaxChargeNumber, kMaxChargeNumber))
    refuse_record(file, record, fmt::format("charge number {} = {}; allowed range [-{}, {}]", what, q,
                                            kMaxChargeNumber, kMaxChargeNumber));
}

}  // namespace linac::input_range

namespace linac {

std::string sc_grid_size_fault(std::int32_t nx, std::int32_t ny, std::int32_t nz) {
  const std::int32_t values[] = {nx, ny, nz};
  for (int d = 0; d < 3; ++d) {
    const GridLimit& g = kScGridLimits[d];
    // Only the first direction out of range is reported: for (33, 300, 1000) the result names
    // NYGRD = 300, and nz is not looked at.
    if (values[d] < g.lo || values[d] > g.hi)
      return fmt::format("{} = {}; space-charge grid nodes must lie in {}..{}", g.member, values[d],
                         g.lo, g.hi);
  }
  return {};
}

std::string sc_model_fault(std::int32_t iflag2d) {
  if (iflag2d == 0 || iflag2d == 1) return {};
  return fmt::format("IFLAG2D = {}; the space-charge model must be 0 (3-D, bunched) or 1 (2-D, "
                     "continuous)",
                     iflag2d);
}

std::int32_t scaled_particle_count(std::int32_t n, double fraction, const char* member) {
  const double scaled = static_cast<double>(n) * fraction;
  // For example, n = 1000 and fraction 0.25 give 250, while fraction 1.2 gives 1200, which exceeds
  // n and stops the run.
  const std::int32_t k = nint(scaled, member);
  if (k < 0 || k > n)
    fatal(fmt::format(" {} = {} asks for {} of the {} particles of a charge state; it must lie in "
                      "(0, 1]",
                      member, fmt::format("{}", fraction), k, n));
  return k;
}

}  // namespace linac
