// The program's thread team on a machine whose processors are all busy:
// without OMP_NUM_THREADS it takes one thread and says why in log.dat; a
// team the user asks for is named there with a word that it is too many,
// and its loops run on one thread unless the user also chose how the
// threads wait or let the runtime adjust the team; what the user sets for
// the waiting of the OpenMP threads is obeyed, read back from the runtime's
// own report of its settings (OMP_DISPLAY_ENV), and the teams the loops
// run on from its report of each thread (OMP_DISPLAY_AFFINITY); the
// program is started once, so it also runs to its end under valgrind and
// through the dynamic loader.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/case_harness.hpp"
#include "platform/thread_team.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::read_lines;

// One CPU-bound child process on each processor of this process's set, held
// to its processor, while the object lives; ended by their process ids.
// They run at the lowest priority: every processor is then busy all the
// time, yet the program under test still gets most of the one it runs on,
// which keeps the test short. The machine counts as busy only once every
// child has said from its own processor that it spins there and a look at
// the processor times shows none of the set idle: on a machine loaded by
// other tests a child can wait for its first time slice longer than any
// fixed pause.
class BusyMachine {
 public:
  BusyMachine() {
    const pid_t parent = getpid();
    int ready[2];
    if (pipe(ready) != 0) ADD_FAILURE() << "no pipe for the busy children";
    for (const int cpu : affinity_processors()) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Ended with the test process should that stop first.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        close(ready[0]);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        setpriority(PRIO_PROCESS, 0, 19);
        // Spinning on its own processor from here on.
        while (sched_getcpu() != cpu) sched_yield();
        const char byte = 'x';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
    close(ready[1]);
    for (std::size_t started = 0; started < children_.size();) {
      char byte;
      if (read(ready[0], &byte, 1) != 1) break;
      ++started;
    }
    close(ready[0]);
    // Until one look of the program's own length sees every processor busy
    // (at most a few seconds).
    for (int look = 0; look < 100 && measure_team().idle != 0; ++look) {
    }
  }
  ~BusyMachine() {
    for (const pid_t pid : children_) kill(pid, SIGKILL);
    for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<pid_t> children_;
};

// The team line of the default on the busy machine: one thread, no
// processor of the set idle (with a CPU quota below the set the busy
// children are held back and leave processors idle part of the time: then
// only one of 1..quota threads).
std::string busy_default_team() {
  const int processors = static_cast<int>(affinity_processors().size());
  const int quota = cgroup_quota();
  if (quota > 0 && quota < processors) return "";
  return "1 thread: 0 of " + std::to_string(processors) + (processors == 1 ? " processor idle" : " processors idle");
}

// The team line of a team of `asked` threads set by the user on the busy
// machine: too many for the processors idle there, its loops then on one
// thread unless the user chose how the threads wait (user_waits); empty
// under a CPU quota below the set, as for the default.
std::string busy_asked_team(int asked, bool user_waits) {
  const std::string idle = busy_default_team();
  if (idle.empty()) return "";
  std::string line = std::to_string(asked) + " threads: OMP_NUM_THREADS, too many for " +
                     idle.substr(idle.find(": ") + 2);
  if (!user_waits) line += ": the loops run on 1 thread";
  return line;
}

// The second line of log.dat (the first is the begin stamp).
std::string team_line(const std::filesystem::path& dir) {
  const std::vector<std::string> log = read_lines(dir / "log.dat");
  return log.size() > 1 ? log[1] : "<no second line>";
}

// The team line against the one expected on the busy machine, or, where
// a quota leaves that open (expected empty), against the form of a team line
// that begins with `start`.
void expect_team(const std::string& line, const std::string& expected, const std::string& start,
                 const std::string& what) {
  if (!expected.empty()) {
    EXPECT_EQ(line, " " + expected) << what;
  } else {
    EXPECT_TRUE(testing::is_team_line(line)) << line << " " << what;
    EXPECT_EQ(line.compare(1, start.size(), start), 0) << line << " " << what;
  }
}

void expect_default_team(const std::string& line, const std::string& what) {
  expect_team(line, busy_default_team(), "", what);
}

// Counts the occurrences of `what` in `text`.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

TEST(ThreadTeamProgram, TheUsersSettingsAreObeyedOnABusyMachine) {
  struct Case {
    const char* env;   // the user's settings
    const char* spin;  // spin count the runtime works with
    int asked;         // the team the user set, 0 for the default one
    bool user_waits;   // the user chose the waiting or the runtime's adjustment
  } cases[] = {
      {"", "300000", 0, false},  // the runtime's default waiting, never made passive
      {"OMP_NUM_THREADS=3", "300000", 3, false},
      {"OMP_NUM_THREADS=1", "300000", 1, false},
      {"OMP_WAIT_POLICY=active", "30000000000", 0, true},
      {"OMP_WAIT_POLICY=passive", "0", 0, true},
      {"GOMP_SPINCOUNT=5000", "5000", 0, true},
      {"OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive", "0", 2, true},
      {"OMP_NUM_THREADS=4 GOMP_SPINCOUNT=5000", "5000", 4, true},
      {"OMP_NUM_THREADS=4 OMP_DYNAMIC=false", "300000", 4, true},
  };
  BusyMachine busy;
  for (const Case& c : cases) {
    TempDir dir;
    // In an empty directory the program stops at once for want of its
    // parameter file, after the begin stamp and the team in log.dat.
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && env -u OMP_NUM_THREADS -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u OMP_DYNAMIC "
                            "OMP_DISPLAY_ENV=verbose " +
                            c.env + " '" LINAC_PROGRAM "' < /dev/null > screen.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string screen = read_file(dir / "screen.txt");
    EXPECT_NE(rc, 0) << c.env;
    EXPECT_EQ(count(screen, "velmo.dat not found"), 1) << c.env << "\n" << screen;
    // The runtime was loaded once: the program was not started anew.
    EXPECT_EQ(count(screen, "OPENMP DISPLAY ENVIRONMENT BEGIN"), 1) << c.env << "\n" << screen;
    const std::string key = "GOMP_SPINCOUNT = '";
    const std::size_t at = screen.find(key);
    std::string spin;
    if (at != std::string::npos) {
      std::size_t k = at + key.size();
      while (k < screen.size() && std::isdigit(static_cast<unsigned char>(screen[k]))) ++k;
      spin = screen.substr(at + key.size(), k - at - key.size());
    }
    EXPECT_EQ(spin, c.spin) << c.env << "\n" << screen;
    if (c.asked == 0) {
      expect_default_team(team_line(dir.path()), c.env);
    } else if (c.asked == 1) {
      EXPECT_EQ(team_line(dir.path()), " 1 thread: OMP_NUM_THREADS") << c.env;
    } else {
      expect_team(team_line(dir.path()), busy_asked_team(c.asked, c.user_waits),
                  std::to_string(c.asked) + " threads: OMP_NUM_THREADS", c.env);
    }
  }
}

// A value of OMP_NUM_THREADS the program does not take: log.dat's team line
// is the default's (chosen by the look, not named as a team asked for) and
// names the value and what the program does instead.
TEST(ThreadTeamProgram, AValueThatIsNoThreadCountIsNamedAndTheDefaultTeamTaken) {
  for (const char* value : {"0", "", "abc", "-3", "4,2", "100000"}) {
    SCOPED_TRACE(std::string("OMP_NUM_THREADS='") + value + "'");
    TempDir dir;
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u OMP_DYNAMIC 'OMP_NUM_THREADS=" + value +
                            "' '" LINAC_PROGRAM "' < /dev/null > screen.txt 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);  // no velmo.dat
    const std::string line = team_line(dir.path());
    const std::string notice = rejected_team_text(value);
    ASSERT_GT(line.size(), notice.size()) << line;
    EXPECT_EQ(line.substr(line.size() - notice.size()), notice) << line;
    const std::string team = line.substr(0, line.size() - notice.size());
    EXPECT_TRUE(testing::is_team_line(team)) << line;
    EXPECT_EQ(team.find("OMP_NUM_THREADS"), std::string::npos) << line;
  }
}

// The largest team the runtime reports a thread of (OMP_DISPLAY_AFFINITY
// writes a line for each thread of a team when it starts work), 1 when
// the loops never ran on more than one thread.
int largest_team(const std::string& screen) {
  const std::string key = "linac team ";
  int largest = 1;
  for (auto p = screen.find(key); p != std::string::npos; p = screen.find(key, p + key.size()))
    largest = std::max(largest, std::atoi(screen.c_str() + p + key.size()));
  return largest;
}

// A team asked for on the busy machine, running a lattice with space
// charge (two charge states of 6,000 particles, parallel loops throughout):
// its loops run on one thread, the outputs those of one thread; asked with
// the waiting chosen by the user, on the whole team asked for.
TEST(ThreadTeamProgram, ATeamAskedForRunsItsLoopsOnTheFreeProcessors) {
  if (busy_default_team().empty()) GTEST_SKIP() << "a CPU quota below the processors: the free team is not known";
  TempDir one;
  testing::copy_example("space_charge_drift", one.path());
  ASSERT_EQ(testing::run_program(one.path(), 1), 0) << read_file(one / "screen.txt");
  struct Case {
    const char* env;
    int largest;  // team the loops ran on
    const char* team;
  } cases[] = {
      {"OMP_NUM_THREADS=4", 1, "4 threads: OMP_NUM_THREADS, too many for"},
      {"OMP_NUM_THREADS=4 OMP_WAIT_POLICY=passive", 4, "4 threads: OMP_NUM_THREADS, too many for"},
  };
  BusyMachine busy;
  for (const Case& c : cases) {
    TempDir dir;
    testing::copy_example("space_charge_drift", dir.path());
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && env -u OMP_NUM_THREADS -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u OMP_DYNAMIC "
                            "OMP_DISPLAY_AFFINITY=true 'OMP_AFFINITY_FORMAT=linac team %N thread %n' " +
                            std::string(c.env) + " '" LINAC_PROGRAM "' < /dev/null > screen.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.env << "\n" << read_file(dir / "screen.txt");
    EXPECT_EQ(largest_team(read_file(dir / "screen.txt")), c.largest) << c.env;
    const std::string line = team_line(dir.path());
    EXPECT_EQ(line.compare(0, std::strlen(c.team) + 1, std::string(" ") + c.team), 0) << line;
    for (const char* f : {"out.dat", "coord.dat", "lost.dat", "wtmp.dat", "ini_dis.dat"})
      EXPECT_EQ(read_file(dir / f), read_file(one / f)) << c.env << ": " << f;
    EXPECT_EQ(testing::without_stamps(read_file(dir / "log.dat")), testing::without_stamps(read_file(one / "log.dat")))
        << c.env;
  }
}

// A program started by another one: the loader it names, or the tool.
struct Launcher {
  const char* name;
  const char* command;  // put before the program's path
  const char* needs;    // the file that must exist, or a command on the path
};

void PrintTo(const Launcher& l, std::ostream* os) { *os << l.name; }

class ThreadTeamLaunched : public ::testing::TestWithParam<Launcher> {};

TEST_P(ThreadTeamLaunched, RunsToItsEndOnABusyMachine) {
  const Launcher& l = GetParam();
#ifdef LINAC_CHECKED_BUILD
  if (std::string(l.needs) == "valgrind")
    GTEST_SKIP() << "the program is built with the address checker, which valgrind cannot run";
#endif
  const bool present = l.needs[0] == '/'
                           ? std::filesystem::exists(l.needs)
                           : std::system(("command -v " + std::string(l.needs) + " > /dev/null 2>&1").c_str()) == 0;
  if (!present) GTEST_SKIP() << l.needs << " is not on this machine: the run " << l.name << " is not checked";
  // A small copy of the drift channel (three charge states of 300
  // particles, a scraper, no plots): seconds under valgrind.
  TempDir dir;
  testing::copy_example("drift_channel", dir.path());
  std::string velmo = read_file(dir / "velmo.dat");
  const std::string from = "NPAT = 12000, 12000, 12000";
  velmo.replace(velmo.find(from), from.size(), "NPAT = 300, 300, 300");
  const std::string plots = "IGRAPH = 1";
  velmo.replace(velmo.find(plots), plots.size(), "IGRAPH = 0");
  testing::write_file(dir / "velmo.dat", velmo);
  BusyMachine busy;
  const std::string cmd = "cd '" + dir.path().string() +
                          "' && env -u OMP_NUM_THREADS -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT -u OMP_DYNAMIC " +
                          l.command +
                          " '" LINAC_PROGRAM "' < /dev/null > screen.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << l.name << "\n" << read_file(dir / "screen.txt");
  EXPECT_NE(read_file(dir / "log.dat").find("Task end at"), std::string::npos) << l.name;
  EXPECT_NE(read_file(dir / "out.dat").find("end of seed"), std::string::npos) << l.name;
  expect_default_team(team_line(dir.path()), l.name);
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, ThreadTeamLaunched,
    ::testing::Values(Launcher{"under valgrind", "valgrind --tool=none -q", "valgrind"},
                      Launcher{"through the dynamic loader", "/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.2"}),
    [](const ::testing::TestParamInfo<Launcher>& info) {
      return std::string(info.index == 0 ? "Valgrind" : "DynamicLoader");
    });

}  // namespace
}  // namespace linac
