// A beam off centre in all four coordinates for the elements without
// length: two charge states, a test particle of tag 4 in state 1.
#pragma once

#include <cmath>
#include <vector>

#include "support/element_run.hpp"

namespace linac::testing {

inline void offset_beam(ElementRun& r) {
  std::vector<Particle> b;
  for (int i = 0; i < 9; ++i)
    b.push_back({0.3 + 0.1 * std::sin(i), 0.002 + 0.001 * std::cos(2 * i), -0.2 + 0.1 * std::cos(i),
                 -0.001 + 0.0005 * std::sin(3 * i)});
  b.push_back({5.0, 0.1, 5.0, 0.1, 0.0, 0.0, 0.0, 4});  // test particle, tag 4
  r.state(1, 1.0, 1.0, b, 1);
  r.state(2, 2.0, 4.0, {{0.4, 0.001, 0.1, 0.0}, {0.5, 0.0, 0.0, 0.003}, {0.35, -0.001, -0.1, 0.001}});
}

}  // namespace linac::testing
