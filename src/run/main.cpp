// The linac program: runs one task in the working directory.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "run/sim.hpp"
#include "control/velmo_main.hpp"
#include "platform/thread_team.hpp"

int main() {
  // The thread team: the user's OMP_NUM_THREADS, else the idle processors
  // of this process's own set (see platform/thread_team.hpp). How the
  // threads wait is the OpenMP runtime's, as the user set it or its default.
  std::string team;
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    const linac::ThreadTeam chosen = linac::measure_team();
    omp_set_num_threads(chosen.threads);
    team = linac::team_text(chosen);
  } else {
    team = linac::user_team_text(omp_get_max_threads());
  }
  try {
    auto sim = linac::make_sim();
    sim->thread_team = team;
    return linac::run_program(*sim);
  } catch (const std::exception& e) {
    std::fprintf(stderr, " internal error: %s\n", e.what());
    return 2;
  }
}
