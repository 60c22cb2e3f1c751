// The run records as the control layer sees them: all of them, and the
// element drivers and lattice commands by keyword.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/dispatcher.hpp"
#include "corrections/corrections_context.hpp"

namespace linac {

struct ControlContext : CorrectionsContext {
  // Installs the dispatcher as the corrections' way of running a line.
  ControlContext();
  HandlerRegistry handlers;  // element drivers and lattice commands by keyword
  // The OpenMP thread team of the run and why ("8 threads: 8 of 8
  // processors idle"), written to log.dat after the begin stamp; none when
  // empty and not to be chosen (a run made inside another program).
  std::string thread_team;
  // Chooses the team, sets it for the loops that follow and returns its
  // text for thread_team: called once, when the team is first needed (after
  // the inputs are read and the beam is made, or earlier when log.dat
  // takes its next line), so that the look at the processors' load it ends
  // went on while the run read its inputs. Empty once called.
  std::function<std::string()> choose_thread_team;
  // sclinac.dat line number of linac.dat line k + 1 (the lattice pre-pass
  // drops blank lines and the stop line; the reader names the user's line).
  std::vector<std::int32_t> linac_dat_source;
  // sclinac.dat lines of the cavities whose step count the pre-pass took
  // from NSTEP_CAV (their lines give none).
  std::vector<std::int32_t> cav_default_step_lines;
};

}  // namespace linac
