// The common road of the field-map elements: elements whose field a table
// or a lens formula gives over a straight length of lattice. Every one
// follows the stepping template and takes what differs from keyword to
// keyword from a descriptor row: the columns of the line, the type code,
// the table and its kind, which field scale takes the relative field error
// and which the one-shot scan factor, how the step count is found, and the
// statistics pattern. Each keyword's row and driver stand in the file named
// after the keyword (quad, mult, sol, uds, comb, einz, ...).
#pragma once

#include <cstdint>
#include <string_view>

#include "elements/enge.hpp"
#include "fieldtables/fieldtables_context.hpp"
#include "fieldtables/table_fields.hpp"
#include "transport/stepping.hpp"

namespace linac {

// Field scales of an element that a factor may act on (bit set).
enum FieldScaleBit : unsigned {
  kScaleNone = 0,
  kScaleField1 = 1,  // field1 (magnetic scale)
  kScaleField2 = 2,  // field2 (electric scale)
  kScaleMult1 = 4,   // mult_coef(1) (quadrupole component of a multipole)
};

// Where the step count of a line comes from.
enum class StepRule {
  line,          // I11 of the line; 0 is refused
  line_or_iint,  // I11, IINT when 0 (sol)
  p4,            // nint(P4) (comb)
};

// The field table of an element.
enum class TableLoad {
  none,         // a formula (the Enge lenses)
  eh_ems,       // 3-D static table, read at every run
  eh_ems_cached,  // 3-D static table, read again only for another number (uds)
  solenoid,     // on-axis solenoid table, cached (sol)
  two_2d,       // two 2-D tables (comb)
};

// One row of the keyword table. Column numbers name P1..P11 of the line; 0
// means the line does not give the value.
struct FieldMapKind {
  std::string_view keyword;
  std::int32_t itype;
  int len_col;          // element length L
  int field1_col = 0;   // field1
  int field2_col = 0;   // field2
  int eff_len_col = 0;  // effective length of a lens
  int ap_col = 0;       // aperture radius
  int mult_col = 0;     // first of the multipole coefficients mult_coef(1..)
  int mult_count = 0;   // how many of them
  TableLoad table;
  std::int32_t table_kind;  // what the 3-D table holds: 0 E, 1 B, 2 E and B
  std::int32_t table_sym;   // symmetry class; -1: as the dispatcher left it
  unsigned error_scales;    // scales multiplied by 1 + rel_field_error
  unsigned scan_scales;     // scales multiplied by the scan factor
  StepRule steps;
  bool enge = false;          // lens with Enge fringes: coefficients loaded, gap 2 ap
  bool sets_ifringe = false;  // ifringe := I12 of the line
  bool axial_2d = false;      // a 2-D r-z table when IAXIAL is 1 (einz, deck)
  int extension_col = 0;      // field-free extension added to the table length (uds)
  int half_size_cols = 0;     // first of the horizontal and vertical aperture half sizes (ecorr); 0: the radius
  // The keyword's own rules on its line, after it is read and before the
  // element is placed (checks, fixed scales); nullptr none.
  void (*line_rules)(FieldTablesContext& sim, int n, const FieldMapKind& k) = nullptr;
  // The keyword's own entries in the nominal pass's history, made before
  // its design particle is pushed; nullptr none.
  void (*nominal_pass)(FieldTablesContext& sim) = nullptr;
};

// Stops the run: aperture column col of element line n holds ap, which the
// element's field or aperture test cannot take (why).
[[noreturn]] void refuse_aperture(const FieldTablesContext& sim, int n, int col, double ap, const char* why);

// The rows of the field-map keywords, each defined in the keyword's file.
extern const FieldMapKind kQuadKind;
extern const FieldMapKind kEquadKind;
extern const FieldMapKind kMultKind;
extern const FieldMapKind kM5Kind;
extern const FieldMapKind kUdsKind;
extern const FieldMapKind kSolKind;
extern const FieldMapKind kCombKind;
extern const FieldMapKind kEinzKind;
extern const FieldMapKind kEq3dKind;
extern const FieldMapKind kEhexKind;
extern const FieldMapKind kSol3dKind;
extern const FieldMapKind kEh3dKind;
extern const FieldMapKind kDeckKind;
extern const FieldMapKind kEcorrKind;
extern const FieldMapKind kExtrcKind;

// The row of a keyword (five characters, blank-filled or trimmed); nullptr
// for a keyword that is not a field-map element.
const FieldMapKind* field_map_kind(std::string_view keyword);

// The common road of a field-map element up to its particle loop: position,
// line, placement (and the return of the error-drawing pass), the Enge
// coefficients or the table, the reference path and particle, the beam into
// the element with its entrance statistics, the scan factor and the field
// error. Returns false in the error-drawing pass.
bool enter_field_map(FieldTablesContext& sim, int n, const FieldMapKind& k);

// The stepping variant of a field-map element: the time mode when
// iflag_dudt is 1, and the field extraction output at its exit.
ElementStepping field_map_stepping();

// The stepping of a field-map element on its source, with the superimposed
// field composed when it is on.
template <class Source>
void step_field_map(FieldTablesContext& sim, int n, const FieldMapKind& k, const Source& source,
                    const ElementStepping& how);

// An Enge lens (quad, equad, mult, m5) on the field source make gives.
template <class Source>
void run_lens(FieldTablesContext& sim, std::int32_t n, const FieldMapKind& k,
              Source (*make)(const TransportContext&)) {
  if (!enter_field_map(sim, n, k)) return;
  step_field_map(sim, n, k, make(sim), field_map_stepping());
}

// A static-table element (einz, deck, eq3d, sol3d, eh3d, extrc) on its 3-D
// table, or on its 2-D table for einz and deck when IAXIAL is 1.
void run_table(FieldTablesContext& sim, std::int32_t n, const FieldMapKind& k);

// What field-map line n, run as an element, leaves for later lines, set
// again without running it (a restarted run replays the lines in front of
// its start): a quad or mult line its fringe position, which the m5 and
// equad lines use; a uds or table-model sol line of a table number above 0
// its table, read again as the line read it (without the read's outputs)
// and kept as its type's last, which a later line of number 0 (uds) or
// below 0 (sol) reuses. The caller passes only lines that run as field-map
// elements (not a quad or sol of the matrix model); other keywords are
// left alone. A table that cannot be read stops the run naming line n.
void replay_field_map_line(FieldTablesContext& sim, std::int32_t n);

// Step count of element line n by its rule: a count of 0 (where the line must
// give one) or above the capacity stops the run naming the element.
std::int32_t field_map_step_count(const FieldTablesContext& sim, int n, const FieldMapKind& kind);

// The two Enge coefficient sets in use for element type itype: P1..P6 of
// the enge lines that named them (enge_src), else the given defaults.
void load_enge_coefficients(FieldTablesContext& sim, std::int32_t itype, const EngeSet& defaults);

// The one-shot scan factor and then the relative field error on the scales
// of the element (after the entrance statistics, so the design particle sees
// the unscaled field).
void apply_scan_and_field_error(FieldTablesContext& sim, const FieldMapKind& kind);

// The element length a field-map element is placed and stepped over.
double placed_length(const FieldTablesContext& sim, int n, const FieldMapKind& k);

template <class Source>
void step_field_map(FieldTablesContext& sim, int n, const FieldMapKind& k, const Source& source,
                    const ElementStepping& how) {
  const double L = placed_length(sim, n, k);
  with_added_fields(sim, source, [&](const auto& field) { step_element(sim, n, field, L, how); });
}

}  // namespace linac
