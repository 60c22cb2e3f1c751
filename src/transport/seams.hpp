// What every element driver calls besides its own field: the label of an
// element in messages and the picture after an element (the space-charge
// solve and kick of a step come through TransportContext::hooks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "beam/plots.hpp"  // plot_step: the picture after an element

namespace linac {

struct TransportContext;

// "sclinac.dat line 6 (drift)": where element line n stands in the user's
// lattice file, with its keyword ("element 12 (drift)" for a line read from
// no lattice file).
std::string element_label(const TransportContext& sim, int n);

// The stop on nstep integration steps, more than the kMaxSteps an element
// can hold or fewer than 1, of the element at `where` ("sclinac.dat line 6
// (cav)"), with the lines saying where the count came from and what to
// change (origin; empty for a count that stands on the line).
[[noreturn]] void refuse_step_count(const std::string& where, double nstep, std::vector<std::string> origin);
// The lines on the step count of a cav line that gives none: it takes
// nstep_cav (NSTEP_CAV of velmo.dat), and what to change for a count too
// large (too_many) or below 1.
std::vector<std::string> nstep_cav_origin(std::int32_t nstep_cav, bool too_many);

}  // namespace linac
