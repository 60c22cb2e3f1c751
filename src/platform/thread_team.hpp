// How many OpenMP threads a run takes when the user has not said
// (OMP_NUM_THREADS unset).
//
// The particle loops of a run are many short parallel regions: a thread
// that waits at the end of one spins on its processor for a while before it
// sleeps (the OpenMP runtime's default waiting). That is much the quickest
// while every thread has a processor of its own, and ruinous when a thread
// shares one with another program: the waiters then burn the time the
// thread they wait for needs. The team is therefore the processors of the
// process's own affinity set (taskset, a batch system's cpuset, a
// container) that were idle over a short look at the start, at most the
// processors a cgroup CPU quota grants, and at least one. Other programs on
// processors outside the set do not count, and the runtime's waiting is left
// as the user set it (OMP_WAIT_POLICY, GOMP_SPINCOUNT) or its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linac {

// A processor counts as idle when at least this share of its time over the
// look was idle (idle or waiting for input/output): a processor that a
// CPU-bound program holds shows next to none, one that only serves short
// tasks (a shell, a daemon waking up) most of it.
inline constexpr double kIdleShare = 0.5;

// How long the load is looked at: a few clock ticks (10 ms each) of every
// processor, long enough to tell a busy processor from one that a task
// visits for a moment, short against a run.
inline constexpr std::chrono::milliseconds kLoadLook{50};

// The time one processor has spent since the machine started, in clock
// ticks: busy (user, nice, system, interrupts, steal) and idle (idle, I/O
// wait). known is false for a processor the statistics do not list.
struct ProcessorTimes {
  bool known = false;
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
};

// The per-processor times of the kernel's statistics text (/proc/stat),
// indexed by processor number, from its "cpuN" lines; the machine's total
// ("cpu ") and every other line are skipped, as is a cpuN line whose
// numbers cannot be read.
std::vector<ProcessorTimes> processor_times(std::string_view stat);

// The processors a cgroup's CPU quota grants, from its cpu.max text
// "QUOTA PERIOD" (microseconds each): QUOTA / PERIOD rounded up. 0 when
// there is no quota ("max") or the text cannot be read.
int quota_processors(std::string_view cpu_max);

// The process's cgroup (unified hierarchy) from its /proc/self/cgroup text:
// the path of the line "0::PATH", or empty when there is none.
std::string cgroup_path(std::string_view self_cgroup);

// The team chosen and what it was chosen from.
struct ThreadTeam {
  int threads = 1;     // the team
  int processors = 0;  // of the process's affinity set
  int idle = -1;       // of those idle over the look; -1 when the load is unknown
  int quota = 0;       // processors the CPU quota grants, 0 without a quota
};

// The team from two looks at the processor times, the processors of the
// affinity set (numbers) and the quota (0: none): the processors of the set
// idle between the looks, at most the quota, at least one. A processor of
// the set that either look does not list, or whose times went back, counts
// as idle (nothing shows it busy); one whose times did not advance while
// others did counts as busy (its host gave it no time). When no processor of
// the set advanced the load is unknown and the team is the whole set (the
// runtime's own default), again at most the quota.
ThreadTeam choose_team(const std::vector<ProcessorTimes>& before, const std::vector<ProcessorTimes>& after,
                       const std::vector<int>& affinity, int quota);

// The team and its reason for the run's log: "8 threads: 8 of 8 processors
// idle", "2 threads: 8 of 8 processors idle, CPU quota 2",
// "8 threads: 8 processors, load unknown".
std::string team_text(const ThreadTeam& team);

// The same for a team the user set: "4 threads: OMP_NUM_THREADS".
std::string user_team_text(int threads);

// The processors this process may run on (its affinity set), or those
// online when the system does not tell.
std::vector<int> affinity_processors();

// The processors the CPU quota of the process's cgroup and of the cgroups
// above it grants (the smallest of them), 0 when none is set or the
// cgroups cannot be read.
int cgroup_quota();

// Chooses the team on this machine now: a look at /proc/stat, a pause of
// `look`, a second look.
ThreadTeam measure_team(std::chrono::milliseconds look = kLoadLook);

}  // namespace linac
