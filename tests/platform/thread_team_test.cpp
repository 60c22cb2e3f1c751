// The default thread team: the idle processors of the process's own set
// between two looks at the kernel's per-processor times, at most the
// processors a CPU quota grants, at least one; and the readers of the
// kernel's statistics, the cgroup's quota and the process's cgroup.
#include <gtest/gtest.h>

#include <sched.h>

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
