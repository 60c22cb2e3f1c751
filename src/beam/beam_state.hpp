// The beam-state file: the whole beam, the run scalars and the output
// requests pending at its place that a later pass or a later run needs,
// saved to or restored from one unformatted file (ini_dis.dat,
// corr_dis.dat, scratch.#NN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "beam/beam_state_checks.hpp"
#include "beam/stats.hpp"
#include "common/records.hpp"
#include "numerics/random.hpp"

namespace linac {

struct BeamContext;

// The file opens with a record of two integers, the tag and the layout
// version. The tag's bytes read "BEAM" in a dump of the file.
inline constexpr std::int32_t kStateFileTag = 0x4D414542;
// Version 2 adds the record of the requests pending at the save point;
// version 3 the records of the save point's place and of the random
// stream; version 4 the record of the state lattice lines leave for later
// lines, the test particles behind the beam and each particle's z (where a
// lost one was lost); version 5 adds to that record the statistics the save
// line's rows showed. Versions 1 (files without the mark) to 4 are still
// read, without what they do not hold.
inline constexpr std::int32_t kStateFileVersion = 5;

// Byte count of the run scalars' record (36 scalars): 7 + 1 + 2 reals of 8
// bytes, 10 + 4 + 12 integers of 4 bytes. A file whose first record has
// this length is of the first layout.
inline constexpr int kStateScalarBytes = 184;
// Byte count of the pending requests' record: 6 integers, 7 reals.
inline constexpr int kStateRequestBytes = 6 * 4 + 7 * 8;
// Byte count of the save point's place: 26 reals (the element phase, the
// path excess, two frames of an origin and three axes), one integer.
inline constexpr int kStatePlaceBytes = 26 * 8 + 4;
// Byte count of the random stream's record: 9 integers, the two shuffle
// tables as reals, the register's integers.
inline constexpr int kStateStreamBytes = 9 * 4 + 2 * kRnShuffleSize * 8 + kRnRegisterSize * 4;
// The statistics a run held at its save point, from which the save line's
// rows were written (layout 5): the out.dat record of the save position
// and its two counts, the moments of the whole beam that a line behind it
// reads before the next statistics are taken (a prmtr trace block), and
// per charge state the centroids and covariances that out_q.dat prints
// with the reference beta*gamma (and a prmtr iflag_t line reads). A run restarted there shows them on its entrance
// row and its save line's rows, so those are the saving run's even where a
// line just in front of the save line changed what the statistics take
// (the harmonic, the charge-state range, time mode) after they were taken;
// every later row is taken afresh, as in the saving run.
struct SaveStatistics {
  ElementStatsRow row;
  BeamMoments moments;
  std::array<std::array<double, 7>, kMaxChargeStates + 1> centroids{};
  std::array<Sym6, kMaxChargeStates + 1> sigma{};
  double betgam0 = 0.0;
  std::int32_t live = 0;  // live particles at the save position
  std::int32_t lost = 0;  // particles lost in the line whose row the save position shows
};

// Byte count of the statistics of the save line's rows in record 8 (layout
// 5 on): the row, the moments, the centroids and the covariances whole
// (every member a real), betgam0 and the two counts.
inline constexpr int kStateSaveStatisticsBytes =
    static_cast<int>(sizeof(ElementStatsRow) + sizeof(BeamMoments) + sizeof(SaveStatistics::centroids) +
                     sizeof(SaveStatistics::sigma)) +
    8 + 2 * 4;
// Byte count of record 8, the record of the state lattice lines leave for
// later lines, in a file of layout `version` (4 on): the carried values
// that layout holds, the save row, the test-particle count of every charge
// state and, from layout 5 on, the statistics of the save line's rows.
int state_lines_bytes(std::int32_t version);
// Byte count of a particle record: 6 reals, the status, Q/A, and from
// layout 4 on z.
inline constexpr int kStateParticleBytes = 7 * 8 + 4;
inline constexpr int kStateParticleBytesV4 = kStateParticleBytes + 8;

// The values lattice lines in front of the save point set for the lines
// behind it that no other record of the file holds (layout 4): the
// statistics' energy acceptance (a filtr line) and limit, the RFQ aperture
// factor, the bend set-up mode, the particle-file layout and the rms.dat
// switch (prmtr aperRFQ, init_COSY, write_ascii, iwrite_rms). Each member
// has its row in the list of carried values (beam/beam_state.cpp), which
// says which line sets it, where the run holds it, what its line allows
// and from which layout on the file holds it; the build stops while a
// member lacks its row.
struct LineSettings {
  double DWWACC = 0.0;
  double DWWMAX = 0.0;
  double aperRFQ = 0.0;
  std::int32_t init_COSY = 0;
  std::int32_t write_ascii = 0;
  std::int32_t iwrite_rms = 0;
};

// Where the save was made, for the first rows of a run restarted there: the
// save line (element line), the design energy the saving run had there
// (keV/u), the position its statistics row shows (cm), the reference phase
// its statistics took as origin (rad), and whether an element saved the
// beam between its steps (the RFQ after a cell), so that the restarted run
// repeats that row rather than the save line's.
struct SaveRow {
  std::int32_t line = 0;
  double line_energy = 0.0;
  double z = 0.0;
  double origin_phase = 0.0;
  bool inside_element = false;
};

// What a beam-state file holds of its save point besides the beam and the
// run scalars. Reading a file puts it here and nowhere else: only a run
// restarted from the file takes it up (a file read back between passes
// leaves the run's own frame, reference and stream alone).
struct SavePoint {
  std::int32_t layout = 0;   // layout version of the file read
  bool held = false;         // the file holds it (layout 3 on)
  double elem_phase = 0.0;   // element phase of the save position as wtmp.dat lists it, rad
  std::int32_t lost = 0;     // particles lost in the line whose statistics that position shows
  double z_offset = 0.0;     // bending-magnet path excess over the lattice lengths so far, cm
  ElementFrame frame;        // element frame there, entrance and exit copies
  RnState stream;            // the random stream, as the next draw would find it
  bool lines_held = false;   // the file holds the two below (layout 4 on)
  LineSettings settings;     // values set by lattice lines in front of the save point
  SaveRow row;               // where the save was made
  bool stats_held = false;   // the file holds the one below (layout 5 on)
  SaveStatistics stats;      // the statistics its rows showed
  // Where the file holds the run scalars, this place and the line
  // settings (record numbers), for the checks that only a run restarted
  // from the file makes.
  long scalars_record = 0;
  long place_record = 0;
  long lines_record = 0;
};

// mode holding "read" anywhere (any case) restores the file into the
// fields it holds; otherwise "write" anywhere saves them; any other mode
// stops the run with " Wrong argument in subroutine State ". Reading a
// missing file stops the run naming it and creates nothing. Every record
// is checked as it is read (beam/beam_state_checks.hpp): its length as the
// layout gives it, counts against the capacities before they are used,
// and the values against what a run can leave; a refusal names the file
// and the record. A record past the last is refused too.
void State(BeamContext& sim, std::string_view name, std::string_view mode);

// Puts the values the lines in front of a save point left, those its
// file's layout holds, where the run holds them.
void restore_line_settings(BeamContext& sim, const SavePoint& sp);

// The lattice line whose state a field of the beam-state file carries to
// the lines behind the save point: a prmtr line of the parameter `name`
// or a line of the keyword `name`.
struct Carrier {
  enum class Kind : std::uint8_t { none, prmtr, keyword };
  Kind kind = Kind::none;
  std::string_view name{};
};

// A field of a beam-state file of the current layout, as the reader checks
// it: its record (the layout mark record 1), its byte offset in the
// record, whether it is a 32-bit integer (else a 64-bit real), its name as
// a refusal gives it, what it may hold and the line whose state it
// carries (none: the beam's own, or state no later line reads).
struct StateField {
  long record = 0;
  std::size_t offset = 0;
  bool integer = false;
  std::string name;
  state_check::Bound bound;
  Carrier carrier;
};

// Every line whose state the beam-state file carries, with the fields that
// hold it (each name once, without its index or charge state) and their
// records in ascending order, or the particle records. This is the list
// from which a restart's table of carried state is made.
struct CarriedState {
  Carrier carrier;
  std::vector<std::string> fields;
  std::vector<long> records;
  bool particle_records = false;
};
std::vector<CarriedState> carried_state();
// Every field of the run scalars, the pending requests, the place, the
// line settings and statistics and the particle records of the file sim
// would write, or has read (its save point), in file order, with its
// bound for that file.
std::vector<StateField> beam_state_fields(BeamContext& sim);

// The statistics of position pos as sim holds them, and the reverse: pos
// shows them (its out.dat record and counts), the whole beam's moments,
// each state's centroids and covariances and the reference beta*gamma
// become them.
SaveStatistics save_statistics_at(const BeamContext& sim, std::int32_t pos);
void show_save_statistics(BeamContext& sim, std::int32_t pos, const SaveStatistics& stats);

// The statistics of the save line's rows a file holds (saved) against those
// the run takes afresh from the particles of the file (fresh), where those
// are the particles they were taken from: of the out.dat record the
// transverse ones (rms sizes, centroids, largest excursions, Twiss
// functions, the emittances as multiples of the reference beta*gamma) and
// the mean energy; the centroid and covariances of x, x', y, y' of the
// whole beam and of each charge state of the statistics range (range), and
// each state's mean energy (without energies: none, where the line that
// took them changed the particles' speeds behind them). A value that does
// not agree with its fresh one to 1e-9 of its size (a centroid's or a
// covariance's also of its plane's spread, a Twiss alpha's also of 1)
// stops the run naming the file, the record, the value and what the
// particles give.
void check_save_statistics(std::string_view file, long record, const SaveStatistics& saved,
                           const SaveStatistics& fresh, StateRange range, bool energies);

// Saves the beam as State's "write" does, from inside an element between
// its steps (the RFQ after a cell): save_line is the scrch line that asked
// for it and z (cm) the position of the statistics row the element wrote
// last; the reference phase at the end of the element's last step is the
// origin of those statistics.
void save_state_inside_element(BeamContext& sim, std::string_view name, std::int32_t save_line, double z);

}  // namespace linac
