// Writes an analytic field table for test lattices.
//
//   make_field_table FORMAT FIELD FILE [name=value ...]
//
// FORMAT: ems0, ems1, ems2 (eh_EMS.#NN holding E, B or both), mws (eh_MWS.#NN),
//         2d (2Dtable text, r and z), solenoid (solenoid.#NN on-axis samples),
//         rz (MHBrz.#0N of a multi-harmonic buncher: E_r, E_z on nz x nr
//         nodes over 0..L and 0..rmax)
// FIELD:  uniform, quad, pillbox, gap, solenoid (B0 sin^2(pi z/L) on the
//         axis), gsol (B0 exp(-dz^2/2 sigma^2) on the axis, dz from the middle)
// The options of each format and field, with their units and defaults, are
// the tables below (the usage lists them); an option that neither the
// format nor the field reads is refused. The file is written in the
// current directory (or under the path given).
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/screen.hpp"
#include "platform/units.hpp"
#include "fieldtables/table_writers.hpp"
#include "tool_options.hpp"

namespace {

using linac::Vec3;
using tool_options::Option;

struct Kind {
  std::string name;
  std::string what;
  std::vector<Option> options;
};

const std::vector<Option> kGrid3d = {
    {"xmax", "cm", "2", "last x node (the x nodes span -xmax..xmax, or 0..xmax with symx=1)"},
    {"ymax", "cm", "2", "last y node"},
    {"zmax", "cm", "10", "last z node: the z nodes span -zmax..zmax (0..zmax with symz=1); zmax = L/2 covers an "
                         "element of length L"},
    {"symx", "-", "0", "1: the table holds the half x >= 0"},
    {"symy", "-", "0", "1: the half y >= 0"},
    {"symz", "-", "0", "1: the half z >= 0"},
};

std::vector<Option> with_grid3d(std::vector<Option> own) {
  own.insert(own.end(), kGrid3d.begin(), kGrid3d.end());
  return own;
}

const std::vector<Kind> kFormats = {
    {"ems0", "static table eh_EMS.#NN of E", with_grid3d({})},
    {"ems1", "static table eh_EMS.#NN of B", with_grid3d({})},
    {"ems2", "static table eh_EMS.#NN of E and B", with_grid3d({})},
    {"mws", "RF table eh_MWS.#NN of E and B",
     with_grid3d({{"aper", "cm", "2", "aperture radius of the header"},
                  {"cells", "-", "1", "number of cells of the header"}})},
    {"2d", "2Dtable text file of (r, z)",
     {{"nu", "-", "11", "radial nodes"},
      {"nz", "-", "41", "z nodes"},
      {"du", "cm", "0.1", "radial spacing"},
      {"dz", "cm", "0.5", "z spacing (the field's middle at the middle node)"}}},
    {"solenoid", "on-axis table solenoid.#NN",
     {{"n", "-", "81", "samples"}, {"L", "cm", "40", "span of the samples (the element length)"}}},
    {"rz", "buncher table MHBrz.#0N",
     {{"nz", "-", "201", "z nodes"},
      {"nr", "-", "11", "radial nodes"},
      {"L", "cm", "10", "span of the z nodes (the field's middle at L/2)"},
      {"rmax", "cm", "2", "span of the radial nodes"}}},
};

const std::vector<Kind> kFields = {
    {"uniform", "uniform field",
     {{"ex", "V/cm", "0", "E_x"},
      {"ey", "V/cm", "0", "E_y"},
      {"ez", "V/cm", "0", "E_z"},
      {"bx", "G", "0", "B_x"},
      {"by", "G", "0", "B_y"},
      {"bz", "G", "0", "B_z"}}},
    {"quad", "electric quadrupole E = (g x, -g y, 0)", {{"g", "V/cm^2", "1", "gradient"}}},
    {"pillbox", "TM010 pillbox cavity",
     {{"e0", "V/cm", "1", "E_z on the axis"}, {"R", "cm", "5", "radius of the cavity"}}},
    {"gap", "Gaussian gap E_z = e0 exp(-dz^2/2 sigma^2)",
     {{"e0", "V/cm", "1", "peak E_z on the axis"}, {"sigma", "cm", "1", "rms length"}}},
    {"solenoid", "solenoid B0 sin^2(pi z/L) on the axis",
     {{"b0", "G", "1", "peak B_z"}, {"L", "cm", "40", "length (z from 0 to L)"}}},
    {"gsol", "solenoid B0 exp(-dz^2/2 sigma^2) on the axis",
     {{"b0", "G", "1", "peak B_z"}, {"sigma", "cm", "5", "rms length"}}},
};

const Kind* find(const std::vector<Kind>& kinds, std::string_view name) {
  for (const Kind& k : kinds)
    if (k.name == name) return &k;
  return nullptr;
}

// The usage: every format and field with its options, each as
// name=default and its unit.
std::string usage() {
  std::string text = "usage: make_field_table FORMAT FIELD FILE [name=value ...]\n";
  for (const auto* group : {&kFormats, &kFields}) {
    text += group == &kFormats ? "FORMAT, the file, and its options (name=default unit):\n"
                               : "FIELD, the field, and its options:\n";
    for (const Kind& k : *group) {
      text += "  " + k.name + std::string(10 - k.name.size(), ' ') + k.what + ":";
      for (const Option& op : k.options)
        text += " " + op.name + "=" + op.dflt + (op.unit == "-" ? std::string() : " " + op.unit);
      text += "\n";
    }
  }
  return text;
}

[[noreturn]] void refuse_kind(const char* which, std::string_view word, const std::vector<Kind>& kinds) {
  std::vector<std::string_view> names;
  for (const Kind& k : kinds) names.emplace_back(k.name);
  std::fprintf(stderr, "%s", usage().c_str());
  tool_options::refuse("make_field_table", std::string(which) + " '" + std::string(word) + "' is not one of " +
                                               linac::name_list(names));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  const std::string format = argv[1], kind = argv[2], file = argv[3];
  const Kind* fmt_kind = find(kFormats, format);
  if (fmt_kind == nullptr) refuse_kind("FORMAT", format, kFormats);
  const Kind* field_kind = find(kFields, kind);
  if (field_kind == nullptr) refuse_kind("FIELD", kind, kFields);
  // The options of this format and field: an option of the other formats
  // or fields would be read by nothing.
  std::vector<std::string_view> names;
  for (const Kind* k : {fmt_kind, field_kind})
    for (const Option& op : k->options) names.emplace_back(op.name);
  const tool_options::Given o("make_field_table " + format + " " + kind, argc, argv, 4, names);
  auto opt = [&](const char* k, double dflt) { return o.number(k, dflt); };
  // Node and sample counts: at least 2, as the spacing divides by count - 1.
  auto count = [&](const char* k, long dflt) {
    const long v = o.whole(k, dflt);
    if (v < 2) o.refuse_value(k, "must be at least 2");
    return static_cast<int>(v);
  };
  auto flag = [&](const char* k) {
    const long v = o.whole(k, 0);
    if (v != 0 && v != 1) o.refuse_value(k, "must be 0 or 1");
    return static_cast<std::int32_t>(v);
  };

  linac::Screen screen;
  linac::Units units(screen);
  try {
    linac::FieldFunction f;
    if (kind == "uniform")
      f = linac::analytic::uniform({opt("ex", 0), opt("ey", 0), opt("ez", 0)},
                                   {opt("bx", 0), opt("by", 0), opt("bz", 0)});
    else if (kind == "quad")
      f = linac::analytic::electric_quadrupole(opt("g", 1.0));
    else if (kind == "pillbox")
      f = linac::analytic::pillbox_tm010(opt("e0", 1.0), opt("R", 5.0));
    else if (kind == "gap")
      f = linac::analytic::gaussian_gap(opt("e0", 1.0), opt("sigma", 1.0));
    else if (kind == "solenoid")
      f = linac::analytic::smooth_solenoid(opt("b0", 1.0), opt("L", 40.0));
    else
      f = linac::analytic::gaussian_solenoid(opt("b0", 1.0), opt("sigma", 5.0));

    if (format == "2d") {
      const int nu = count("nu", 11), nz = count("nz", 41);
      const double du = opt("du", 0.1), dz = opt("dz", 0.5);
      const double zmid = 0.5 * (nz - 1) * dz;
      linac::write_2dtable(units, file, "Nr=", nu, nz, "   r   z   Er   Ez", 0.0, du, 0.0, dz,
                           [&](double u, double z) {
                             Vec3 E, B;
                             f(u, 0.0, z - zmid, E, B);
                             return std::pair<double, double>{E[0], E[2]};
                           });
    } else if (format == "rz") {
      const int nz = count("nz", 201), nr = count("nr", 11);
      const double L = opt("L", 10.0), rmax = opt("rmax", 2.0);
      linac::write_mhb_rz(units, file, nz, nr, L, rmax, [&](double r, double z) {
        Vec3 E, B;
        f(r, 0.0, z - 0.5 * L, E, B);
        return std::pair<double, double>{E[0], E[2]};
      });
    } else if (format == "solenoid") {
      const int n = count("n", 81);
      const double L = opt("L", 40.0);
      std::vector<double> s(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        Vec3 E, B;
        f(0.0, 0.0, i * L / (n - 1) - 0.5 * L, E, B);
        s[static_cast<std::size_t>(i)] = B[2];
      }
      linac::write_solenoid_table(units, file, s);
    } else {
      const std::array<std::int32_t, 3> sym{flag("symx"), flag("symy"), flag("symz")};
      linac::Table3DLayout l = linac::table_layout(opt("xmax", 2.0), opt("ymax", 2.0), opt("zmax", 10.0), sym);
      int comps = linac::kKindEB;
      if (format == "mws") {
        l.head_2 = opt("aper", 2.0);
        const long cells = o.whole("cells", 1);
        if (cells < 0) o.refuse_value("cells", "must be at least 0");
        l.head_int = static_cast<std::int32_t>(cells);
      } else if (format == "ems0") {
        comps = linac::kKindE;
      } else if (format == "ems1") {
        comps = linac::kKindB;
      } else {
        l.head_int = 1;
      }
      linac::write_table3d(units, file, l, comps, f);
    }
  } catch (const linac::FatalStop& e) {
    for (const auto& line : e.lines()) screen.write_line(line);
    return 1;
  }
  return 0;
}
