// The keyword rows of the field-map elements: every field-map keyword the
// dispatcher runs has its row (which the restart's replay finds by the
// keyword), no other keyword has one, and each driver runs on its own row:
// the element type code, the length column of its line and what its
// field table holds as the input documents give them.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/text_utils.hpp"
#include "control/dispatcher.hpp"
#include "elements/fieldmap.hpp"
#include "run/sim.hpp"
#include "support/element_run.hpp"

namespace linac {
namespace {

using testing::ElementRun;

// What a static 3-D table eh_EMS.#NN holds for the element, as
// docs/inputs.md gives it: E for the electrostatic elements (einz, deck,
// eq3d, ehex, ecorr, uds; extrc too, whose file may add B by its flag),
// B for the solenoid sol3d, both for eh3d; none for the elements whose
// field is a formula, an on-axis table or 2-D tables.
constexpr std::int32_t kNoTable = -1, kHoldsE = 0, kHoldsB = 1, kHoldsEB = 2;

// The field-map drivers of the dispatcher: handler, element type code,
// the columns whose sum is the element length (uds: table length P1 plus
// its field-free extension P4) and what its 3-D table holds.
struct FieldMapCase {
  HandlerId handler;
  std::int32_t itype;
  int len_col;
  int extra_len_col;
  std::int32_t holds;
};

constexpr FieldMapCase kCases[] = {
    {HandlerId::quad_element, 4, 2, 0, kNoTable},   {HandlerId::equad_element, 17, 2, 0, kNoTable},
    {HandlerId::mult_element, 8, 1, 0, kNoTable},   {HandlerId::m5_element, 29, 1, 0, kNoTable},
    {HandlerId::uds_element, 22, 1, 4, kHoldsE},    {HandlerId::sol_element, 2, 2, 0, kNoTable},
    {HandlerId::comb_element, 30, 2, 0, kNoTable},  {HandlerId::einz_element, 16, 2, 0, kHoldsE},
    {HandlerId::eq3d_element, 15, 2, 0, kHoldsE},   {HandlerId::ehex_element, 28, 2, 0, kHoldsE},
    {HandlerId::sol3d_element, 18, 2, 0, kHoldsB},  {HandlerId::eh3d_element, 25, 3, 0, kHoldsEB},
    {HandlerId::deck_element, 11, 2, 0, kHoldsE},   {HandlerId::ecorr_element, 32, 1, 0, kHoldsE},
    {HandlerId::extrc_element, 21, 2, 0, kHoldsE},
};

const FieldMapCase* field_map_case(HandlerId h) {
  for (const auto& c : kCases)
    if (c.handler == h) return &c;
  return nullptr;
}

TEST(FieldMapKind, EveryFieldMapKeywordOfTheDispatcherHasItsRow) {
  std::set<std::string> field_map_keywords;
  int found[std::size(kCases)] = {};
  for (const DispatchEntry& e : dispatch_table()) {
    const FieldMapCase* c = field_map_case(e.handler);
    if (c == nullptr) continue;
    ++found[c - kCases];
    field_map_keywords.insert(trimmed(e.keyword));
    const FieldMapKind* k = field_map_kind(e.keyword);
    ASSERT_NE(k, nullptr) << "no row for the dispatcher's field-map keyword '" << e.keyword << "'";
    EXPECT_EQ(k->keyword, trimmed(e.keyword));
    EXPECT_EQ(k->itype, c->itype) << e.keyword;
    EXPECT_EQ(field_map_kind(trimmed(e.keyword)), k) << e.keyword;
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(found[i], 1) << "field-map handler " << static_cast<int>(kCases[i].handler)
                           << " is not in the dispatcher's table once";
  // Every other keyword (commands, the other elements) has no row, so the
  // replay leaves its line alone.
  for (const DispatchEntry& e : dispatch_table()) {
    if (field_map_keywords.count(trimmed(e.keyword)) == 0) {
      EXPECT_EQ(field_map_kind(e.keyword), nullptr) << e.keyword;
    }
  }
  EXPECT_EQ(field_map_kind("sol3"), nullptr);
  EXPECT_EQ(field_map_kind(""), nullptr);
}

TEST(FieldMapKind, EachDriverRunsOnItsOwnRow) {
  // The drawing pass of an error study: the driver reads its line by its
  // row, places the element over the row's length and returns before the
  // table or the beam. Column j of the line holds j + 0.5, so the placed
  // length tells which columns were read.
  for (const DispatchEntry& e : dispatch_table()) {
    const FieldMapCase* c = field_map_case(e.handler);
    if (c == nullptr) continue;
    ElementRun r(1000.0);
    Sim& s = r.s;
    std::vector<double> P;
    for (int j = 1; j <= 11; ++j) P.push_back(j + 0.5);
    r.line(1, std::string(e.keyword).c_str(), 1, P);
    s.elements.elem_int[1][11] = 4;  // steps
    s.elements.elem_int[1][15] = 1;  // sol: the table model
    r.state(1, 1.0, 1.0, {{}, {}, {}});
    s.state.idraw = 1;
    s.state.table_kind = 7;  // no kind: the driver sets its own
    std::int32_t n = 1;
    dispatch_element(s, n);
    EXPECT_EQ(s.state.ipos, 1) << e.keyword;
    EXPECT_EQ(s.state.itype, c->itype) << e.keyword;
    // The table lookups read E, B or both by the kind the driver leaves.
    if (c->holds != kNoTable) {
      EXPECT_EQ(s.state.table_kind, c->holds) << e.keyword;
    }
    const double L = c->len_col + 0.5 + (c->extra_len_col > 0 ? c->extra_len_col + 0.5 : 0.0);
    EXPECT_EQ(s.frame.exit.origin[2], L) << e.keyword;
  }
}

}  // namespace
}  // namespace linac
