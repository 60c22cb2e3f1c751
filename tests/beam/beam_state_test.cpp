#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "run/sim.hpp"
#include "beam/beam_state.hpp"
#include "control/initial_beam.hpp"
#include "platform/fatal.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using testing::fatal_text;
using testing::SavedRecords;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A record of reals as its values, bit patterns compared exactly.
template <class T>
std::array<std::uint64_t, sizeof(T) / 8> bits_of(const T& v) {
  return std::bit_cast<std::array<std::uint64_t, sizeof(T) / 8>>(v);
}

// A record of reals filled with values that do not round-trip through
// decimal text, each its own (first the k-th of them).
template <class T>
void fill_reals(T& v, double k) {
  std::array<double, sizeof(T) / 8> reals{};
  for (std::size_t i = 0; i < reals.size(); ++i) reals[i] = 1.0 / (3.0 + k + static_cast<double>(i));
  v = std::bit_cast<T>(reals);
}

// Bytes of the framed layout mark that opens a file: the run scalars'
// record begins behind it.
constexpr std::size_t kMark = 4 + 8 + 4;

std::int32_t marker_at(const std::string& bytes, std::size_t off) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[off + k]);
  return static_cast<std::int32_t>(v);
}

// A beam of two charge states with values that do not round-trip through
// any decimal text, mixed statuses and one test particle after the beam.
void fill_writer(Sim& s) {
  set_start_values(s);
  s.ref.QDESIGN = 10.0 / 3.0;
  s.ref.ADESIGN = 238.0000001;
  s.ref.w0 = 1400.0 / 7.0 + 1e-13;
  s.ref.harm = 3.0;
  s.ref.wavelength_2pi = 100.0 / 3.0;  // cm: about 143 MHz
  s.current.scur = 1.0 / 3.0;
  s.current.Cneutr = 0.25 + 1e-17;
  s.config.ISOL = 1;
  s.config.IFLAG2D = 1;
  s.config.NQTOT = 2;
  s.config.nqtot0 = 1;
  s.config.nqtot1 = 2;
  s.config.IFLAG_QQ = 2;
  s.state.IRIARFQ = 1;
  s.state.iflag_t = 1;
  s.config.iflag_dudt = 1;
  s.state.iflag_chain = 1;
  s.bend.delta1 = 0.45 + 1e-16;
  s.config.IFLAG_LEV = 1;
  s.state.IFLAG_LOG = 1;
  s.config.ndraw = 1;
  s.corr.MONERR = 2;
  s.sc.zlhSC = 999.0 + 1.0 / 3.0;
  s.bend.delta2 = 3.1;
  s.config.nharm_sc = 4;
  s.config.IFLAG_UPD = 1;
  s.sc.NXGRD = 17;
  s.sc.NYGRD = 19;
  s.sc.NZGRD = 129;
  s.state.outSC = 5;
  s.state.iflag_accep = 1;
  s.state.dev_field = 1;
  s.config.iflag_ebfld = 1;
  // The requests pending at the save point.
  s.config.outQ = 1;
  s.prmtr.outsc = OutScRequest{7, 2, 11, 3, 0, 0.1 / 3.0, -0.2 / 7.0, 1.0 / 9.0};
  s.prmtr.dev_field_line = DevFieldLine{0.1 / 3.0, -0.05 / 7.0, 30.0 + 1.0 / 3.0, -20.0 / 3.0};
  s.charge_groups.n_groups = 2;
  s.charge_groups.group_lo = 1;
  s.charge_groups.group_hi = 2;
  s.charge_groups.q_group[1] = 10.0 / 3.0;
  s.charge_groups.q_group[2] = 11.0 / 3.0;
  s.charge_groups.group_of_state[1] = 2;
  s.charge_groups.group_of_state[2] = 1;
  s.state.ipos = 12;
  s.ref.elem_phase = -0.7 / 3.0;
  s.history.ref_phase_out[12] = 2.0 / 3.0;
  // The save point's place: the element phase a chain carries, the lost
  // count, the path excess and a frame turned about y behind a bend.
  s.history.elem_rf_phase[12] = 1.1 / 3.0;
  s.stats.position_counts.n_lost[12] = 17;
  s.ref.z_offset = -1.0 / 7.0;
  const double c = std::cos(0.3), sn = std::sin(0.3);
  s.frame.entry = Frame{{0.1 / 3.0, 0.0, 100.0 / 3.0}, {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}}};
  s.frame.exit = Frame{{-7.0 / 3.0, 0.0, 130.0 / 7.0}, {{{c, 0.0, -sn}, {0.0, 1.0, 0.0}, {sn, 0.0, c}}}};
  // The random stream of a run that has drawn: seeded and set up, drawing
  // from variant 1 (which fills no shuffle table or register).
  rn_set_seed(s, 987654321);
  rn_next(s);
  rn_next_r4(s);
  rn_next(s);
  for (int k = 1; k <= 6; ++k) s.rfq.AijRFQ[k] = 1.0 / k;
  // The settings lines in front of the save line left, and the line's
  // design energy and position.
  s.config.DWWACC = 0.3 / 7.0;
  s.config.DWWMAX = 0.5 / 7.0;
  s.rfq.aperRFQ = 1.0 / 3.0;
  s.config.init_COSY = 1;
  s.config.write_ascii = 1;
  s.config.iwrite_rms = 2;
  s.history.ref_W_out[12] = 1400.0 / 7.0 - 1.0 / 3.0;
  s.elements.elem_pos[12] = 100.0 / 7.0;
  // The statistics the save line's rows show.
  fill_reals(s.stats.element_stats[12], 0.0);
  fill_reals(s.beam_moments, 100.0);
  fill_reals(s.stats.qstate_centroids, 200.0);
  fill_reals(s.stats.q_sigma, 300.0);
  s.ref.betgam0 = 0.04 + 1.0 / 3e5;
  s.stats.position_counts.n_live[12] = 5;
  // Slot 4 of state 1 is a test particle behind the beam.
  s.npat.ntest[1] = 1;
  s.config.NPAT[1] = 3;
  s.config.NPAT[2] = 2;
  for (int iq = 1; iq <= 2; ++iq) {
    s.config.QQ[iq] = 10.0 / 3.0 + iq;
    s.config.AMASS[iq] = 238.0 + 1.0 / (7 * iq);
    s.current.CURRENT[iq] = 0.1 * iq;
    s.current.qmacro[iq] = 1e-13 / (3 * iq);
    s.qphase.qstate_phase_origin[iq] = -1.0 / (9 * iq);
    for (int i = 0; i <= 4; ++i) {
      const double t = 1.0 + i + 10 * iq;
      s.particles.x[iq][i] = 0.1 / t;
      s.particles.xp[iq][i] = -1e-3 / t;
      s.particles.y[iq][i] = 0.2 / t;
      s.particles.yp[iq][i] = 2e-3 / t;
      s.particles.phase[iq][i] = 1.0 / (3.0 * t);
      s.particles.beta[iq][i] = 0.04 + 1e-5 / t;
      s.particles.qa[iq][i] = s.config.QQ[iq] / s.config.AMASS[iq];
      s.particles.status[iq][i] = (i == 2) ? kLost : kLive;
      s.particles.z[iq][i] = 10.0 / (3.0 * t);
    }
  }
}

struct StateFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Sim> w = make_sim();
  std::unique_ptr<Sim> r = make_sim();
  void SetUp() override {
    fill_writer(*w);
    set_start_values(*r);
    w->units.set_directory(dir.path());
    r->units.set_directory(dir.path());
  }
};

TEST_F(StateFixture, RoundTripRestoresEveryFieldBitForBit) {
  State(*w, "ini_dis.dat", "write");
  // The reader starts from other values; the slot above the test particle
  // and the element table must be left alone.
  r->config.NQTOT = 3;
  r->particles.x[1][5] = 77.0;
  r->ref.elem_phase = 5.0;
  r->elements.elem_pos[3] = 12.5;
  State(*r, "ini_dis.dat", "read");
  const Sim& a = *w;
  const Sim& b = *r;
  EXPECT_EQ(bits(b.ref.QDESIGN), bits(a.ref.QDESIGN));
  EXPECT_EQ(bits(b.ref.ADESIGN), bits(a.ref.ADESIGN));
  EXPECT_EQ(bits(b.ref.w0), bits(a.ref.w0));
  EXPECT_EQ(bits(b.ref.harm), bits(a.ref.harm));
  EXPECT_EQ(bits(b.ref.wavelength_2pi), bits(a.ref.wavelength_2pi));
  EXPECT_EQ(bits(b.current.scur), bits(a.current.scur));
  EXPECT_EQ(bits(b.current.Cneutr), bits(a.current.Cneutr));
  EXPECT_EQ(bits(b.bend.delta1), bits(a.bend.delta1));
  EXPECT_EQ(bits(b.bend.delta2), bits(a.bend.delta2));
  EXPECT_EQ(bits(b.sc.zlhSC), bits(a.sc.zlhSC));
  // The 26 integers of record 1, in file order.
  auto ints = [](const Sim& x) {
    return std::array<std::int32_t, 26>{
        x.config.ISOL,       x.config.IFLAG2D,   x.config.NQTOT,       x.config.nqtot0,
        x.config.nqtot1,     x.config.IFLAG_QQ,  x.state.IRIARFQ,      x.state.iflag_t,
        x.config.iflag_dudt, x.state.iflag_chain, x.config.IFLAG_LEV,  x.state.IFLAG_LOG,
        x.config.ndraw,      x.corr.MONERR,      x.config.nharm_sc,    x.config.IFLAG_UPD,
        x.sc.NXGRD,          x.sc.NYGRD,         x.sc.NZGRD,           x.state.outSC,
        x.state.iflag_accep, x.state.dev_field,  x.config.iflag_ebfld, x.charge_groups.n_groups,
        x.charge_groups.group_lo, x.charge_groups.group_hi};
  };
  const auto ia = ints(b), ib = ints(a);
  for (std::size_t k = 0; k < ia.size(); ++k) EXPECT_EQ(ia[k], ib[k]) << "integer " << k;
  // The pending requests: the out_q.dat switch, the space-charge output and
  // the field-extraction line with what it carries from element to element.
  EXPECT_EQ(b.config.outQ, a.config.outQ);
  const OutScRequest& qa = a.prmtr.outsc;
  const OutScRequest& qb = b.prmtr.outsc;
  EXPECT_EQ((std::array{qb.step, qb.mode, qb.cell, qb.increment, qb.files_pending}),
            (std::array{qa.step, qa.mode, qa.cell, qa.increment, qa.files_pending}));
  EXPECT_EQ((std::array{bits(qb.cross_x), bits(qb.cross_y), bits(qb.cross_z)}),
            (std::array{bits(qa.cross_x), bits(qa.cross_y), bits(qa.cross_z)}));
  const DevFieldLine& da = a.prmtr.dev_field_line;
  const DevFieldLine& db = b.prmtr.dev_field_line;
  EXPECT_EQ((std::array{bits(db.x0), bits(db.y0), bits(db.z_run), bits(db.u_run)}),
            (std::array{bits(da.x0), bits(da.y0), bits(da.z_run), bits(da.u_run)}));
  // Record 2 lands in the resume fields, not in the element's own.
  EXPECT_EQ(bits(b.ref.rfq_resume_phase), bits(a.ref.elem_phase));
  EXPECT_EQ(bits(b.ref.rfq_resume_exit_phase), bits(a.history.ref_phase_out[12]));
  EXPECT_EQ(b.ref.elem_phase, 5.0);
  EXPECT_EQ(b.elements.elem_pos[3], 12.5);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(bits(b.rfq.AijRFQ[k]), bits(a.rfq.AijRFQ[k]));
  for (int g = 1; g <= 2; ++g) EXPECT_EQ(bits(b.charge_groups.q_group[g]), bits(a.charge_groups.q_group[g]));
  for (int iq = 1; iq <= 2; ++iq) {
    EXPECT_EQ(b.config.NPAT[iq], a.config.NPAT[iq]);
    EXPECT_EQ(bits(b.config.QQ[iq]), bits(a.config.QQ[iq]));
    EXPECT_EQ(bits(b.config.AMASS[iq]), bits(a.config.AMASS[iq]));
    EXPECT_EQ(bits(b.current.CURRENT[iq]), bits(a.current.CURRENT[iq]));
    EXPECT_EQ(bits(b.current.qmacro[iq]), bits(a.current.qmacro[iq]));
    EXPECT_EQ(bits(b.qphase.qstate_phase_origin[iq]), bits(a.qphase.qstate_phase_origin[iq]));
    EXPECT_EQ(b.charge_groups.group_of_state[iq], a.charge_groups.group_of_state[iq]);
    const ParticleArrays& pa = a.particles;
    const ParticleArrays& pb = b.particles;
    EXPECT_EQ(b.npat.ntest[iq], a.npat.ntest[iq]);
    for (int i = 0; i <= a.config.NPAT[iq] + a.npat.ntest[iq]; ++i) {
      EXPECT_EQ(bits(pb.z[iq][i]), bits(pa.z[iq][i]));
      EXPECT_EQ(bits(pb.x[iq][i]), bits(pa.x[iq][i]));
      EXPECT_EQ(bits(pb.xp[iq][i]), bits(pa.xp[iq][i]));
      EXPECT_EQ(bits(pb.y[iq][i]), bits(pa.y[iq][i]));
      EXPECT_EQ(bits(pb.yp[iq][i]), bits(pa.yp[iq][i]));
      EXPECT_EQ(bits(pb.phase[iq][i]), bits(pa.phase[iq][i]));
      EXPECT_EQ(bits(pb.beta[iq][i]), bits(pa.beta[iq][i]));
      EXPECT_EQ(bits(pb.qa[iq][i]), bits(pa.qa[iq][i]));
      EXPECT_EQ(pb.status[iq][i], pa.status[iq][i]);
    }
  }
  EXPECT_EQ(b.particles.x[1][5], 77.0);  // beyond the test particle: not saved, not touched
  // The line settings and the save row land in the save point, not in the
  // run's own values.
  const LineSettings& ls = b.save_point.settings;
  EXPECT_TRUE(b.save_point.lines_held);
  EXPECT_EQ((std::array{bits(ls.DWWACC), bits(ls.DWWMAX), bits(ls.aperRFQ)}),
            (std::array{bits(a.config.DWWACC), bits(a.config.DWWMAX), bits(a.rfq.aperRFQ)}));
  EXPECT_EQ((std::array{ls.init_COSY, ls.write_ascii, ls.iwrite_rms}), (std::array{1, 1, 2}));
  EXPECT_NE(b.config.DWWACC, a.config.DWWACC);
  const SaveRow& row = b.save_point.row;
  EXPECT_EQ(row.line, 12);
  EXPECT_FALSE(row.inside_element);
  EXPECT_EQ((std::array{bits(row.line_energy), bits(row.z), bits(row.origin_phase)}),
            (std::array{bits(a.history.ref_W_out[12]), bits(a.elements.elem_pos[12]),
                        bits(a.history.ref_phase_out[12])}));
  // The statistics the save line's rows showed land in the save point, not
  // in the run's own.
  const SaveStatistics& st = b.save_point.stats;
  EXPECT_EQ(bits_of(st.row), bits_of(a.stats.element_stats[12]));
  EXPECT_EQ(bits_of(st.moments), bits_of(a.beam_moments));
  EXPECT_EQ(bits_of(st.centroids), bits_of(a.stats.qstate_centroids));
  EXPECT_EQ(bits_of(st.sigma), bits_of(a.stats.q_sigma));
  EXPECT_EQ(bits(st.betgam0), bits(a.ref.betgam0));
  EXPECT_EQ((std::array{st.live, st.lost}), (std::array{5, 17}));
  EXPECT_NE(bits_of(b.stats.element_stats[12]), bits_of(a.stats.element_stats[12]));
  EXPECT_NE(bits_of(b.beam_moments), bits_of(a.beam_moments));
  // The save point lands in its own record, not in the run's frame, path
  // excess or stream.
  const SavePoint& sp = b.save_point;
  EXPECT_TRUE(sp.held);
  EXPECT_EQ(bits(sp.elem_phase), bits(a.history.elem_rf_phase[12]));
  EXPECT_EQ(sp.lost, 17);
  EXPECT_EQ(bits(sp.z_offset), bits(a.ref.z_offset));
  for (const auto& [got, want] :
       {std::pair{&sp.frame.entry, &a.frame.entry}, std::pair{&sp.frame.exit, &a.frame.exit}})
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(bits(got->origin[k]), bits(want->origin[k]));
      for (int l = 0; l < 3; ++l) EXPECT_EQ(bits(got->axes[k][l]), bits(want->axes[k][l]));
    }
  EXPECT_EQ(b.frame.exit.origin[2], 0.0);
  EXPECT_EQ(b.ref.z_offset, 0.0);
  const RnState& sa = a.numerics.rn;
  const RnState& sb = sp.stream;
  EXPECT_EQ((std::array{sb.seed, sb.option, sb.reg_i, sb.reg_j}), (std::array{sa.seed, sa.option, sa.reg_i, sa.reg_j}));
  EXPECT_EQ((std::array{sb.init_needed, sb.seed_set, sb.table_filled, sb.table_r4_filled, sb.reg_filled}),
            (std::array{false, true, false, false, false}));
  EXPECT_EQ((std::array{sa.init_needed, sa.seed_set}), (std::array{false, true}));
  EXPECT_EQ(sb.option, 1);
  EXPECT_EQ(sb.table, sa.table);
  EXPECT_EQ(sb.table_r4, sa.table_r4);
  EXPECT_EQ(sb.reg, sa.reg);
  EXPECT_FALSE(b.numerics.rn.seed_set);
  // Writing the restored state again gives the same bytes, once the save
  // point is taken up where the saving run held it.
  r->units.set_directory(dir.path());
  r->state.ipos = 12;
  r->ref.elem_phase = a.ref.elem_phase;
  r->history.ref_phase_out[12] = a.history.ref_phase_out[12];
  r->history.elem_rf_phase[12] = sp.elem_phase;
  r->stats.position_counts.n_lost[12] = sp.lost;
  r->ref.z_offset = sp.z_offset;
  r->frame = sp.frame;
  rn_resume(*r, sp.stream);
  restore_line_settings(*r, sp);
  r->history.ref_W_out[12] = sp.row.line_energy;
  r->elements.elem_pos[12] = sp.row.z;
  show_save_statistics(*r, 12, sp.stats);
  State(*r, "again.dat", "write");
  EXPECT_EQ(read_file(dir / "again.dat"), read_file(dir / "ini_dis.dat"));
}

TEST_F(StateFixture, FramingOfEveryRecord) {
  State(*w, "scratch.#07", "write");
  const std::string f = read_file(dir / "scratch.#07");
  // Record lengths in bytes, in file order: layout mark, scalars, the
  // element's phases, AijRFQ, pending requests, NPAT, QQ, AMASS, CURRENT,
  // qmacro, mean phases, q_group, group_of_state, then 4 + 3 particle
  // records (the test particle behind state 1 included) of 6 reals, an
  // integer, a real and z.
  std::vector<std::int32_t> lens = {8,
                                    kStateScalarBytes,
                                    16,
                                    48,
                                    kStateRequestBytes,
                                    kStatePlaceBytes,
                                    kStateStreamBytes,
                                    state_lines_bytes(kStateFileVersion),
                                    8,
                                    16,
                                    16,
                                    16,
                                    16,
                                    16,
                                    16,
                                    8};
  for (int k = 0; k < 8; ++k) lens.push_back(68);
  // The line settings and save row: 6 reals, 5 integers, 6 test-particle
  // counts; then the statistics of the save line's rows: the out.dat record
  // (32 reals), the beam moments (5 arrays of 4, the centroid's 7 and the
  // 7 x 7 covariances), the centroids of charge states 0..6 (7 each) and
  // their covariances (7 x 7 each), betgam0, and two counts.
  // Layout 4 held the line settings and save row alone.
  EXPECT_EQ(state_lines_bytes(4), 6 * 8 + 5 * 4 + 6 * 4);
  EXPECT_EQ(state_lines_bytes(kStateFileVersion),
            6 * 8 + 5 * 4 + 6 * 4 + (32 + (5 * 4 + 7 + 49) + 7 * 7 + 7 * 49 + 1) * 8 + 2 * 4);
  EXPECT_EQ(kStateScalarBytes, 7 * 8 + 10 * 4 + 8 + 4 * 4 + 2 * 8 + 12 * 4);
  // The place: element phase, path excess, two frames of 3 + 9 reals; the
  // lost count. The stream: 9 integers, two tables of 128, 1563 words.
  EXPECT_EQ(kStatePlaceBytes, 8 + 8 + 2 * 12 * 8 + 4);
  EXPECT_EQ(kStateStreamBytes, 9 * 4 + 2 * 128 * 8 + 1563 * 4);
  std::size_t off = 0;
  for (std::size_t k = 0; k < lens.size(); ++k) {
    ASSERT_LT(off + 4, f.size());
    EXPECT_EQ(marker_at(f, off), lens[k]) << "record " << k + 1;
    EXPECT_EQ(marker_at(f, off + 4 + lens[k]), lens[k]) << "record " << k + 1;
    off += 8 + lens[k];
  }
  EXPECT_EQ(off, f.size());
  // The mark: the tag, whose bytes read "BEAM", and the layout version.
  EXPECT_EQ(f.substr(4, 4), "BEAM");
  EXPECT_EQ(marker_at(f, 8), kStateFileVersion);
  // NQTOT is the third integer of the run scalars, after seven reals.
  EXPECT_EQ(marker_at(f, kMark + 4 + 56 + 8), 2);
}

TEST_F(StateFixture, NoGroupsGiveAnEmptyRecordThatReadsBack) {
  // As the grouping leaves it without groups: no group located.
  w->charge_groups.n_groups = 0;
  w->charge_groups.group_lo = w->charge_groups.group_hi = 0;
  for (auto& g : w->charge_groups.group_of_state) g = 0;
  State(*w, "ini_dis.dat", "write");
  const std::string f = read_file(dir / "ini_dis.dat");
  // Skip records 1..14 to reach record 15, the group charges.
  std::size_t off = 0;
  for (int k = 0; k < 14; ++k) off += 8 + marker_at(f, off);
  EXPECT_EQ(marker_at(f, off), 0);
  EXPECT_EQ(marker_at(f, off + 4), 0);
  State(*r, "ini_dis.dat", "read");
  EXPECT_EQ(r->charge_groups.n_groups, 0);
  EXPECT_EQ(r->particles.x[2][2], w->particles.x[2][2]);
}

TEST_F(StateFixture, ModeWordsAreFoundAnywhereWithoutCase) {
  State(*w, "a.dat", "rewrite");
  EXPECT_TRUE(std::filesystem::exists(dir / "a.dat"));
  State(*r, "a.dat", "READ");
  EXPECT_EQ(r->config.NQTOT, 2);
  // Both words: the file is read, not overwritten.
  const std::string before = read_file(dir / "a.dat");
  auto r2 = make_sim();
  set_start_values(*r2);
  r2->units.set_directory(dir.path());
  State(*r2, "a.dat", "read/write");
  EXPECT_EQ(r2->config.NPAT[1], 3);
  EXPECT_EQ(read_file(dir / "a.dat"), before);
  EXPECT_EQ(fatal_text([&] { State(*w, "b.dat", "print"); }),
            " Wrong argument in subroutine State ");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.dat"));
}

TEST_F(StateFixture, FileWithFewerStatesRestoresItsOwnCount) {
  State(*w, "ini_dis.dat", "write");
  r->config.NQTOT = 3;
  r->config.NPAT[3] = 9;
  State(*r, "ini_dis.dat", "read");
  EXPECT_EQ(r->config.NQTOT, 2);
  EXPECT_EQ(r->config.NPAT[3], 9);
}

TEST_F(StateFixture, BadFilesStopWithTheFileNamed) {
  // Missing: named in the message, nothing created.
  const std::string missing = fatal_text([&] { State(*r, "scratch.#05", "read"); });
  EXPECT_NE(missing.find("scratch.#05"), std::string::npos) << missing;
  EXPECT_FALSE(std::filesystem::exists(dir / "scratch.#05"));

  State(*w, "ini_dis.dat", "write");
  const std::string good = read_file(dir / "ini_dis.dat");
  // Truncated in the particle records.
  write_file(dir / "short.dat", good.substr(0, good.size() - 30));
  const std::string trunc = fatal_text([&] { State(*r, "short.dat", "read"); });
  EXPECT_NE(trunc.find("short.dat"), std::string::npos) << trunc;

  // Counts beyond the capacities are refused before they are used.
  auto patch_int = [&](std::size_t off, std::int32_t v) {
    std::string f = good;
    for (int k = 0; k < 4; ++k) f[off + k] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xff);
    return f;
  };
  write_file(dir / "nq7.dat", patch_int(kMark + 4 + 56 + 8, 7));
  const std::string nq = fatal_text([&] { State(*r, "nq7.dat", "read"); });
  EXPECT_NE(nq.find("nq7.dat"), std::string::npos) << nq;
  EXPECT_NE(nq.find("NQTOT = 7"), std::string::npos) << nq;
  // NPAT(1): first value of record 9, after records 1..8.
  const std::size_t place = kMark + (8 + 184) + (8 + 16) + (8 + 48) + (8 + kStateRequestBytes) + 4;
  const std::size_t stream = place + kStatePlaceBytes + 8;
  const std::size_t rec9 = stream + kStateStreamBytes + 8 + state_lines_bytes(kStateFileVersion) + 8;
  write_file(dir / "big.dat", patch_int(rec9, 200000));
  const std::string big = fatal_text([&] { State(*r, "big.dat", "read"); });
  EXPECT_NE(big.find("NPAT(1) = 200000"), std::string::npos) << big;
  write_file(dir / "neg.dat", patch_int(kMark + 4 + 184 - 12, -1));  // n_groups
  EXPECT_NE(fatal_text([&] { State(*r, "neg.dat", "read"); }).find("n_groups = -1"),
            std::string::npos);
  // The space-charge grid (NXGRD, NYGRD, NZGRD: the 11th to 13th integers,
  // bytes 144..155 of the run scalars) sizes the solver's storage, and IFLAG2D
  // picks the model: a grid of 0 or -1 ended in an internal error of the
  // storage, one of 2^31 - 1 nodes ran out of memory and time.
  const struct {
    std::size_t off;
    std::int32_t value;
    const char* expect;
  } grids[] = {{kMark + 4 + 144, 0, "NXGRD = 0"},
               {kMark + 4 + 148, -1, "NYGRD = -1"},
               {kMark + 4 + 152, 2147483647, "NZGRD = 2147483647"},
               {kMark + 4 + 60, 5, "IFLAG2D = 5"},
               // The pending field extraction names an element line.
               {kMark + 4 + 164, 2001, "dev_field = 2001"}};
  for (const auto& g : grids) {
    write_file(dir / "grid.dat", patch_int(g.off, g.value));
    const std::string msg = fatal_text([&] { State(*r, "grid.dat", "read"); });
    EXPECT_NE(msg.find(std::string(" beam-state file grid.dat, record 2: ") + g.expect), std::string::npos) << msg;
  }
  // The stream's integers (member, variant, five flags, the register's
  // indices) and the lost count: a member of 0 would draw zeros for ever.
  const struct {
    std::size_t off;
    std::int32_t value;
    const char* expect;
  } stream_ints[] = {{stream, 0, "record 7: member of the random stream = 0 is outside 1..2147483646"},
                     {stream + 4, 9, "record 7: variant of the random stream = 9; a run draws from variant 1"},
                     {stream + 12, 2, "record 7: a flag of the random stream = 2 is outside 0..1"},
                     {stream + 28, 5,
                      "record 7: register indices i = 5 and j = 0 of the random stream; a run leaves them 0"},
                     {place + 26 * 8, -3, "record 6: lost count of the save position = -3"}};
  for (const auto& g : stream_ints) {
    write_file(dir / "stream.dat", patch_int(g.off, g.value));
    const std::string msg = fatal_text([&] { State(*r, "stream.dat", "read"); });
    EXPECT_NE(msg.find(std::string(" beam-state file stream.dat, ") + g.expect), std::string::npos) << msg;
  }
  // The place record cut short by one real: named, not read out of step.
  {
    const std::int32_t cut = kStatePlaceBytes - 8;
    std::string marker;
    for (int k = 0; k < 4; ++k) marker += static_cast<char>((static_cast<std::uint32_t>(cut) >> (8 * k)) & 0xff);
    write_file(dir / "cut.dat", good.substr(0, place - 4) + marker + good.substr(place, static_cast<std::size_t>(cut)) +
                                    marker + good.substr(stream - 4));
    const std::string msg = fatal_text([&] { State(*r, "cut.dat", "read"); });
    EXPECT_NE(msg.find(fmt::format(" beam-state file cut.dat, record 6: {} bytes; the layout has {}", cut,
                                   kStatePlaceBytes)),
              std::string::npos)
        << msg;
  }

  // Values that are not numbers, or not physical, name the file, the record
  // and the value. Offsets: w0 is the third double of the run scalars
  // (record 2); the first particle record (x, x', y, y', phase, beta,
  // status, qa) follows records 1..13; the pending requests are record 5.
  auto patch_double = [&](std::size_t off, double v) {
    std::string f = good;
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int k = 0; k < 8; ++k) f[off + k] = static_cast<char>((bits >> (8 * k)) & 0xff);
    return f;
  };
  std::size_t particles = 0;
  for (int k = 0; k < 16; ++k) particles += 8 + marker_at(good, particles);
  const std::size_t p0 = particles + 4;  // x of slot 0 of state 1, record 17
  const std::size_t requests = kMark + (8 + 184) + (8 + 16) + (8 + 48) + 4;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t off;
    double value;
    std::string expect;
  };
  const Case cases[] = {
      {"NaN design energy", kMark + 4 + 16, nan, "bad.dat, record 2: w0 (keV/u) = nan; allowed range (0, 1000000000]"},
      {"zero design energy", kMark + 4 + 16, 0.0, "w0 (keV/u) = 0"},
      {"NaN position", p0, nan, "bad.dat, record 17: charge state 1, particle 0: x = nan"},
      {"speed of light", p0 + 40, 1.0, "record 17: charge state 1, particle 0: speed beta = 1"},
      {"NaN frame axis", place + 8 * 20, nan, "bad.dat, record 6: exit frame axes(4) = nan; every value must be a finite number"},
      {"infinite path excess", place + 8, -std::numeric_limits<double>::infinity(), "bad.dat, record 6: bending-magnet path excess = -inf cm; allowed range [-1000000000000000, 1000000000000000] cm"},
      {"shuffle deviate above 1", stream + 36 + 8 * 5, 1.5,
       "bad.dat, record 7: entry 6 of the shuffle table of the random stream is 1.5; a run leaves it 0"},
      {"huge slope", p0 + 8, -1e308, "x' = -1e+308"},
      {"wavelength of 1e8 cm", kMark + 4 + 32, 1e8, "wavelength_2pi = 100000000 cm"},
      {"infinite voltage of the field line", requests + 24 + 24 + 24, std::numeric_limits<double>::infinity(),
       "bad.dat, record 5: voltage carried by the dev_field line (V) = inf; every value must be a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "bad.dat", patch_double(c.off, c.value));
    const std::string msg = fatal_text([&] { State(*r, "bad.dat", "read"); });
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
  }
}

// The record of the line settings and the save row (record 8), and each
// particle's z: every value within the bounds of the line that sets it,
// the record at its length; each refusal names the file and the record.
TEST_F(StateFixture, TheLineSettingsAreCheckedWhenTheFileIsRead) {
  State(*w, "good.dat", "write");
  const std::string good = read_file(dir / "good.dat");
  std::size_t rec8 = 0;
  for (int k = 0; k < 7; ++k) rec8 += 8 + marker_at(good, rec8);
  ASSERT_EQ(marker_at(good, rec8), state_lines_bytes(kStateFileVersion));
  const std::size_t v = rec8 + 4;  // its first value
  const std::size_t ints = v + 6 * 8;
  // The statistics of the save line's rows behind the 11 integers: the
  // out.dat record (x_rms its 7th value), the moments, the centroids, the
  // covariances, betgam0, the live and lost counts.
  const std::size_t row = ints + 11 * 4;
  const std::size_t moments = row + sizeof(ElementStatsRow);
  const std::size_t sigma = moments + sizeof(BeamMoments) + sizeof(SaveStatistics::centroids);
  const std::size_t betgam0 = sigma + sizeof(SaveStatistics::sigma);
  const std::size_t counts = betgam0 + 8;
  std::size_t p0 = 0;
  for (int k = 0; k < 16; ++k) p0 += 8 + marker_at(good, p0);
  const std::size_t z0 = p0 + 4 + 6 * 8 + 4 + 8;  // z of slot 0 of state 1, record 17
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t off;
    bool integer;
    double value;
    const char* expect;
  };
  const Case cases[] = {
      {"NaN acceptance", v, false, nan, "record 8: DWWACC = nan; allowed range (0, 1000000]"},
      {"zero acceptance", v, false, 0.0, "record 8: DWWACC = 0; allowed range (0, 1000000]"},
      {"negative limit", v + 8, false, -0.1, "record 8: DWWMAX = -0.1; allowed range [0, 1000000]"},
      {"RFQ aperture factor 1e3", v + 16, false, 1e3, "record 8: aperRFQ = 1000; allowed range [-100, 100]"},
      {"infinite save-line energy", v + 24, false, std::numeric_limits<double>::infinity(),
       "record 8: design energy at the save line (keV/u) = inf"},
      {"row position 1e300", v + 32, false, 1e300, "record 8: position of the save point's row = 1e+300 cm; allowed range [-1000000000000000, 1000000000000000] cm"},
      {"phase origin 1e15", v + 40, false, 1e15, "record 8: phase origin of the save point's statistics = 1000000000000000 rad"},
      {"rms.dat switch 3", ints + 8, true, 3, "record 8: iwrite_rms = 3 is outside 0..2"},
      {"save line beyond the lattice", ints + 12, true, 2001, "record 8: save line = 2001 is outside 0..2000"},
      {"inside flag 2", ints + 16, true, 2, "record 8: inside-an-element flag = 2 is outside 0..1"},
      {"negative test particles", ints + 20, true, -1, "record 8: test particles of charge state 1 = -1 is outside 0..166001"},
      {"NaN z of a particle", z0, false, nan, "record 17: charge state 1, particle 0: z = nan cm"},
      {"NaN in the row's statistics", row + 3 * 8, false, nan,
       "record 8: exn_max of the save line's statistics = nan; allowed range [0, inf]"},
      {"negative rms size", row + 6 * 8, false, -0.5,
       "record 8: x_rms of the save line's statistics = -0.5; allowed range [0, "},
      {"infinite beam moment", moments + 8, false, -std::numeric_limits<double>::infinity(),
       "record 8: Twiss alpha(1) of the save line's beam moments = -inf; every value must be a finite number"},
      {"NaN covariance of state 2", sigma + (2 * 49 + 7 + 1) * 8, false, nan,
       "record 8: covariance(1, 1) of charge state 2 of the save line's statistics = nan; allowed range ["},
      {"negative reference beta*gamma", betgam0, false, -1.0,
       "record 8: reference beta*gamma of the save line's statistics = -1; allowed range [0, "},
      {"negative live count", counts, true, -3, "record 8: live count of the save line's statistics = -3 is outside 0.."},
      {"lost count beyond the slots", counts + 4, true, 1e9,
       "record 8: lost count of the save line's statistics = 1000000000 is outside 0..996012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = good;
    if (c.integer) {
      const auto i = static_cast<std::int32_t>(c.value);
      std::memcpy(f.data() + c.off, &i, 4);
    } else {
      std::memcpy(f.data() + c.off, &c.value, 8);
    }
    write_file(dir / "bad8.dat", f);
    const std::string msg = fatal_text([&] { State(*r, "bad8.dat", "read"); });
    EXPECT_NE(msg.find(" beam-state file bad8.dat"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
  }
  // The record cut short by one integer, and a particle record without z.
  const int lines8 = state_lines_bytes(kStateFileVersion);
  auto framed_cut = [&](std::size_t at, std::int32_t len, std::size_t cut) {
    std::string m;
    for (int k = 0; k < 4; ++k) m += static_cast<char>((static_cast<std::uint32_t>(len - static_cast<std::int32_t>(cut)) >> (8 * k)) & 0xff);
    return good.substr(0, at) + m + good.substr(at + 4, static_cast<std::size_t>(len) - cut) + m +
           good.substr(at + 8 + static_cast<std::size_t>(len));
  };
  for (const auto& [at, len, cut, expect] :
       {std::tuple{rec8, lines8, std::size_t{4},
                   fmt::format("record 8: {} bytes; the layout has {}", lines8 - 4, lines8)},
        std::tuple{p0, kStateParticleBytesV4, std::size_t{8},
                   fmt::format("record 17: {} bytes; the layout has {}", kStateParticleBytes, kStateParticleBytesV4)}}) {
    write_file(dir / "short.dat", framed_cut(at, len, cut));
    const std::string msg = fatal_text([&] { State(*r, "short.dat", "read"); });
    EXPECT_NE(msg.find(" beam-state file short.dat, " + expect), std::string::npos) << msg;
  }
}

// Byte offsets within the records of layout 3. Record 6, the place: the
// element phase, the path excess, then the entrance and exit frames (an
// origin, then the axes x, y, z, 3 reals each), the lost count. Record 7,
// the stream: member, variant, the five flags (set-up still to run, seed
// set, table, single-precision table, register filled), the register's
// indices i and j, the two tables, the register.
constexpr std::size_t kEntryAxes = 16 + 24, kExitAxes = 16 + 96 + 24, kLost = 208;
constexpr std::size_t kMember = 0, kVariant = 4, kSetUp = 8, kSeedSet = 12, kTableFilled = 16, kRegFilled = 24;
constexpr std::size_t kRegI = 28, kRegJ = 32;
constexpr std::size_t kTable = 36, kTableR4 = kTable + 128 * 8, kRegister = kTableR4 + 128 * 8;

// A file altered by hand or damaged stops the run restarted from it as the
// file is read: each case alters a field of a small saved file (or the
// length of a record, or appends one) and the stop names the file, the
// record and the value with what is allowed, before anything of the file
// reaches the run. The files of the cases with nothing expected are ones a
// run can write, at the edges of what is allowed; they must read. The
// first cases put into the run a stream no run draws from (another
// variant, its tables and register, one of which crashed the stripper's
// charge draw), a stream that drew zeros for ever or reseeded from the
// clock, frames that put every loss behind a bend on one point, a lost
// count above the particles and exit phases that collapsed a chain's
// statistics; the later ones every record's length in its layout.
TEST_F(StateFixture, AlteredOrDamagedFilesStopNamingFileAndRecord) {
  // The saving run's counts: 3 + 2 particles, 2 of them lost in the save
  // line; no field extraction pending (it would need its lattice line).
  w->stats.position_counts.n_lost[12] = 2;
  w->state.dev_field = 0;
  w->npat.ntest[1] = 0;
  w->state.iflag_accep = 0;  // a restart refuses the acceptance output
  State(*w, "scratch.#07", "write");
  const SavedRecords good(read_file(dir / "scratch.#07"));
  ASSERT_EQ(good.rec.size(), 24u);  // 16 records, then 4 + 3 particles
  ASSERT_EQ((std::array{good.rec[6].size(), good.rec[7].size()}),
            (std::array<std::size_t, 2>{kStatePlaceBytes, kStateStreamBytes}));
  r->state.iscrch = 7;
  r->ref.FREQB = 50e6;  // Hz: FREQB * harm = 150 MHz

  using Edit = std::function<void(SavedRecords&)>;
  auto ints = [](int r, std::vector<std::pair<std::size_t, std::int32_t>> v) -> Edit {
    return [=](SavedRecords& f) {
      for (const auto& [at, x] : v) f.put_int(r, at, x);
    };
  };
  auto real = [](int r, std::size_t at, double v) -> Edit { return [=](SavedRecords& f) { f.put_double(r, at, v); }; };
  // A register marked filled with the given words, as the variant 7 that
  // no run selects would fill it.
  auto register_of = [](std::int32_t word) -> Edit {
    return [=](SavedRecords& f) {
      f.put_int(7, kRegFilled, 1);
      for (int k = 0; k < kRnRegisterSize; ++k) f.put_int(7, kRegister + 4 * k, word);
    };
  };
  // Axes x, y, z (rows) of the entrance or exit frame.
  auto axes = [](std::size_t at, std::array<std::array<double, 3>, 3> a) -> Edit {
    return [=](SavedRecords& f) {
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) f.put_double(6, at + 8 * (3 * i + k), a[i][k]);
    };
  };
  const double c = std::cos(0.3), sn = std::sin(0.3);
  const std::array<double, 3> ex{c, 0.0, -sn}, ey{0.0, 1.0, 0.0}, ez{sn, 0.0, c};  // the saved exit axes
  auto times = [](std::array<double, 3> v, double f) { return std::array{f * v[0], f * v[1], f * v[2]}; };
  auto longer = [](int r) -> Edit { return [=](SavedRecords& f) { f.rec[r] += std::string(8, '\0'); }; };
  const std::string frame_off = "are off unit vectors at right angles forming a right-handed set by";
  const std::string phase_range = "rad; allowed range [-1000000000, 1000000000] rad";
  const double qa1 = w->config.QQ[1] / w->config.AMASS[1], qa2 = w->config.QQ[2] / w->config.AMASS[2];

  struct Case {
    std::string what;
    Edit edit;
    int record;          // named in the stop; 0: the file reads
    std::string expect;  // in the stop
  };
  std::vector<Case> cases = {
      // A run draws from variant 1 alone (0 before its set-up): the other
      // variants, their shuffle tables and register no run writes.
      {"variant 2", ints(7, {{kVariant, 2}}), 7,
       "variant of the random stream = 2; a run draws from variant 1 once its stream is set up (0 before), never "
       "from another"},
      {"variant 7", ints(7, {{kVariant, 7}}), 7, "variant of the random stream = 7; a run draws from variant 1"},
      {"variant 0 after the set-up", ints(7, {{kVariant, 0}}), 7, "variant of the random stream = 0;"},
      {"set-up still to run, variant 9", ints(7, {{kSetUp, 1}, {kSeedSet, 0}, {kVariant, 9}}), 7,
       "variant of the random stream = 9; a run draws from variant 1 once its stream is set up (0 before)"},
      {"set-up still to run, variant 1", ints(7, {{kSetUp, 1}, {kSeedSet, 0}}), 7, "variant of the random stream = 1;"},
      {"shuffle table marked filled", ints(7, {{kTableFilled, 1}}), 7,
       "the shuffle table of the random stream is marked filled; variant 1, the one a run draws from, fills none"},
      {"single-precision shuffle table marked filled", ints(7, {{kTableFilled + 4, 1}}), 7,
       "the single-precision shuffle table of the random stream is marked filled"},
      {"register marked filled, words -1", register_of(-1), 7, "the register of the random stream is marked filled"},
      {"register marked filled, words of zeros", register_of(0), 7,
       "the register of the random stream is marked filled"},
      {"an entry of the shuffle table", real(7, kTable + 8 * 127, 0.5), 7,
       "entry 128 of the shuffle table of the random stream is 0.5; a run leaves it 0 (variant 1 draws without it)"},
      {"an entry of the single-precision shuffle table", real(7, kTableR4 + 8 * 9, 0.5), 7,
       "entry 10 of the single-precision shuffle table of the random stream is 0.5; a run leaves it 0"},
      {"a deviate of 1 in the single-precision shuffle table", real(7, kTableR4, 1.0), 7,
       "entry 1 of the single-precision shuffle table of the random stream is 1; a run leaves it 0"},
      {"a word of the register", ints(7, {{kRegister + 4 * 1562, std::numeric_limits<std::int32_t>::min()}}), 7,
       "entry 1563 of the register of the random stream is -2147483648; a run leaves it 0"},
      {"register indices", ints(7, {{kRegI, 1}, {kRegJ, 1468}}), 7,
       "register indices i = 1 and j = 1468 of the random stream; a run leaves them 0"},
      {"set-up still to run with the seed set, variant 7, member 0",
       ints(7, {{kSetUp, 1}, {kVariant, 7}, {kMember, 0}}), 7,
       "the random stream's one-time set-up is still to run while its seed is set"},
      {"set-up still to run with the seed set, variant 7, member 2^31 - 1",
       ints(7, {{kSetUp, 1}, {kVariant, 7}, {kMember, 2147483647}}), 7,
       "the random stream's one-time set-up is still to run while its seed is set"},
      {"set-up done, seed not set", ints(7, {{kSeedSet, 0}, {kMember, 0}}), 7,
       "the random stream is set up but its seed is not set: its next draw would take a seed from the clock"},
      {"set-up still to run, seed not set, member 0",
       ints(7, {{kSetUp, 1}, {kSeedSet, 0}, {kVariant, 0}, {kMember, 0}}), 7,
       "member of the random stream = 0 is outside 1..2147483646"},
      {"variant 1, member 2^31 - 1", ints(7, {{kMember, 2147483647}}), 7,
       "member of the random stream = 2147483647 is outside 1..2147483646"},
      {"single-precision shuffle value 1e300", real(7, kTableR4, 1e300), 7,
       "entry 1 of the single-precision shuffle table of the random stream = 1e+300; allowed range [0, 1]"},
      {"entrance axes all zero", axes(kEntryAxes, {}), 6,
       "the element frame's entrance axes x = (0, 0, 0), y = (0, 0, 0), z = (0, 0, 0) " + frame_off + " 1;"},
      {"exit axes x and y equal", axes(kExitAxes, {ex, ex, ez}), 6, "the element frame's exit axes"},
      {"exit axes doubled", axes(kExitAxes, {times(ex, 2), times(ey, 2), times(ez, 2)}), 6, frame_off + " 3;"},
      // x cross y - z = 2 x cross y, largest in its z component 2 cos 0.3.
      {"exit axes left-handed", axes(kExitAxes, {ex, ey, times(ez, -1)}), 6, frame_off + " 1.91;"},
      {"exit axes of 1e300", axes(kExitAxes, {times(ex, 1e300), times(ey, 1e300), times(ez, 1e300)}), 6,
       frame_off + " inf;"},
      {"lost count above the particles", ints(6, {{kLost, 996006}}), 6,
       "lost count of the save position = 996006 is outside 0..5"},
      // The lost count of the statistics record 8 ends with: the save
      // position's, which the place gives (2).
      {"statistics' lost count other than the place's",
       [](SavedRecords& f) { f.put_int(8, f.rec[8].size() - 4, 3); }, 8,
       "lost count of the save line's statistics (record 6 gives the save position 2 lost) = 3 is outside 2..2"},
      // The live count record 8's statistics end with, from which the next
      // line counts its losses: the file's 5 live particles of states 1
      // and 2 (slots 0..NPAT), neither 10 above nor 3 below.
      {"statistics' live count 10 above the file's",
       [](SavedRecords& f) { f.put_int(8, f.rec[8].size() - 8, 15); }, 8,
       "live count of the save line's statistics (the file holds 5 live particles in the charge states 1 to 2) = "
       "15 is outside 5..5"},
      {"statistics' live count 3 below the file's", [](SavedRecords& f) { f.put_int(8, f.rec[8].size() - 8, 2); },
       8, "live count of the save line's statistics (the file holds 5 live particles in the charge states 1 to 2) = 2"},
      // A particle's Q/A is its state's QQ/AMASS (a doubled one changes the
      // gain of every cavity behind); the grouping of nearly equal charges
      // may leave it off by less than 1e-4/AMASS, and a lost particle keeps
      // what it was lost with. Record 17 is particle 0 of state 1, record
      // 19 its lost particle 2; Q/A stands behind the six reals and the
      // status.
      {"Q/A doubled", real(17, 52, 2.0 * qa1), 17,
       fmt::format("charge state 1, particle 0: Q/A (its charge state's QQ/AMASS) = {}; allowed range [", 2.0 * qa1)},
      {"Q/A of the other state", real(17, 52, qa2), 17, "charge state 1, particle 0: Q/A (its charge state's QQ/AMASS)"},
      {"Q/A off by 2e-4 in the charge", real(17, 52, (w->config.QQ[1] + 2e-4) / w->config.AMASS[1]), 17,
       "charge state 1, particle 0: Q/A (its charge state's QQ/AMASS)"},
      {"Q/A of a charge grouped 0.99e-4 away", real(17, 52, (w->config.QQ[1] - 0.99e-4) / w->config.AMASS[1]), 0, ""},
      {"Q/A doubled of a lost particle", real(19, 52, 2.0 * qa1), 0, ""},
      {"exit phase 1e300", real(3, 8, 1e300), 3, "exit phase of the element being run = 1e+300 " + phase_range},
      {"exit phase 1e15", real(3, 8, 1e15), 3, "exit phase of the element being run = 1000000000000000 " + phase_range},
      {"RF phase of the element being run 1e300", real(3, 0, 1e300), 3,
       "RF phase of the element being run = 1e+300 rad; allowed range [-17453292519943.295, 17453292519943.295] rad"},
      {"element phase of the save position -1e300", real(6, 0, -1e300), 6,
       "element phase of the save position = -1e+300 rad"},
      {"mean phase of charge state 2 1e15", real(14, 8, 1e15), 14,
       "mean phase of charge state 2 = 1000000000000000 " + phase_range},
      {"a record past the last", [](SavedRecords& f) { f.rec.push_back(std::string(68, '\0')); }, 24,
       "a record past the last; layout 5 with the file's counts of charge states and particles ends at "
       "record 23"},
      {"the last particle record missing", [](SavedRecords& f) { f.rec.pop_back(); }, 23,
       "the file ends here; layout 5 has 68 bytes of a particle in this record"},
      {"a layout-2 mark on a layout-5 body", ints(1, {{4, 2}}), 6,
       "212 bytes; the layout has 8 (NPAT, layout 2)"},
      // Record 8 of layout 4 holds the line settings alone (92 bytes), that
      // of layout 5 the statistics of the save line's rows behind them.
      {"a layout-4 mark on a layout-5 body", ints(1, {{4, 4}}), 8,
       "4108 bytes; the layout has 92 (the line settings, layout 4)"},
      {"record 8 of layout 4 longer",
       [](SavedRecords& f) {
         f.put_int(1, 4, 4);
         f.rec[8].resize(92 + 8);
       },
       8, "100 bytes; the layout has 92 (the line settings, layout 4)"},
      {"record 8 of layout 4 under a layout-5 mark", [](SavedRecords& f) { f.rec[8].resize(92); }, 8,
       "92 bytes; the layout has 4108 (the line settings, layout 5)"},
      // Files a run can write: the stream of a run seeded from the clock
      // that has not drawn yet; a frame off orthonormal by 1e-12 (2000 bends' rounding); the exit
      // phase of a chain 60 m long at 1 MeV/u and 80.5 MHz (2186 rad), and
      // the bounds themselves.
      {"the stream of a clock seed before the first draw",
       [](SavedRecords& f) {
         f.put_int(7, kMember, 123457);
         f.put_int(7, kVariant, 0);
         for (std::size_t at = kSetUp; at <= kRegJ; at += 4) f.put_int(7, at, at == kSetUp ? 1 : 0);
         for (int k = 0; k < kRnRegisterSize; ++k) f.put_int(7, kRegister + 4 * k, 0);
         for (int k = 0; k < 2 * kRnShuffleSize; ++k) f.put_double(7, kTable + 8 * k, 0.0);
       },
       0, ""},
      {"exit axes off by 1e-12", axes(kExitAxes, {times(ex, 1.0 + 1e-12), ey, ez}), 0, ""},
      {"chain exit phase of 2186 rad", real(3, 8, 2186.4), 0, ""},
      {"exit phase -1e9 rad", real(3, 8, -1e9), 0, ""},
  };
  // Every record made longer than its layout gives it: 2 to 16, the first
  // and the last particle.
  const char* contents[] = {"",
                            "",
                            "the run scalars",
                            "the phases of the element being run",
                            "the AijRFQ switches",
                            "the pending requests",
                            "the place of the save point",
                            "the random stream",
                            "the line settings",
                            "NPAT",
                            "QQ",
                            "AMASS",
                            "CURRENT",
                            "the macro-particle charges",
                            "the mean phases",
                            "the group charges",
                            "the groups of the charge states"};
  for (int k = 2; k <= 23; ++k) {
    if (k > 17 && k < 23) continue;
    const std::size_t n = good.rec[static_cast<std::size_t>(k)].size();
    cases.push_back({fmt::format("record {} longer", k), longer(k), k,
                     fmt::format("{} bytes; the layout has {} ({}, layout 5)", n + 8, n,
                                 k <= 16 ? contents[k] : "a particle")});
  }

  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    SavedRecords f = good;
    t.edit(f);
    write_file(dir / "scratch.#07", f.framed());
    r->save_point = SavePoint{};
    const std::string msg = fatal_text([&] { read_restart_file(*r); });
    if (t.record == 0) {
      EXPECT_EQ(msg, "<no stop>");
      EXPECT_TRUE(r->save_point.held);
    } else {
      EXPECT_EQ(msg.rfind(fmt::format(" beam-state file scratch.#07, record {}: ", t.record), 0), 0u) << msg;
      EXPECT_NE(msg.find(t.expect), std::string::npos) << msg;
    }
  }
}

// The values just past a bound of the table of the file's fields, each
// a value the field can hold (a 32-bit integer within its range): the
// ends of a range moved out by one integer or one real's rounding unit,
// 0 and -0 where 0 is not allowed, and NaN and infinity for every real.
std::vector<double> just_past(const state_check::Bound& b, bool integer) {
  using K = state_check::Bound::Kind;
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v;
  auto out = [&](double x, double dir) {
    if (integer) {
      const double n = dir < 0 ? std::ceil(x) - 1.0 : std::floor(x) + 1.0;
      if (n >= -2147483648.0 && n <= 2147483647.0) v.push_back(n);
    } else if (std::isfinite(x)) {
      v.push_back(std::nextafter(x, dir * inf));
    }
  };
  switch (b.kind) {
    case K::finite:
      break;
    case K::range:
    case K::count:
      out(b.lo, -1.0), out(b.hi, 1.0);
      break;
    case K::above:
      v.push_back(b.lo), out(b.hi, 1.0);
      break;
    case K::nonzero:
      v.push_back(0.0), v.push_back(-0.0), out(b.lo, -1.0), out(b.hi, 1.0);
      break;
    case K::open:
      v.push_back(b.lo), v.push_back(b.hi);
      break;
  }
  if (!integer) v.push_back(std::numeric_limits<double>::quiet_NaN()), v.push_back(inf), v.push_back(-inf);
  return v;
}

// Every field of every record but the random stream's (whose checks
// relate its fields to each other), as the table the reader checks them by
// lists them, set just past its bound in a file the program wrote: the
// read stops, naming the file, the record, the field and the value. The
// table covers each of these records byte for byte, and the file itself
// reads.
TEST_F(StateFixture, EveryFieldJustPastItsBoundStopsTheRead) {
  State(*w, "good.dat", "write");
  const SavedRecords good(read_file(dir / "good.dat"));
  State(*r, "good.dat", "read");
  const std::vector<StateField> fields = beam_state_fields(*r);
  std::map<long, std::size_t> covered;
  for (const StateField& f : fields) {
    EXPECT_EQ(f.offset, covered[f.record]) << f.name;
    covered[f.record] += f.integer ? 4 : 8;
  }
  std::vector<long> records = {2, 3, 4, 5, 6};
  for (long k = 8; k < static_cast<long>(good.rec.size()); ++k) records.push_back(k);
  ASSERT_EQ(covered.size(), records.size());
  for (const long k : records) EXPECT_EQ(covered[k], good.rec[static_cast<std::size_t>(k)].size()) << "record " << k;

  int refused = 0;
  for (const StateField& f : fields)
    for (const double v : just_past(f.bound, f.integer)) {
      SCOPED_TRACE(fmt::format("record {}, {} = {}", f.record, f.name, v));
      SavedRecords bad = good;
      const int rec = static_cast<int>(f.record);
      if (f.integer)
        bad.put_int(rec, f.offset, static_cast<std::int32_t>(v));
      else
        bad.put_double(rec, f.offset, v);
      write_file(dir / "bad.dat", bad.framed());
      const std::string msg = fatal_text([&] { State(*r, "bad.dat", "read"); });
      EXPECT_EQ(msg.rfind(fmt::format(" beam-state file bad.dat, record {}: {} = {}", f.record, f.name, v), 0), 0u)
          << msg;
      ++refused;
    }
  // Every real has at least NaN and the infinities past it.
  EXPECT_GE(refused, 3 * static_cast<int>(fields.size()) / 2);
}

// Files of the earlier layouts are read as they were written: every value
// they hold, record numbers as in their own layout. The fourth holds no
// statistics of the save line's rows. The first layout (no
// mark, no record of pending requests) clears the output switches whose
// requests it does not hold; neither it nor the second layout holds a
// save point. A file of another beginning or a later version is refused
// with its name.
TEST_F(StateFixture, OlderLayoutsAreReadAndOthersAreRefusedByName) {
  w->npat.ntest[1] = 0;  // the earlier layouts hold no test particles
  State(*w, "ini_dis.dat", "write");
  const std::string good = read_file(dir / "ini_dis.dat");
  std::size_t req = kMark;
  for (int k = 0; k < 3; ++k) req += 8 + marker_at(good, req);
  ASSERT_EQ(marker_at(good, req), kStateRequestBytes);
  const std::size_t place = req + 8 + kStateRequestBytes;
  ASSERT_EQ(marker_at(good, place), kStatePlaceBytes);
  // The fourth layout: record 8 without the statistics of the save line's
  // rows; the line settings and each particle's z read as written.
  write_file(dir / "fourth.dat", testing::beam_state_in_layout(good, 4));
  r->save_point.stats_held = true;
  State(*r, "fourth.dat", "read");
  EXPECT_TRUE(r->save_point.lines_held);
  EXPECT_FALSE(r->save_point.stats_held);
  EXPECT_EQ(r->save_point.lines_record, 8);
  EXPECT_EQ(bits(r->save_point.settings.DWWACC), bits(w->config.DWWACC));
  EXPECT_EQ(r->save_point.settings.iwrite_rms, 2);
  EXPECT_EQ(bits(r->save_point.row.line_energy), bits(w->history.ref_W_out[12]));
  EXPECT_EQ(bits(r->particles.z[2][2]), bits(w->particles.z[2][2]));
  EXPECT_EQ(bits(r->particles.phase[2][2]), bits(w->particles.phase[2][2]));

  // The second layout: version 2 in the mark, no place and stream records.
  const std::string second = testing::beam_state_in_layout(good, 2);
  write_file(dir / "second.dat", second);
  r->save_point.held = true;
  State(*r, "second.dat", "read");
  EXPECT_FALSE(r->save_point.held);
  EXPECT_EQ(r->config.outQ, 1);
  EXPECT_EQ(r->prmtr.outsc.step, 7);
  EXPECT_EQ(bits(r->ref.rfq_resume_exit_phase), bits(w->history.ref_phase_out[12]));
  EXPECT_EQ(bits(r->particles.phase[2][2]), bits(w->particles.phase[2][2]));
  EXPECT_EQ(bits(r->particles.qa[2][2]), bits(w->particles.qa[2][2]));

  const std::string old = testing::beam_state_in_layout(good, 1);
  write_file(dir / "old.dat", old);
  r->config.outQ = 0;
  r->prmtr.outsc.step = 99;
  r->prmtr.dev_field_line.z_run = 12.5;
  State(*r, "old.dat", "read");
  EXPECT_EQ(bits(r->ref.w0), bits(w->ref.w0));
  EXPECT_EQ(r->config.NQTOT, 2);
  EXPECT_EQ(r->config.nqtot1, 2);
  EXPECT_EQ(r->state.iflag_accep, 1);
  EXPECT_EQ(bits(r->particles.phase[2][2]), bits(w->particles.phase[2][2]));
  EXPECT_EQ(r->state.outSC, 0);
  EXPECT_EQ(r->state.dev_field, 0);
  EXPECT_EQ(r->config.outQ, 0);
  EXPECT_EQ(r->prmtr.outsc.step, 99);
  EXPECT_EQ(r->prmtr.dev_field_line.z_run, 12.5);
  // Its first particle record is record 12 of its own layout.
  std::size_t p0 = 0;
  for (int k = 0; k < 11; ++k) p0 += 8 + marker_at(old, p0);
  std::string bad_old = old;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(bad_old.data() + p0 + 4, &nan, 8);
  write_file(dir / "old_nan.dat", bad_old);
  EXPECT_NE(fatal_text([&] { State(*r, "old_nan.dat", "read"); })
                .find("old_nan.dat, record 12: charge state 1, particle 0: x = nan"),
            std::string::npos);

  auto framed = [](std::initializer_list<std::int32_t> ints) {
    std::string rec;
    auto put = [&rec](std::int32_t v) {
      for (int k = 0; k < 4; ++k) rec += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xff);
    };
    put(static_cast<std::int32_t>(4 * ints.size()));
    for (const std::int32_t v : ints) put(v);
    put(static_cast<std::int32_t>(4 * ints.size()));
    return rec;
  };
  const std::string rest = good.substr(kMark);
  const struct {
    const char* file;
    std::string bytes;
    const char* expect;
  } refused[] = {
      {"tag.dat", framed({0x12345678, kStateFileVersion}) + rest,
 " beam-state file tag.dat, record 1: its first record (8 bytes) is neither the layout mark nor the run "
       "scalars of a beam-state file"},
      {"three.dat", framed({1, 2, 3}) + rest, " beam-state file three.dat, record 1: its first record (12 bytes)"},
      {"later.dat", framed({kStateFileTag, kStateFileVersion + 1}) + rest,
       " beam-state file later.dat, record 1: layout version 6; this program reads the versions 1 to 5"},
      {"one.dat", framed({kStateFileTag, 1}) + rest,
       " beam-state file one.dat, record 1: layout version 1; this program reads the versions 1 to 5"},
  };
  for (const auto& c : refused) {
    write_file(dir / c.file, c.bytes);
    const std::string msg = fatal_text([&] { State(*r, c.file, "read"); });
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
  }
}

// A file as the program wrote it in the second layout (README of
// tests/cases/restart_layout2): deuterons at 100 MHz, 10 particles, saved
// inside a chain behind a gap. It reads whole, with the chain's exit phase
// among the element's phases and no save point.
TEST_F(StateFixture, AFileWrittenInTheSecondLayoutIsRead) {
  std::filesystem::copy_file(std::filesystem::path(LINAC_TEST_DATA_DIR) / "cases" / "restart_layout2" / "scratch.#01",
                             dir / "scratch.#01");
  r->save_point.held = true;
  State(*r, "scratch.#01", "read");
  EXPECT_FALSE(r->save_point.held);
  EXPECT_EQ(r->config.NQTOT, 1);
  EXPECT_EQ(r->config.NPAT[1], 10);
  EXPECT_EQ((std::array{r->ref.QDESIGN, r->ref.ADESIGN, r->config.QQ[1], r->config.AMASS[1], r->ref.harm}),
            (std::array{1.0, 2.0, 1.0, 2.0, 1.0}));
  // lambda / (2 pi) of 100 MHz, cm.
  EXPECT_NEAR(r->ref.wavelength_2pi, 29979245800.0 / (2.0 * std::numbers::pi * 100e6), 1e-12);
  // The design energy behind the gap and the chain's exit phase there, as
  // the saving run's wtmp.dat lists them (1036.7 keV/u, 8.5876 rad).
  EXPECT_EQ(r->ref.w0, 1036.678130016114);
  EXPECT_EQ(r->state.iflag_chain, 1);
  EXPECT_EQ(r->ref.rfq_resume_phase, 0.0);
  EXPECT_EQ(r->ref.rfq_resume_exit_phase, 8.587560091174023);
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(r->particles.qa[1][i], 0.5) << i;
    EXPECT_EQ(r->particles.status[1][i], kLive) << i;
  }
}

// A run killed (SIGKILL) at any moment while it saves the beam leaves
// under the file's name the previous complete beam or the new complete one,
// never a part of one. The child saves two beams of 2 x 60000 particles
// (about 9 MB each) in turn and reports each finished save through a pipe;
// the parent waits for 0, 1 or 2 finished saves and kills it a few
// milliseconds into the next one, then reads the file back.
TEST_F(StateFixture, AKilledRunLeavesAWholeBeamFile) {
  constexpr int kSlots = 60000;
  w->config.NPAT[1] = w->config.NPAT[2] = kSlots - 1;
  w->npat.ntest[1] = 0;
  for (int iq = 1; iq <= 2; ++iq)
    for (int i = 0; i < kSlots; ++i) {
      w->particles.x[iq][i] = 1e-3 * (i % 1000) + iq;
      w->particles.beta[iq][i] = 0.04;
      w->particles.status[iq][i] = kLive;
      w->particles.qa[iq][i] = w->config.QQ[iq] / w->config.AMASS[iq];
    }
  // The two images: beam A with w0 = 200 keV/u, beam B with 300 keV/u.
  std::string image[2];
  for (int b = 0; b < 2; ++b) {
    w->ref.w0 = 200.0 + 100.0 * b;
    State(*w, "image.dat", "write");
    image[b] = read_file(dir / "image.dat");
  }
  ASSERT_GT(image[0].size(), 8'000'000u);
  int inside_a_save = 0;  // kills that found a save under way
  for (int k = 0; k < 9; ++k) {
    const int saves = k % 3;  // finished saves before the kill
    SCOPED_TRACE(fmt::format("kill {} ms after save {}", 1 + k, saves));
    std::filesystem::remove(dir / "ini_dis.dat");
    std::filesystem::remove(dir / "ini_dis.dat.part");
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      try {
        for (int b = 0;; b = 1 - b) {
          w->ref.w0 = 200.0 + 100.0 * b;
          State(*w, "ini_dis.dat", "write");
          const char one = 1;
          if (write(done[1], &one, 1) != 1) break;
        }
      } catch (...) {
      }
      _exit(1);  // a save that failed: the parent sees no SIGKILL
    }
    close(done[1]);
    for (int n = 0; n < saves; ++n) {
      char byte = 0;
      ASSERT_EQ(read(done[0], &byte, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + k));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // After a finished save the file is there; before one it may be.
    const bool exists = std::filesystem::exists(dir / "ini_dis.dat");
    if (saves > 0) {
      EXPECT_TRUE(exists);
    }
    if (std::filesystem::exists(dir / "ini_dis.dat.part")) ++inside_a_save;
    if (!exists) continue;
    const std::string got = read_file(dir / "ini_dis.dat");
    ASSERT_TRUE(got == image[0] || got == image[1]) << got.size() << " bytes";
    // The reader finds the beam as it was saved.
    State(*r, "ini_dis.dat", "read");
    EXPECT_EQ(r->ref.w0, got == image[0] ? 200.0 : 300.0);
    EXPECT_EQ(r->config.NPAT[2], kSlots - 1);
  }
  EXPECT_GT(inside_a_save, 0);
}

}  // namespace
}  // namespace linac
