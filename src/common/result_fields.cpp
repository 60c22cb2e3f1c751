/*
 * Checks numbers on their way into result files and decides what a misfit does to the run. Each
 * write_checked overload asks for a misfit of its items, places it at the next line of the target
 * file, passes it to settle_field_fault and then writes the record all the same. A non-finite
 * value goes straight to fatal. A finite misfit is only remembered, once, in
 * sim.result_fields.unfit_message. stop_on_unfit_number later stops on that message, and
 * unfit_notice_behind_stop rewords it for a run that has already stopped for another cause.
 */
#include "common/result_fields.hpp"

#include <cmath>

#include "common/context.hpp"
#include "platform/fatal.hpp"

namespace linac {

namespace {

constexpr std::string_view kUnfitCause =
    "a nearly degenerate beam (few particles on one line of a phase plane) or an input beyond any machine gives"
    " such a value";

}  // namespace

void settle_field_fault(CommonContext& sim, FieldFault fault) {
  // A fault whose finite flag is false (a nan or an infinity) is passed to fatal at once; only
  // finite misfits are kept for later.
  if (!fault.finite) fatal(std::move(fault.lines), true);
  std::vector<std::string>& first = sim.result_fields.unfit_message;
  // Only the first finite misfit of the run is kept, so later ones add no message and the closing
  // notice names the earliest.
  if (!first.empty()) return;
  first = {fault.lines[0] + " (written as asterisks)",
           " the run went on to its end with the other values written; " + std::string(kUnfitCause)};
}

std::vector<std::string> unfit_notice_behind_stop(const CommonContext& sim) {
  const std::vector<std::string>& unfit = sim.result_fields.unfit_message;
  if (unfit.empty()) return {};
  // Keeps the first line of the stored message but replaces the second, which told of a run that
  // went on to its end, with one for a run that stopped.
  return {unfit[0], " the run stopped as said above, the other values written up to there; " +
                        std::string(kUnfitCause)};
}

void check_result_line(CommonContext& sim, const FortranFormat& format, std::span<const FmtItem> items,
                       std::string_view file, std::string_view where, std::span<const std::string_view> columns) {
  std::optional<FieldFault> fault = field_fault(format, items, file, where, columns);
  if (fault) settle_field_fault(sim, std::move(*fault));
}

namespace {

// The rule for a misfit that would stand on line first_line + its record.
void settle_misfit(CommonContext& sim, const std::optional<ValueMisfit>& misfit, std::string_view file,
                   std::size_t first_line, std::string_view where) {
  if (misfit) settle_field_fault(sim, misfit_at_line(*misfit, file, first_line + misfit->record, where));
}

}  // namespace

void write_checked(CommonContext& sim, int unit, const FortranFormat& format, std::span<const FmtItem> items,
                   std::string_view where, std::span<const std::string_view> columns) {
  // The check runs before the write, so the record's line is lines_written + 1; the write below
  // still happens after a finite misfit.
  settle_misfit(sim, value_misfit(format, items, columns), sim.units.name_of(unit),
                sim.units.lines_written(unit) + 1, where);
  sim.units.write(unit, format.write(items));
}

void write_checked(CommonContext& sim, int unit, const FortranFormat& format, std::initializer_list<FmtItem> items,
                   std::string_view where) {
  write_checked(sim, unit, format, std::span<const FmtItem>(items.begin(), items.size()), where);
}

void write_checked(CommonContext& sim, TextOut& out, const FortranFormat& format, std::span<const FmtItem> items,
                   std::string_view where, std::span<const std::string_view> columns) {
  settle_misfit(sim, value_misfit(format, items, columns), out.name(), out.lines_written() + 1, where);
  out.write(format.write(items));
}

void write_checked(CommonContext& sim, TextOut& out, const FortranFormat& format,
                   std::initializer_list<FmtItem> items, std::string_view where) {
  write_checked(sim, out, format, std::span<const FmtItem>(items.begin(), items.size()), where);
}

void write_checked(CommonContext& sim, int unit, std::string_view layout, std::span<const FmtItem> items,
                   std::string_view where) {
  write_checked(sim, unit, FortranFormat(layout), items, where);
}

void write_checked(CommonContext& sim, int unit, std::string_view layout, std::initializer_list<FmtItem> items,
                   std::string_view where) {
  write_checked(sim, unit, FortranFormat(layout), std::span<const FmtItem>(items.begin(), items.size()), where);
}

void write_list_checked(CommonContext& sim, int unit, std::span<const FmtItem> items, std::string_view where) {
  // List-directed output has no field widths, so only non-finite values are checked, each named by
  // its 1-based position, "value k".
  for (std::size_t k = 0; k < items.size(); ++k) {
    const FmtItem& item = items[k];
    const double* d = std::get_if<double>(&item);
    const float* f = std::get_if<float>(&item);
    // Items that are neither double nor float, such as integers or text, count as finite.
    const bool finite = d ? std::isfinite(*d) : f ? std::isfinite(*f) : true;
    if (finite) continue;
    ValueMisfit m;
    m.column = "value " + std::to_string(k + 1);
    m.value = d ? (std::isnan(*d) ? "nan" : *d > 0 ? "inf" : "-inf") : (std::isnan(*f) ? "nan" : *f > 0 ? "inf" : "-inf");
    m.why = "is not a finite number";
    m.finite = false;
    // Each of these faults has finite set to false, so the first one found reaches fatal inside
    // settle_field_fault.
    settle_field_fault(sim, misfit_at_line(m, sim.units.name_of(unit), sim.units.lines_written(unit) + 1, where));
  }
  sim.units.write(unit, list_directed(items));
}

void write_list_checked(CommonContext& sim, int unit, std::initializer_list<FmtItem> items, std::string_view where) {
  write_list_checked(sim, unit, std::span<const FmtItem>(items.begin(), items.size()), where);
}

void write_checked(CommonContext& sim, int unit, RecordBlock block, std::string_view where) {
  // The block's misfit is asked for before take_records hands its records to the unit.
  settle_misfit(sim, block.misfit(), sim.units.name_of(unit), sim.units.lines_written(unit) + 1, where);
  sim.units.write(unit, block.take_records());
}

void stop_on_unfit_number(const CommonContext& sim) {
  // Does nothing unless a finite misfit was recorded; then the kept two-line message is passed to
  // fatal.
  if (!sim.result_fields.unfit_message.empty()) fatal(sim.result_fields.unfit_message, true);
}

}  // namespace linac
