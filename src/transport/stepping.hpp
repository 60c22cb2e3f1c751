// The stepping template of every element driver: after the driver has
// placed the element, built its reference and brought the beam into the
// element frame, step_element advances every live particle of every charge
// state through the element in nstep steps in the element's field, records
// the particles that leave the aperture, and takes the beam out of the
// element with its exit statistics.
//
// The template is instantiated on the element's field source, so the inner
// particle loop is monomorphic: no virtual call, no allocation and no I/O
// inside it. Particles of one charge state are pushed by an OpenMP loop with
// a schedule that hands blocks of slots to threads as they become free, each iteration touching its own slot
// only; the losses of a step are gathered per thread and recorded afterwards
// in (step, charge state, slot) order, so every output is the same for any
// number of threads. In a field that is +0 everywhere (the drift) the push
// is the exact field-free map of transport/field_free_push.hpp.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "beam/lost_coord.hpp"
#include "beam/stats.hpp"
#include "transport/transport_context.hpp"
#include "transport/field_free_push.hpp"
#include "transport/misalign.hpp"
#include "transport/push_t.hpp"
#include "transport/push_z.hpp"
#include "transport/seams.hpp"

namespace linac {

// A step count above the capacity of the reference path stops the run with a
// message naming element line n, and where the count came from when the line
// gave none.
void check_step_count(const TransportContext& sim, int n, double nstep);
// A step count below 1 stops the run likewise.
[[noreturn]] void refuse_step_count_below_one(const TransportContext& sim, int n, double nstep);
// Where the step count of element line n came from when its line gives none
// (elem_steps_from): the message lines saying so and what to change for a
// count that is too large (too_many) or below 1; empty for a count written
// on the line.
std::vector<std::string> step_count_origin(const TransportContext& sim, int n, bool too_many);

// Below this many slots a charge state is pushed by one thread: the cost of
// starting a team would exceed the work.
inline constexpr int kMinParallelSlots = 2048;
// Particles pushed in lockstep by one thread (see push_lanes_z).
inline constexpr int kPushLanes = 4;

// A field source whose strength differs from particle to particle by its
// status (the corrector tags of ecorr) has source_for_status(source,
// status), the source that acts on such a particle.
template <class Field>
concept StatusDependentField = requires(const Field& f, std::int32_t s) {
  source_for_status(f.source, s);
};

// The field that acts on a particle of the given status: the element's
// source for that status with every added field of the loop (the 2-D space
// charge) and the exit plane kept, so tagged and untagged particles feel the
// same beam field.
template <StatusDependentField Field>
auto field_for_status(const Field& field, std::int32_t status) {
  return FieldAt{source_for_status(field.source, status), field.sc2d, field.z_exit};
}

// How a field-map element pushes its particles to the target of a step:
// time_mode (iflag_dudt = 1) carries every live particle to zref in time
// steps instead of one push in z.
struct StepMode {
  bool time_mode = false;
};

// Blocks of kPushLanes slots a thread of push_charge_state takes at a time.
inline constexpr int kBlocksPerGrab = 32;

// The slots the first `team` threads of a particle loop lost in this step
// (ts.thread_losses), gathered into ts.step_losses in increasing order, so
// that lost.dat lists them alike for any thread count.
inline void gather_step_losses(TransportState& ts, int team) {
  ts.step_losses.clear();
  for (int t = 0; t < team; ++t)
    ts.step_losses.insert(ts.step_losses.end(), ts.thread_losses[t].begin(), ts.thread_losses[t].end());
  std::sort(ts.step_losses.begin(), ts.step_losses.end());
}

// One step of length h of every live slot of charge state iq in a field
// that is +0 everywhere (field_is_zero), by the exact field-free map
// (transport/field_free_push.hpp), the start of the step tested; the slots
// lost in it are left, in increasing order, in sim.transport.step_losses.
template <class Field>
void push_charge_state_field_free(TransportContext& sim, const Field& field, int iq, double h) {
  TransportState& ts = sim.transport;
  const SlotView view = slot_view(sim, iq);
  const std::int32_t* status = sim.particles.status[iq];
  const int last = last_slot(sim, iq);
  const double wavelength_2pi = sim.ref.wavelength_2pi;
  const FreeAperture ap = free_aperture(field);
  std::vector<std::vector<std::int32_t>>& per_thread = ts.thread_losses;
  const bool avx2 = cpu_has_avx2();
  const int ntiles = (last + kFreeTileSlots) / kFreeTileSlots;
  int team = 1;
  const bool fork = sim.forks.team(ParallelLoop::push_field_free, last + 1 >= kMinParallelSlots);
#pragma omp parallel if (fork)
  {
    std::vector<std::int32_t>& mine = per_thread[omp_get_thread_num()];
    mine.clear();
    // Read only after the region has ended: no barrier needed here.
#pragma omp single nowait
    team = omp_get_num_threads();
#pragma omp for schedule(static)
    for (int t = 0; t < ntiles; ++t) {
      const int first = t * kFreeTileSlots;
      push_tile_field_free(field, ap, view, status, first, std::min(first + kFreeTileSlots - 1, last), h, 1,
                           wavelength_2pi, true, avx2, [&](int, int slot) { mine.push_back(slot); }, nullptr);
    }
  }
  gather_step_losses(ts, team);
}

// Pushes every live slot 0..NPAT + ntest of charge state iq by one step of
// length h (in time mode: to the step's zref); the slots lost in it are left,
// in increasing order, in sim.transport.step_losses.
template <class Field>
void push_charge_state(TransportContext& sim, const Field& field, int iq, double h, StepMode mode = {},
                       const FirstStageCache& cache = {}) {
  TransportState& ts = sim.transport;
  const int max_threads = omp_get_max_threads();
  if (static_cast<int>(ts.thread_losses.size()) < max_threads) ts.thread_losses.resize(max_threads);
  if constexpr (kMayBeZeroField<Field>) {
    if (!mode.time_mode && field_is_zero(field)) {
      push_charge_state_field_free(sim, field, iq, h);
      return;
    }
  }
  const SlotView view = slot_view(sim, iq);
  const std::int32_t* status = sim.particles.status[iq];
  const int last = last_slot(sim, iq);
  const double wavelength_2pi = sim.ref.wavelength_2pi;
  const TimeSlotView tview = time_slot_view(sim, iq);
  const double zref = ts.step.zref;
  std::vector<std::vector<std::int32_t>>& per_thread = ts.thread_losses;
  const bool avx2 = cpu_has_avx2();
  int team = 1;
  const bool fork = sim.forks.team(ParallelLoop::push, last + 1 >= kMinParallelSlots);
#pragma omp parallel if (fork)
  {
    std::vector<std::int32_t>& mine = per_thread[omp_get_thread_num()];
    mine.clear();
    // Read only after the region has ended: no barrier needed here.
#pragma omp single nowait
    team = omp_get_num_threads();
    // Blocks of kPushLanes consecutive slots, handed out in runs of
    // kBlocksPerGrab as threads become free; the live slots of a block are
    // pushed together.
    const int nblocks = (last + kPushLanes) / kPushLanes;
#pragma omp for schedule(dynamic, kBlocksPerGrab)
    for (int b = 0; b < nblocks; ++b) {
      const int end = std::min(b * kPushLanes + kPushLanes, last + 1);
      // A block whose live slots share one status shares one field: its
      // slots are pushed in lockstep.
      if constexpr (StatusDependentField<Field>) {
        if (!mode.time_mode) {
          int slots[kPushLanes];
          int count = 0;
          bool same = true;
          for (int i = b * kPushLanes; i < end; ++i) {
            if (status[i] < 0) continue;
            same = same && (count == 0 || status[i] == status[slots[0]]);
            slots[count++] = i;
          }
          if (count == 0) continue;
          if (same) {
            const auto block_field = field_for_status(field, status[slots[0]]);
            bool lost[kPushLanes];
            if (avx2)
              push_lanes_z_avx2<kPushLanes>(block_field, view, slots, count, h, wavelength_2pi,
                                            lost, FirstStageCache{});
            else
              push_lanes_z<kPushLanes>(block_field, view, slots, count, h, wavelength_2pi, lost);
            for (int l = 0; l < count; ++l)
              if (lost[l]) mine.push_back(slots[l]);
            continue;
          }
        }
      }
      // Time mode and blocks of mixed status push slot by slot.
      if (mode.time_mode || StatusDependentField<Field>) {
        for (int i = b * kPushLanes; i < end; ++i) {
          if (status[i] < 0) continue;
          bool lost = false;
          if constexpr (StatusDependentField<Field>) {
            const auto slot_field = field_for_status(field, status[i]);
            lost = mode.time_mode
                       ? advance_slot_to_zref(slot_field, tview, i, zref, h, wavelength_2pi)
                       : push_slot_z(slot_field, view, i, h, wavelength_2pi);
          } else {
            lost = advance_slot_to_zref(field, tview, i, zref, h, wavelength_2pi);
          }
          if (lost) mine.push_back(i);
        }
        continue;
      }
      int slots[kPushLanes];
      int count = 0;
      for (int i = b * kPushLanes; i < end; ++i)
        if (status[i] >= 0) slots[count++] = i;
      if (count == 0) continue;
      bool lost[kPushLanes];
      if (avx2)
        push_lanes_z_avx2<kPushLanes>(field, view, slots, count, h, wavelength_2pi, lost, cache);
      else
        push_lanes_z<kPushLanes>(field, view, slots, count, h, wavelength_2pi, lost, cache);
      for (int l = 0; l < count; ++l)
        if (lost[l]) mine.push_back(slots[l]);
    }
  }
  gather_step_losses(ts, team);
}

// Blocks of kPushLanes slots that push_states_steps carries through
// all steps together: their states stay in the first-level cache from step
// to step, while at each step they share the few planes of a field table
// around their common z.
inline constexpr int kStepTileBlocks = 32;
inline constexpr int kTileSlots = kStepTileBlocks * kPushLanes;
// A chunk of the statistics sums is made of whole tiles.
static_assert(kStatChunk % kTileSlots == 0);

// The live slots of the tile of slots first..min(first + kTileSlots,
// last + 1) - 1 through steps 1..nstep of length h, block by block in
// lockstep: lost(k, slot) for each slot lost in step k (the slot leaves
// its block), and after_step(k, slots, count) with the slots still live
// after step k, block by block (slots[b][0 .. count[b]-1], increasing).
// Step k is pushed in step_fields[k - 1] when given (a field with its
// memo of that step), else in field.
template <class Field, class Lost, class AfterStep>
inline void push_tile_steps(const Field& field, const SlotView& view, const std::int32_t* status, int first,
                            int last, double h, int nstep, double wavelength_2pi, const FirstStageCache& cache,
                            bool avx2, Lost&& lost_in, AfterStep&& after_step,
                            const Field* step_fields = nullptr) {
  int slots[kStepTileBlocks][kPushLanes];
  int count[kStepTileBlocks];
  for (int b = 0; b < kStepTileBlocks; ++b) {
    count[b] = 0;
    const int begin = first + b * kPushLanes;
    const int end = std::min(begin + kPushLanes, last + 1);
    for (int i = begin; i < end; ++i)
      if (status[i] >= 0) slots[b][count[b]++] = i;
  }
  for (int k = 1; k <= nstep; ++k) {
    const Field& fk = step_fields != nullptr ? step_fields[k - 1] : field;
    for (int b = 0; b < kStepTileBlocks; ++b) {
      if (count[b] == 0) continue;
      bool lost[kPushLanes];
      if (avx2)
        push_lanes_z_avx2<kPushLanes>(fk, view, slots[b], count[b], h, wavelength_2pi, lost, cache);
      else
        push_lanes_z<kPushLanes>(fk, view, slots[b], count[b], h, wavelength_2pi, lost, cache);
      // The lost slots leave the block; the others keep their order.
      int kept = 0;
      for (int l = 0; l < count[b]; ++l) {
        if (lost[l])
          lost_in(k, slots[b][l]);
        else
          slots[b][kept++] = slots[b][l];
      }
      count[b] = kept;
    }
    after_step(k, slots, count);
  }
}

// Every step 1..nstep of length h of the charge states iq_first..iq_last,
// tile by tile: the live slots of a tile of kStepTileBlocks blocks of
// kPushLanes consecutive slots of one charge state go through all steps
// before the next tile, each step block by block in lockstep, so their
// states and end-of-step derivatives stay in the processor's cache instead
// of streaming the whole beam through memory at every step. Only for a push
// in z in one field for every particle with nothing acting on the particles
// between steps; each particle gets exactly the pushes of nstep calls of
// push_charge_state. The work of all the states is handed to the threads
// one piece at a time as each thread becomes free (a particle's push does
// not depend on the thread that does it), so a thread slowed down by others
// on the machine does not hold the team back. cache[iq] holds the kept
// derivatives of state iq; step_fields as push_tile_steps takes them. In a
// field that is +0 everywhere the tiles go by the exact field-free map
// (push_tile_field_free), the start of the first step tested, and nothing
// is kept between steps; a tile is then made of whole runs of slots holding
// at most kFreeTileSlots live slots together (free_tile_last), so that
// where most of the beam is lost a tile still fills its lanes.
//
// With step_sums the statistics sums of the intermediate steps are taken on
// the way (add_step_sums, after prepare_step_sums): a piece is then a chunk
// of kStatChunk slots that one thread carries tile by tile in slot order,
// so each chunk's sums of a step add its particles in slot order as the
// statistics pass would (the whole chunks first, the shorter last chunks of
// the states after them, so that these fill the gaps at the end); else a
// piece is one tile.
//
// The losses are left in sim.transport.state_step_losses[iq] as
// (step << 32) + slot in increasing order.
template <class Field>
void push_states_steps(TransportContext& sim, const Field& field, int iq_first, int iq_last, double h, int nstep,
                       const FirstStageCache* cache, const Field* step_fields = nullptr,
                       bool step_sums = false) {
  TransportState& ts = sim.transport;
  const int max_threads = omp_get_max_threads();
  if (static_cast<int>(ts.thread_step_losses.size()) < max_threads)
    ts.thread_step_losses.resize(max_threads);
  if (static_cast<int>(ts.state_step_losses.size()) <= iq_last) ts.state_step_losses.resize(iq_last + 1);
  constexpr int kStates = kMaxChargeStates + 1;
  std::array<SlotView, kStates> views{};
  std::array<const std::int32_t*, kStates> status{};
  std::array<int, kStates> last{};
  struct Piece {
    int iq, first, last;
  };
  const int piece_slots = step_sums ? kStatChunk : kTileSlots;
  std::vector<Piece> pieces;
  std::vector<Piece> short_pieces;
  int slots_total = 0;
  const bool field_free = step_fields == nullptr && field_is_zero(field);
  for (int iq = iq_first; iq <= iq_last; ++iq) {
    views[iq] = slot_view(sim, iq);
    status[iq] = sim.particles.status[iq];
    last[iq] = last_slot(sim, iq);
    if (field_free && !step_sums) {
      for (int first = 0; first <= last[iq];) {
        const int end = free_tile_last(status[iq], first, last[iq]);
        pieces.push_back({iq, first, end});
        first = end + 1;
      }
    } else {
      for (int first = 0; first <= last[iq]; first += piece_slots)
        (!step_sums || last[iq] - first + 1 >= piece_slots ? pieces : short_pieces)
            .push_back({iq, first, std::min(last[iq], first + piece_slots - 1)});
    }
    slots_total += last[iq] + 1;
  }
  pieces.insert(pieces.end(), short_pieces.begin(), short_pieces.end());
  const int npieces = static_cast<int>(pieces.size());
  const double wavelength_2pi = sim.ref.wavelength_2pi;
  std::vector<std::vector<std::int64_t>>& per_thread = ts.thread_step_losses;
  const bool avx2 = cpu_has_avx2();
  const FreeAperture ap = free_aperture(field);
  static_assert(kTileSlots <= kFreeTileSlots);
  int team = 1;
  const bool fork = sim.forks.team(ParallelLoop::push_steps, slots_total >= kMinParallelSlots);
#pragma omp parallel if (fork)
  {
    // Losses as (state << 56) + (step << 32) + slot.
    std::vector<std::int64_t>& mine = per_thread[omp_get_thread_num()];
    mine.clear();
    // Read only after the region has ended: no barrier needed here.
#pragma omp single nowait
    team = omp_get_num_threads();
#pragma omp for schedule(dynamic, 1)
    for (int n = 0; n < npieces; ++n) {
      const int iq = pieces[static_cast<std::size_t>(n)].iq;
      const int first = pieces[static_cast<std::size_t>(n)].first;
      const int end = pieces[static_cast<std::size_t>(n)].last;
      const std::int64_t state_key = static_cast<std::int64_t>(iq) << 56;
      auto lost = [&](int k, int slot) { mine.push_back(state_key + (static_cast<std::int64_t>(k) << 32) + slot); };
      auto sums = [&](int k, const std::int32_t* live, int nlive) { add_step_sums(sim, k, iq, live, nlive); };
      if constexpr (kMayBeZeroField<Field>) {
        if (field_free) {
          for (int t = first; t <= end;) {
            const int tile_end = free_tile_last(status[iq], t, end);
            if (step_sums)
              push_tile_field_free(field, ap, views[iq], status[iq], t, tile_end, h, nstep, wavelength_2pi, true,
                                   avx2, lost, sums);
            else
              push_tile_field_free(field, ap, views[iq], status[iq], t, tile_end, h, nstep, wavelength_2pi, true,
                                   avx2, lost, nullptr);
            t = tile_end + 1;
          }
          continue;
        }
      }
      for (int t = first; t <= end; t += kTileSlots) {
        const int tile_end = std::min(end, t + kTileSlots - 1);
        push_tile_steps(
            field, views[iq], status[iq], t, tile_end, h, nstep, wavelength_2pi, cache[iq], avx2, lost,
            [&](int k, const int (&slots)[kStepTileBlocks][kPushLanes], const int (&count)[kStepTileBlocks]) {
              if (!step_sums || k >= nstep) return;
              std::int32_t live[kTileSlots];
              int nlive = 0;
              for (int b = 0; b < kStepTileBlocks; ++b)
                for (int l = 0; l < count[b]; ++l) live[nlive++] = slots[b][l];
              sums(k, live, nlive);
            },
            step_fields);
      }
    }
  }
  std::vector<std::int64_t> all;
  for (int t = 0; t < team; ++t) all.insert(all.end(), per_thread[t].begin(), per_thread[t].end());
  std::sort(all.begin(), all.end());
  for (int iq = iq_first; iq <= iq_last; ++iq) ts.state_step_losses[iq].clear();
  constexpr std::int64_t kStepSlot = (std::int64_t{1} << 56) - 1;
  for (const std::int64_t e : all) ts.state_step_losses[static_cast<std::size_t>(e >> 56)].push_back(e & kStepSlot);
}

// Marks the particles of step_losses lost in step k of element line n: status
// := -1, the lost.dat record with the state from before the failed step, and
// then z := the lab path position of the start of the step. z_from_entrance
// (cm) is where the particles' z counts from behind the element's entrance
// (an RFQ's cell entrance; 0 for other elements).
void record_step_losses(TransportContext& sim, int n, int iq, double s_prev, double z_from_entrance = 0.0);

// Beam out of the element and exit bookkeeping: misalign_out, the exit
// statistics, and the acceptance record or the plots. Field-map elements
// (field_map) write the field extraction output in the nominal pass.
void finish_element(TransportContext& sim, double length, bool field_map);

// The exit bookkeeping alone (acceptance record, field extraction output,
// imoved, plots), for elements that took the beam out and their exit
// statistics inside the step loop.
void exit_element(TransportContext& sim, double length, bool field_map);

// A field source that memoises per step what every particle shares in the
// push in z (the Enge profile at the stage positions z, z + h/2, z + h):
// prepare_step(z, h) is called before the particles of each step.
template <class Field>
concept StepMemoField = requires(Field& f, double z, double h) { f.source.prepare_step(z, h); };

// The variants of the stepping template.
struct ElementStepping {
  bool field_map = false;  // field-map element: time mode with iflag_dudt = 1, field extraction
  // Statistics after every step whatever IGRAPH, the beam taken out of the
  // element after the particles of the last step (the uds pattern).
  bool stat_every_step = false;
  // Called before the particles of charge state iq are pushed in each step.
  std::function<void(TransportContext&, int)> before_state;
  // Called after the exit statistics, before the exit bookkeeping.
  std::function<void(TransportContext&)> after_exit_stats;
};

// Steps 1..nstep of the current element (element line n) in the field
// `field`, then the exit of the element.
template <class Field>
void step_element(TransportContext& sim, int n, const Field& field, double length,
                  const ElementStepping& how) {
  const ReferenceBlock& r = sim.ref;
  const RefPath& path = sim.ref_path;
  StepGeometry& g = sim.transport.step;
  check_added_fields(sim);
  const StepMode mode{how.field_map && sim.config.iflag_dudt == 1};
  Field f = with_added_fields(sim, field);
  // A field-map element's field holds to its exit plane; the stages of the
  // last step that fall beyond it take the field of the plane, in z and in
  // time alike (FieldAt::z_exit).
  if (how.field_map) f.z_exit = g.exit_pz;
  // Nothing but the push changes a particle or the field between steps:
  // push in z, one field for every particle, no space-charge kick, no hook.
  const bool nothing_between = !mode.time_mode && !StatusDependentField<Field> &&
                               sim.current.scur < kScurMin && !how.before_state;
  // The end-of-step derivatives are then kept from step to step, except in
  // a field that is +0 everywhere, whose exact map needs none.
  const bool keep_first_stage = nothing_between && !field_is_zero(f);
  TransportState& ts = sim.transport;
  if (keep_first_stage) {
    const auto states = static_cast<std::size_t>(sim.config.NQTOT) + 1;
    if (ts.first_stage_k.size() < states) {
      ts.first_stage_k.resize(states);
      ts.first_stage_valid.resize(states);
    }
    for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
      const auto slots = static_cast<std::size_t>(last_slot(sim, iq)) + 1;
      if (ts.first_stage_k[iq].size() < 6 * slots) ts.first_stage_k[iq].resize(6 * slots);
      ts.first_stage_valid[iq].assign(slots, 0);
    }
  }
  // Nothing acts on the particles between two steps (no space charge, no
  // statistics per step, no hook): every charge state goes through all
  // steps tile by tile, and the losses are recorded afterwards in the
  // order of the steps.
  // With the plots on, the statistics of the intermediate steps are taken
  // on the way (step_sums_possible) and finished below in the order of the
  // steps.
  const bool plots = sim.config.IGRAPH == 1;
  const bool whole_element = ts.whole_element_push && nothing_between && !how.stat_every_step &&
                             (!plots || step_sums_possible(sim));
  if (whole_element) {
    // A field with a memo per step gets a copy per step with that step's
    // memo, prepared at the z the step-by-step loop below would give it.
    std::vector<Field> step_fields;
    if constexpr (StepMemoField<Field>) {
      step_fields.assign(static_cast<std::size_t>(r.nstep), f);
      double z_memo = 0.0;
      for (int k = 1; k <= r.nstep; ++k) {
        step_fields[static_cast<std::size_t>(k - 1)].source.prepare_step(z_memo, r.step_len);
        z_memo = z_memo + r.step_len;
      }
    }
    const Field* per_step = step_fields.empty() ? nullptr : step_fields.data();
    if (plots) prepare_step_sums(sim);
    std::array<FirstStageCache, kMaxChargeStates + 1> cache{};
    if (keep_first_stage)
      for (int iq = 1; iq <= sim.config.NQTOT; ++iq)
        cache[iq] = {ts.first_stage_k[iq].data(), ts.first_stage_valid[iq].data()};
    push_states_steps(sim, f, 1, sim.config.NQTOT, r.step_len, r.nstep, cache.data(), per_step, plots);
    std::vector<std::size_t> next(static_cast<std::size_t>(sim.config.NQTOT) + 1, 0);
    for (int k = 1; k <= r.nstep; ++k) {
      g.zref = path(k, kRefZ);
      g.bend_invR = 0.0;
      const double s_prev = path(k - 1, kRefS);
      for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
        const std::vector<std::int64_t>& lost = ts.state_step_losses[iq];
        std::size_t& j = next[static_cast<std::size_t>(iq)];
        ts.step_losses.clear();
        for (; j < lost.size() && (lost[j] >> 32) == k; ++j)
          ts.step_losses.push_back(static_cast<std::int32_t>(lost[j] & 0xffffffff));
        record_step_losses(sim, n, iq, s_prev);
      }
      if (plots && k < r.nstep) stat_from_step_sums(sim, k);
    }
    misalign_out(sim);
    stat(sim, r.nstep);
    if (how.after_exit_stats) how.after_exit_stats(sim);
    exit_element(sim, length, how.field_map);
    return;
  }
  // Start z of the current step as the push in z accumulates it.
  double z_start = 0.0;
  for (int k = 1; k <= r.nstep; ++k) {
    g.zref = path(k, kRefZ);
    const double s_prev = path(k - 1, kRefS);
    g.bend_invR = 0.0;
    if (sim.current.scur >= kScurMin) {
      sim.hooks.space_charge(sim, k);
      sim.hooks.sc_kick(sim, r.step_len);
    }
    if constexpr (StepMemoField<Field>) {
      if (!mode.time_mode) f.source.prepare_step(z_start, r.step_len);
    }
    for (int iq = 1; iq <= sim.config.NQTOT; ++iq) {
      if (how.before_state) how.before_state(sim, iq);
      FirstStageCache cache;
      if (keep_first_stage) cache = {ts.first_stage_k[iq].data(), ts.first_stage_valid[iq].data()};
      push_charge_state(sim, f, iq, r.step_len, mode, cache);
      record_step_losses(sim, n, iq, s_prev);
    }
    z_start = z_start + r.step_len;
    if (how.stat_every_step) {
      if (k == r.nstep) misalign_out(sim);
      stat(sim, k);
    } else if (k < r.nstep && sim.config.IGRAPH == 1) {
      stat(sim, k);
    }
  }
  if (!how.stat_every_step) {
    misalign_out(sim);
    stat(sim, r.nstep);
  }
  if (how.after_exit_stats) how.after_exit_stats(sim);
  exit_element(sim, length, how.field_map);
}

template <class Field>
void step_element(TransportContext& sim, int n, const Field& field, double length, bool field_map) {
  ElementStepping how;
  how.field_map = field_map;
  step_element(sim, n, field, length, how);
}

}  // namespace linac
