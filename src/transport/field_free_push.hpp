// The push in z through a region without field (the drift): the exact map
// of the equations of motion of transport/push_z.hpp with E = B = 0. No
// force acts, so x', y' and beta stay as they are and the particle moves on
// a straight line; over a step of length h (cm)
//   x += x' h,  y += y' h,  z += h,
//   phase += h S / (beta lambda/2pi),  S = sqrt(1 + x'^2 + y'^2),
// the last being the flight time over the path S h at speed beta c in RF
// radians. The classical Runge-Kutta step (push_slot_z) is this map in
// exact arithmetic; the two differ by rounding only (and a -0 slope, which
// a Runge-Kutta stage may turn into +0, stays -0 here).
//
// Losses. A particle is lost in a step when its state at the start of the
// step is not usable (state_usable) or lies outside the aperture, or when
// its position at the end lies outside or its state there is not finite;
// a lost particle keeps its state from before the step. The apertures are
// convex (an ellipse, a rectangle): a straight step whose two ends lie
// inside lies inside all along, so the test at the ends of the step is the
// test along it. The start of a step is the end of the step before, tested
// there, so a push of several steps tests the start of its first only.
//
// The particles of a tile of consecutive slots are copied into arrays of
// their own, go through all the steps of the push there, two or four lanes
// at a time on vector registers without a branch or a choice per particle,
// and are written back; every lane gets the same operations whatever the
// others do, so the results do not depend on how the slots are shared
// among threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "transport/field_at.hpp"
#include "transport/field_lanes.hpp"
#include "transport/push_z.hpp"

namespace linac {

// Slots of a tile of the field-free push.
inline constexpr int kFreeTileSlots = 128;
static_assert(kFreeTileSlots % 4 == 0, "a tile is made of whole groups of four lanes");

// The aperture of a field-free region as the field-free push tests it.
enum class FreeShape {
  open,       // none
  ellipse,    // (x/a)^2 + (y/b)^2 >= 1 is outside (b < 0)
  rectangle,  // |x/a| >= 1 or |y/b| >= 1 is outside (b > 0)
  general,    // through the field source, point by point (aperture_lanes)
};

struct FreeAperture {
  FreeShape shape = FreeShape::general;
  double a = 0.0;  // horizontal half size, cm
  double b = 0.0;  // vertical half size, cm
};

// The aperture of a field source: the general test point by point, unless
// the source is the drift's. Points within kAxisShift of the axis are tested
// where the field evaluation moves them, at (kAxisShift, 0); with half
// sizes of ten times that or more such a point is well inside both there and
// where it is, so the drift's shapes test the point where it is.
template <class Field>
inline FreeAperture free_aperture(const Field&) {
  return {};
}
inline FreeAperture free_aperture(const FieldAt<DriftAperture>& f) {
  const DriftAperture& ap = f.source;
  if (ap.b == 0.0) return {FreeShape::open, ap.a, ap.b};
  if (!(ap.a >= 10.0 * kAxisShift && std::abs(ap.b) >= 10.0 * kAxisShift)) return {FreeShape::general, ap.a, ap.b};
  return {ap.b < 0.0 ? FreeShape::ellipse : FreeShape::rectangle, ap.a, ap.b};
}

// The particles of one tile, by lane: the coordinates that move, the
// slopes, the phase advance per step and the step of the loss.
struct FreeTile {
  alignas(32) double x[kFreeTileSlots];      // cm
  alignas(32) double y[kFreeTileSlots];      // cm
  alignas(32) double phase[kFreeTileSlots];  // rad
  alignas(32) double z[kFreeTileSlots];      // cm
  alignas(32) double xp[kFreeTileSlots];     // rad
  alignas(32) double yp[kFreeTileSlots];     // rad
  alignas(32) double dphase[kFreeTileSlots];  // phase advance of one step, rad
  // 0: live; k > 0: lost in step k of the push; -1: not pushed (lost
  // before, or a lane beyond the tile's slots). Held as a real, so that
  // every lane operation is one on reals (the baseline instruction set
  // compares no 64-bit integers in vector registers).
  alignas(32) double lost_at[kFreeTileSlots];
};

namespace free_detail {

// N lanes in one vector register: two in the baseline instruction set,
// four with AVX2. Wider vectors than the registers would be taken apart
// into scalar comparisons.
template <int N>
struct Lanes;
template <>
struct Lanes<2> {
  using V = double __attribute__((vector_size(16)));
  using M = long __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  using V = double __attribute__((vector_size(32)));
  using M = long __attribute__((vector_size(32)));
};
static_assert(sizeof(long) == sizeof(double), "a lane mask is as wide as a lane");

template <int N>
inline typename Lanes<N>::V load(const double* p) {
  typename Lanes<N>::V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <int N>
inline void store(double* p, const typename Lanes<N>::V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Lanes (all ones) whose points lie inside the aperture; the operations of
// DriftAperture::element_field in the same order, so the verdicts are
// those of one point at a time.
template <int N, FreeShape S, class Field>
inline typename Lanes<N>::M inside(const Field& field, const FreeAperture& ap, const typename Lanes<N>::V& x,
                                   const typename Lanes<N>::V& y, const typename Lanes<N>::V& z,
                                   const typename Lanes<N>::V& t) {
  using V = typename Lanes<N>::V;
  using M = typename Lanes<N>::M;
  const V one = V{} + 1.0;
  if constexpr (S == FreeShape::open) {
    return M{} - 1;
  } else if constexpr (S == FreeShape::ellipse) {
    const V u = x / ap.a;
    const V v = y / ap.b;
    return ~(u * u + v * v >= one);
  } else if constexpr (S == FreeShape::rectangle) {
    // |u| >= 1 exactly when u >= 1 or u <= -1 (neither for a NaN).
    const V u = x / ap.a;
    const V v = y / ap.b;
    return ~((u >= one) | (u <= -one) | (v >= one) | (v <= -one));
  } else {
    double xs[N], ys[N], zs[N], ts[N];
    std::memcpy(xs, &x, sizeof xs);
    std::memcpy(ys, &y, sizeof ys);
    std::memcpy(zs, &z, sizeof zs);
    std::memcpy(ts, &t, sizeof ts);
    bool all[N];
    for (int l = 0; l < N; ++l) all[l] = true;
    bool in[N];
    aperture_lanes<N>(field, xs, ys, zs, ts, all, in);
    M m{};
    for (int l = 0; l < N; ++l) m[l] = in[l] ? -1L : 0L;
    return m;
  }
}

// Steps k_first..k_last of the lanes of `t` (n4 lanes, a multiple of four):
// the map and the test of the end point; lost_at := k for the lanes lost
// in step k. Every lane goes on through the same operations whether live
// or not, without a choice per lane: the coordinates of a lane that is not
// live mean nothing (the caller takes a lost particle's state from before
// its loss elsewhere).
template <int N, FreeShape S, class Field>
inline void steps(const Field& field, const FreeAperture& aperture, FreeTile& t, int n4, double h, int k_first,
                  int k_last) {
  using V = typename Lanes<N>::V;
  using M = typename Lanes<N>::M;
  const FreeAperture ap = aperture;  // held in registers across the stores
  const V zero{};
  const V hv = zero + h;
  for (int k = k_first; k <= k_last; ++k) {
    const V kv = zero + k;
    for (int g = 0; g < n4; g += N) {
      const V x = load<N>(t.x + g);
      const V y = load<N>(t.y + g);
      const V ph = load<N>(t.phase + g);
      const V z = load<N>(t.z + g);
      const V lost = load<N>(t.lost_at + g);
      const V xn = x + load<N>(t.xp + g) * hv;
      const V yn = y + load<N>(t.yp + g) * hv;
      const V phn = ph + load<N>(t.dphase + g);
      const V zn = z + hv;
      // The end state is finite (v - v is 0 exactly then) and inside; an
      // aperture finds an infinite x or y outside.
      M in = inside<N, S>(field, ap, xn, yn, zn, phn) & (phn - phn == zero);
      if constexpr (S == FreeShape::open || S == FreeShape::general)
        in = in & ((xn - xn) + (yn - yn) == zero);
      store<N>(t.x + g, xn);
      store<N>(t.y + g, yn);
      store<N>(t.phase + g, phn);
      store<N>(t.z + g, zn);
      store<N>(t.lost_at + g, ((lost == zero) & ~in) ? kv : lost);
    }
  }
}

// The start test of the first step: lanes whose state is not usable or
// whose point lies outside the aperture are lost in step k.
template <int N, FreeShape S, class Field>
inline void test_start(const Field& field, const FreeAperture& ap, FreeTile& t, const double* beta, int n4, int k) {
  using V = typename Lanes<N>::V;
  using M = typename Lanes<N>::M;
  const V zero{};
  const V one = zero + 1.0;
  for (int g = 0; g < n4; g += N) {
    const V x = load<N>(t.x + g);
    const V y = load<N>(t.y + g);
    const V ph = load<N>(t.phase + g);
    const V b = load<N>(beta + g);
    const V xp = load<N>(t.xp + g);
    const V yp = load<N>(t.yp + g);
    const M usable = (b > zero) & (b < one) & (x - x == zero) & (xp - xp == zero) & (y - y == zero) &
                     (yp - yp == zero) & (ph - ph == zero);
    const V lost = load<N>(t.lost_at + g);
    const M in = usable & inside<N, S>(field, ap, x, y, load<N>(t.z + g), ph);
    store<N>(t.lost_at + g, ((lost == zero) & ~in) ? zero + k : lost);
  }
}

// The start test of step k_first when asked for, then steps k_first..k_last
// (see steps); returns the lanes then still live.
template <int N, class Field>
inline int steps_of_shape(const Field& field, const FreeAperture& ap, FreeTile& t, const double* beta, int n4,
                          double h, int k_first, int k_last, bool start_test) {
  auto run = [&]<FreeShape S>() {
    if (start_test) test_start<N, S>(field, ap, t, beta, n4, k_first);
    // Steps shorter than kPushMinStep move nothing: only the start is tested.
    if (std::abs(h) >= kPushMinStep) steps<N, S>(field, ap, t, n4, h, k_first, k_last);
  };
  switch (ap.shape) {
    case FreeShape::open:
      run.template operator()<FreeShape::open>();
      break;
    case FreeShape::ellipse:
      run.template operator()<FreeShape::ellipse>();
      break;
    case FreeShape::rectangle:
      run.template operator()<FreeShape::rectangle>();
      break;
    case FreeShape::general:
      run.template operator()<FreeShape::general>();
      break;
  }
  using V = typename Lanes<N>::V;
  const V zero{};
  const V one = zero + 1.0;
  V live{};
  for (int g = 0; g < n4; g += N) live = live + ((load<N>(t.lost_at + g) == zero) ? one : zero);
  double sum = 0.0;
  for (int l = 0; l < N; ++l) sum = sum + live[l];
  return static_cast<int>(sum);
}

// Four lanes in a register for processors with AVX2. Only the instruction
// set and the width differ (no fused multiply-add): every lane gets the
// same correctly rounded operations.
template <class Field>
[[gnu::target("avx2"), gnu::flatten]] int steps_of_shape_avx2(const Field& field, const FreeAperture& ap,
                                                             FreeTile& t, const double* beta, int n4, double h,
                                                             int k_first, int k_last, bool start_test) {
  return steps_of_shape<4>(field, ap, t, beta, n4, h, k_first, k_last, start_test);
}

// Steps a tile's lanes take between two looks at how many of them are
// still live.
inline constexpr int kFreeStepsPerLook = 8;

// The lanes that a tile of n4 lanes drops once no more than this many are
// live: those left then fill at most three quarters of its groups of four.
inline int live_floor(int n4) { return 3 * n4 / 16 * 4; }

}  // namespace free_detail

// The last slot of a tile of the field-free push that begins at slot first
// of the slots first..last of a charge state: whole runs of kFreeTileSlots
// slots from first (the last run may be shorter) for as long as they hold
// no more than kFreeTileSlots live slots (status >= 0) together, and at
// least one run. Where most of the beam is lost, a tile so gathers the few
// live particles of many runs and fills its lanes.
inline int free_tile_last(const std::int32_t* status, int first, int last) {
  int live = 0;
  int end = first - 1;
  for (int b = first; b <= last; b += kFreeTileSlots) {
    const int e = std::min(last, b + kFreeTileSlots - 1);
    int m = 0;
    for (int i = b; i <= e; ++i) m += status[i] >= 0 ? 1 : 0;
    if (end >= first && live + m > kFreeTileSlots) break;
    live += m;
    end = e;
  }
  return end;
}

// Steps 1..nstep of length h (cm) of the live slots (status >= 0) of the
// tile first..last of a charge state (at most kFreeTileSlots live slots
// among them, as free_tile_last makes it) in the field-free region
// `field`, whose aperture is ap (free_aperture(field)).
// With start_test the start of step 1 is tested (state_usable and the
// aperture); without it the caller knows every live slot usable and
// inside. lost_in(k, slot) for each slot lost in step k, during or after
// the push (not in slot order); such a slot keeps its state from before
// step k. With an after_step other than nullptr, after each step k < nstep
// the live slots are written back and after_step(k, live, nlive) gets them
// (increasing). Reads and writes the tile's slots only.
//
// The lanes hold the live slots only, in slot order, so that a tile whose
// particles are mostly lost costs what its live particles cost; when the
// losses of the push leave no more than three quarters of the lanes' groups
// of four needed, the lanes of the lost particles are dropped.
template <class Field, class Lost, class AfterStep>
inline void push_tile_field_free(const Field& field, const FreeAperture& ap, const SlotView& p,
                                 const std::int32_t* status, int first, int last, double h, int nstep,
                                 double wavelength_2pi, bool start_test, bool avx2, Lost&& lost_in,
                                 AfterStep&& after_step) {
  constexpr bool kEachStep = !std::is_null_pointer_v<std::remove_cvref_t<AfterStep>>;
  FreeTile t;
  alignas(32) double beta[kFreeTileSlots];
  std::int32_t slot[kFreeTileSlots];  // the slot of each lane
  int n = 0;
  for (int i = first; i <= last; ++i)
    if (status[i] >= 0) slot[n++] = i;
  if (n == 0) return;
  for (int l = 0; l < n; ++l) {
    const int i = slot[l];
    t.x[l] = p.x[i];
    t.y[l] = p.y[i];
    t.phase[l] = p.phase[i];
    t.z[l] = p.z[i];
    t.xp[l] = p.xp[i];
    t.yp[l] = p.yp[i];
    beta[l] = p.beta[i];
    const double S = std::sqrt(1.0 + t.xp[l] * t.xp[l] + t.yp[l] * t.yp[l]);
    t.dphase[l] = h * (S / (beta[l] * wavelength_2pi));
    t.lost_at[l] = 0.0;
  }
  // Lanes n..n4-1 fill the last group of four and are not pushed.
  int n4 = 0;
  auto pad = [&]() {
    n4 = (n + 3) / 4 * 4;
    for (int l = n; l < n4; ++l) {
      t.x[l] = t.y[l] = t.phase[l] = t.z[l] = t.xp[l] = t.yp[l] = t.dphase[l] = 0.0;
      beta[l] = 0.5;
      t.lost_at[l] = -1.0;
    }
  };
  pad();
  // Returns the lanes still live.
  auto run = [&](int k_first, int k_last, bool test) {
    if (avx2) return free_detail::steps_of_shape_avx2(field, ap, t, beta, n4, h, k_first, k_last, test);
    return free_detail::steps_of_shape<2>(field, ap, t, beta, n4, h, k_first, k_last, test);
  };
  auto write_live = [&]() {
    for (int l = 0; l < n; ++l) {
      if (t.lost_at[l] != 0.0) continue;
      const int i = slot[l];
      p.x[i] = t.x[l];
      p.y[i] = t.y[l];
      p.phase[i] = t.phase[l];
      p.z[i] = t.z[l];
    }
  };
  // Steps shorter than kPushMinStep move nothing: only the start is tested.
  const bool moves = std::abs(h) >= kPushMinStep;
  // The particle of lane l, lost in step k, leaves its state after step
  // k - 1: still in the arrays when they took every step's live slots,
  // else the start state there taken through k - 1 steps again, the
  // operations of the lanes one by one (the same roundings).
  auto finish = [&](int l) {
    const int k = static_cast<int>(t.lost_at[l]);
    const int i = slot[l];
    if (!kEachStep && moves) {
      for (int j = 1; j < k; ++j) {
        p.x[i] = p.x[i] + t.xp[l] * h;
        p.y[i] = p.y[i] + t.yp[l] * h;
        p.phase[i] = p.phase[i] + t.dphase[l];
        p.z[i] = p.z[i] + h;
      }
    }
    lost_in(k, i);
  };
  // The lost particles' lanes finished and dropped, the others moved up in
  // their order.
  auto compact = [&]() {
    int m = 0;
    for (int l = 0; l < n; ++l) {
      if (t.lost_at[l] != 0.0) {
        finish(l);
        continue;
      }
      if (m != l) {
        t.x[m] = t.x[l];
        t.y[m] = t.y[l];
        t.phase[m] = t.phase[l];
        t.z[m] = t.z[l];
        t.xp[m] = t.xp[l];
        t.yp[m] = t.yp[l];
        t.dphase[m] = t.dphase[l];
        t.lost_at[m] = 0.0;
        beta[m] = beta[l];
        slot[m] = slot[l];
      }
      ++m;
    }
    n = m;
    pad();
  };
  if constexpr (!kEachStep) {
    // Runs of steps, the first with the test of its start when asked for;
    // between two runs the lanes of the lost particles are dropped when
    // they have come to fill a quarter of the groups.
    int k = 1;
    int live = n;
    if (start_test) {
      live = run(1, 1, true);
      k = 2;
    }
    for (; moves && k <= nstep; k += free_detail::kFreeStepsPerLook) {
      if (live <= free_detail::live_floor(n4)) {
        compact();
        if (n == 0) break;
      }
      live = run(k, std::min(nstep, k + free_detail::kFreeStepsPerLook - 1), false);
    }
  } else {
    std::int32_t live_slots[kFreeTileSlots];
    for (int k = 1; k <= nstep; ++k) {
      if (n > 0) run(k, k, start_test && k == 1);
      if (k == nstep) break;
      write_live();
      int nlive = 0;
      for (int l = 0; l < n; ++l)
        if (t.lost_at[l] == 0.0) live_slots[nlive++] = slot[l];
      after_step(k, live_slots, nlive);
      if (nlive <= free_detail::live_floor(n4)) compact();
    }
  }
  write_live();
  for (int l = 0; l < n; ++l)
    if (t.lost_at[l] > 0.0) finish(l);
}

}  // namespace linac
