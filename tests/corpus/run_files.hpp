// Readers of the files one run writes in its working directory, for the
// corpus checks that judge a run by what its files say of each other:
// out.dat rows by line with named columns, lost.dat records, coord.dat,
// out_q.dat, wtmp.dat, matrix.dat sections, and the two inputs the run
// read, the lattice lines of sclinac.dat and the members of velmo.dat.
// Every column is read as docs/outputs.md describes it. A number the
// program could not fit (asterisks) reads as NaN; a file that is missing
// reads as empty.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace linac::testing::run_files {

using Lines = std::vector<std::string>;

inline Lines file_lines(const std::filesystem::path& p) {
  Lines out;
  std::ifstream in(p);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

inline std::string lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

inline Lines words(std::string_view s) {
  Lines w;
  std::istringstream in{std::string(s)};
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// A Fortran number as written (E or D exponent); NaN for asterisks or any
// text that is not a whole number.
inline double number(std::string_view text) {
  std::string s = trim(text);
  for (char& c : s)
    if (c == 'D' || c == 'd') c = 'E';
  if (s.empty()) return std::numeric_limits<double>::quiet_NaN();
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return *end == '\0' ? v : std::numeric_limits<double>::quiet_NaN();
}

// Columns [from, from + width) of a line, blank past its end.
inline std::string_view field(std::string_view line, std::size_t from, std::size_t width) {
  if (from >= line.size()) return {};
  return line.substr(from, width);
}

// Whether the first `width` characters hold an integer (right-aligned).
inline bool starts_with_integer(std::string_view line, std::size_t width) {
  const std::string t = trim(field(line, 0, width));
  if (t.empty()) return false;
  for (std::size_t k = t[0] == '-' ? 1 : 0; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  return t != "-";
}

// ---------------------------------------------------------------------------
// out.dat: per pass a header, the entry row, one row per lattice line (an
// RFQ's cells first, numbered by the cell, then its own row) and
// " end of seed No. N".

// The columns of an out.dat row, numbered as docs/outputs.md numbers them.
enum OutColumn : int {
  kNel = 1,
  kName = 2,
  kDist = 3,        // m, the line's end
  kEnergy = 4,      // MeV/u, mean
  kWmWtmp = 5,      // %
  kXrms = 6,        // cm
  kYrms = 7,        // cm
  kXmax = 8,        // cm
  kYmax = 9,        // cm
  kPhiRms = 10,     // deg
  kPhiMax = 11,     // deg
  kDwwRms = 12,     // -
  kExRms4 = 13,     // cm mrad
  kExLevel = 14,    // cm mrad
  kExMax = 15,      // cm mrad
  kEyRms4 = 16,     // cm mrad
  kEyLevel = 17,    // cm mrad
  kEyMax = 18,      // cm mrad
  kEzRms4 = 19,     // keV/u ns
  kEzLevel = 20,    // keV/u ns
  kEzMax = 21,      // keV/u ns
  kXc = 22,         // cm
  kXpc = 23,        // mrad
  kYc = 24,         // cm
  kYpc = 25,        // mrad
  kBetaGamma = 26,  // design particle's
  kZc = 27,         // deg
  kAx = 28,
  kBx = 29,  // cm/mrad
  kAy = 30,
  kBy = 31,  // cm/mrad
  kAz = 32,
  kBz = 33,  // deg/%
  kLost = 34,  // particles of the statistics range lost in the line
  kLive = 35,  // live particles of the statistics range
};
constexpr int kOutColumns = 35;

struct OutRow {
  int file_line = 0;  // 1-based line of out.dat
  int n = 0;          // lattice line (an RFQ cell: the cell)
  std::string name;   // keyword as written (five letters at most), "entry" for the entry row
  std::array<double, kOutColumns + 1> v{};  // v[k] is column k (3..35)
  std::string text;

  double operator[](OutColumn c) const { return v[static_cast<std::size_t>(c)]; }
  bool is_entry() const { return name == "entry"; }
  // Whether every number of the row (columns 3 to 35) equals those of
  // `o`: a line that does not move the beam repeats the row before.
  bool repeats(const OutRow& o) const {
    for (int k = kDist; k <= kOutColumns; ++k)
      if (!(v[static_cast<std::size_t>(k)] == o.v[static_cast<std::size_t>(k)])) return false;
    return true;
  }
};

struct OutPass {
  std::vector<OutRow> rows;  // the entry row first
  int seed = -1;             // from " end of seed No. N"; -1 when the pass has no end line
};

// out.dat row: (I4,TR2,A5, then 33 numbers each separated by blanks).
inline std::optional<OutRow> out_row(const std::string& l, int file_line) {
  if (!starts_with_integer(l, 4) || l.size() < 11) return std::nullopt;
  OutRow r;
  r.file_line = file_line;
  r.n = std::atoi(l.substr(0, 4).c_str());
  r.name = trim(field(l, 6, 5));
  r.text = l;
  const Lines w = words(field(l, 11, std::string::npos));
  for (int k = kDist; k <= kOutColumns; ++k) {
    const std::size_t i = static_cast<std::size_t>(k - kDist);
    r.v[static_cast<std::size_t>(k)] = i < w.size() ? number(w[i]) : std::numeric_limits<double>::quiet_NaN();
  }
  return r;
}

inline std::vector<OutPass> read_out(const std::filesystem::path& p) {
  std::vector<OutPass> passes;
  int k = 0;
  for (const std::string& l : file_lines(p)) {
    ++k;
    if (l.find("end of seed No.") != std::string::npos) {
      if (!passes.empty()) passes.back().seed = std::atoi(l.substr(l.find('.') + 1).c_str());
      continue;
    }
    std::optional<OutRow> r = out_row(l, k);
    if (!r) continue;
    if (r->is_entry() || passes.empty() || passes.back().seed >= 0) passes.emplace_back();
    passes.back().rows.push_back(*r);
  }
  return passes;
}

// ---------------------------------------------------------------------------
// lost.dat: a header, then (I4,TR2,A5,2F6.1,2(3F12.3,3F12.7),3F12.3,3(3F12.7)).

struct LostRecord {
  int file_line = 0;
  int n = 0;         // lattice line
  std::string name;  // keyword
  double Q = 0, A = 0;
  std::array<double, 3> first{}, vfirst{};  // laboratory position (cm) and velocity (c)
  std::array<double, 3> dev{}, vdev{};      // in the element's frame (cm, c)
  std::array<double, 3> entrance{};         // the element's entrance in the laboratory (cm)
  std::array<std::array<double, 3>, 3> axes{};  // row k: the element's axis k in the laboratory
  std::string text;
};

inline std::vector<LostRecord> read_lost(const std::filesystem::path& p) {
  std::vector<LostRecord> out;
  int k = 0;
  for (const std::string& l : file_lines(p)) {
    ++k;
    if (!starts_with_integer(l, 4)) continue;
    LostRecord r;
    r.file_line = k;
    r.text = l;
    r.n = std::atoi(l.substr(0, 4).c_str());
    r.name = trim(field(l, 6, 5));
    r.Q = number(field(l, 11, 6));
    r.A = number(field(l, 17, 6));
    std::size_t at = 23;
    auto next = [&] {
      const double v = number(field(l, at, 12));
      at += 12;
      return v;
    };
    for (auto* a : {&r.first, &r.vfirst, &r.dev, &r.vdev, &r.entrance})
      for (double& x : *a) x = next();
    for (auto& row : r.axes)
      for (double& x : row) x = next();
    out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// coord.dat: per pass a header, then (I7,I7,8(TR3,E15.5)) per live particle.

struct CoordRow {
  int seed = 0, iq = 0;
  double dt = 0;  // ns
  double dW = 0;  // MeV/u
  double x = 0, xp = 0, y = 0, yp = 0;  // cm, mrad
};

inline std::vector<std::vector<CoordRow>> read_coord(const std::filesystem::path& p) {
  std::vector<std::vector<CoordRow>> passes;
  for (const std::string& l : file_lines(p)) {
    if (!starts_with_integer(l, 7)) {
      if (l.find("Nseed") != std::string::npos) passes.emplace_back();
      continue;
    }
    const Lines w = words(l);
    if (w.size() < 8) continue;
    if (passes.empty()) passes.emplace_back();
    passes.back().push_back({std::atoi(w[0].c_str()), std::atoi(w[1].c_str()), number(w[2]), number(w[3]),
                             number(w[4]), number(w[5]), number(w[6]), number(w[7])});
  }
  return passes;
}

// ---------------------------------------------------------------------------
// out_q.dat: a header, then per lattice line one row per charge state of
// the statistics range; the first carries line, keyword, position, beta
// gamma and, last, Ntot.

struct OutQState {
  double Q = 0;
  double W = 0;  // keV/u
  std::vector<double> values;  // the state's columns from Q to Npat, as written
  int npat = 0;                // live particles of the state
};

struct OutQLine {
  int file_line = 0;
  int n = 0;
  std::string name;
  double dist = 0;  // m
  double btgm = 0;
  int ntot = 0;  // live particles of all states
  std::vector<OutQState> states;
};

inline std::vector<OutQLine> read_out_q(const std::filesystem::path& p) {
  std::vector<OutQLine> out;
  int k = 0;
  for (const std::string& l : file_lines(p)) {
    ++k;
    const Lines w = words(l);
    if (w.empty() || w[0] == "n_el") continue;
    std::size_t at = 0;
    if (starts_with_integer(l, 4)) {
      if (w.size() < 4) continue;
      OutQLine q;
      q.file_line = k;
      q.n = std::atoi(w[0].c_str());
      q.name = w[1];
      q.dist = number(w[2]);
      q.btgm = number(w[3]);
      q.ntot = std::atoi(w.back().c_str());
      out.push_back(q);
      at = 4;
    }
    if (out.empty()) continue;
    // Q, W, dw/w, Xc, X'c, Yc, Y'c, Exn, x_rms, x'_rms, Rxx', Eyn, y_rms,
    // y'_rms, Ryy', Npat: 16 columns.
    constexpr std::size_t kStateColumns = 16;
    if (w.size() < at + kStateColumns) continue;
    OutQState s;
    for (std::size_t j = 0; j < kStateColumns; ++j) s.values.push_back(number(w[at + j]));
    s.Q = s.values[0];
    s.W = s.values[1];
    s.npat = std::atoi(w[at + kStateColumns - 1].c_str());
    out.back().states.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------
// wtmp.dat: one row per lattice line of the nominal pass, (I5,A9,4E15.5).

struct WtmpRow {
  int n = 0;
  std::string name;
  double phase = 0;       // rad, the element's RF phase
  double exit_phase = 0;  // rad
  double W_in = 0;        // keV/u, design energy at the entrance
  double W_out = 0;       // keV/u, at the exit
};

inline std::vector<WtmpRow> read_wtmp(const std::filesystem::path& p) {
  std::vector<WtmpRow> out;
  for (const std::string& l : file_lines(p)) {
    const Lines w = words(l);
    if (w.size() < 6 || !starts_with_integer(l, 5)) continue;
    out.push_back({std::atoi(w[0].c_str()), w[1], number(w[2]), number(w[3]), number(w[4]), number(w[5])});
  }
  return out;
}

// ---------------------------------------------------------------------------
// matrix.dat: per matrx line and charge state a block from "Charge" to
// its "sm after" matrix. A matrx line writes one blank line and each of
// its states two more, so a section begins behind three blank lines and
// a further state of the same section behind two.

// A 6 x 6 matrix as printed: line k of the block holds column k.
using Matrix6Printed = std::array<std::array<double, 6>, 6>;  // m[i][j] = M(i+1, j+1)

struct MatrixState {
  int file_line = 0;  // the "Charge" line
  double charge = 0;
  double length = 0;  // cm
  std::map<std::string, Matrix6Printed> matrices;  // by heading, blanks squeezed ("nonsymplectic matrix", ...)
  // "nonsymplectic thin lens for RF gap": W_mean, W_in, W_out, dW, -Z (keV/u).
  std::array<double, 5> thin_lens{};
  std::array<double, 3> det{};  // det1, det2, det3 of the symplectic matrix
  bool has_det = false;
  Lines lines;  // every line of the block
};

struct MatrixSection {
  std::vector<MatrixState> states;
  Lines lines;  // the lines in front of its first state and those of every state
};

// A matrix row of six F10.4 fields (columns of ten characters).
inline std::optional<std::array<double, 6>> matrix_row(const std::string& l) {
  if (l.size() < 60) return std::nullopt;
  std::array<double, 6> r{};
  for (std::size_t k = 0; k < 6; ++k) {
    r[k] = number(field(l, 10 * k, 10));
    if (std::isnan(r[k]) && trim(field(l, 10 * k, 10)).find('*') == std::string::npos) return std::nullopt;
  }
  return r;
}

inline std::string squeezed(const std::string& s) {
  std::string out;
  for (const std::string& w : words(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

inline std::vector<MatrixSection> read_matrix(const std::filesystem::path& p) {
  const Lines all = file_lines(p);
  std::vector<MatrixSection> sections;
  int blanks = 0;
  Lines pending;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string& l = all[k];
    if (trim(l).empty()) {
      ++blanks;
      pending.push_back(l);
      continue;
    }
    if (trim(l).rfind("Charge", 0) == 0) {
      if (blanks >= 3 || sections.empty()) sections.emplace_back();
      MatrixSection& s = sections.back();
      s.lines.insert(s.lines.end(), pending.begin(), pending.end());
      pending.clear();
      MatrixState st;
      st.file_line = static_cast<int>(k) + 1;
      st.charge = number(trim(l).substr(6));
      s.states.push_back(st);
    }
    blanks = 0;
    if (sections.empty() || sections.back().states.empty()) {
      pending.push_back(l);
      continue;
    }
    if (!pending.empty()) {
      MatrixState& st = sections.back().states.back();
      st.lines.insert(st.lines.end(), pending.begin(), pending.end());
      sections.back().lines.insert(sections.back().lines.end(), pending.begin(), pending.end());
      pending.clear();
    }
    MatrixState& st = sections.back().states.back();
    st.lines.push_back(l);
    sections.back().lines.push_back(l);
    const std::string t = trim(l);
    if (t.rfind("Length of the section", 0) == 0) st.length = number(words(t.substr(21)).at(0));
    if (t.rfind("det1,det2,det3", 0) == 0) {
      const Lines w = words(t.substr(14));
      for (std::size_t j = 0; j < 3 && j < w.size(); ++j) st.det[j] = number(w[j]);
      st.has_det = w.size() >= 3;
    }
    // A heading followed by its six matrix lines (the thin lens: behind
    // its five numbers).
    const bool thin = t.find("thin lens for RF gap") != std::string::npos;
    const std::size_t skip = thin ? 5 : 0;
    if (thin)
      for (std::size_t j = 0; j < 5 && k + 1 + j < all.size(); ++j) st.thin_lens[j] = number(all[k + 1 + j]);
    if (matrix_row(l)) continue;
    bool six = true;
    for (std::size_t j = 1; six && j <= 6; ++j)
      six = k + skip + j < all.size() && matrix_row(all[k + skip + j]).has_value();
    if (!six) continue;
    Matrix6Printed m{};
    for (std::size_t col = 0; col < 6; ++col) {
      const auto r = *matrix_row(all[k + skip + 1 + col]);
      for (std::size_t i = 0; i < 6; ++i) m[i][col] = r[i];
    }
    st.matrices[squeezed(t)] = m;
  }
  if (!sections.empty() && !sections.back().states.empty()) {
    MatrixState& st = sections.back().states.back();
    st.lines.insert(st.lines.end(), pending.begin(), pending.end());
  }
  return sections;
}

// ---------------------------------------------------------------------------
// sclinac.dat: the lattice lines up to the stop line, numbered as out.dat
// numbers them (comment and blank lines, and the numbers that follow a uds
// line, are no lattice lines).

struct LatticeLine {
  int file_line = 0;    // 1-based line of sclinac.dat
  int n = 0;            // lattice line: the number out.dat, lost.dat and wtmp.dat rows carry
  int label = 0;        // the integer in front of the keyword
  std::string keyword;  // lower case, its first five letters (as out.dat writes it)
  std::vector<double> x;  // x1, x2, ... (x[0] is x1)
  Lines continuation;     // a uds line's further numbers
  std::string text;

  double item(std::size_t k, double dflt = 0.0) const { return k >= 1 && k <= x.size() ? x[k - 1] : dflt; }
  // The element's length in cm (docs/inputs.md, Keywords: Length); none
  // for an RFQ, whose length is the sum of its cells in the cell file.
  std::optional<double> length() const {
    static const std::map<std::string, std::size_t> kLengthItem = {
        {"drift", 1}, {"mult", 1}, {"m5", 1},    {"ecorr", 1}, {"bmag", 1},  {"cav", 1},   {"cavc", 1},
        {"cavcr", 1}, {"bunch", 1}, {"mhb4", 1}, {"corr", 1},  {"tdstr", 1}, {"quad", 2},  {"sol", 2},
        {"equad", 2}, {"einz", 2},  {"deck", 2}, {"eq3d", 2},  {"ehex", 2},  {"sol3d", 2}, {"extrc", 2},
        {"comb", 2},  {"mhb", 3}};
    if (keyword == "rfq") return std::nullopt;
    if (keyword == "uds") return item(1) + item(4);
    const auto at = kLengthItem.find(keyword);
    return at == kLengthItem.end() ? 0.0 : item(at->second);
  }
};

inline bool is_number_word(const std::string& s) { return !std::isnan(number(s)); }

// The lattice lines of sclinac.dat's text, line by line (a line end's
// carriage return aside).
inline std::vector<LatticeLine> read_lattice(const Lines& file) {
  std::vector<LatticeLine> out;
  int k = 0;
  for (std::string l : file) {
    ++k;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.find('!') != std::string::npos) continue;
    const Lines w = words(l);
    if (w.empty()) continue;
    const bool all_numbers = std::all_of(w.begin(), w.end(), is_number_word);
    if (all_numbers && !out.empty() && out.back().keyword == "uds") {
      out.back().continuation.push_back(l);
      continue;
    }
    if (lowercase(l).find("stop") != std::string::npos) break;
    LatticeLine line;
    line.file_line = k;
    line.n = static_cast<int>(out.size()) + 1;
    line.label = std::atoi(w[0].c_str());
    line.keyword = w.size() >= 2 ? lowercase(w[1]).substr(0, 5) : "";
    for (std::size_t j = 2; j < w.size(); ++j) line.x.push_back(number(w[j]));
    line.text = l;
    out.push_back(line);
  }
  return out;
}

inline std::vector<LatticeLine> read_lattice(const std::filesystem::path& p) { return read_lattice(file_lines(p)); }

// ---------------------------------------------------------------------------
// velmo.dat: namelist groups (&TRAN ... /); each member with its values
// as written (NPAT = 150, 150 gives two), names in upper case.

struct Velmo {
  std::map<std::string, Lines> members;

  bool has(const std::string& name) const { return members.count(name) != 0; }
  // Value k (0-based) of a member; `dflt` when it is not set.
  double get(const std::string& name, std::size_t k = 0, double dflt = 0.0) const {
    const auto at = members.find(name);
    if (at == members.end() || k >= at->second.size()) return dflt;
    const double v = number(at->second[k]);
    return std::isnan(v) ? dflt : v;
  }
};

// The members of velmo.dat's text, line by line.
inline Velmo read_velmo(const Lines& file) {
  Velmo v;
  std::string text;
  bool in_group = false;
  for (const std::string& l : file) {
    std::string t = trim(l);
    if (!in_group && t.rfind('&', 0) == 0) {
      in_group = true;
      t.erase(0, std::min(t.find_first_of(" \t"), t.size()));  // the group's name
    }
    if (!in_group) continue;
    text.push_back(' ');
    text.append(t);
    text.push_back(' ');
    if (t.find('/') != std::string::npos) in_group = false;
  }
  for (char& c : text)
    if (c == ',' || c == '/' || c == '\t') c = ' ';
  // NAME = v1 v2 ...: the words behind each "=" up to the next name.
  std::string name;
  Lines pending;
  std::istringstream in(text);
  std::string w;
  Lines all;
  while (in >> w) {
    // "A=1" written without blanks: split at "=".
    std::size_t eq;
    while ((eq = w.find('=')) != std::string::npos) {
      if (eq > 0) all.push_back(w.substr(0, eq));
      all.push_back("=");
      w = w.substr(eq + 1);
    }
    if (!w.empty()) all.push_back(w);
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k + 1 < all.size() && all[k + 1] == "=") {
      name = lowercase(all[k]);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      v.members[name];
      ++k;
      continue;
    }
    if (!name.empty()) v.members[name].push_back(all[k]);
  }
  return v;
}

inline Velmo read_velmo(const std::filesystem::path& p) { return read_velmo(file_lines(p)); }

}  // namespace linac::testing::run_files
