/*
 * Measures and lists first-order transfer matrices of lattice sections. updat_cmd runs at the
 * section's opening line. It stores the design gamma and beta in P7 and P8 and fills zero steps
 * with the arriving beam's rms sizes. It then places test particles per charge state in slots
 * behind the beam: six displaced by minus each step, six by plus each step, and one left at the
 * reference. matrx_cmd runs at the closing line. It finds the paired updat line, forms each
 * state's matrix from central differences of where those particles arrived, and writes it through
 * state_listing to matrix.dat. That listing holds the raw, rotated and symplectic matrices,
 * determinant notices and periodic Twiss parameters. Both commands advance ipos, stop there in the
 * error-drawing pass, and stop again after the reference setup while correction passes run.
 */
#include "matrices/matrx.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "beam/stats.hpp"
#include "matrices/matrices_context.hpp"
#include "matrices/section_links.hpp"
#include "common/result_fields.hpp"
#include "common/text_utils.hpp"
#include "common/unit_numbers.hpp"
#include "platform/fatal.hpp"
#include "platform/format.hpp"
#include "elements/lens_matrices.hpp"
#include "elements/zero_length.hpp"
#include "transport/seams.hpp"

namespace linac {

namespace {

constexpr double kDegRad = 0.017453292519943295;  // pi/180

// Names of the six coordinates in the order of the updat steps P1..P6, used in log lines and
// determinant notices.
const char* const kStepNames[6] = {"x", "x'", "y", "y'", "phase", "dW/W"};

// Fills the 13 slots base + 1 .. base + 13 of charge state iq.
void place_test_particles(MatricesContext& sim, int iq, int base, const std::array<double, 6>& P, double beta0,
                          double beta_minus, double beta_plus, double phase0) {
  ParticleArrays& p = sim.particles;
  const double qa = sim.config.QQ[iq] / sim.config.AMASS[iq];
  // Every slot first gets the reference: on axis, at phase0 and beta0, live, with the state's Q/A.
  // The loop below then displaces one coordinate per slot.
  for (int k = 1; k <= kSectionTestParticles; ++k) {
    const int i = base + k;
    p.status[iq][i] = kLive;
    p.qa[iq][i] = qa;
    p.x[iq][i] = 0.0;
    p.xp[iq][i] = 0.0;
    p.y[iq][i] = 0.0;
    p.yp[iq][i] = 0.0;
    p.phase[iq][i] = phase0;
    p.beta[iq][i] = beta0;
  }
  // Side 0 fills base+1..base+6 with minus the steps and side 1 fills base+7..base+12 with plus
  // them; the last slot stays undisplaced. Angle steps arrive in mrad and become rad, and the
  // phase step in deg becomes rad. The energy step enters as the beta of the shifted energy.
  // Example: base 40 and P[0] 0.2 cm give x = -0.2 in slot 41 and +0.2 in slot 47.
  for (int side = 0; side < 2; ++side) {
    const int i = base + 6 * side;
    const double sg = side == 0 ? -1.0 : 1.0;
    p.x[iq][i + 1] = sg * P[0];
    p.xp[iq][i + 2] = sg * P[1] / 1000.0;
    p.y[iq][i + 3] = sg * P[2];
    p.yp[iq][i + 4] = sg * P[3] / 1000.0;
    p.phase[iq][i + 5] = phase0 + sg * P[4] * kDegRad;
    p.beta[iq][i + 6] = side == 0 ? beta_minus : beta_plus;
  }
}

// ---- matrix.dat records ----

std::string text_line(std::string_view t) { return list_directed({t}); }

// Writes six records, record k holding column k of M, so each printed line is a column of the
// matrix.
void add_matrix(RecordBlock& out, FormatCache& fc, const Matrix6& M) {
  const FortranFormat& f = fc.get("(6F10.4)");
  for (int k = 1; k <= 6; ++k)
    out.add(f, {M(1, k), M(2, k), M(3, k), M(4, k), M(5, k), M(6, k)});
}

// Units of the six steps, matched index by index to kStepNames, for the determinant notices.
const char* const kStepUnits[6] = {"cm", "mrad", "cm", "mrad", "deg", "%"};
const char* const kPlaneNames[3] = {"X-plane", "Y-plane", "P-plane"};

// Why plane k of the section's listing departs from its expected
// determinant, and what to do about it.
std::string det_cause(const SectionListing& s, int k) {
  // Plane k owns 0-based coordinates 2k and 2k+1; for example k = 2 gives phase and dW/W. A zero
  // step is reported first, then lost test particles, and only when neither holds are the steps
  // blamed as too large.
  const int c1 = 2 * k, c2 = 2 * k + 1;  // its coordinates, 0-based
  for (const int c : {c1, c2})
    if (s.zero_step[static_cast<std::size_t>(c)])
      return fmt::format("zero step in {0} ({1} gives none and the beam has no spread in {0} there): its matrix "
                         "column is 0; give the updat line a step in {0}",
                         kStepNames[c], s.updat_line);
  const std::string steps = fmt::format("{} {:g} {}, {} {:g} {}", kStepNames[c1], s.steps[static_cast<std::size_t>(c1)],
                                        kStepUnits[c1], kStepNames[c2], s.steps[static_cast<std::size_t>(c2)],
                                        kStepUnits[c2]);
  if (s.lost[static_cast<std::size_t>(k)] > 0)
    return fmt::format("{} of the plane's 4 test particles were lost in the section (steps {} of {}); take smaller "
                       "updat steps",
                       s.lost[static_cast<std::size_t>(k)], steps, s.updat_line);
  return fmt::format("the steps {} of {} reach beyond where the section acts linearly; take smaller updat steps, "
                     "well below the apertures and gaps of its elements",
                     steps, s.updat_line);
}

void add_solenoid_block(RecordBlock& out, FormatCache& fc, const SectionListing& s,
                        const Matrix6& R, double theta) {
  // Dsol is listed in any case. When effective_solenoid finds no equivalent, the block stops after
  // a notice. Otherwise the same drift e.d is listed before and after Heff, laying out drift,
  // solenoid of field Beff, drift.
  const FortranFormat& f = fc.get("(A8,F12.3,A4)");
  const EffectiveSolenoid e = effective_solenoid(R, theta, s.L, s.eff_len, s.sol_field);
  out.add_line(text_line(" Effective parameters of the solenoid for TRACE3D"));
  out.add(f, {std::string_view("Dsol=  "), s.L, std::string_view("cm")});
  if (!e.ok) {
    out.add_line(text_line(" no effective solenoid "));
    return;
  }
  out.add(f, {std::string_view("Beff=  "), e.Beff, std::string_view("Gs")});
  out.add(f, {std::string_view("Ddrift="), e.d, std::string_view("cm")});
  out.add(f, {std::string_view("Heff=  "), e.Heff, std::string_view("cm")});
  out.add(f, {std::string_view("Ddrift="), e.d, std::string_view("cm")});
}

// The gap of charge state QQ, AMASS for TRACE3D: the ion's energies in MeV
// and the voltage E0 T L = ETL A/Q in MV, so that the ion's gain Q E0 T L
// cos(Ph) is the listed Wf - Wi (ETL is the gain per nucleon, keV/u).
void add_cavity_block(RecordBlock& out, FormatCache& fc, const SectionListing& s,
                      const ThinGap& g, double QQ, double AMASS) {
  out.add_line("");
  out.add_line(text_line(" Effective parameters of the cavity for TRACE3D"));
  // Energies are kept per nucleon in keV/u, so multiplying by AMASS and dividing by 1000 gives the
  // ion's MeV. ETL times AMASS over QQ times 1000 gives MV; ETL 50 keV/u, AMASS 12 and QQ 3 give
  // 0.2 MV. The twelve items are four label, value and unit triples for the three-field format.
  out.add(fc.get("(A30,F12.5,A4)"), {std::string_view(" initial kinetic energy Wi="), g.W_in * AMASS / 1000.0,
                       std::string_view("MeV"), std::string_view(" final kinetic energy   Wi="),
                       g.W_out * AMASS / 1000.0, std::string_view("MeV"),
                       std::string_view(" effective gap voltage ETL="), g.ETL * AMASS / (QQ * 1000.0),
                       std::string_view("MV"), std::string_view(" phase of RF            Ph="), g.Ph,
                       std::string_view("deg")});
  const FortranFormat& f = fc.get("(A8,F12.3,A4)");
  // The cavity is listed as half its length of drift, the thin RF gap, then another half drift, so
  // the gap sits at the section's middle as section_gap takes it.
  out.add(f, {std::string_view("Dcav=  "), s.L, std::string_view("cm")});
  out.add(f, {std::string_view("Ddrift="), s.L / 2.0, std::string_view("cm")});
  out.add(fc.get("(A13,F12.3,A4)"), {std::string_view("RF gap")});
  out.add(f, {std::string_view("Ddrift="), s.L / 2.0, std::string_view("cm")});
  out.add_line("");
  out.add_line(text_line(" nonsymplectic matrix of the thin RF gap"));
  add_matrix(out, fc, g.G);
  out.add_line("");
}

void add_thin_lens_block(RecordBlock& out, FormatCache& fc, const ThinGap& g) {
  out.add_line("");
  out.add_line(text_line("  nonsymplectic thin lens for RF gap"));
  // The five gap numbers are listed one per line, Z with its sign flipped, before the gap's
  // matrix.
  for (double v : {g.W_m, g.W_in, g.W_out, g.dW, -g.Z}) out.add_line(list_directed({v}));
  add_matrix(out, fc, g.G);
}

// Block 10 for one plane; sets the plane's block of U when it is periodic.
void add_plane(RecordBlock& out, FormatCache& fc, const SectionListing& s,
               const Matrix6& M, int plane, Matrix6& U) {
  static constexpr const char* kTitle[3] = {"  X-plane ", "  Y-plane ", "  P-plane "};
  // i is the 1-based first coordinate of the plane: 1 for x, 3 for y, 5 for phase. The zero-step
  // test reads the 0-based entries i-1 and i, which are the same two coordinates.
  const int i = 2 * plane + 1;
  out.add_line("");
  out.add_line("");
  out.add_line(text_line(kTitle[plane]));
  if (s.zero_step[static_cast<std::size_t>(i - 1)] || s.zero_step[static_cast<std::size_t>(i)]) {
    out.add_line(text_line(" zero step "));
    return;
  }
  const PlaneTwiss t = periodic_twiss(M(i, i), M(i, i + 1), M(i + 1, i), M(i + 1, i + 1), plane);
  // A plane that periodic_twiss marks unstable lists only " cosmu >1". Like a zero-step plane, it
  // leaves its block of U as the caller set it.
  if (!t.stable) {
    out.add_line(text_line(" cosmu >1 "));
    return;
  }
  double beta = 0.0;
  // Only the listed beta is scaled. Transverse beta is multiplied by 1000 and by beta gamma at
  // entry. Longitudinal beta is multiplied by 100 and by gamma - 1 at entry, then divided by
  // omega_ns. U below keeps the unscaled t.beta.
  if (plane < 2)
    beta = t.beta * 1000.0 * s.ends.bg_in;
  else
    beta = t.beta * 100.0 * s.ends.gm1_in / s.ends.omega_ns;
  using SV = std::string_view;
  static constexpr SV kCos[3] = {" cosmu", " cosmu", "  cosmu"};
  static constexpr SV kSin[3] = {" sinmu", " sinmu", "  sinmu"};
  static constexpr SV kMu[3] = {"  muX ", "  muY ", "   muP "};
  static constexpr SV kMuUnit[3] = {" deg", " deg", "deg"};
  static constexpr SV kBet[3] = {" betX ", " betY ", "  betP "};
  static constexpr SV kBetUnit[3] = {"cm/rad", "cm/rad", "deg/%"};
  static constexpr SV kAlph[3] = {" alphX ", " alphY ", " alphP "};
  out.add(fc.get("(2(A10,F10.5))"), {kCos[plane], t.cosmu, kSin[plane], t.sinmu});
  out.add(fc.get("(A10,F10.2,A6)"), {kMu[plane], t.mu_deg, kMuUnit[plane]});
  out.add(fc.get("(A10,D15.5,A8)"), {kBet[plane], beta, kBetUnit[plane]});
  out.add(fc.get("(A10,D15.5)"), {kAlph[plane], t.alpha});
  // The block is the periodic Twiss matrix [beta, -alpha; -alpha, gamma], the sigma matrix of a
  // matched beam of unit emittance, which state_listing then carries through M.
  U(i, i) = t.beta;
  U(i, i + 1) = -t.alpha;
  U(i + 1, i) = -t.alpha;
  U(i + 1, i + 1) = t.gamma;
}

}  // namespace

std::vector<std::string> det_notices(const SectionListing& s, double QQ, const std::array<double, 3>& det) {
  // beta gamma of the state at the exit, as the design's is taken from w0.
  const double gm1 = s.amu_kev > 0.0 ? s.W_out / s.amu_kev : 0.0;
  // gm1 is gamma - 1 of the state from W_out per amu_kev. With amu_kev not positive, gm1 is 0 and
  // the design's bg_out is used instead. A state whose W_out is its own gets its own expected
  // determinants this way.
  const double bg_state = gm1 > 0.0 ? std::sqrt(gm1 * (gm1 + 2.0)) : s.ends.bg_out;
  const std::array<double, 3> want = expected_block_determinants(s.ends, bg_state);
  std::vector<std::string> lines;
  for (int k = 0; k < 3; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    // The test is relative. Against an expected 1.0, det 1.0012 departs by 0.0012 and gets a line,
    // while 1.0008 does not. An expected 0 makes the ratio infinite or NaN, the comparison fails,
    // and a line is written.
    if (std::abs(det[kk] / want[kk] - 1.0) <= kDetBound) continue;
    // The seed is named only in error passes; the nominal pass carries -1 and names none.
    const std::string seed = s.seed >= 0 ? fmt::format(", error seed {}", s.seed) : std::string();
    lines.push_back(fmt::format(" WARNING --> det{} = {:.7f} in the {} departs from the expected {:.7f} by more "
                                "than {:g} of it ({}, charge {:.2f}{}): {}",
                                k + 1, det[kk], kPlaneNames[k], want[kk], kDetBound, s.matrx_line, QQ, seed,
                                det_cause(s, k)));
  }
  return lines;
}

// The phase the test particles start at and the section-end phases are
// measured from: the design phase 0 at element boundaries, the carried
// reference phase inside a phase chain.
double section_phase_origin(const MatricesContext& sim) {
  return sim.state.iflag_chain == 1 ? sim.history.ref_phase_out[sim.state.ipos] : 0.0;
}

// Reference values of a zero-length line; inside a phase chain the
// previous position's phases are carried on.
void section_reference(MatricesContext& sim) {
  // The line has no length, so elem_len is set to 0 before zero_length_reference runs.
  sim.ref.elem_len = 0.0;
  zero_length_reference(sim);
}

void open_matrix_file(MatricesContext& sim) {
  // ifirst_matrx of -1 marks matrix.dat as unopened. Setting it to 1 makes every later call a
  // no-op, whether it comes from either section command or the sigma listing.
  if (sim.state.ifirst_matrx == -1) {
    sim.units.open(kUnitMatrix, "matrix.dat");
    sim.state.ifirst_matrx = 1;
  }
}

bool matrx_entry(MatricesContext& sim) {
  open_matrix_file(sim);
  // ipos advances before the draw-pass test, so the draw pass and the tracking passes count
  // positions alike. w0 then becomes the design's output energy at this position.
  sim.state.ipos += 1;
  if (sim.state.idraw == 1) return false;
  section_reference(sim);
  sim.ref.w0 = sim.history.ref_W_out[sim.state.ipos];
  return true;
}

SectionListing section_values(const MatricesContext& sim, std::int32_t n, int start) {
  const ReferenceBlock& r = sim.ref;
  const auto& E = sim.elements;
  SectionListing L;
  // L is the difference of the two lines' positions, so it spans every line between updat and
  // matrx.
  L.L = E.elem_pos[static_cast<std::size_t>(n)] - E.elem_pos[static_cast<std::size_t>(start)];
  L.amu_kev = r.amu_kev;
  L.wavelength_2pi = r.wavelength_2pi;
  // gamma - 1 = (beta gamma)^2 / (gamma + 1): no digits lost near gamma = 1.
  const auto& Pu = E.elem_par[static_cast<std::size_t>(start)];
  // Pu[7] and Pu[8] are the gamma and beta that updat_cmd stored. Example: gamma 1.001 gives (beta
  // gamma)^2 = 0.002001 and gamma - 1 = 0.002001 / 2.001 = 0.001.
  L.ends.bg_in = Pu[7] * Pu[8];
  L.ends.gm1_in = L.ends.bg_in * L.ends.bg_in / (Pu[7] + 1.0);
  L.W_in = L.ends.gm1_in * r.amu_kev;
  L.W_out = r.w0;
  L.ends.gm1_out = r.w0 / r.amu_kev;
  // At the exit, gamma - 1 comes from w0, and beta gamma is sqrt(gm1 (gm1 + 2)), which equals
  // sqrt(gamma^2 - 1).
  L.ends.bg_out = std::sqrt(L.ends.gm1_out * (L.ends.gm1_out + 2.0));
  L.ends.omega_ns = 2.0 * kPi * r.FREQB * r.harm * 1e-9;
  L.single = single_element_kind(sim, n, start);
  if (L.single == 1) {
    // For a one-line section the single element is line n - 1, and its P1 is taken as the solenoid
    // field.
    L.sol_field = E.elem_par[static_cast<std::size_t>(n - 1)][1];
    L.eff_len = r.eff_len;
  }
  return L;
}

void find_section(MatricesContext& sim, std::int32_t n) {
  MatrxState& ms = sim.matrx;
  const auto& E = sim.elements;
  // The lattice reader paired the line with the updat line it closes.
  const std::int32_t start = E.elem_int[static_cast<std::size_t>(n)][kElemSectionOpener];
  // Stops unless the paired index is positive, lies before n and names an updat line.
  if (start <= 0 || start >= n || !(E.elem_name[static_cast<std::size_t>(start)] == "updat"))
    fatal({fmt::format(" {}, section {}: no updat line opens a section "
                       "before it",
                       element_label(sim, n), E.elem_int[static_cast<std::size_t>(n)][kElemN]),
           " put an updat line with the same number before the matrx line"},
          true);
  ms.section_start = start;
  const auto kk = static_cast<std::size_t>(start);
  // These are P1..P6 of the updat line as updat_cmd left them, with zero steps already replaced by
  // beam rms sizes; section_steps is indexed 1..6.
  for (int j = 1; j <= 6; ++j) ms.section_steps[static_cast<std::size_t>(j)] = E.elem_par[kk][j];
}

int single_element_kind(const MatricesContext& sim, std::int32_t n, int start) {
  // Only a section with exactly one line between updat and matrx counts. The keyword is searched
  // case-blind for "sol" before "cav", so a keyword holding both is a solenoid. A positive index
  // means found.
  if (n - start != 2) return 0;
  const std::string_view kw = sim.elements.elem_name[static_cast<std::size_t>(n - 1)].view();
  if (index_nocase(kw, "sol") > 0) return 1;
  if (index_nocase(kw, "cav") > 0) return 2;
  return 0;
}

namespace {

// The section seen as one thin gap at its middle, with the energies of the
// listing (beta gamma at the end from W_out, as the section's ends take it).
ThinGap section_gap(const SectionListing& s, const Matrix6& R) {
  // W_out may be a charge state's own energy, set in matrx_cmd. Beta gamma is therefore rebuilt
  // from it here rather than taken from s.ends, which keeps the design's.
  const double gm1_out = s.W_out / s.amu_kev;
  return thin_gap(R, s.L, s.W_in, s.W_out, std::sqrt(gm1_out * (gm1_out + 2.0)), s.wavelength_2pi,
                  s.amu_kev);
}

}  // namespace

void add_single_element_block(RecordBlock& out, const SectionListing& s, double QQ,
                              double AMASS, const Matrix6& R, double theta) {
  // Uses its own FormatCache; at most one block is added, chosen by s.single.
  FormatCache fc;
  if (s.single == 1) add_solenoid_block(out, fc, s, R, theta);
  if (s.single == 2) add_cavity_block(out, fc, s, section_gap(s, R), QQ, AMASS);
}

RecordBlock state_listing(const SectionListing& s, double QQ, double AMASS, const Matrix6& R, double theta,
                          std::vector<std::string>* notices) {
  FormatCache fc;
  RecordBlock out;
  out.add_line("");
  out.add_line("");
  out.add(fc.get("(A12,F8.2)"), {std::string_view("  Charge "), QQ});
  out.add(fc.get("(A25,F12.4,A3)"), {std::string_view("  Length of the section"), s.L,
                                           std::string_view(" cm")});
  out.add_line("");
  out.add_line(text_line("  nonsymplectic  matrix"));
  add_matrix(out, fc, R);
  const ThinGap g = section_gap(s, R);
  if (s.single == 1) add_solenoid_block(out, fc, s, R, theta);
  if (s.single == 2) add_cavity_block(out, fc, s, g, QQ, AMASS);
  // The rotation by -theta, the state's summed Larmor angle, multiplies R from the left before the
  // symplectic form is taken. The solenoid and cavity blocks and the thin gap still use the
  // unrotated R.
  Matrix6 A = R;
  matmul6_left(rotation_matrix(-theta), A);
  out.add_line("");
  out.add_line(text_line("  nonsymplectic  matrix after rotation"));
  add_matrix(out, fc, A);
  add_thin_lens_block(out, fc, g);
  // Every later result comes from this M: the determinants, the symplecticity check, the Twiss
  // blocks and the sigma transform.
  const Matrix6 M = symplectic_form(A, s.ends);
  out.add_line("");
  out.add_line(text_line(" symplectic  matrix  after rotation"));
  add_matrix(out, fc, M);
  const auto d = block_determinants(M);
  out.add(fc.get("(A20,3F12.7)"), {std::string_view("  det1,det2,det3 "), d[0], d[1], d[2]});
  for (const std::string& w : det_notices(s, QQ, d)) {
    out.add_line(w);
    if (notices != nullptr) notices->push_back(w);
  }
  out.add_line("");
  out.add_line(text_line(" symplecticity conditions aT*J*a"));
  add_matrix(out, fc, symplecticity_matrix(M));
  Matrix6 U;
  // U starts as the unit matrix and add_plane overwrites the block of each stable plane. Comparing
  // "sm before" with "sm after" then shows whether the periodic ellipses map onto themselves
  // through M.
  unit_matrix6(U);
  for (int plane = 0; plane < 3; ++plane) add_plane(out, fc, s, M, plane, U);
  out.add_line(text_line(" sm before"));
  add_matrix(out, fc, U);
  sigma_transform(U, M);
  out.add_line(text_line(" sm after"));
  add_matrix(out, fc, U);
  return out;
}

void updat_cmd(MatricesContext& sim, std::int32_t& n) {
  RunState& s = sim.state;
  ReferenceBlock& r = sim.ref;
  s.ipos += 1;
  // In the draw pass only ipos moves.
  if (s.idraw == 1) return;
  section_reference(sim);
  const int ipos = s.ipos;
  auto& P = sim.elements.elem_par[static_cast<std::size_t>(n)];
  r.w0 = sim.history.ref_W_out[ipos];
  // Correction passes use the slots after the beam for their own trial
  // particles: no section is measured then.
  if (sim.state.corr_passes_running == 1) return;
  const double gamma0 = 1.0 + r.w0 / r.amu_kev;
  const double beta0 = beta_from_kinetic_energy(r.w0, r.amu_kev);
  // gamma0 and beta0 go into P7 and P8 of the line, where section_values reads them when the
  // matching matrx line comes.
  P[7] = gamma0;
  P[8] = beta0;

  // Steps the line leaves at 0: the rms sizes of the arriving beam, kept in
  // the line for every later pass.
  const ElementStatsRow& st = sim.stats.element_stats[static_cast<std::size_t>(ipos - 1)];
  const double rms[6] = {st.x_rms, st.xp_rms * 1000.0, st.y_rms, st.yp_rms * 1000.0,
                         st.phi_rms / kDegRad, st.dww_rms * 100.0};
  std::array<double, 6> step{};
  for (int k = 1; k <= 6; ++k) {
    if (P[k] == 0.0) P[k] = rms[k - 1];
    step[static_cast<std::size_t>(k - 1)] = P[k];
    // Only a coordinate whose beam rms is also 0 stays 0, and only the first pass logs it.
    if (P[k] == 0.0 && s.ipass == 1)
      sim.units.write(kUnitLog, fmt::format(" {}: no step and no beam spread "
                                            "in {}; its matrix column is left 0",
                                            element_label(sim, n), kStepNames[k - 1]));
  }
  // The section's own block of slots behind the beam (behind the blocks of
  // the sections open around it); the slots up to the last block in use
  // are pushed.
  const ElementTable& E = sim.elements;
  // Every state is checked before any slot is written.
  for (int iq = 1; iq <= sim.config.NQTOT; ++iq) check_section_fits(E, n, iq, sim.config.NPAT[iq]);
  // blocks counts the section blocks in use at this line, at least 1. ntest covers all of them,
  // this section's and those of enclosing sections, not just the new slots.
  const int blocks = std::max(1, E.elem_int[static_cast<std::size_t>(n)][kElemSectionBlocksInUse]);
  // The energy step is in %. w0 1000 keV/u with a step of 0.5 gives betas at 995 and 1005 keV/u.
  const double beta_minus = beta_from_kinetic_energy(r.w0 * (1.0 - step[5] * 0.01), r.amu_kev);
  const double beta_plus = beta_from_kinetic_energy(r.w0 * (1.0 + step[5] * 0.01), r.amu_kev);
  const double phase0 = section_phase_origin(sim);
  for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
    place_test_particles(sim, iq, section_slot_base(E, n, sim.config.NPAT[iq]), step, beta0, beta_minus, beta_plus,
                         phase0);
    sim.npat.ntest[iq] = kSectionTestParticles * blocks;
  }
  stat_copy_prev(sim, ipos);
}

void matrx_cmd(MatricesContext& sim, std::int32_t& n) {
  RunState& s = sim.state;
  ReferenceBlock& r = sim.ref;
  MatrxState& ms = sim.matrx;
  // Ends after matrx_entry in the draw pass. During correction passes it ends before any slot is
  // read, since those passes fill the slots with their own particles.
  if (!matrx_entry(sim)) return;
  if (sim.state.corr_passes_running == 1) return;
  const int ipos = s.ipos;

  find_section(sim, n);
  const int start = ms.section_start;
  SectionListing L = section_values(sim, n, start);
  double theta = 0.0;
  // theta sums the Larmor angles of every line from updat to matrx inclusive, for the design Q/A.
  for (int k = start; k <= n; ++k) theta += sim.history.larmor_angle[static_cast<std::size_t>(k)];
  for (int j = 1; j <= 6; ++j) L.zero_step[static_cast<std::size_t>(j - 1)] = ms.section_steps[static_cast<std::size_t>(j)] == 0.0;
  // Central differences of the test particles, per charge state.
  std::array<double, 6> steps{};
  for (int j = 0; j < 6; ++j) steps[static_cast<std::size_t>(j)] = ms.section_steps[static_cast<std::size_t>(j + 1)];
  L.steps = steps;
  L.matrx_line = element_label(sim, n);
  L.updat_line = element_label(sim, start);
  // A seed of -1 marks the nominal first pass, where det_notices names no seed.
  L.seed = s.ipass == 1 ? -1 : s.iseed;
  const double phase0 = section_phase_origin(sim);
  const ParticleArrays& p = sim.particles;
  sim.units.write(kUnitMatrix, "");
  const double qa_design = r.QDESIGN / r.ADESIGN;
  for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
    std::array<std::array<double, 6>, 6> minus{}, plus{};
    // The slot base comes from the updat line start, as updat_cmd computed it with its own n, so
    // the same slots are read back.
    const int base = section_slot_base(sim.elements, start, sim.config.NPAT[iq]);
    for (int j = 1; j <= 6; ++j)
      for (int side = 0; side < 2; ++side) {
        // Slot base + j was displaced by minus step j and base + 6 + j by plus it. The phase is
        // taken relative to phase0 before matrix_coordinates converts each arrival.
        const int i = base + j + 6 * side;
        (side == 0 ? minus : plus)[static_cast<std::size_t>(j - 1)] =
            matrix_coordinates(p.x[iq][i], p.xp[iq][i], p.y[iq][i], p.yp[iq][i],
                               p.phase[iq][i] - phase0, p.beta[iq][i], r.w0, r.amu_kev);
      }
    const Matrix6 R = section_matrix_from_differences(minus, plus, steps);
    for (int j = 1; j <= 6; ++j)
      for (int i = 1; i <= 6; ++i) ms.section_matrix[static_cast<std::size_t>(iq)][static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = R(i, j);
    // The solenoids turn each state by the design angle scaled with its Q/A.
    const double qa = sim.config.QQ[iq] / sim.config.AMASS[iq];
    // With a design Q/A of 0 the angle is left unscaled. Example: design Q/A 0.25 and state Q/A
    // 0.3 turn by 1.2 theta.
    const double theta_iq = qa_design != 0.0 ? theta * qa / qa_design : theta;
    // A state of another Q/A than the design gains its own energy in RF:
    // its thin gap ends at the energy of its undisplaced test particle.
    SectionListing Lq = L;
    const int centre = base + kSectionTestParticles;
    // The last slot of the block is the undisplaced centre. If it was lost, the design W_out
    // stays.
    if (qa != qa_design && p.status[iq][centre] == kLive)
      Lq.W_out = kinetic_energy_from_beta(p.beta[iq][centre], r.amu_kev);
    // Test particles of each plane lost in the section: their columns hold
    // where they were lost.
    for (int j = 1; j <= 6; ++j)
      for (const int i : {base + j, base + 6 + j})
        if (p.status[iq][i] != kLive) ++Lq.lost[static_cast<std::size_t>((j - 1) / 2)];
    std::vector<std::string> notices;
    write_checked(sim, kUnitMatrix,
                  state_listing(Lq, sim.config.QQ[iq], sim.config.AMASS[iq], R, theta_iq, &notices),
                  element_label(sim, n));
    // Notices reach the log only after the state's listing has gone to matrix.dat.
    for (const std::string& w : notices) sim.units.write(kUnitLog, w);
  }
  stat_copy_prev(sim, ipos);
}

}  // namespace linac
