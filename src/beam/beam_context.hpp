// The run records as the beam routines see them: distributions, statistics,
// output tables, the error-seed pools and the plots.
#pragma once

#include <optional>

#include "beam/beam_state.hpp"
#include "beam/err_stats.hpp"
#include "beam/out_tables.hpp"
#include "beam/phase_groups.hpp"
#include "beam/plots.hpp"
#include "beam/stats.hpp"
#include "numerics/numerics_context.hpp"

namespace linac {

struct BeamContext : NumericsContext {
  ChargeGroups charge_groups;
  QstatePhases qphase;
  BeamMoments beam_moments;
  BeamStats stats;
  BeamOutput beam_out;
  // Error-seed statistics: the particles of all seeds pooled per position.
  ErrStatAccumulators err_acc;
  // Plot picture and step viewer (IGRAPH = 1).
  PlotWindows plots;
  // Set once the DINAMION file has been read: the notices of its lines with
  // numbers after a particle record and of particles filed under several
  // charge states are given at the first of its two reads.
  bool dinamion_extra_reported = false;
  // The save point of the beam-state file read last.
  SavePoint save_point;
  // A run restarted from a file that holds them: the statistics its save
  // line's rows showed, which its nominal pass's entrance row repeats.
  std::optional<SaveStatistics> restart_statistics;
};

}  // namespace linac
