// Writes an RFQ cell file rfq.#NN from a design (see rfq_cell_design.hpp).
//
//   make_rfq_cells FILE name=value ...
//
// The options, their units and defaults are the table kOptions below (the
// usage lists them). The energy gain of each regular cell sets the next
// cell's length: dW keV/u per cell, or with gain above 0 the cell's own
// gain (pi/4) A10 V qa gain.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rfq_cell_design.hpp"
#include "tool_options.hpp"

namespace {

// An empty default marks an option that must be given; the defaults of mK and types are text for
// the usage only.
const std::vector<tool_options::Option> kOptions = {
    {"W", "keV/u", "", "kinetic energy per nucleon at the first cell"},
    {"freq", "Hz", "", "base RF frequency"},
    {"R", "cm", "", "reference radius R of the rfq line: mean aperture of the transition cells"},
    {"r0", "cm", "", "mean aperture of the regular cells"},
    {"V", "kV", "0", "inter-vane voltage (used only with gain)"},
    {"harm", "-", "1", "harmonic of the RFQ: the wavelength is c/(freq harm)"},
    {"nreg", "-", "1", "regular cells, 1..500"},
    {"m", "-", "1", "modulation of every regular cell"},
    {"mK", "-", "m", "modulation of regular cell K (m1, m2, .. up to nreg)"},
    {"dW", "keV/u", "0", "energy gain per regular cell, which sets the next cell's length (when gain is 0)"},
    {"gain", "-", "0", "cos of the phase from the crest: above 0 each regular cell gains (pi/4) A10 V qa gain"},
    {"qa", "-", "1", "charge-to-mass ratio Q/A of the design ion (used only with gain)"},
    {"types", "-", "-1,-2,0..0,2,1,3,7 (nreg zeros)",
     "cell types of the file in order, comma-separated; each 0 is the next regular cell"},
    {"a10", "-", "1", "factor on A10 (the accelerating term) of every cell"},
    {"a01", "-", "1", "factor on A01 (the quadrupole term) of every cell"},
};

// mK is left out because per-cell names are accepted by modulation_cell, not by a fixed list.
std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  for (const auto& o : kOptions)
    if (o.name != "mK") names.emplace_back(o.name);
  return names;
}

// The number K of a per-cell modulation name mK (1..1e6), or 0.
long modulation_cell(std::string_view name) {
  // A bare "m", a name over six digits and a leading zero give 0, so "m12" gives 12 while "m0",
  // "m05" and "mx" are not per-cell names.
  if (name.size() < 2 || name.size() > 7 || name[0] != 'm' || name[1] == '0') return 0;
  long k = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
    k = 10 * k + (c - '0');
  }
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = "make_rfq_cells";
  // A first argument holding '=' means the FILE was left out, so the usage is shown and the exit
  // code is 2.
  if (argc < 2 || std::string_view(argv[1]).find('=') != std::string_view::npos) {
    std::fputs(tool_options::usage_text("make_rfq_cells FILE name=value ...", kOptions).c_str(), stderr);
    return 2;
  }
  const std::vector<std::string_view> names = option_names();
  // Options are read from argv[2] on; a name outside the list is accepted only when
  // modulation_cell gives it a cell number above 0.
  const tool_options::Given o(tool, argc, argv, 2, names,
                              [](std::string_view n) { return modulation_cell(n) > 0; });
  rfq_design::Design d;
  d.W_in = o.number("W", 0.0);
  d.dW = o.number("dW", 0.0);
  d.freq = o.number("freq", 0.0);
  d.harm = o.number("harm", 1.0);
  d.V_kv = o.number("V", 0.0);
  d.R = o.number("R", 0.0);
  d.r0 = o.number("r0", 0.0);
  d.A10_scale = o.number("a10", 1.0);
  d.A01_scale = o.number("a01", 1.0);
  d.gain = o.number("gain", 0.0);
  d.qa = o.number("qa", 1.0);
  const long nreg = o.whole("nreg", 1);
  // The required options default to 0, and !(v > 0) refuses both 0 and NaN; the message says
  // whether the value was given or missing.
  const std::pair<const char*, double> positive[] = {
      {"W", d.W_in}, {"freq", d.freq}, {"R", d.R}, {"r0", d.r0}, {"harm", d.harm}};
  for (const auto& [k, v] : positive)
    if (!(v > 0.0)) o.refuse_value(k, o.has(k) ? "must be above 0" : "must be given, above 0");
  if (nreg < 1 || nreg > rfq_design::kMaxRegularCells)
    o.refuse_value("nreg", std::string("regular cells are 1..") + std::to_string(rfq_design::kMaxRegularCells));
  // A per-cell modulation must name an existing cell: with nreg = 3, m5 is refused.
  for (const std::string& name : o.names())
    if (modulation_cell(name) > nreg)
      o.refuse_value(name, std::string("names regular cell ") + std::to_string(modulation_cell(name)) + ", but nreg = " +
                               std::to_string(nreg));
  // d.m gets exactly nreg entries, each mK overriding the common m.
  for (long i = 1; i <= nreg; ++i) {
    const std::string key = std::string("m") + std::to_string(i);
    d.m.push_back(o.has(key) ? o.number(key, 1.0) : o.number("m", 1.0));
  }
  // Without types the design keeps its own chain; a given chain must hold at least one regular
  // cell.
  if (o.has("types")) {
    d.types = o.whole_list("types");
    long zeros = 0;
    for (int t : d.types) zeros += t == 0;
    if (zeros == 0) o.refuse_value("types", "the chain needs at least one regular cell (a 0)");
  }
  std::ofstream out(argv[1]);
  out << rfq_design::cell_file_text(rfq_design::design(d));
  // The stream is checked after writing, so a file that could not be opened or written both give
  // exit code 1.
  if (!out) {
    std::fprintf(stderr, "make_rfq_cells: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
