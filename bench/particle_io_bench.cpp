// Speed of the particle files on one thread: reading a LANL text
// distribution of 996,000 particles (6 charge states of 166,000, the most
// the particle block holds) with its checks, and writing coord.dat of the
// same beam; in MB/s of file text, against `cat` reading the same file and
// copying it. A timed program: best of `repeat` runs (argument 1, default
// 3); the files go to a scratch directory under the system's temporary
// directory. It uses only the readers' and writers' entry points, so the
// same source builds against an older library for a comparison. Besides
// the wall-clock rate it gives the rate in processor time (of this process,
// or of the cat children), which a machine shared with other work does not
// slow down.
#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "beam/distribution_readers.hpp"
#include "beam/lost_coord.hpp"
#include "bench_beam.hpp"
#include "common/unit_numbers.hpp"
#include "control/velmo_main.hpp"
#include "run/sim.hpp"

namespace {

using namespace linac;
using Clock = std::chrono::steady_clock;

constexpr int kStates = 6;
constexpr int kPerState = 166000;

// The LANL file: title, then per particle its number, x, x', y, y', phase,
// W (MeV/u), Q, A in the 1PE14.6 layout of other codes; charge states 1..6
// in turn, Gaussian spreads as tools/make_lanl_beam.py draws them.
void write_lanl(const std::filesystem::path& path) {
  std::mt19937_64 rng(20261211);
  std::normal_distribution<double> g(0.0, 1.0);
  std::string text = "Gaussian beam of six charge states at 1 MeV/u\n";
  for (int k = 1; k <= kStates * kPerState; ++k) {
    const double v[6] = {0.1 * g(rng), 1e-3 * g(rng), 0.1 * g(rng), 1e-3 * g(rng), 0.1 * g(rng),
                         1.0 + 1e-3 * g(rng)};
    fmt::format_to(std::back_inserter(text), "{:8d}", k);
    for (double x : v) fmt::format_to(std::back_inserter(text), "{:14.6E}", x);
    fmt::format_to(std::back_inserter(text), "{:6.1f}{:6.1f}\n", static_cast<double>(1 + k % kStates), 40.0);
  }
  std::ofstream(path, std::ios::binary) << text;
}

void set_up(Sim& s, const std::filesystem::path& dir) {
  set_start_values(s);
  set_remaining_defaults(s);
  s.units.set_directory(dir);
  s.units.open(kUnitLog, "log.dat");
  ElementTable& e = s.elements;
  s.config.iel_first = 1;
  e.elem_name[1] = "prmtr";
  e.elem_int[1][11] = 3;
  e.elem_par[1][1] = 1.0;  // harm
  s.ref.amu_kev = kAmuKev;
  s.ref.FREQB = 1e8;
  s.ref.wavelength = kSpeedOfLightCm / s.ref.FREQB;
  s.ref.wavelength_2pi = s.ref.wavelength / kTwoPi;
  s.ref.harm = 1.0;
}

// Processor time (user and system) of this process or of its children, s.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Times {
  double wall = 1e300;  // best of the runs, s
  double cpu = 1e300;
};

template <class F>
Times best_seconds(int repeat, int who, F f) {
  Times best;
  for (int r = 0; r < repeat; ++r) {
    const double c0 = cpu_seconds(who);
    const auto t0 = Clock::now();
    f();
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
    best.cpu = std::min(best.cpu, cpu_seconds(who) - c0);
  }
  return best;
}

void report(const char* what, std::uintmax_t bytes, const Times& t) {
  const double m = static_cast<double>(bytes) / 1e6;
  std::printf("%-22s %8.1f MB  wall %7.3f s %8.1f MB/s  cpu %7.3f s %8.1f MB/s\n", what, m, t.wall, m / t.wall,
              t.cpu, m / t.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  omp_set_num_threads(1);
  linac::bench::ScratchDirectory scratch;
  const auto dir = scratch.path();
  const auto lanl = dir / "lanl_ini.dat";
  write_lanl(lanl);
  const auto lanl_bytes = std::filesystem::file_size(lanl);

  auto sim = make_sim();
  set_up(*sim, dir);
  const Times t_read = best_seconds(repeat, RUSAGE_SELF, [&] { read_lanl_distribution(*sim); });
  const Times t_write = best_seconds(repeat, RUSAGE_SELF, [&] {
    sim->units.open(kUnitCoord, "coord.dat");
    write_coord_dat(*sim);
    sim->units.close(kUnitCoord);
  });
  const auto coord_bytes = std::filesystem::file_size(dir / "coord.dat");
  const std::string quoted_lanl = "'" + lanl.string() + "'";
  const std::string quoted_coord = "'" + (dir / "coord.dat").string() + "'";
  const std::string quoted_copy = "'" + (dir / "copy.dat").string() + "'";
  auto run = [](const std::string& command) {
    if (std::system(command.c_str()) != 0) std::perror(command.c_str());
  };
  const Times t_cat_read = best_seconds(repeat, RUSAGE_CHILDREN, [&] { run("cat " + quoted_lanl + " > /dev/null"); });
  const Times t_cat_copy =
      best_seconds(repeat, RUSAGE_CHILDREN, [&] { run("cat " + quoted_coord + " > " + quoted_copy); });
  std::printf("particles %d, one thread, best of %d\n", kStates * kPerState, repeat);
  report("read lanl_ini.dat", lanl_bytes, t_read);
  report("write coord.dat", coord_bytes, t_write);
  report("cat lanl_ini.dat", lanl_bytes, t_cat_read);
  report("cat coord.dat > copy", coord_bytes, t_cat_copy);
  return 0;
}
