// The checks a beam-state file passes as it is read: one small function per
// kind of content, so that every record of every layout takes the same
// check for the same kind of value. Each stops the run with
// " beam-state file <file>, record <n>: ..." naming the value and what is
// allowed. Records are numbered from 1 in file order, the layout mark of
// the later layouts included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/constants.hpp"
#include "common/input_ranges.hpp"
#include "common/records.hpp"
#include "numerics/random.hpp"
#include "platform/unformatted.hpp"

namespace linac::state_check {

// An element frame is built by one rotation per bending element from the
// unit axes; each rotation leaves its product off orthonormal by a few
// units of rounding (2.2e-16), so even 2000 bends in a row, restarted again
// and again, stay below 1e-12. A frame whose axes are off by more than this
// was not written by the program: a damaged or hand-altered one is off by
// order 1.
inline constexpr double kFrameTolerance = 1e-9;

// Reads the next record, number `record` of the file, which layout
// `layout` gives `bytes` bytes holding `content` (as a message names it).
// A missing record, or one of any other length, stops the run.
RecordIn record(UnformattedIn& in, std::string_view file, std::int32_t layout, long record, std::size_t bytes,
                std::string_view content);

// The file must end after record `last`, the last its layout and counts
// give it.
void file_end(UnformattedIn& in, std::string_view file, std::int32_t layout, long last);

// v is a finite number.
void finite(std::string_view file, long record, double v);

// The count or index v (named by `what`) lies in lo..hi.
void count(std::string_view file, long record, std::string_view what, std::int64_t v, std::int64_t lo,
           std::int64_t hi);

// v is finite and lo <= v <= hi.
void within(std::string_view file, long record, std::string_view what, double v, double lo, double hi);

// What a field of the file may hold, as the table of the file's fields
// gives it beside the field (beam/beam_state.cpp): the reader checks each
// value against it, and the tests set each field just past it.
struct Bound {
  enum class Kind : std::uint8_t {
    finite,   // any finite number (a value no line or member bounds further)
    range,    // lo <= v <= hi
    above,    // lo < v <= hi
    nonzero,  // lo <= v <= hi, v != 0 (nor -0)
    open,     // lo < v < hi
    count,    // an integer in lo..hi
  };
  Kind kind = Kind::finite;
  double lo = 0.0, hi = 0.0;
  std::string_view unit{};  // appended to the value and the range in a message, such as " cm"

  static constexpr Bound any() { return {}; }
  static constexpr Bound within(double lo, double hi, std::string_view unit = {}) {
    return {Kind::range, lo, hi, unit};
  }
  static constexpr Bound positive(double hi, std::string_view unit = {}) { return {Kind::above, 0.0, hi, unit}; }
  static constexpr Bound not_zero(double lo, double hi) { return {Kind::nonzero, lo, hi, {}}; }
  static constexpr Bound inside(double lo, double hi) { return {Kind::open, lo, hi, {}}; }
  static constexpr Bound counts(std::int64_t lo, std::int64_t hi) {
    return {Kind::count, static_cast<double>(lo), static_cast<double>(hi), {}};
  }
  // Whether v is allowed.
  bool holds(double v) const;
};

// The value v of the field `what` holds its bound.
void bounded(std::string_view file, long record, std::string_view what, double v, const Bound& b);

// A statistic of the file (what, its value saved) that the particles it was
// taken from give otherwise (fresh).
[[noreturn]] void refuse_statistic(std::string_view file, long record, std::string_view what, double saved,
                                   double fresh);

// The bounds of the phases a file holds, rad. The reference's exit phase
// and the charge states' mean phases lie among the particles' phases
// (inside a phase chain and inside an RFQ those are absolute), within the
// bound of a particle's phase: a chain's exit phase grows by L/(beta
// lambda/2pi) over every element, past the 1e5 deg of the chain's opening
// line within tens of metres at low energy. An element's RF phase is set by
// its lattice line (every number of a line within 1e15, here deg).
inline constexpr double kMaxBeamPhase = input_range::kMaxPhaseRad;
inline constexpr double kMaxElementPhase = input_range::kMaxLatticeNumber * kDegToRad;

// An element frame (`which`: "entrance" or "exit"): a finite origin, and
// axes that are unit vectors at right angles forming a right-handed set,
// to kFrameTolerance.
void frame(std::string_view file, long record, std::string_view which, const Frame& f);

// The random stream as a run leaves it, so that it goes on drawing where
// that run's stream stood: its flags consistent (the one-time set-up comes
// before the seed; a stream set up has its seed set), the variant a run
// draws from (1 once set up, 0 before), a member that the set-up takes or
// that the variant draws from (never one that draws zeros for ever), and
// none of the shuffle tables or the register that only the other variants
// fill: not marked filled, every entry and index 0.
void stream(std::string_view file, long record, const RnState& s);

}  // namespace linac::state_check
