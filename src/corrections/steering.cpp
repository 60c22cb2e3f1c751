// Orbit steering of a correction section: the responses of the monitors to
// trial kicks of the correctors, measured with test particles, the monitor
// equations with their measurement errors, the bounded fit of the
// normalised corrector strengths, and the kicks set from it.
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "corrections/corrections_context.hpp"
#include "common/input_ranges.hpp"
#include "common/text_utils.hpp"
#include "common/unit_numbers.hpp"
#include "beam/beam_state.hpp"
#include "beam/stats.hpp"
#include "common/unit_numbers.hpp"
#include "corrections/correction_service.hpp"
#include "corrections/correction_steps.hpp"
#include "corrections/minimiser.hpp"
#include "numerics/random.hpp"
#include "platform/fatal.hpp"
#include "platform/format.hpp"
#include "transport/seams.hpp"

namespace linac {

namespace {

// A strength limit, switch or trial kick below this (mrad) counts as 0.
constexpr double kOff = 1e-7;

// Element type test by the line's name string, index k taken as a line number.
bool is(const CorrectionsContext& sim, std::int32_t k, std::string_view keyword) {
  return sim.elements.elem_name[static_cast<std::size_t>(k)] == keyword;
}

const auto& par(const CorrectionsContext& sim, std::int32_t k) { return sim.elements.elem_par[static_cast<std::size_t>(k)]; }

// Reports the count that would have been written, so a section of 51 items against a cap of 50
// reads "51 ...; at most 50".
[[noreturn]] void over_capacity(std::int32_t s, std::string_view what, int count, int cap) {
  fatal(fmt::format(" correction section {}: {} {}; a section holds at most {}", s, count, what, cap));
}

// Adds corrector line k of plane `vertical` as corrector t.
void add_corrector(CorrectionsContext& sim, std::int32_t s, std::int32_t k, bool vertical) {
  CorrStudy& cs = sim.corr_study;
  const auto& P = par(sim, k);
  const int t = sim.corr.ncorr + 1;
  // Checked before any table is written, so a full table is never overrun by index t.
  if (t > kMaxSteerCorrectors) over_capacity(s, "steering correctors", t, kMaxSteerCorrectors);
  const double trial = std::abs(vertical ? P[7] : P[6]);
  // The response is the reading per trial kick: a zero kick measures
  // nothing and would divide by zero.
  if (trial <= kOff)
    fatal(fmt::format(" {}: the {} corrector has trial kick {} mrad (P{} of the line); the steering "
                      "measurement needs a non-zero trial kick",
                      element_label(sim, k), vertical ? "vertical" : "horizontal", vertical ? P[7] : P[6],
                      vertical ? 7 : 6));
  const auto tt = static_cast<std::size_t>(t);
  cs.corr_elem[tt] = k;
  cs.corr_value[tt] = 0.0;
  // The limit is kept per section and corrector; step 9 and the fit use it as the unit of
  // normalised strength, so a fitted value of 1 means the full limit.
  cs.corr_limit[static_cast<std::size_t>(s)][tt] = std::abs(vertical ? P[3] : P[2]);
  // During the horizontal loop n_x is still 0, so horizontal names number from t; vertical names
  // subtract n_x so they restart at 1, e.g. with 3 horizontal correctors t = 4 becomes vertical 1.
  cs.corr_name[tt] = (vertical ? " corrY #" : " corrX #") + int_to_2digits(vertical ? t - cs.n_x : t);
  sim.corr.kicks[tt] = trial;
  // Marks the line with its corrector number; the kicks step writes 0 back here once the fit has
  // set the strength.
  sim.elements.elem_int[static_cast<std::size_t>(k)][vertical ? 9 : 8] = t;
  sim.corr.ncorr = t;
}

// Adds the rows of monitor line k (number m) of one plane for pass p.
void add_monitor_rows(CorrectionsContext& sim, std::int32_t s, std::int32_t k, int m, int p, bool vertical) {
  CorrStudy& cs = sim.corr_study;
  const auto& P = par(sim, k);
  const std::string digits = int_to_2digits(m);
  auto row = [&](double dist, std::string name) {
    // Rows are numbered from 1 in the order added, so all rows of one plane are contiguous when
    // the caller adds a whole plane before the other.
    const int j = cs.n_eq + 1;
    if (j > kMaxEquations) over_capacity(s, "monitor equations", j, kMaxEquations);
    const auto jj = static_cast<std::size_t>(j);
    // P2/P3 give the error of the reading and P4/P5 its weight in the fit; the same values serve
    // both rows of this monitor.
    cs.eq_err[jj] = vertical ? P[3] : P[2];
    cs.eq_weight[jj] = vertical ? P[5] : P[4];
    cs.eq_elem[jj] = k;
    cs.eq_pass[jj] = p;
    cs.eq_dist[jj] = dist;
    cs.eq_name[jj] = std::move(name) + digits;
    cs.n_eq = j;
  };
  row(0.0, vertical ? "  monY #" : "  monX #");
  // The optional second row reads the orbit P1 further on: step 10 forms it as position plus P1
  // times slope.
  if (P[1] > kOff) row(P[1], vertical ? "  monY'#" : "  monX'#");
}

// Stops the run when a test particle has left A_LIM times the aperture of
// the element just run.
void check_test_particles(CorrectionsContext& sim, std::int32_t k) {
  const double ax = sim.ref.aper_x, ay = sim.ref.aper_y;
  // A zero vertical aperture disables the check; a positive one tests a rectangle and a negative
  // one an ellipse, e.g. A_LIM 2, apertures 1 cm, x = 1.5, y = 1.5 gives 0.75 and 0.75, inside the
  // rectangle but outside the ellipse (1.06).
  if (ay == 0.0) return;
  const double lim = sim.corr_limits.A_LIM;
  for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
    const int npat = sim.config.NPAT[static_cast<std::size_t>(iq)];
    const int ntest = sim.npat.ntest[static_cast<std::size_t>(iq)];
    for (int i = npat + 1; i <= npat + ntest; ++i) {
      // Lost particles carry a negative status and are skipped; a live test particle's status is
      // its tag, which the message prints.
      if (sim.particles.status[iq][i] < 0) continue;
      const double x = sim.particles.x[iq][i], y = sim.particles.y[iq][i];
      const double rx = std::abs(x / (lim * ax)), ry = std::abs(y / (lim * ay));
      const bool out = ay > 0.0 ? (rx > 1.0 || ry > 1.0) : std::sqrt(rx * rx + ry * ry) > 1.0;
      if (out)
        fatal({" invalid displacement of the test particles ",
               fmt::format(" {}: test particle {} of charge state {} at x = {} cm, y = {} cm; the limit is "
                           "A_LIM = {} times the aperture ({} cm, {} cm)",
                           element_label(sim, k), sim.particles.status[iq][i], iq, x, y, lim, ax, ay)});
    }
  }
}

// Pass p of the measurement: every line first..extra with the trial
// particles, the readings at each numbered monitor.
void measurement_pass(CorrectionsContext& sim, int p, std::int32_t first, std::int32_t extra) {
  CorrStudy& cs = sim.corr_study;
  RunConfig& c = sim.config;
  const int n = sim.corr.ncorr;
  // scan_mode carries the pass number while the lines run; the caller sets it back to 1 after the
  // last pass.
  sim.scan.scan_mode = p;
  for (int iq = 1; iq <= c.NQTOT; ++iq) {
    const auto q = static_cast<std::size_t>(iq);
    // The trial particles and one untagged reference particle started
    // like them: a response is the difference of the two, so it holds
    // the corrector's effect only, not the orbit the errors give both.
    sim.npat.ntest[q] = n + 1;
    // NPAT is rescaled by PARTEQ before the run; with PARTEQ 0 only the test particles remain and
    // there is no beam.
    c.NPAT[q] = scaled_particle_count(c.NPAT[q], sim.corr.PARTEQ, "PARTEQ");
  }
  const bool no_beam = sim.corr.PARTEQ == 0.0;
  // istat_mode 2 marks a run without beam.
  sim.state.istat_mode = no_beam ? 2 : 1;
  reset_test_particles(sim);
  start_section_run(sim, first);
  // Test particles only carry no charge.
  const double scur = sim.current.scur;
  if (no_beam) sim.current.scur = 0.0;
  resume_loss_tally(sim);
  for (std::int32_t k = first; k <= extra; ++k) {
    // dispatch_line is handed a copy, so whatever it does to its index leaves the loop's k
    // unchanged.
    std::int32_t kk = k;
    sim.dispatch_line(sim, kk);
    tally_losses(sim, kk);
    check_test_particles(sim, k);
    if (!is(sim, k, "mon")) continue;
    // Monitor numbers come from the selection step; 0 or below means the monitor has no corrector
    // before it and gives no rows.
    const int m = sim.elements.elem_int[static_cast<std::size_t>(k)][15];
    if (m <= 0) continue;
    auto& r0 = cs.mon_read0[static_cast<std::size_t>(p)][static_cast<std::size_t>(m)];
    auto& rt = cs.mon_read_t[static_cast<std::size_t>(p)][static_cast<std::size_t>(m)];
    // Both tables for this pass and monitor are zeroed before summing over the charge states.
    for (int t = 0; t <= n; ++t) rt[static_cast<std::size_t>(t)].fill(0.0);
    r0.fill(0.0);
    for (int iq = 1; iq <= c.NQTOT; ++iq) {
      const double w = cs.q_weight[static_cast<std::size_t>(iq)];
      const ParticleArrays& pa = sim.particles;
      // The index i addresses one particle slot; slot 0 is read only when there is no beam, and a
      // test particle's readings are taken relative to the reference slot npat + n + 1.
      auto coords = [&](int i) { return std::array<double, 5>{0.0, pa.x[iq][i], pa.xp[iq][i], pa.y[iq][i], pa.yp[iq][i]}; };
      if (no_beam) {
        // Without beam the uncorrected reading is the weighted coordinates of slot 0, summed over
        // the charge states.
        const auto v = coords(0);
        for (int cc = 1; cc <= 4; ++cc) r0[static_cast<std::size_t>(cc)] += w * v[static_cast<std::size_t>(cc)];
      }
      const int npat = c.NPAT[static_cast<std::size_t>(iq)];
      const int ref = npat + n + 1;
      // The reference's status must still be its tag n + 1; otherwise this state adds nothing to
      // any response.
      if (pa.status[iq][ref] != n + 1) continue;  // reference lost: no response from this state
      const auto vref = coords(ref);
      for (int i = npat + 1; i <= npat + n; ++i) {
        const std::int32_t t = pa.status[iq][i];
        // Only statuses 1..n name a corrector; any other status gives no response.
        if (t < 1 || t > n) continue;
        const auto v = coords(i);
        for (int cc = 1; cc <= 4; ++cc)
          rt[static_cast<std::size_t>(t)][static_cast<std::size_t>(cc)] +=
              w * (v[static_cast<std::size_t>(cc)] - vref[static_cast<std::size_t>(cc)]);
      }
    }
    // With beam the uncorrected reading is the beam centroid, which replaces anything summed
    // above.
    if (!no_beam)
      for (int cc = 1; cc <= 4; ++cc) r0[static_cast<std::size_t>(cc)] = sim.beam_moments.centroid[static_cast<std::size_t>(cc)];
  }
  // The charge zeroed for a run without beam is put back.
  sim.current.scur = scur;
  State(sim, "corr_dis.dat", "read");
}

// Writes the seed, section, EDM and call count for a fit that failed or reached its call limit.
void log_fit(CorrectionsContext& sim, std::int32_t s, const FitResult& r) {
  write_checked(sim, kUnitLog, "(A10,I3,A10,I3,A30,1PE11.3,A8,I6)",
                  {std::string_view("Nseed#"), sim.state.iseed, std::string_view("Section#"), s,
                   std::string_view(r.call_limit ? " steering fit: call limit, EDM=" : " steering fit invalid, EDM="),
                   r.edm, std::string_view(" calls="), r.calls});
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Builds one section's steering in order. It picks the correctors from first..last and the
// monitors after them in first..extra, then writes the equation rows. It measures the responses in
// one or two passes and normalises them. It then fits the strengths once, or MONERR times for the
// first seed, and writes the kicks to the corrector lines.
void steering_correction(CorrectionsContext& sim, std::int32_t s) {
  CorrStudy& cs = sim.corr_study;
  const auto ss = static_cast<std::size_t>(s);
  auto& row = cs.corr_section[ss];
  // Correctors are taken only from first..last, while monitors, passes and checks run on to extra.
  const std::int32_t first = row[kCsFirst], last = row[kCsLast], extra = row[kCsExtra];
  const std::int32_t cdump = sim.scan.cur_cdump;
  const ElementTable& e = sim.elements;

  // 1. Clear the tables and the marks an earlier step left.
  clear_trial_marks(sim, first, extra);
  for (auto& a : cs.mon_read0)
    for (auto& b : a) b.fill(0.0);
  for (auto& a : cs.mon_read_t)
    for (auto& b : a)
      for (auto& c : b) c.fill(0.0);
  for (auto& a : cs.resp_meas) a.fill(0.0);
  for (auto& a : cs.resp) a.fill(0.0);
  cs.read_meas.fill(0.0);
  cs.rhs.fill(0.0);
  for (auto& a : cs.mon_after) a.fill(0.0);
  sim.corr.kicks.fill(0.0);

  // 2. A swtch line of the section's number asks for a second pass.
  int npass = 1;
  // Any swtch line in first..extra whose N equals the current dump number sets two passes;
  // duplicates change nothing.
  for (std::int32_t k = first; k <= extra; ++k)
    if (is(sim, k, "swtch") && e.elem_int[static_cast<std::size_t>(k)][kElemN] == cdump) npass = 2;

  // 3-4. Correctors: horizontal ones switched on by P5, vertical ones by P6.
  sim.corr.ncorr = 0;
  cs.n_x = cs.n_y = 0;
  // All horizontal correctors are numbered before the vertical ones, so t > n_x marks a vertical
  // corrector later on.
  for (std::int32_t k = first; k <= last; ++k)
    if (is(sim, k, "corr") && std::abs(par(sim, k)[5]) > kOff && std::abs(par(sim, k)[2]) > kOff)
      add_corrector(sim, s, k, false);
  cs.n_x = sim.corr.ncorr;
  for (std::int32_t k = first; k <= last; ++k)
    if (is(sim, k, "corr") && std::abs(par(sim, k)[6]) > kOff && std::abs(par(sim, k)[3]) > kOff)
      add_corrector(sim, s, k, true);
  const int n = sim.corr.ncorr;
  cs.n_y = n - cs.n_x;
  row[kCsNx] = cs.n_x;
  row[kCsNy] = cs.n_y;

  // 5-6. Monitors after a corrector, and their equations.
  cs.n_mon = 0;
  cs.n_eq = cs.n_eq_x = 0;
  if (n > 0) {
    for (std::int32_t k = first; k <= extra; ++k) {
      if (!is(sim, k, "mon") || e.elem_int[static_cast<std::size_t>(k)][kElemN] < 0) continue;
      bool after = false;
      for (int t = 1; t <= n; ++t) after = after || cs.corr_elem[static_cast<std::size_t>(t)] < k;
      if (!after) continue;
      if (cs.n_mon == kMaxMonitors) over_capacity(s, "monitors after a corrector", cs.n_mon + 1, kMaxMonitors);
      // Monitors are numbered 1.. in line order; the number is stored on the line, in field 15,
      // for the passes and equations.
      sim.elements.elem_int[static_cast<std::size_t>(k)][15] = ++cs.n_mon;
    }
    for (bool vertical : {false, true}) {
      for (std::int32_t k = first; k <= extra; ++k) {
        if (!is(sim, k, "mon")) continue;
        const int m = e.elem_int[static_cast<std::size_t>(k)][15];
        if (m <= 0) continue;
        for (int p = 1; p <= npass; ++p) add_monitor_rows(sim, s, k, m, p, vertical);
      }
      // n_eq_x is taken after every horizontal row is in, so rows up to it are x rows and the rest
      // y rows.
      if (!vertical) cs.n_eq_x = cs.n_eq;
    }
  }

  // 7. Decision.
  if (cs.n_eq == 0 || n == 0) return;
  for (std::int32_t k = first; k <= extra; ++k)
    if (is(sim, k, "zero") && e.elem_int[static_cast<std::size_t>(k)][kElemN] > 0)
      fatal({" \"zero\" device and \"real\" correction are incompatible",
             fmt::format(" {} lies in correction section {}, which is steered", element_label(sim, k), s)});
  // corr_on_steer stays 0 while the section is measured and fitted, and becomes 1 once the
  // strengths are written.
  sim.corr.corr_on_steer = 0;
  row[kCsSteered] = 1;

  // 8. Measurement passes.
  auto t0 = std::chrono::steady_clock::now();
  // Each pass rebuilds its own particle set and overwrites only its own reading tables.
  for (int p = 1; p <= npass; ++p) measurement_pass(sim, p, first, extra);
  cs.times.measurement += seconds_since(t0);

  // 9. Responses per unit of normalised strength.
  sim.scan.scan_mode = 1;
  for (int p = 1; p <= npass; ++p)
    for (int m = 1; m <= cs.n_mon; ++m)
      for (int t = 1; t <= n; ++t)
        for (int c = 1; c <= 4; ++c) {
          double& v = cs.mon_read_t[p][m][t][c];
          // A reading per trial kick times the limit gives the response per unit of normalised
          // strength, e.g. 0.1 cm at a 0.5 mrad trial and a 2 mrad limit gives 0.4 cm.
          v = v / sim.corr.kicks[static_cast<std::size_t>(t)] * cs.corr_limit[ss][static_cast<std::size_t>(t)];
        }

  // 10. Equations.
  for (int j = 1; j <= cs.n_eq; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    const std::int32_t k = cs.eq_elem[jj];
    const int m = e.elem_int[static_cast<std::size_t>(k)][15];
    const int p = cs.eq_pass[jj];
    // Columns 1 and 2 hold x and x', 3 and 4 hold y and y'.
    const int pos = j <= cs.n_eq_x ? 1 : 3;  // x or y, the slope follows
    const double d = cs.eq_dist[jj];
    // The uncorrected reading of the row is extrapolated over its distance d, so the first row of
    // a monitor, with d = 0, reads the position only.
    cs.read_meas[jj] = cs.mon_read0[p][m][pos] + d * cs.mon_read0[p][m][pos + 1];
    for (int t = 1; t <= n; ++t) {
      const auto tt = static_cast<std::size_t>(t);
      cs.resp_meas[jj][tt] =
          cs.corr_elem[tt] < k ? cs.mon_read_t[p][m][t][pos] + d * cs.mon_read_t[p][m][t][pos + 1] : 0.0;
    }
  }

  // 11. Fits.
  for (int t = 1; t <= n; ++t) {
    cs.corr_sum[ss][static_cast<std::size_t>(t)] = 0.0;
    for (int t2 = 1; t2 <= n; ++t2) cs.corr_prod[ss][static_cast<std::size_t>(t)][static_cast<std::size_t>(t2)] = 0.0;
  }
  for (int m = 1; m <= cs.n_mon; ++m) {
    cs.mon_sum[static_cast<std::size_t>(m)].fill(0.0);
    for (auto& r : cs.mon_prod[static_cast<std::size_t>(m)]) r.fill(0.0);
  }
  for (int t = 1; t <= n; ++t) cs.corr_value[static_cast<std::size_t>(t)] = 0.0;
  // Only the first seed repeats the fit MONERR times with fresh monitor errors; the sums below
  // collect the repetitions.
  const int nrep = sim.state.iseed == sim.config.NRZ_MIN ? sim.corr.MONERR : 1;
  BoundedLsq prob;
  prob.n = n;
  prob.m = cs.n_eq;
  // resp is flattened row by row, n responses per equation, in the order pushed below.
  prob.step = static_cast<double>(sim.corr.fit_step);
  for (int t = 1; t <= n; ++t) prob.names.push_back(cs.corr_name[static_cast<std::size_t>(t)]);
  for (int rep = 1; rep <= nrep; ++rep) {
    // a. Monitor errors, drawn row by row.
    for (int j = 1; j <= cs.n_eq; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      double u = 0.0;
      dRNUN(sim, 1, &u);
      // If u lies in [0, 1], (1 − 2u) lies in [−1, 1], so the drawn error stays within ±eq_err of
      // the measured reading.
      cs.rhs[jj] = cs.read_meas[jj] + (1.0 - 2.0 * u) * cs.eq_err[jj];
      for (int t = 1; t <= n; ++t) {
        const auto tt = static_cast<std::size_t>(t);
        if (cs.corr_elem[tt] >= cs.eq_elem[jj]) continue;
        dRNUN(sim, 1, &u);
        cs.resp[jj][tt] = cs.resp_meas[jj][tt] +
                          (1.0 - 2.0 * u) * cs.eq_err[jj] / sim.corr.kicks[tt] * cs.corr_limit[ss][tt];
      }
    }
    // b. The fit, from zero strengths (a start on a bound can block it).
    prob.start.assign(static_cast<std::size_t>(n), 0.0);
    prob.resp.clear();
    prob.rhs.clear();
    prob.weight.clear();
    for (int j = 1; j <= cs.n_eq; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      for (int t = 1; t <= n; ++t) prob.resp.push_back(cs.resp[jj][static_cast<std::size_t>(t)]);
      prob.rhs.push_back(cs.rhs[jj]);
      prob.weight.push_back(cs.eq_weight[jj]);
    }
    t0 = std::chrono::steady_clock::now();
    const FitResult r = migrad_fit(prob);
    cs.times.fits += seconds_since(t0);
    cs.last_fit = FitOutcome{r.f, r.edm, r.calls, r.valid, r.call_limit};
    if (!r.valid || r.call_limit) log_fit(sim, s, r);
    // r.x counts from 0, the corrector tables from 1.
    for (int t = 1; t <= n; ++t) cs.corr_value[static_cast<std::size_t>(t)] = r.x[static_cast<std::size_t>(t - 1)];
    // c. Predicted readings of pass 1.
    for (int m = 1; m <= cs.n_mon; ++m)
      for (int c = 1; c <= 4; ++c) {
        // The prediction uses the normalised strengths; it must come before they are scaled to
        // mrad, since the responses are per normalised unit.
        double v = cs.mon_read0[1][m][c];
        for (int t = 1; t <= n; ++t) v += cs.mon_read_t[1][m][t][c] * cs.corr_value[static_cast<std::size_t>(t)];
        cs.mon_after[m][c] = v;
      }
    // d-e. Strengths in mrad and the sums.
    for (int t = 1; t <= n; ++t) cs.corr_value[static_cast<std::size_t>(t)] *= cs.corr_limit[ss][static_cast<std::size_t>(t)];
    for (int t = 1; t <= n; ++t) {
      cs.corr_sum[ss][t] += cs.corr_value[t];
      for (int t2 = 1; t2 <= n; ++t2) cs.corr_prod[ss][t][t2] += cs.corr_value[t] * cs.corr_value[t2];
    }
    for (int m = 1; m <= cs.n_mon; ++m)
      for (int c = 1; c <= 4; ++c) {
        cs.mon_sum[m][c] += cs.mon_after[m][c];
        for (int c2 = 1; c2 <= 4; ++c2) cs.mon_prod[m][c][c2] += cs.mon_after[m][c] * cs.mon_after[m][c2];
      }
    // f. Kicks.
    for (int t = 1; t <= n; ++t) {
      const auto k = static_cast<std::size_t>(cs.corr_elem[static_cast<std::size_t>(t)]);
      const bool vertical = t > cs.n_x;
      sim.elements.elem_par[k][vertical ? 9 : 8] = cs.corr_value[static_cast<std::size_t>(t)];
      // Clearing the mark set when the corrector was added leaves only the fitted kick on the
      // line; the last repetition's kick is the one that stays.
      sim.elements.elem_int[k][vertical ? 9 : 8] = 0;
    }
  }
  if (nrep >= 1)
    for (int m = 1; m <= cs.n_mon; ++m) {
      // Sums of x² + y² over the monitors use pass 1 and the last repetition's prediction.
      cs.orbit_sq_before += cs.mon_read0[1][m][1] * cs.mon_read0[1][m][1] + cs.mon_read0[1][m][3] * cs.mon_read0[1][m][3];
      cs.orbit_sq_after += cs.mon_after[m][1] * cs.mon_after[m][1] + cs.mon_after[m][3] * cs.mon_after[m][3];
      cs.orbit_count += 1;
    }

  // 12. The strengths of the section, mrad.
  std::vector<FmtItem> items;
  // The listed strengths are those of the last repetition, in mrad.
  for (int t = 1; t <= n; ++t) items.emplace_back(cs.corr_value[static_cast<std::size_t>(t)]);
  write_list_checked(sim, kUnitCoMonitor, items);
  sim.corr.corr_on_steer = 1;

  // 13. Report of the first seed.
  if (sim.state.iseed == sim.config.NRZ_MIN && sim.state.IFLAG_UNIX == 0 && sim.corr.MONERR >= kReportMinFits)
    write_correction_report(sim, s);
}

}  // namespace linac
