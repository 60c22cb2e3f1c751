/*
 * Carries out the checks a beam-state file's records pass as they are read. Each check either
 * returns or ends in refuse, which prefixes the file and the record number and stops the run
 * through fatal. The reader calls record for each record's length before taking its fields, then
 * the value checks, and file_end once its layout and counts give the last record. Bound::holds and
 * bounded serve the per-field bounds of the table of fields, while frame and stream each test a
 * whole structure at once.
 */
#include "beam/beam_state_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/input_ranges.hpp"
#include "platform/fatal.hpp"

namespace linac::state_check {

namespace {

// Every refusal goes through here, so all messages share one prefix; being [[noreturn]], it lets
// callers such as bounded end a switch case without break.
[[noreturn]] void refuse(std::string_view file, long record, const std::string& what) {
  fatal(fmt::format(" beam-state file {}, record {}: {}", file, record, what));
}

std::string vector_text(const std::array<double, 3>& v) { return fmt::format("({}, {}, {})", v[0], v[1], v[2]); }

}  // namespace

// End of file is tested before reading, so a missing record gets its own message instead of a
// failed read; the length is compared before any field is taken from the record.
RecordIn record(UnformattedIn& in, std::string_view file, std::int32_t layout, long record, std::size_t bytes,
                std::string_view content) {
  if (in.at_end())
    refuse(file, record,
           fmt::format("the file ends here; layout {} has {} bytes of {} in this record", layout, bytes, content));
  RecordIn rec = in.read();
  if (rec.bytes_left() != bytes)
    refuse(file, record,
           fmt::format("{} bytes; the layout has {} ({}, layout {})", rec.bytes_left(), bytes, content, layout));
  return rec;
}

// The record named is last + 1, the first one past what the layout allows.
void file_end(UnformattedIn& in, std::string_view file, std::int32_t layout, long last) {
  if (!in.at_end())
    refuse(file, last + 1,
           fmt::format("a record past the last; layout {} with the file's counts of charge states and "
                       "particles ends at record {}",
                       layout, last));
}

void finite(std::string_view file, long record, double v) {
  if (!std::isfinite(v)) refuse(file, record, fmt::format("value {}; every value must be a finite number", v));
}

void count(std::string_view file, long record, std::string_view what, std::int64_t v, std::int64_t lo,
           std::int64_t hi) {
  if (v < lo || v > hi) refuse(file, record, fmt::format("{} = {} is outside {}..{}", what, v, lo, hi));
}

void within(std::string_view file, long record, std::string_view what, double v, double lo, double hi) {
  bounded(file, record, what, v, Bound::within(lo, hi));
}

// range and count rest on input_range::within; above and open test finiteness themselves besides
// their strict comparisons.
bool Bound::holds(double v) const {
  switch (kind) {
    case Kind::finite:
      return std::isfinite(v);
    case Kind::range:
    case Kind::count:
      return input_range::within(v, lo, hi);
    case Kind::above:
      return std::isfinite(v) && v > lo && v <= hi;
    case Kind::nonzero:
      // -0.0 == 0.0 in IEEE comparison, so this also refuses a negative zero, as the header's "nor
      // -0" requires.
      return input_range::within(v, lo, hi) && v != 0.0;
    case Kind::open:
      return std::isfinite(v) && v > lo && v < hi;
  }
  // Reached only for a kind value outside the enumerators.
  return false;
}

// Each case calls refuse, which does not return, so no case falls through into the next; a count's
// message carries no unit.
void bounded(std::string_view file, long record, std::string_view what, double v, const Bound& b) {
  if (b.holds(v)) return;
  using K = Bound::Kind;
  const std::string_view u = b.unit;
  switch (b.kind) {
    case K::finite:
      refuse(file, record, fmt::format("{} = {}{}; every value must be a finite number", what, v, u));
    case K::count:
      refuse(file, record, fmt::format("{} = {} is outside {}..{}", what, v, b.lo, b.hi));
    case K::range:
      refuse(file, record, fmt::format("{} = {}{}; allowed range [{}, {}]{}", what, v, u, b.lo, b.hi, u));
    case K::above:
      refuse(file, record, fmt::format("{} = {}{}; allowed range ({}, {}]{}", what, v, u, b.lo, b.hi, u));
    case K::nonzero:
      refuse(file, record,
             fmt::format("{} = {}{}; allowed range [{}, {}]{} without 0", what, v, u, b.lo, b.hi, u));
    case K::open:
      refuse(file, record, fmt::format("{} = {}{}; allowed range ({}, {}){}", what, v, u, b.lo, b.hi, u));
  }
}

void refuse_statistic(std::string_view file, long record, std::string_view what, double saved, double fresh) {
  refuse(file, record,
         fmt::format("{} = {}, but the particles of the file, from which it was taken, give {}; the statistics "
                     "of the save line's rows are those of its beam",
                     what, saved, fresh));
}

void frame(std::string_view file, long record, std::string_view which, const Frame& f) {
  for (const double v : f.origin)
    if (!std::isfinite(v))
      refuse(file, record,
             fmt::format("the element frame's {} origin {}; every value must be a finite number", which,
                         vector_text(f.origin)));
  // The largest departure of A A^T from the unit matrix and of x cross y
  // from z, for the rows x, y, z of A; NaN (from non-finite axes or their
  // overflow) counts as off without bound.
  const auto& a = f.axes;
  // An exact frame gives off = 0: each diagonal dot product is 1, each off-diagonal one 0, and x
  // cross y equals z.
  double off = 0.0;
  auto note = [&off](double d) {
    off = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(off, std::fabs(d));
  };
  // Entry (i, j) of A A^T minus the unit matrix, with rows a[0], a[1], a[2] as the axes x, y, z.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      note(a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2] - (i == j ? 1.0 : 0.0));
  // For k = 0, k1 = 1 and k2 = 2, giving x1*y2 - x2*y1 - z0, the first component of x cross y
  // minus z's; all three components are checked.
  for (int k = 0; k < 3; ++k) {
    const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
    note(a[0][k1] * a[1][k2] - a[0][k2] * a[1][k1] - a[2][k]);
  }
  // Written as !(off <= ...) so that an infinite off, which note sets for NaN, is refused as well.
  if (!(off <= kFrameTolerance))
    refuse(file, record,
           fmt::format("the element frame's {} axes x = {}, y = {}, z = {} are off unit vectors at right "
                       "angles forming a right-handed set by {:.3g}; allowed {:g}",
                       which, vector_text(a[0]), vector_text(a[1]), vector_text(a[2]), off, kFrameTolerance));
}

void stream(std::string_view file, long record, const RnState& s) {
  // The two flags together allow only two states: not set up and not seeded (a clock-seeded run
  // yet to draw), or set up and seeded.
  if (s.init_needed && s.seed_set)
    refuse(file, record,
           "the random stream's one-time set-up is still to run while its seed is set; a run sets its "
           "stream up before it seeds it");
  // A run seeded from the clock that has not drawn yet keeps both flags 0:
  // its first draw sets the stream up and takes a fresh clock seed, as the
  // saving run's would have. Set up without a seed, no run leaves it.
  if (!s.init_needed && !s.seed_set)
    refuse(file, record,
           "the random stream is set up but its seed is not set: its next draw would take a seed from the "
           "clock instead of going on with the saving run's stream");
  // A run draws from the congruential variant 1 alone, which its set-up
  // selects (0 before it); the other variants, and the shuffle tables and
  // the register that only they fill, are never selected by a run.
  const std::int32_t variant = s.init_needed ? 0 : 1;
  // The allowed variant follows from init_needed alone: 0 before the set-up, 1 after it.
  if (s.option != variant)
    refuse(file, record,
           fmt::format("variant of the random stream = {}; a run draws from variant 1 once its stream is set "
                       "up (0 before), never from another",
                       s.option));
  // Variant 1 steps the member; 0 and 2^31 - 1 step to 0 for ever.
  count(file, record, "member of the random stream", s.seed, 1, kRnModulus - 1);
  // The flags of the three stores that only the other variants fill; any one marked filled is
  // refused.
  const struct {
    bool filled;
    const char* what;
  } tables[] = {{s.table_filled, "shuffle table"},
                {s.table_r4_filled, "single-precision shuffle table"},
                {s.reg_filled, "register"}};
  for (const auto& t : tables)
    if (t.filled)
      refuse(file, record,
             fmt::format("the {} of the random stream is marked filled; variant 1, the one a run draws from, "
                         "fills none",
                         t.what));
  // Every entry of those stores must be exactly 0, the value a run that only draws from variant 1
  // leaves there.
  auto unused = [&](const char* what, int k, double v) {
    if (v != 0.0)
      refuse(file, record,
             fmt::format("entry {} of the {} of the random stream is {}; a run leaves it 0 (variant 1 draws "
                         "without it)",
                         k, what, v));
  };
  // Entries 1 through kRnShuffleSize are checked, and a message names an entry by that same number
  // k.
  for (int k = 1; k <= kRnShuffleSize; ++k) unused("shuffle table", k, s.table[static_cast<std::size_t>(k)]);
  for (int k = 1; k <= kRnShuffleSize; ++k)
    unused("single-precision shuffle table", k, s.table_r4[static_cast<std::size_t>(k)]);
  for (int k = 1; k <= kRnRegisterSize; ++k) unused("register", k, s.reg[static_cast<std::size_t>(k)]);
  if (s.reg_i != 0 || s.reg_j != 0)
    refuse(file, record,
           fmt::format("register indices i = {} and j = {} of the random stream; a run leaves them 0 (variant 1 "
                       "draws without the register)",
                       s.reg_i, s.reg_j));
}

}  // namespace linac::state_check
