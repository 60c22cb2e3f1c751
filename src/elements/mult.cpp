/*
 * Hooks the mult and m5 lines into the shared lens driver run_lens. Each keyword gets a constant
 * FieldMapKind giving its type number, the line columns of length, effective length, pole-tip
 * fields and aperture, and its error, scan and step rules. Both push the beam through mult_source.
 */
#include "elements/mult.hpp"

#include "elements/enge.hpp"
#include "elements/fieldmap.hpp"

namespace linac {

constexpr FieldMapKind kMultKind = {.keyword = "mult", .itype = 8, .len_col = 1, .eff_len_col = 2,
    .ap_col = 6, .mult_col = 3, .mult_count = 3, .table = TableLoad::none, .table_kind = 0,
    .table_sym = -1, .error_scales = kScaleMult1, .scan_scales = kScaleMult1,
    .steps = StepRule::line, .enge = true, .sets_ifringe = true};

// m5 reads five coefficients from column 3 on and its aperture from column 8. Unlike kMultKind, it
// does not name sets_ifringe.
constexpr FieldMapKind kM5Kind = {.keyword = "m5", .itype = 29, .len_col = 1, .eff_len_col = 2,
    .ap_col = 8, .mult_col = 3, .mult_count = 5, .table = TableLoad::none, .table_kind = 0,
    .table_sym = -1, .error_scales = kScaleMult1, .scan_scales = kScaleMult1,
    .steps = StepRule::line, .enge = true};

void mult_element(FieldTablesContext& sim, std::int32_t n) { run_lens(sim, n, kMultKind, mult_source); }
void m5_element(FieldTablesContext& sim, std::int32_t n) { run_lens(sim, n, kM5Kind, mult_source); }

}  // namespace linac
