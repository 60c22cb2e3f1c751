// The linac program: runs one task in the working directory.
#include <omp.h>

#include <algorithm>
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
    // The thread team (see platform/thread_team.hpp): the user's
    // OMP_NUM_THREADS, at most the free processors unless the user also
    // chose how the threads wait or let the runtime adjust the team; else
    // the idle processors of this process's own set. The look at the load
    // begins here and ends when the team is first needed; until then the
    // loops run on this thread alone. How the threads wait is the OpenMP
    // runtime's, as the user set it or its default.
    // A value of OMP_NUM_THREADS other than one whole number of at least 1
    // is not taken: the team is chosen as without it, and log.dat says so.
    const char* value = std::getenv("OMP_NUM_THREADS");
    const int asked = linac::asked_threads(value);
    const std::string rejected = asked < 0 ? linac::rejected_team_text(value) : std::string();
    std::string team;
    std::function<std::string()> choose;
    if (asked == 1) {
      team = linac::user_team_text(1);
    } else {
      const bool user_waits = std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr ||
                              std::getenv("OMP_DYNAMIC") != nullptr;
      omp_set_num_threads(1);
      choose = [look = linac::LoadLook(), asked = std::max(asked, 0), user_waits, rejected]() mutable {
        const linac::TeamChoice chosen =
            linac::team_choice(asked, user_waits, look.finish(linac::affinity_processors(), linac::cgroup_quota()));
        omp_set_num_threads(chosen.threads);
        return chosen.text + rejected;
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
