// How many OpenMP threads a run takes.
//
// The particle loops of a run are many short parallel regions: a thread
// that waits at the end of one spins on its processor for a while before it
// sleeps (the OpenMP runtime's default waiting). That is much the quickest
// while every thread has a processor of its own, and ruinous when a thread
// shares one with another program: the waiters then burn the time the
// thread they wait for needs. Without OMP_NUM_THREADS the team is therefore
// the processors of the process's own affinity set (taskset, a batch
// system's cpuset, a container) that were idle over a look at their load,
// at most the processors a cgroup CPU quota grants, and at least one. A team
// the user set (OMP_NUM_THREADS) that outnumbers those free processors runs
// its loops on as many threads as there are free processors, unless the
// user also chose how the threads wait or let the runtime adjust the team
// (OMP_WAIT_POLICY, GOMP_SPINCOUNT, OMP_DYNAMIC): then it is kept whole.
// Other programs on processors outside the set do not count, and the
// runtime's waiting is left as the user set it or its default.
//
// The look begins when the program starts and ends when the team is first
// needed, after the inputs are read and the beam is made, so that it costs
// only what is missing from its length then. The program's own work during
// it keeps the processor it runs on busy; that processor is judged by the
// time the program left it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The least time the look sees a processor the program itself ran on
// without the program. The kernel gives idle time in whole clock ticks
// (10 ms), so a reading is short by less than one tick: over 30 ms a
// processor idle apart from the program shows more than 20 ms idle and one
// that another program holds less than 10 ms, each at least 5 ms from the
// half that parts them.
inline constexpr std::chrono::milliseconds kLookFree{30};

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

// The program's own part in a look taken while it worked: the processors
// its thread was seen on, and the clock ticks of the look in which it did
// not run (the look's wall time less the process's processor time).
// free_ticks < 0: the program took no part (a look it slept through).
struct OwnShare {
  std::vector<int> processors;
  double free_ticks = -1.0;
};

// The team from two looks at the processor times, the processors of the
// affinity set (numbers) and the quota (0: none): the processors of the set
// idle between the looks, at most the quota, at least one. A processor the
// program ran on (own) counts as idle when at least half of the time it did
// not run the program was idle. A processor of the set that either look
// does not list, or whose times went back, counts as idle (nothing shows it
// busy); one whose times did not advance while others did counts as busy
// (its host gave it no time). When no processor of the set advanced the
// load is unknown and the team is the whole set (the runtime's own
// default), again at most the quota.
ThreadTeam choose_team(const std::vector<ProcessorTimes>& before, const std::vector<ProcessorTimes>& after,
                       const std::vector<int>& affinity, int quota, const OwnShare& own = {});

// The team and its reason for the run's log: "8 threads: 8 of 8 processors
// idle", "2 threads: 8 of 8 processors idle, CPU quota 2",
// "8 threads: 8 processors, load unknown".
std::string team_text(const ThreadTeam& team);

// The same for a team the user set: "4 threads: OMP_NUM_THREADS".
std::string user_team_text(int threads);

// The team a run works with and its line for log.dat.
struct TeamChoice {
  int threads = 1;
  std::string text;
};

// The largest team asked for in OMP_NUM_THREADS that the program takes.
// Far above the processors of any machine it runs on, and far below the
// teams the OpenMP runtime fails to start (one of 100000 threads that wait
// by the user's choice ends the run in a crash, one of 2^31 - 1 in a
// failed allocation of the runtime or of the per-thread buffers).
inline constexpr int kMaxAskedThreads = 1024;

// The team the user set in OMP_NUM_THREADS, from its value (null when the
// variable is not set): the number when the value is one whole number from
// 1 to kMaxAskedThreads (blanks around it and a leading '+' taken, as the
// runtime takes them), 0 when the variable is not set, and -1 for any
// other value (empty, 0, a negative number, a word, a list of teams per
// nesting level such as "4,2", a larger number), which the program does
// not take.
int asked_threads(const char* value);

// The words the team line gets for a value the program does not take:
// "; OMP_NUM_THREADS = 'abc' is not taken (one whole number of threads, at
// least 1): the team is chosen as without it", "(at most 1024 threads)"
// for a larger whole number.
std::string rejected_team_text(std::string_view value);

// The team of a run from the team the look chose (`free`): that team when
// the user set none (asked = 0); else the team asked for, named as such,
// and when it outnumbers the free team a word that says so
// ("8 threads: OMP_NUM_THREADS, too many for 0 of 8 processors idle") and
// its loops run on the free team (": the loops run on 1 thread"), unless
// the user chose how the threads wait or let the runtime adjust the team
// (user_waits): then on the team asked for.
TeamChoice team_choice(int asked, bool user_waits, const ThreadTeam& free);

// The processors this process may run on (its affinity set), or those
// online when the system does not tell.
std::vector<int> affinity_processors();

// The processors the CPU quota of the process's cgroup and of the cgroups
// above it grants (the smallest of them), 0 when none is set or the
// cgroups cannot be read.
int cgroup_quota();

// How much longer a look begun `elapsed` ago must last when the program has
// run for `own` of it: until it has lasted `look` and has seen the
// processor the program ran on for kLookFree without it; zero when it has.
std::chrono::nanoseconds look_remainder(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds own,
                                        std::chrono::milliseconds look = kLoadLook);

// What a look reads: the kernel's statistics text (/proc/stat), a steady
// clock, the process's processor time, the processor the calling thread
// runs on (-1 when unknown), a pause, and the clock ticks per second of the
// statistics' times. The system's by default; tests give their own.
struct LookSources {
  std::function<std::string()> statistics;
  std::function<std::chrono::nanoseconds()> clock;
  std::function<std::chrono::nanoseconds()> own_time;
  std::function<int()> processor;
  std::function<void(std::chrono::nanoseconds)> pause;
  double ticks_per_second = 100.0;
};
LookSources system_look_sources();

// A look at the load of the processors: the first reading when made, the
// second when finished.
class LoadLook {
 public:
  explicit LoadLook(LookSources sources = system_look_sources());
  // The team from the look, pausing only for what look_remainder says is
  // missing, then reading the processors' times once more.
  ThreadTeam finish(const std::vector<int>& affinity, int quota, std::chrono::milliseconds look = kLoadLook);

 private:
  LookSources src_;
  std::vector<ProcessorTimes> before_;
  std::chrono::nanoseconds start_{0};
  std::chrono::nanoseconds own_start_{0};
  int processor_start_ = -1;
};

// Chooses the team on this machine now: a look of `look` that the program
// sleeps through.
ThreadTeam measure_team(std::chrono::milliseconds look = kLoadLook);

}  // namespace linac
