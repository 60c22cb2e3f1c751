// The default thread team: the idle processors of the process's own set
// between two looks at the kernel's per-processor times, at most the
// processors a CPU quota grants, at least one; and the readers of the
// kernel's statistics, the cgroup's quota and the process's cgroup.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/thread_team.hpp"

namespace linac {
namespace {

// Two looks at processors 0.. from a string with one letter per processor,
// 5 ticks apart: i idle throughout, b busy throughout, h half idle (at the
// threshold), m 2 of 5 ticks idle, - not listed in either look, 0 times
// that did not advance, r times that went back.
struct Looks {
  std::vector<ProcessorTimes> before, after;
};

Looks looks(const std::string& load) {
  Looks l;
  for (const char c : load) {
    ProcessorTimes a{true, 1000, 7000}, b = a;
    switch (c) {
      case 'i': b.idle += 5; break;
      case 'b': b.busy += 5; break;
      case 'h': b.busy += 2, b.idle += 2; break;
      case 'm': b.busy += 3, b.idle += 2; break;
      case '-': a.known = b.known = false; break;
      case '0': break;
      case 'r': b.busy -= 4, b.idle += 5; break;
    }
    l.before.push_back(a);
    l.after.push_back(b);
  }
  return l;
}

TEST(ThreadTeam, IdleProcessorsOfTheOwnSetUpToTheQuota) {
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<int> low{0, 1, 2, 3};
  struct Case {
    const char* what;
    std::string load;
    std::vector<int> set;
    int quota;
    int threads, idle;
  } cases[] = {
      {"idle machine", "iiiiiiii", all, 0, 8, 8},
      {"busy machine", "bbbbbbbb", all, 0, 1, 0},
      {"half the machine busy", "ibibibib", all, 0, 4, 4},
      {"own set idle among busy others", "iiiibbbb", low, 0, 4, 4},
      {"own set busy among idle others", "bbbbiiii", low, 0, 1, 0},
      {"set of scattered processors", "bibibibi", {1, 3, 5, 7}, 0, 4, 4},
      {"one processor, idle", "ib", {0}, 0, 1, 1},
      {"one processor, busy", "bi", {0}, 0, 1, 0},
      {"half idle counts as idle, less does not", "hhmm", low, 0, 2, 2},
      {"quota below the set", "iiiiiiii", all, 2, 2, 8},
      {"quota of a fraction of a processor", "iiiiiiii", all, 1, 1, 8},
      {"quota above the set", "iiiiiiii", all, 16, 8, 8},
      {"quota above the idle processors", "iibbbbbb", all, 4, 2, 2},
      {"quota on a busy machine", "bbbbbbbb", all, 2, 1, 0},
      {"no statistics: the whole set", "", all, 0, 8, -1},
      {"no statistics: the whole set up to the quota", "", all, 3, 3, -1},
      {"times that did not advance", "00000000", all, 0, 8, -1},
      {"one processor's times stood still among busy ones", "bbb0", low, 0, 1, 0},
      {"one processor's times stood still among idle ones", "i0ii", low, 0, 3, 3},
      {"times that went back", "rrrr", low, 0, 4, -1},
      {"a processor of the set not listed", "bb-b", low, 0, 1, 1},
      {"a processor of the set beyond the list", "bbbb", {0, 1, 2, 3, 9}, 0, 1, 1},
      {"empty set", "iiii", {}, 0, 1, -1},
  };
  for (const Case& c : cases) {
    const Looks l = looks(c.load);
    const ThreadTeam t = choose_team(l.before, l.after, c.set, c.quota);
    EXPECT_EQ(t.threads, c.threads) << c.what;
    EXPECT_EQ(t.idle, c.idle) << c.what;
    EXPECT_EQ(t.processors, static_cast<int>(c.set.size())) << c.what;
    EXPECT_EQ(t.quota, c.quota) << c.what;
  }
  // A look that lists fewer processors than the other.
  Looks l = looks("iiii");
  l.after.resize(2);
  EXPECT_EQ(choose_team(l.before, l.after, low, 0).threads, 4);
  l = looks("bbbb");
  l.before.resize(2);
  const ThreadTeam t = choose_team(l.before, l.after, low, 0);
  EXPECT_EQ(t.threads, 2);
  EXPECT_EQ(t.idle, 2);
}

// A look taken while the program worked: the processor it ran on is judged
// by the time the program left it. p: the program ran 3 of the 5 ticks on
// it and it was idle the other 2 (without the program's share it would
// count as busy); b: busy throughout, another program holding it whenever
// the program was away.
TEST(ThreadTeam, TheProgramsOwnProcessorIsJudgedByTheTimeItLeftIt) {
  const std::vector<int> low{0, 1, 2, 3};
  struct Case {
    const char* what;
    std::string load;
    OwnShare own;
    int idle;
  } cases[] = {
      {"idle machine, the program on processor 0", "piii", {{0}, 2.0}, 4},
      {"the program seen on two processors", "ppii", {{0, 1}, 2.0}, 4},
      {"the program's processor held by another program", "bbbb", {{0}, 2.0}, 0},
      {"the program's processor held while the others are idle", "biii", {{0}, 2.0}, 3},
      {"the program's share not known: every processor as it shows", "piii", {{0}, -1.0}, 3},
      {"the program's share on another processor", "piii", {{1}, 2.0}, 3},
      {"the program barely ran: the whole look counts", "hhmm", {{0, 2}, 5.0}, 2},
      {"the program barely ran on an idle processor", "iiii", {{0}, 5.0}, 4},
  };
  for (const Case& c : cases) {
    Looks l = looks(c.load);
    for (std::size_t k = 0; k < c.load.size(); ++k)
      if (c.load[k] == 'p') l.after[k].busy += 3, l.after[k].idle += 2;
    const ThreadTeam t = choose_team(l.before, l.after, low, 0, c.own);
    EXPECT_EQ(t.idle, c.idle) << c.what;
    EXPECT_EQ(t.threads, std::max(c.idle, 1)) << c.what;
  }
}

// The look lasts kLoadLook in all and sees the processor the program ran on
// for kLookFree without it: the remainder is what is missing of either.
TEST(ThreadTeam, TheLookWaitsOnlyForWhatIsMissing) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    int elapsed, own, remainder;  // ms
  } cases[] = {
      {"nothing done yet", 0, 0, 50},
      {"inputs read in 20 ms of which 5 on the processor", 20, 5, 30},
      {"inputs read in 20 ms, all on the processor", 20, 20, 30},
      {"inputs read in 45 ms, all on the processor", 45, 45, 30},
      {"inputs read in 45 ms, 40 on the processor", 45, 40, 25},
      {"inputs read in 60 ms, 10 on the processor", 60, 10, 0},
      {"inputs read in 60 ms, 40 on the processor", 60, 40, 10},
      {"inputs read in 200 ms, 170 on the processor", 200, 170, 0},
      {"inputs read in 200 ms, all on the processor", 200, 200, 30},
      {"more processor time than wall time", 40, 60, 30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(look_remainder(ms(c.elapsed), ms(c.own)), ms(c.remainder)) << c.what;
  EXPECT_EQ(look_remainder(ms(0), ms(0), ms(10)), ms(30));  // a shorter look still sees the program's processor
}

// A look begun at the start and finished when the team is needed, on
// given clocks and statistics: it pauses only for the remainder, reads the
// processors' times after the pause, and judges the program's processor by
// the time the program left it.
TEST(ThreadTeam, ALookTakenWhileTheProgramWorks) {
  using ns = std::chrono::nanoseconds;
  using ms = std::chrono::milliseconds;
  struct World {
    ns clock{0}, own{0};
    int processor = 2;
    std::string stat;
    std::vector<std::string> events;
  };
  // Eight processors; the ones named in `busy` advanced by `busy_ticks`
  // busy and `idle_ticks` idle, the others by ticks idle alone.
  auto stat = [](int ticks, const std::vector<int>& busy, int busy_ticks, int idle_ticks) {
    std::string text = "cpu  1 2 3 4\n";
    for (int cpu = 0; cpu < 8; ++cpu) {
      const bool b = std::find(busy.begin(), busy.end(), cpu) != busy.end();
      text += "cpu" + std::to_string(cpu) + " " + std::to_string(1000 + (b ? busy_ticks : 0)) + " 0 0 " +
              std::to_string(5000 + (b ? idle_ticks : ticks)) + "\n";
    }
    return text;
  };
  auto sources = [](World& w) {
    LookSources s;
    s.statistics = [&w] {
      w.events.push_back("read");
      return w.stat;
    };
    s.clock = [&w] { return w.clock; };
    s.own_time = [&w] { return w.own; };
    s.processor = [&w] { return w.processor; };
    s.pause = [&w](ns d) {
      w.events.push_back("pause " + std::to_string(std::chrono::duration_cast<ms>(d).count()));
      w.clock += d;
    };
    s.ticks_per_second = 100.0;
    return s;
  };
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* what;
    int elapsed, own;            // ms of the reading: wall, the program's processor time
    std::vector<int> busy;       // processors busy over the look
    int busy_ticks, idle_ticks;  // theirs
    const char* pause;           // "" when none
    int idle;
  } cases[] = {
      {"idle machine, a short reading", 20, 18, {2}, 2, 3, "pause 30", 8},
      {"idle machine, a reading of 80 ms on one processor", 80, 80, {2}, 8, 3, "pause 30", 8},
      {"busy machine, the program sharing its processor", 40, 20, all, 5, 0, "pause 10", 0},
      {"half the machine busy, a long reading mostly waiting", 120, 30, {4, 5, 6, 7}, 12, 0, "", 4},
  };
  for (const Case& c : cases) {
    World w;
    w.stat = stat(0, {}, 0, 0);
    LoadLook look(sources(w));
    w.clock += ms(c.elapsed);
    w.own += ms(c.own);
    const int ticks = (std::max(c.elapsed, 50) + 5) / 10;
    w.stat = stat(ticks, c.busy, c.busy_ticks, c.idle_ticks);
    const ThreadTeam t = look.finish(all, 0);
    std::vector<std::string> expected{"read"};
    if (*c.pause != '\0') expected.push_back(c.pause);
    expected.push_back("read");
    EXPECT_EQ(w.events, expected) << c.what;
    EXPECT_EQ(t.idle, c.idle) << c.what;
    EXPECT_EQ(t.processors, 8) << c.what;
  }
}

// A team the user asked for is what log.dat names; when it outnumbers the
// free team the line says so, and its loops run on the free team unless the
// user chose how the threads wait or let the runtime adjust the team.
TEST(ThreadTeam, ATeamAskedForAndTheFreeProcessors) {
  struct Case {
    int asked;
    bool user_waits;
    ThreadTeam free;  // threads, processors, idle, quota
    int threads;
    const char* text;
  } cases[] = {
      {0, false, {8, 8, 8, 0}, 8, "8 threads: 8 of 8 processors idle"},
      {0, true, {1, 8, 0, 0}, 1, "1 thread: 0 of 8 processors idle"},
      {4, false, {8, 8, 8, 0}, 4, "4 threads: OMP_NUM_THREADS"},
      {2, false, {2, 8, 2, 0}, 2, "2 threads: OMP_NUM_THREADS"},
      {8, false, {1, 8, 0, 0}, 1,
       "8 threads: OMP_NUM_THREADS, too many for 0 of 8 processors idle: the loops run on 1 thread"},
      {8, true, {1, 8, 0, 0}, 8, "8 threads: OMP_NUM_THREADS, too many for 0 of 8 processors idle"},
      {8, false, {3, 8, 3, 0}, 3,
       "8 threads: OMP_NUM_THREADS, too many for 3 of 8 processors idle: the loops run on 3 threads"},
      {2, false, {1, 8, 1, 0}, 1,
       "2 threads: OMP_NUM_THREADS, too many for 1 of 8 processors idle: the loops run on 1 thread"},
      {8, false, {2, 8, 8, 2}, 2,
       "8 threads: OMP_NUM_THREADS, too many for 8 of 8 processors idle, CPU quota 2: the loops run on 2 threads"},
      {16, false, {8, 8, 8, 0}, 8,
       "16 threads: OMP_NUM_THREADS, too many for 8 of 8 processors idle: the loops run on 8 threads"},
      {16, false, {8, 8, -1, 0}, 8,
       "16 threads: OMP_NUM_THREADS, too many for 8 processors, load unknown: the loops run on 8 threads"},
  };
  for (const Case& c : cases) {
    const TeamChoice t = team_choice(c.asked, c.user_waits, c.free);
    EXPECT_EQ(t.threads, c.threads) << c.text;
    EXPECT_EQ(t.text, c.text);
  }
}

TEST(ThreadTeam, TheLogLineGivesTheTeamAndItsReason) {
  struct Case {
    ThreadTeam team;
    const char* text;
  } cases[] = {
      {{8, 8, 8, 0}, "8 threads: 8 of 8 processors idle"},
      {{1, 8, 0, 0}, "1 thread: 0 of 8 processors idle"},
      {{2, 8, 8, 2}, "2 threads: 8 of 8 processors idle, CPU quota 2"},
      {{1, 1, 1, 0}, "1 thread: 1 of 1 processor idle"},
      {{8, 8, -1, 0}, "8 threads: 8 processors, load unknown"},
      {{3, 8, -1, 3}, "3 threads: 8 processors, load unknown, CPU quota 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(team_text(c.team), c.text);
  EXPECT_EQ(user_team_text(4), "4 threads: OMP_NUM_THREADS");
  EXPECT_EQ(user_team_text(1), "1 thread: OMP_NUM_THREADS");
}

// OMP_NUM_THREADS is taken as one whole number from 1 to 1024, written as
// the runtime reads one (blanks around it, a leading '+'); any other value
// is not (the runtime reads "4,2" as 4 threads with nesting and ignores the
// rest, which log.dat must not name as a team asked for; it fails to start
// a team of 100000 threads), and the notice says which rule the value
// breaks.
TEST(ThreadTeam, OnlyAWholeNumberOfThreadsIsTaken) {
  const char* whole = "one whole number of threads, at least 1";
  const char* most = "at most 1024 threads";
  struct Case {
    const char* value;
    int asked;
    const char* rule = nullptr;  // what the notice says of a value not taken
  } cases[] = {
      {nullptr, 0},       {"4", 4},         {" 8 ", 8},          {"1", 1},           {"016", 16},
      {"+4", 4},          {" +4 ", 4},      {"1024", 1024},      {"0", -1, whole},   {"", -1, whole},
      {"  ", -1, whole},  {"abc", -1, whole}, {"-3", -1, whole}, {"4,2", -1, whole}, {"4.0", -1, whole},
      {"4x", -1, whole},  {"1e3", -1, whole}, {"++4", -1, whole}, {"+", -1, whole},  {"+-4", -1, whole},
      {"1025", -1, most}, {"100000", -1, most}, {"2147483648", -1, most}, {"99999999999999999999999", -1, most},
  };
  for (const Case& c : cases) {
    const std::string value = c.value ? c.value : "(not set)";
    EXPECT_EQ(asked_threads(c.value), c.asked) << value;
    if (c.rule != nullptr) {
      EXPECT_EQ(rejected_team_text(c.value),
                "; OMP_NUM_THREADS = '" + value + "' is not taken (" + c.rule + "): the team is chosen as without it");
    }
  }
}

TEST(ThreadTeam, ProcessorTimesFromTheKernelStatistics) {
  // user nice system idle iowait irq softirq steal guest guest_nice: busy
  // is user + nice + system + irq + softirq + steal (guest time is in user
  // and nice already), idle is idle + iowait.
  const std::string stat =
      "cpu  255473 0 62396 215745 386 0 456 0 0 0\n"
      "cpu0 31254 7 7734 27747 24 3 234 11 500 60\n"
      "cpu1 30860 0 7473 28396 18 0 74 0 0 0\n"
      "cpu3 100 0 50 900\n"                // an older kernel: four columns; no cpu2
      "cpu4 1 2 x 4 5 6 7 8 9 10\n"        // unreadable: skipped
      "cpu5 1 2 3\n"                       // too few columns: skipped
      "cpufoo 1 2 3 4\n"
      "intr 1071028 0 0 0\n"
      "ctxt 634550\n"
      "btime 1797027727\n"
      "procs_running 9\n"
      "cpu6 10 20 30 40 50 60 70 80 90 100 110";  // more columns, no line end
  struct Expect {
    bool known;
    std::uint64_t busy, idle;
  } expect[] = {
      {true, 31254 + 7 + 7734 + 3 + 234 + 11, 27747 + 24},
      {true, 30860 + 7473 + 74, 28396 + 18},
      {false, 0, 0},
      {true, 150, 900},
      {false, 0, 0},
      {false, 0, 0},
      {true, 10 + 20 + 30 + 60 + 70 + 80, 40 + 50},
  };
  const std::vector<ProcessorTimes> t = processor_times(stat);
  ASSERT_EQ(t.size(), std::size(expect));
  for (std::size_t cpu = 0; cpu < t.size(); ++cpu) {
    EXPECT_EQ(t[cpu].known, expect[cpu].known) << "cpu" << cpu;
    EXPECT_EQ(t[cpu].busy, expect[cpu].busy) << "cpu" << cpu;
    EXPECT_EQ(t[cpu].idle, expect[cpu].idle) << "cpu" << cpu;
  }
  EXPECT_TRUE(processor_times("").empty());
  EXPECT_TRUE(processor_times("cpu  1 2 3 4\nintr 5\n").empty());
}

TEST(ThreadTeam, QuotaAndCgroupFromTheirTexts) {
  struct Quota {
    const char* text;
    int processors;
  } quotas[] = {
      {"max 100000\n", 0},   // no quota
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // one and a half processors: two threads
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"800000 50000\n", 16},
      {"", 0},
      {"200000\n", 0},
      {"0 100000\n", 0},
      {"200000 0\n", 0},
      {"-100000 100000\n", 0},
      {"200000 100000 7\n", 0},
      {"2e5 1e5\n", 0},
  };
  for (const Quota& q : quotas) EXPECT_EQ(quota_processors(q.text), q.processors) << q.text;

  struct Cgroup {
    const char* text;
    const char* path;
  } cgroups[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/\n", "/"},
      // Separate controllers' hierarchies beside the unified one.
      {"9:name=systemd:/\n4:memory:/job/17\n1:cpu:/\n0::/job/17\n", "/job/17"},
      {"4:memory:/job/17\n1:cpu,cpuacct:/job/17\n", ""},
      {"10::/x\n", ""},
      {"0::/slurm/job42", "/slurm/job42"},
      {"", ""},
  };
  for (const Cgroup& c : cgroups) EXPECT_EQ(cgroup_path(c.text), c.path) << c.text;
}

TEST(ThreadTeam, ThisMachine) {
  // The set is the process's affinity set.
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const std::vector<int> set = affinity_processors();
  ASSERT_EQ(static_cast<int>(set.size()), CPU_COUNT(&mask));
  for (const int cpu : set) EXPECT_TRUE(CPU_ISSET(cpu, &mask)) << cpu;
  // The kernel lists every processor of the set, and a look of 50 ms
  // measures at least one of them.
  const ThreadTeam t = measure_team();
  EXPECT_GE(t.threads, 1);
  EXPECT_LE(t.threads, static_cast<int>(set.size()));
  EXPECT_GE(t.idle, 0);
  EXPECT_EQ(t.processors, static_cast<int>(set.size()));
  EXPECT_GE(cgroup_quota(), 0);
}

}  // namespace
}  // namespace linac
