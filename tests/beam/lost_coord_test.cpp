#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "beam/lost_coord.hpp"
#include "platform/fatal.hpp"
#include "run/sim.hpp"
#include "control/velmo_main.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using testing::read_lines;
using testing::TempDir;

std::string fixed(double v, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  return buf;
}

// Field k (0-based) of the 28 numeric items after n_el and name: items 3..28
// of the record; Q and A are 6 wide, the rest 12 wide.
std::string lost_field(const std::string& rec, int item) {
  // item numbering as in the record description: 1 n_el, 2 name, 3 Q, 4 A, 5.. 12-wide.
  if (item == 1) return rec.substr(0, 4);
  if (item == 2) return rec.substr(6, 5);
  if (item <= 4) return rec.substr(11 + 6 * (item - 3), 6);
  return rec.substr(23 + 12 * (item - 5), 12);
}

struct LostFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Sim> sim = make_sim();
  void SetUp() override {
    set_start_values(*sim);
    sim->units.set_directory(dir.path());
    sim->units.open(kUnitLost, "lost.dat");
    sim->elements.elem_name[7] = "quad";
    sim->config.NQTOT = 2;
    sim->config.QQ[2] = 11.0;
    sim->config.AMASS[2] = 238.0;
  }
  std::string only_record() {
    sim->units.close(kUnitLost);
    const auto lines = read_lines(dir / "lost.dat");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
  }
  void identity_frame(double ox, double oy, double oz) {
    sim->frame.entry.origin = {ox, oy, oz};
    sim->frame.entry.axes = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  }
};

TEST_F(LostFixture, IdentityFrameWithoutSlopesGivesEqualLabAndElementValues) {
  identity_frame(0, 0, 0);
  auto& p = sim->particles;
  p.x[2][5] = 1.25;
  p.y[2][5] = -0.5;
  p.z[2][5] = 3.0;
  p.beta[2][5] = 0.04;
  write_lost_particle(*sim, 7, 5, 2, kLostPushedInZ);
  const std::string rec = only_record();
  ASSERT_EQ(rec.size(), 311u);
  EXPECT_EQ(lost_field(rec, 1), "   7");
  EXPECT_EQ(lost_field(rec, 2), "quad ");
  EXPECT_EQ(lost_field(rec, 3), fixed(11.0, 6, 1));
  EXPECT_EQ(lost_field(rec, 4), fixed(238.0, 6, 1));
  const double lab[6] = {1.25, -0.5, 3.0, 0.0, 0.0, 0.04};
  for (int k = 0; k < 6; ++k) {
    const int d = k < 3 ? 3 : 7;
    EXPECT_EQ(lost_field(rec, 5 + k), fixed(lab[k], 12, d)) << "lab item " << 5 + k;
    EXPECT_EQ(lost_field(rec, 11 + k), fixed(lab[k], 12, d)) << "element item " << 11 + k;
  }
  const double frame[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(lost_field(rec, 17 + k), fixed(frame[k], 12, k < 3 ? 3 : 7)) << 17 + k;
}

TEST_F(LostFixture, RotatedShiftedFrameMapsToLaboratory) {
  // Element axes in lab components: x_el = lab y, y_el = -lab x, z_el = lab z.
  sim->frame.entry.origin = {10.0, 20.0, 30.0};
  sim->frame.entry.axes = {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}};
  auto& p = sim->particles;
  p.x[2][3] = 1.0;
  p.y[2][3] = 2.0;
  p.z[2][3] = 3.0;
  p.xp[2][3] = 0.003;
  p.yp[2][3] = -0.004;
  p.beta[2][3] = 0.05;
  write_lost_particle(*sim, 7, 3, 2, kLostPushedInZ);
  const std::string rec = only_record();
  // v = beta (x', y', 1)/sqrt(1 + x'^2 + y'^2).
  const double vz = 0.05 / std::sqrt(1.0 + 0.003 * 0.003 + 0.004 * 0.004);
  const double vx = 0.003 * vz, vy = -0.004 * vz;
  const double lab[6] = {10.0 - 2.0, 20.0 + 1.0, 33.0, -vy, vx, vz};
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(lost_field(rec, 5 + k), fixed(lab[k], 12, k < 3 ? 3 : 7)) << 5 + k;
  EXPECT_EQ(lost_field(rec, 14), fixed(vx, 12, 7));
  EXPECT_EQ(lost_field(rec, 15), fixed(vy, 12, 7));
  EXPECT_EQ(lost_field(rec, 18), fixed(20.0, 12, 3));
  EXPECT_EQ(lost_field(rec, 21), fixed(1.0, 12, 7));   // O(12)
  EXPECT_EQ(lost_field(rec, 23), fixed(-1.0, 12, 7));  // O(21)
}

TEST_F(LostFixture, TimePushedParticleUsesStoredVelocity) {
  identity_frame(0, 0, 0);
  auto& p = sim->particles;
  p.xp[2][1] = 0.5;  // would give a different velocity in mode 0
  p.beta[2][1] = 0.3;
  p.betax[2][1] = 0.01;
  p.betay[2][1] = -0.02;
  p.betaz[2][1] = 0.2;
  write_lost_particle(*sim, 7, 1, 2, kLostPushedInTime);
  const std::string rec = only_record();
  EXPECT_EQ(lost_field(rec, 14), fixed(0.01, 12, 7));
  EXPECT_EQ(lost_field(rec, 15), fixed(-0.02, 12, 7));
  EXPECT_EQ(lost_field(rec, 16), fixed(0.2, 12, 7));
}

// Value k (0-based) of a coord.dat line: (I7,I7,8(TR3,E15.5)).
double coord_value(const std::string& line, int k) { return std::stod(line.substr(14 + 18 * k + 3, 15)); }

struct CoordFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Sim> sim = make_sim();
  void SetUp() override {
    set_start_values(*sim);
    sim->units.set_directory(dir.path());
    sim->units.open(kUnitCoord, "coord.dat");
    Sim& s = *sim;
    s.ref.FREQB = 1e8;
    s.ref.harm = 1.0;
    s.ref.wavelength = kSpeedOfLightCm / s.ref.FREQB;
    s.ref.wavelength_2pi = s.ref.wavelength / kTwoPi;
    s.ref.w0 = 1000.0;  // keV/u
    s.config.NQTOT = 2;
    s.config.NPAT[1] = 2;
    s.config.NPAT[2] = 1;
    s.npat.ntest[1] = 1;  // a test particle after the beam: never written
    const double g = 1.0 + s.ref.w0 / s.ref.amu_kev;
    const double b = std::sqrt(1.0 - 1.0 / (g * g));
    for (int iq = 1; iq <= 2; ++iq)
      for (int i = 0; i <= 3; ++i) s.particles.beta[iq][i] = b;
    s.particles.status[1][3] = 1;
    s.particles.phase[1][1] = kTwoPi;  // one RF period: 10 ns at 100 MHz
    s.particles.xp[1][1] = 0.002;
    s.particles.x[1][2] = 0.7;
    // State 2: every particle lost.
    s.particles.status[2][0] = s.particles.status[2][1] = kLost;
  }
};

TEST_F(CoordFixture, BlockHasHeaderAndLiveBeamParticlesOnly) {
  write_coord_dat(*sim);
  sim->state.iseed = 5;
  write_coord_dat(*sim);
  sim->units.close(kUnitCoord);
  const auto lines = read_lines(dir / "coord.dat");
  ASSERT_EQ(lines.size(), 8u);  // two blocks of header + slots 0..2 of state 1
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(lines[4 * b], kCoordHeader);
    for (int k = 1; k <= 3; ++k) {
      const std::string& l = lines[4 * b + k];
      ASSERT_EQ(l.size(), 122u);
      EXPECT_EQ(l.substr(0, 7), b == 0 ? "      0" : "      5");
      EXPECT_EQ(l.substr(7, 7), "      1");
    }
  }
  // Slot 1: dt = phase/(2 pi FREQB) = 10 ns; dW = 0 at the reference energy.
  const std::string& l = lines[2];
  EXPECT_NEAR(coord_value(l, 0), 10.0, 1e-4);
  EXPECT_NEAR(coord_value(l, 1), 0.0, 1e-12);
  EXPECT_NEAR(coord_value(l, 3), 2.0, 1e-5);  // x' in mrad
  EXPECT_NEAR(coord_value(lines[3], 2), 0.7, 1e-5);
}

TEST_F(CoordFixture, EnergyDeviationInMevPerNucleon) {
  // A particle at 1010 keV/u against the 1000 keV/u reference: dW = 0.01 MeV/u.
  const double g = 1.0 + 1010.0 / sim->ref.amu_kev;
  sim->particles.beta[1][2] = std::sqrt(1.0 - 1.0 / (g * g));
  write_coord_dat(*sim);
  sim->units.close(kUnitCoord);
  const auto lines = read_lines(dir / "coord.dat");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NEAR(coord_value(lines[3], 1), 0.01, 1e-6);
}

// The bytes of a file.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A beam of many particles spread over several chunks of formatted text,
// with lost particles among them.
void fill_many(Sim& s, int iq, int npat) {
  s.config.NPAT[iq] = npat;
  auto& p = s.particles;
  for (int i = 0; i <= npat; ++i) {
    p.x[iq][i] = 1e-3 * i - 2.0;
    p.xp[iq][i] = 1e-4 * std::sin(0.37 * i);
    p.y[iq][i] = 0.5 * std::cos(0.011 * i);
    p.yp[iq][i] = -2e-4 * std::cos(0.5 * i);
    p.phase[iq][i] = std::sin(0.01 * i);
    p.beta[iq][i] = 0.05 + 1e-6 * i;
    p.status[iq][i] = (i % 11 == 4) ? kLost : kLive;
  }
}

// coord.dat is formed in chunks on threads: the same bytes for any number
// of threads, every live particle in slot order; a particle with a value
// that is not a number stops the run with the lines before it written, at
// any thread count alike.
TEST_F(CoordFixture, SameBytesForAnyThreadCountAndStopAtANonFiniteValue) {
  const int npat = 10000;  // three chunks of text
  fill_many(*sim, 1, npat);
  fill_many(*sim, 2, 5000);
  for (const bool with_nan : {false, true}) {
    if (with_nan) sim->particles.x[1][9000] = std::nan("");
    std::vector<std::string> files;
    for (const int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      sim->units.open(kUnitCoord, "coord.dat");
      bool stopped = false;
      try {
        write_coord_dat(*sim);
      } catch (const FatalStop&) {
        stopped = true;
      }
      EXPECT_EQ(stopped, with_nan) << threads;
      sim->units.close(kUnitCoord);
      files.push_back(file_bytes(dir / "coord.dat"));
    }
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(files[0], files[2]);
    const auto lines = read_lines(dir / "coord.dat");
    // Live slots 0..8999 of state 1 before the stop; all of both states
    // otherwise.
    auto live = [](int last) { return last + 1 - (last + 7) / 11; };
    const std::size_t expected = with_nan ? 1 + live(8999) : 1 + live(npat) + live(5000);
    ASSERT_EQ(lines.size(), expected) << with_nan;
    EXPECT_NEAR(coord_value(lines[1], 2), -2.0, 1e-9);                 // slot 0
    EXPECT_NEAR(coord_value(lines[1 + live(4096)], 2), -2.0 + 4.097, 1e-9);  // slot 4097
  }
}

// lost.dat records of many particles lost in one step are formed on
// threads: the same bytes as one record written after the other, for any
// number of threads, and the first value too wide for its field is the one
// the message of the run names.
TEST_F(LostFixture, ManyLossesGiveTheRecordsOneByOneWouldForAnyThreadCount) {
  identity_frame(1.0, 2.0, 3.0);
  fill_many(*sim, 2, 9000);
  sim->particles.z[2][6000] = 5e8;  // cm: beyond F12.3
  sim->particles.z[2][7000] = 6e8;
  std::vector<std::int32_t> slots;
  for (int i = 0; i <= 9000; i += 2) slots.push_back(i);
  sim->units.close(kUnitLost);
  std::vector<std::string> files;
  std::vector<std::vector<std::string>> messages;
  for (const int threads : {0, 1, 4}) {
    sim->result_fields.unfit_message.clear();
    sim->units.open(kUnitLost, "lost.dat");
    if (threads == 0) {
      for (const std::int32_t i : slots) write_lost_particle(*sim, 7, i, 2, kLostPushedInZ);
    } else {
      omp_set_num_threads(threads);
      write_lost_particles(*sim, 7, slots, 2, kLostPushedInZ);
    }
    sim->units.close(kUnitLost);
    files.push_back(file_bytes(dir / "lost.dat"));
    messages.push_back(sim->result_fields.unfit_message);
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
  EXPECT_EQ(std::count(files[0].begin(), files[0].end(), '\n'), static_cast<long>(slots.size()));
  ASSERT_FALSE(messages[0].empty());
  EXPECT_NE(messages[0][0].find("particle 6000"), std::string::npos) << messages[0][0];
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(messages[2], messages[0]);
}

}  // namespace
}  // namespace linac
