// The linac program: runs one task in the working directory.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "run/sim.hpp"
#include "control/velmo_main.hpp"
#include "platform/thread_team.hpp"

int main() {
  try {
    // The thread team: the user's OMP_NUM_THREADS, else the idle processors
    // of this process's own set (see platform/thread_team.hpp). The look at
    // the load begins here and ends when the team is first needed; until
    // then the loops run on this thread alone. How the threads wait is the
    // OpenMP runtime's, as the user set it or its default.
    std::string team;
    std::function<std::string()> choose;
    if (std::getenv("OMP_NUM_THREADS") != nullptr) {
      team = linac::user_team_text(omp_get_max_threads());
    } else {
      omp_set_num_threads(1);
      choose = [look = linac::LoadLook()]() mutable {
        const linac::ThreadTeam chosen = look.finish(linac::affinity_processors(), linac::cgroup_quota());
        omp_set_num_threads(chosen.threads);
        return linac::team_text(chosen);
      };
    }
    auto sim = linac::make_sim();
    sim->thread_team = team;
    sim->choose_thread_team = std::move(choose);
    return linac::run_program(*sim);
  } catch (const std::exception& e) {
    std::fprintf(stderr, " internal error: %s\n", e.what());
    return 2;
  }
}
