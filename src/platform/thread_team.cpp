#include "platform/thread_team.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace linac {

namespace {

// The next line of `text` from `at` on (without its line end); `at` moves
// past it.
std::string_view next_line(std::string_view text, std::size_t& at) {
  const std::size_t end = std::min(text.find('\n', at), text.size());
  const std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// The unsigned number at the start of `s` after blanks; false when none.
bool read_number(std::string_view& s, std::uint64_t& value) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || (end != s.data() + s.size() && *end != ' ')) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string threads_text(int threads) { return std::to_string(threads) + (threads == 1 ? " thread" : " threads"); }

// Why the look chose its team: "8 of 8 processors idle", "8 processors,
// load unknown", with ", CPU quota 2" when a quota holds it.
std::string load_text(const ThreadTeam& team) {
  std::string text;
  if (team.idle < 0) {
    text += std::to_string(team.processors) + (team.processors == 1 ? " processor" : " processors") + ", load unknown";
  } else {
    text += std::to_string(team.idle) + " of " + std::to_string(team.processors) +
            (team.processors == 1 ? " processor idle" : " processors idle");
  }
  if (team.quota > 0) text += ", CPU quota " + std::to_string(team.quota);
  return text;
}

}  // namespace

std::vector<ProcessorTimes> processor_times(std::string_view stat) {
  // Columns of a cpuN line: user nice system idle iowait irq softirq steal
  // guest guest_nice. Guest time is counted in user and nice already; older
  // kernels give fewer columns (at least the first four).
  std::vector<ProcessorTimes> times;
  for (std::size_t at = 0; at < stat.size();) {
    std::string_view line = next_line(stat, at);
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    std::uint64_t cpu = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), cpu);
    if (ec != std::errc() || end == line.data() + line.size() || *end != ' ' || cpu > 1u << 20) continue;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    std::uint64_t column[8] = {};
    int read = 0;
    for (std::uint64_t value = 0; read_number(line, value); ++read)
      if (read < 8) column[read] = value;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (read < 4 || !line.empty()) continue;
    ProcessorTimes t;
    t.known = true;
    t.busy = column[0] + column[1] + column[2] + column[5] + column[6] + column[7];
    t.idle = column[3] + column[4];
    if (times.size() <= cpu) times.resize(cpu + 1);
    times[cpu] = t;
  }
  return times;
}

int quota_processors(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  std::uint64_t quota = 0, period = 0;
  if (!read_number(cpu_max, quota) || !read_number(cpu_max, period) || !cpu_max.empty()) return 0;
  if (quota == 0 || period == 0) return 0;
  const std::uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::uint64_t>(n, std::numeric_limits<int>::max()));
}

std::string cgroup_path(std::string_view self_cgroup) {
  for (std::size_t at = 0; at < self_cgroup.size();) {
    const std::string_view line = next_line(self_cgroup, at);
    if (line.substr(0, 3) == "0::" && line.size() > 3 && line[3] == '/') return std::string(line.substr(3));
  }
  return {};
}

ThreadTeam choose_team(const std::vector<ProcessorTimes>& before, const std::vector<ProcessorTimes>& after,
                       const std::vector<int>& affinity, int quota, const OwnShare& own) {
  ThreadTeam team;
  team.processors = static_cast<int>(affinity.size());
  team.quota = std::max(quota, 0);
  int idle = 0, measured = 0, stalled = 0;
  for (const int cpu : affinity) {
    const auto c = static_cast<std::size_t>(cpu);
    if (cpu < 0 || c >= before.size() || c >= after.size() || !before[c].known || !after[c].known) {
      ++idle;
      continue;
    }
    const ProcessorTimes& a = before[c];
    const ProcessorTimes& b = after[c];
    if (b.busy < a.busy || b.idle < a.idle) {
      ++idle;
      continue;
    }
    if (b.busy + b.idle == a.busy + a.idle) {
      ++stalled;
      continue;
    }
    ++measured;
    const double idle_time = static_cast<double>(b.idle - a.idle);
    const double busy_time = static_cast<double>(b.busy - a.busy);
    // The program's own time on a processor it ran on is neither idle nor
    // another program's: that processor is judged by the rest.
    double span = idle_time + busy_time;
    if (own.free_ticks >= 0.0 && std::find(own.processors.begin(), own.processors.end(), cpu) != own.processors.end())
      span = std::min(span, own.free_ticks);
    if (idle_time >= kIdleShare * span) ++idle;
  }
  // An idle processor's idle time advances even without clock ticks (the
  // kernel adds the idle period under way), so one whose times stood still
  // while others of the set advanced was held off by its host (a virtual
  // processor given no physical one): not idle. When no processor advanced
  // the kernel's times say nothing, and every processor counts.
  if (measured == 0) idle += stalled;
  team.idle = measured > 0 ? idle : -1;
  int threads = idle;
  if (team.quota > 0) threads = std::min(threads, team.quota);
  team.threads = std::max(threads, 1);
  return team;
}

std::string team_text(const ThreadTeam& team) { return threads_text(team.threads) + ": " + load_text(team); }

std::string user_team_text(int threads) { return threads_text(threads) + ": OMP_NUM_THREADS"; }

namespace {

// The whole number a value of OMP_NUM_THREADS holds, as the OpenMP runtime
// reads one: blanks around it and a leading '+' taken, digits only; one
// beyond 64 bits is the largest. None for any other text.
std::optional<std::uint64_t> whole_number(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return n;
}

}  // namespace

int asked_threads(const char* value) {
  if (value == nullptr) return 0;
  const std::optional<std::uint64_t> n = whole_number(value);
  if (!n || *n < 1 || *n > static_cast<std::uint64_t>(kMaxAskedThreads)) return -1;
  return static_cast<int>(*n);
}

std::string rejected_team_text(std::string_view value) {
  const std::optional<std::uint64_t> n = whole_number(value);
  const std::string allowed = n && *n > static_cast<std::uint64_t>(kMaxAskedThreads)
                                  ? "at most " + std::to_string(kMaxAskedThreads) + " threads"
                                  : std::string("one whole number of threads, at least 1");
  return "; OMP_NUM_THREADS = '" + std::string(value) + "' is not taken (" + allowed +
         "): the team is chosen as without it";
}

TeamChoice team_choice(int asked, bool user_waits, const ThreadTeam& free) {
  if (asked <= 0) return {free.threads, team_text(free)};
  TeamChoice choice{asked, user_team_text(asked)};
  if (asked <= free.threads) return choice;
  choice.text += ", too many for " + load_text(free);
  if (user_waits) return choice;
  choice.threads = free.threads;
  choice.text += ": the loops run on " + threads_text(free.threads);
  return choice;
}

std::chrono::nanoseconds look_remainder(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds own,
                                        std::chrono::milliseconds look) {
  const std::chrono::nanoseconds free = std::max(elapsed - own, std::chrono::nanoseconds(0));
  return std::max({std::chrono::nanoseconds(0), std::chrono::nanoseconds(look) - elapsed,
                   std::chrono::nanoseconds(kLookFree) - free});
}

std::vector<int> affinity_processors() {
  std::vector<int> set;
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mask)) set.push_back(cpu);
  }
  if (set.empty()) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < std::max(online, 1L); ++cpu) set.push_back(static_cast<int>(cpu));
  }
  return set;
}

int cgroup_quota() {
  const std::string path = cgroup_path(read_text("/proc/self/cgroup"));
  if (path.empty()) return 0;
  // The unified hierarchy is mounted on /sys/fs/cgroup, or beside the
  // separate controllers' hierarchies on /sys/fs/cgroup/unified (where the
  // other root holds no cpu.max under the path). A quota of any cgroup
  // above the process's own holds for it too.
  int quota = 0;
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    for (std::string dir = path;;) {
      const int q = quota_processors(read_text(root + (dir == "/" ? std::string() : dir) + "/cpu.max"));
      if (q > 0) quota = quota > 0 ? std::min(quota, q) : q;
      if (dir == "/") break;
      const std::size_t slash = dir.find_last_of('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
  }
  return quota;
}

LookSources system_look_sources() {
  LookSources s;
  s.statistics = [] { return read_text("/proc/stat"); };
  s.clock = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); };
  s.own_time = [] {
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  s.processor = [] { return sched_getcpu(); };
  s.pause = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  const long ticks = sysconf(_SC_CLK_TCK);
  s.ticks_per_second = ticks > 0 ? static_cast<double>(ticks) : 100.0;
  return s;
}

LoadLook::LoadLook(LookSources sources) : src_(std::move(sources)) {
  processor_start_ = src_.processor();
  start_ = src_.clock();
  own_start_ = src_.own_time();
  before_ = processor_times(src_.statistics());
}

ThreadTeam LoadLook::finish(const std::vector<int>& affinity, int quota, std::chrono::milliseconds look) {
  const std::chrono::nanoseconds wait = look_remainder(src_.clock() - start_, src_.own_time() - own_start_, look);
  if (wait > std::chrono::nanoseconds(0)) src_.pause(wait);
  const std::vector<ProcessorTimes> after = processor_times(src_.statistics());
  const std::chrono::nanoseconds free =
      std::max(src_.clock() - start_ - (src_.own_time() - own_start_), std::chrono::nanoseconds(0));
  OwnShare own;
  own.free_ticks = std::chrono::duration<double>(free).count() * src_.ticks_per_second;
  for (const int cpu : {processor_start_, src_.processor()})
    if (cpu >= 0 && std::find(own.processors.begin(), own.processors.end(), cpu) == own.processors.end())
      own.processors.push_back(cpu);
  return choose_team(before_, after, affinity, quota, own);
}

ThreadTeam measure_team(std::chrono::milliseconds look) {
  LoadLook l;
  return l.finish(affinity_processors(), cgroup_quota(), look);
}

}  // namespace linac
