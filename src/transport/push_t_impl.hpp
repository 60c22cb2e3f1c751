// Templates of the single-particle time integrations (included by
// push_t.hpp).
#pragma once

#include "transport/transport_context.hpp"
#include "transport/integrate_z.hpp"

namespace linac {

// Stops the run: the design particle cannot reach the exit plane (why).
[[noreturn]] void exit_plane_not_reached(const TransportContext& sim, const State6& Y, const char* why);

template <class Tracked>
void derivs_t(TransportContext& sim, const Tracked& field, double t, const State6& Y, State6& dY) {
  double gamma = 0.0;
  Vec3 E;
  Vec3 B;
  derivs_t(field, t, Y, dY, sim.ref.qa_push, gamma, E, B);
  // Each call overwrites gamma_s, so it always holds gamma of the last state evaluated.
  sim.ref.gamma_s = gamma;
}

template <class Tracked>
void rk4_t(TransportContext& sim, const Tracked& field, double& t, double h, State6& Y) {
  const double wl = sim.ref.wavelength_2pi;
  const State6 Y0 = Y;
  State6 k1;
  State6 k2;
  State6 k3;
  State6 k4;
  bool magnetic = true;
  // Every stage overwrites gamma_s, so after the step it holds gamma at the fourth stage point (Y0
  // + h k3), not at the end state. One stage that sees a nonzero E clears magnetic for the whole
  // step.
  auto stage = [&](const State6& Ys, State6& k) {
    double gamma = 0.0;
    Vec3 E;
    Vec3 B;
    derivs_t(field, t, Ys, k, sim.ref.qa_push, gamma, E, B);
    sim.ref.gamma_s = gamma;
    magnetic = magnetic && no_electric_field(E);
  };
  stage(Y0, k1);
  const double h2 = h / 2.0;
  for (int j = 0; j < 6; ++j) Y[j] = Y0[j] + h2 * k1[j];
  // The clock moves in two halves: stages 2 and 3 run at t + h/2/wl and stage 4 at t + h/wl. For
  // example, h = 2 cm and wl = 10 give 0.1 and then 0.2.
  t = t + h2 / wl;
  stage(Y, k2);
  for (int j = 0; j < 6; ++j) Y[j] = Y0[j] + h2 * k2[j];
  stage(Y, k3);
  for (int j = 0; j < 6; ++j) Y[j] = Y0[j] + h * k3[j];
  t = t + h2 / wl;
  stage(Y, k4);
  const double h6 = h / 6.0;
  for (int j = 0; j < 6; ++j) Y[j] = Y0[j] + h6 * (k1[j] + 2.0 * k2[j] + 2.0 * k3[j] + k4[j]);
  if (magnetic) keep_speed(Y0, Y);
}

// Newton steps onto the exit plane at most.
inline constexpr int kMaxPlaneNewtonSteps = 100;

template <class Step>
void to_exit_plane_t(TransportContext& sim, const Step& step, double& t, double h, State6& Y) {
  const StepGeometry& g = sim.transport.step;
  auto distance = [&](const State6& s) {
    // Signed distance in the x-z plane from the exit point along the normal (exit_nx, exit_nz). It
    // is positive beyond the plane.
    return (s[0] - g.exit_px) * g.exit_nx + (s[2] - g.exit_pz) * g.exit_nz;
  };
  if (!(h >= kTimeMinStep)) exit_plane_not_reached(sim, Y, "integration step below 1e-8 cm");
  double d = 0.0;
  int n = 0;
  do {
    if (++n > kMaxTimeSteps) exit_plane_not_reached(sim, Y, "no progress in 100000 time steps");
    step(t, h, Y);
    if (!time_state_usable(Y)) exit_plane_not_reached(sim, Y, "state not finite or beta >= 1");
    d = distance(Y);
  } while (!(sim.state.bmag_region == 2 && d >= 0.0));
  // Newton steps along the velocity normal to the plane.
  for (n = 0; std::abs(d) > kZrefTolerance; ++n) {
    const double vn = g.exit_nx * Y[3] + g.exit_nz * Y[5];
    if (n >= kMaxPlaneNewtonSteps || !(vn > 0.0))
      exit_plane_not_reached(sim, Y, "the path does not cross the plane");
    step(t, -d / vn, Y);
    d = distance(Y);
  }
  // The state is converted to the exit frame: xe lies along the plane's tangent (nz, -nx), the
  // slopes are tangential and vertical velocity over the normal velocity, t goes into slot 4, and
  // slot 5 holds the full speed.
  const double vn = g.exit_nx * Y[3] + g.exit_nz * Y[5];
  const double vt = g.exit_nz * Y[3] - g.exit_nx * Y[5];
  const double xe = (Y[0] - g.exit_px) * g.exit_nz - (Y[2] - g.exit_pz) * g.exit_nx;
  const double y = Y[1];
  const double by = Y[4];
  Y = {xe, vt / vn, y, by / vn, t, std::sqrt(vn * vn + by * by + vt * vt)};
}

template <class Tracked>
void ref_to_exit_plane_t(TransportContext& sim, const Tracked& field, double& t, double h, State6& Y) {
  to_exit_plane_t(
      sim, [&](double& tt, double hh, State6& YY) { rk4_t(sim, field, tt, hh, YY); }, t, h, Y);
}

}  // namespace linac
