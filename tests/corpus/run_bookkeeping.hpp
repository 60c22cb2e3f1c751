// The bookkeeping of one run: what the files of a run's directory must say
// of each other, by the rules of docs/outputs.md, without any reference
// value. judge_run_files() reads the files once and applies every rule of
// kBookkeepingRules; it returns the failures as text (empty when every
// rule holds). The corpus net calls it on every run it makes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corpus/run_files.hpp"

namespace linac::testing::run_files {

// ---------------------------------------------------------------------------
// A prmtr line: its parameter (the text in front of "=", blanks dropped,
// lower case) and the numbers behind it.
struct Prmtr {
  std::string name;
  std::vector<double> values;
};

inline std::optional<Prmtr> prmtr_of(const LatticeLine& l) {
  if (l.keyword != "prmtr") return std::nullopt;
  const Lines w = words(l.text);
  std::string rest;
  for (std::size_t k = 2; k < w.size(); ++k) rest += w[k] + " ";
  const std::size_t eq = rest.find('=');
  if (eq == std::string::npos) return std::nullopt;
  Prmtr p;
  for (char c : rest.substr(0, eq))
    if (c != ' ') p.name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string v = rest.substr(eq + 1);
  std::replace(v.begin(), v.end(), ',', ' ');
  for (const std::string& x : words(v)) p.values.push_back(number(x));
  return p;
}

// The prmtr parameters that change the charge-state range of the statistics.
inline bool is_range_prmtr(const std::string& name) {
  return name == "nqtot" || name == "nqtot0" || name == "nqtot1" || name == "iflag_qq";
}

// ---------------------------------------------------------------------------
// One run's files, read once.

// An out.dat row with the lattice line it stands for: a line's own row,
// or a cell row of an RFQ line (cell > 0).
struct RowOfLine {
  const OutRow* row = nullptr;
  const LatticeLine* line = nullptr;  // nullptr for the entry row
  int cell = 0;
  bool repeats = false;  // it repeats the row before: the line did not move the beam
};

struct RunView {
  std::filesystem::path dir;
  std::vector<LatticeLine> lattice;
  Velmo velmo;
  std::vector<OutPass> out;
  std::vector<LostRecord> lost;
  std::vector<std::vector<CoordRow>> coord;
  std::vector<OutQLine> out_q;
  std::vector<WtmpRow> wtmp;
  bool has_lost = false, has_coord = false, has_out_q = false, has_wtmp = false;
  // Per pass: the rows of out.dat with their lattice lines; the mapping's
  // failures (a row whose keyword is not its line's, a line without row).
  std::vector<std::vector<RowOfLine>> rows;
  std::string mapping_failure;

  // An error study with corrections (IFLAG_CORR = 1): the correction runs
  // of a seed lose particles too, into lost.dat between the seed's own
  // losses, with no out.dat row: only the nominal pass's records are
  // told apart line by line.
  bool corrections() const { return velmo.get("IFLAG_CORR") == 1.0; }
  bool error_study() const { return velmo.get("IFLAG_CORR") != 0.0; }

  // The first lattice line a pass runs (the entry row aside).
  const LatticeLine* start_line() const {
    return !rows.empty() && rows[0].size() > 1 ? rows[0][1].line : nullptr;
  }
  // A run restarted from a beam-state file: it starts at a scrch line with
  // a positive number.
  bool restarted() const {
    const LatticeLine* s = start_line();
    return s != nullptr && s->keyword == "scrch" && s->label > 0;
  }
  // Whether a prmtr line changing the statistics range stands in front of
  // the start line: its change may show first in the lines the run runs.
  bool range_change_in_front() const {
    const LatticeLine* s = start_line();
    if (s == nullptr) return false;
    for (const LatticeLine& l : lattice) {
      if (l.n >= s->n) break;
      if (const auto p = prmtr_of(l); p && is_range_prmtr(p->name)) return true;
    }
    return false;
  }

  const LatticeLine* line(int n) const {
    return n >= 1 && n <= static_cast<int>(lattice.size()) ? &lattice[static_cast<std::size_t>(n - 1)] : nullptr;
  }
};

// Whether a row's (or a record's) name is that of the line: its keyword,
// or "cav" for the corrector cavities that run as a cav line.
inline bool names_line(const std::string& name, const LatticeLine& l) {
  return name == l.keyword || (name == "cav" && (l.keyword == "cavc" || l.keyword == "cavcr"));
}

// The rows of one pass with their lines. The first row behind the entry
// row gives the line the pass starts at (a restart's scrch line, an encor
// line); from there every lattice line has one row, an RFQ line first one
// row per cell it runs (numbered by the cell, up to its last cell N) and
// then its own row.
inline std::vector<RowOfLine> map_rows(const RunView& v, const OutPass& pass, std::string& failure) {
  std::vector<RowOfLine> out;
  const std::vector<OutRow>& r = pass.rows;
  if (r.empty()) return out;
  std::size_t k = 0;
  if (r[0].is_entry()) out.push_back({&r[k++], nullptr, 0, false});
  if (k >= r.size()) return out;
  int n = r[k].n;
  auto fail = [&](const std::string& what) {
    if (failure.empty()) failure = what;
  };
  // A pass restarted inside an RFQ (its scrch line names a cell c > 0)
  // resumes in the first rfq line behind that line after cell c: after its
  // last cell it runs no cell, and the rfq's own row follows the rows of
  // the lines it passes over.
  int resumed_rfq = 0, resumed_after = 0;
  if (const LatticeLine* s = v.line(n); s != nullptr && s->keyword == "scrch" && s->label > 0 && s->item(1) > 0.0) {
    for (const LatticeLine& l : v.lattice)
      if (l.n > n && l.keyword == "rfq") {
        resumed_rfq = l.n;
        resumed_after = static_cast<int>(s->item(1));
        break;
      }
  }
  while (k < r.size()) {
    const LatticeLine* l = v.line(n);
    if (l == nullptr) {
      fail(fmt::format("out.dat line {}: row '{} {}' stands behind the last lattice line {}", r[k].file_line,
                       r[k].n, r[k].name, v.lattice.size()));
      break;
    }
    if (l->keyword == "rfq") {
      // Cell rows up to the last cell, then the line's own row.
      const int cells = l->label;
      bool last_cell = l->n == resumed_rfq && resumed_after >= cells;
      while (k < r.size() && r[k].name == "rfq" && !last_cell) {
        last_cell = r[k].n == cells;
        out.push_back({&r[k], l, r[k].n, out.empty() ? false : r[k].repeats(*out.back().row)});
        ++k;
      }
      if (!last_cell) {
        fail(fmt::format("out.dat: the rfq of sclinac.dat line {} has no row of its last cell {}", l->file_line,
                         cells));
        break;
      }
      if (k >= r.size()) {
        fail(fmt::format("out.dat: the rfq of sclinac.dat line {} has no row of its own behind its cells",
                         l->file_line));
        break;
      }
    }
    const OutRow& row = r[k];
    if (row.n != n || !names_line(row.name, *l)) {
      fail(fmt::format("out.dat line {}: row '{} {}' where lattice line {} ('{}', sclinac.dat line {}) is due",
                       row.file_line, row.n, row.name, n, trim(l->text), l->file_line));
      break;
    }
    out.push_back({&row, l, 0, out.empty() ? false : row.repeats(*out.back().row)});
    ++k;
    ++n;
  }
  return out;
}

inline RunView read_run(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  RunView v;
  v.dir = dir;
  v.lattice = read_lattice(dir / "sclinac.dat");
  v.velmo = read_velmo(dir / "velmo.dat");
  v.out = read_out(dir / "out.dat");
  v.has_lost = fs::exists(dir / "lost.dat");
  v.has_coord = fs::exists(dir / "coord.dat");
  v.has_out_q = fs::exists(dir / "out_q.dat");
  v.has_wtmp = fs::exists(dir / "wtmp.dat");
  if (v.has_lost) v.lost = read_lost(dir / "lost.dat");
  if (v.has_coord) v.coord = read_coord(dir / "coord.dat");
  if (v.has_out_q) v.out_q = read_out_q(dir / "out_q.dat");
  if (v.has_wtmp) v.wtmp = read_wtmp(dir / "wtmp.dat");
  for (const OutPass& p : v.out) v.rows.push_back(map_rows(v, p, v.mapping_failure));
  return v;
}

// ---------------------------------------------------------------------------
// The charge-state range of the statistics line by line: the states
// (charge, mass) that out.dat counts at each lattice line, from velmo.dat
// (NQTOT, QQ, AMASS, IFLAG_QQ) and the prmtr lines nqtot, nqtot0, nqtot1,
// iflag_qq in front of it. Behind a strip line the states are the
// stripper file's, which the lattice does not show: unknown there.
struct StateRange {
  std::vector<std::pair<double, double>> states;  // (Q, A) of states 1..NQTOT
  int first = 1, last = 0;                        // nqtot0, nqtot1
  bool known = true;  // false: behind a stripper with a part of its states counted
  bool all = false;   // every state counts (behind a stripper that kept the whole range)

  int nqtot() const { return static_cast<int>(states.size()); }
  bool whole() const { return all || (first <= 1 && last >= nqtot()); }
  bool in(int iq) const { return all || (iq >= first && iq <= last); }
  // Whether a lost particle of charge Q and mass A counts in out.dat:
  // nullopt when the states in and outside the range share Q and A.
  std::optional<bool> counts(double Q, double A) const {
    if (whole()) return true;
    bool inside = false, outside = false;
    for (int k = 1; k <= nqtot(); ++k) {
      const auto& s = states[static_cast<std::size_t>(k - 1)];
      if (s.first == Q && s.second == A) (in(k) ? inside : outside) = true;
    }
    if (inside == outside) return std::nullopt;
    return inside;
  }
};

// The range in force at each lattice line (index n - 1), as the line runs:
// nqtot0 from 1 and nqtot1 from IFLAG_QQ (0: NQTOT); a prmtr iflag_qq line
// sets both IFLAG_QQ and nqtot1, a prmtr nqtot line restarts the range at
// state 1 and ends it at IFLAG_QQ (NQTOT when that is 0 or beyond it).
inline std::vector<StateRange> state_ranges(const RunView& v) {
  StateRange r;
  const int nq = static_cast<int>(v.velmo.get("NQTOT", 0, 1));
  for (int k = 0; k < nq; ++k)
    r.states.emplace_back(v.velmo.get("QQ", static_cast<std::size_t>(k)),
                          v.velmo.get("AMASS", static_cast<std::size_t>(k)));
  int iflag_qq = static_cast<int>(v.velmo.get("IFLAG_QQ", 0, 0));
  if (iflag_qq <= 0 || iflag_qq > nq) iflag_qq = nq;
  r.last = iflag_qq;
  std::vector<StateRange> out;
  for (const LatticeLine& l : v.lattice) {
    // Behind a stripper the states are those of its file.
    if (l.keyword == "strip") {
      r.known = r.known && r.whole();
      r.all = r.known;
    }
    if (const auto p = prmtr_of(l); p && !p->values.empty() && is_range_prmtr(p->name)) {
      const int x = static_cast<int>(p->values[0]);
      if (r.all && p->name != "nqtot") r.known = false;
      r.all = false;
      if (p->name == "nqtot0") r.first = x;
      if (p->name == "nqtot1") r.last = x;
      if (p->name == "iflag_qq") r.last = iflag_qq = x == 0 ? r.nqtot() : std::min(x, r.nqtot());
      if (p->name == "nqtot") {
        r.states.resize(static_cast<std::size_t>(std::max(x, 0)), {0.0, 0.0});
        r.first = 1;
        if (iflag_qq > x || iflag_qq == 0) iflag_qq = x;
        r.last = std::min(x, iflag_qq);
      }
    }
    out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Print precision: half a unit of the last digit written.
constexpr double kHalfF123 = 0.0005;     // F12.3 (cm): lost.dat positions
constexpr double kHalfF127 = 0.00000005; // F12.7: lost.dat velocities (c) and axes
constexpr double kHalfDistCm = 0.0005;   // out.dat dist[m] F12.5 = 1e-5 m = 0.001 cm

struct Failures {
  std::vector<std::string> lines;
  std::size_t more = 0;
  void add(std::string s) {
    if (lines.size() < 8)
      lines.push_back(std::move(s));
    else
      ++more;
  }
};

// Walks every pass's rows over lost.dat: each row that moves the beam
// takes the records of its line that follow (an RFQ cell row those of its
// RFQ's line), as many as it counts and, among them, those of charge
// states outside the statistics range, which lost.dat holds and out.dat
// does not count. Returns, per pass and row, the records it took and how
// many of them count (`judged` false where the range cannot tell them
// apart); `rest` is where the walk ended.
struct LostOfRow {
  std::size_t first = 0, count = 0;  // records [first, first + count) of v.lost
  std::size_t counted = 0;
  bool judged = true;
};

inline std::vector<std::vector<LostOfRow>> lost_by_row(const RunView& v, std::size_t& rest) {
  const std::vector<StateRange> ranges = state_ranges(v);
  std::vector<std::vector<LostOfRow>> out;
  std::size_t at = 0;
  for (const auto& pass : v.rows) {
    if (!out.empty() && v.corrections()) break;
    out.emplace_back(pass.size());
    for (std::size_t k = 0; k < pass.size(); ++k) {
      const RowOfLine& r = pass[k];
      if (r.line == nullptr || r.repeats) continue;
      const StateRange& range = ranges[static_cast<std::size_t>(r.line->n - 1)];
      const double want = (*r.row)[kLost];
      LostOfRow& l = out.back()[k];
      l.first = at;
      for (; at < v.lost.size() && v.lost[at].n == r.line->n; ++at) {
        const std::optional<bool> c = range.known ? range.counts(v.lost[at].Q, v.lost[at].A) : std::nullopt;
        if (!c) l.judged = false;
        if (c.value_or(true) && static_cast<double>(l.counted) >= want) break;
        if (c.value_or(true)) ++l.counted;
      }
      l.count = at - l.first;
    }
  }
  rest = at;
  return out;
}

// ---------------------------------------------------------------------------
// The rules. Each takes the run's files and adds what it finds wrong.

struct BookkeepingRule {
  const char* name;
  const char* rule;
  std::function<void(const RunView&, Failures&)> check;
};

inline std::string row_label(const RowOfLine& r) {
  if (r.cell > 0)
    return fmt::format("out.dat line {} (cell {} of the rfq of sclinac.dat line {})", r.row->file_line, r.cell,
                       r.line->file_line);
  return fmt::format("out.dat line {} (lattice line {}, {}, sclinac.dat line {})", r.row->file_line, r.line->n,
                     r.line->keyword, r.line->file_line);
}

// Rows follow the lattice.
inline void check_rows_follow_lattice(const RunView& v, Failures& f) {
  if (!v.mapping_failure.empty()) f.add(v.mapping_failure);
  for (const auto& pass : v.rows)
    if (pass.empty() || pass.front().line != nullptr) f.add("out.dat: a pass without its entry row");
}

// Lost counts against lost.dat: the records of a pass stand in the order
// of its losses, so a row's are the next ones of its line.
inline void check_lost_counts(const RunView& v, Failures& f) {
  if (!v.mapping_failure.empty()) return;
  std::size_t rest = 0;
  const auto by_row = lost_by_row(v, rest);
  bool judged = true;
  for (std::size_t p = 0; p < by_row.size(); ++p)
    for (std::size_t k = 0; k < v.rows[p].size(); ++k) {
      const RowOfLine& r = v.rows[p][k];
      if (r.line == nullptr || r.repeats) continue;
      const LostOfRow& l = by_row[p][k];
      judged = judged && l.judged;
      if (l.judged && static_cast<double>(l.counted) != (*r.row)[kLost])
        f.add(fmt::format("{}: #of_lost_part {} but lost.dat holds {} record(s) of the line there{}", row_label(r),
                          (*r.row)[kLost], l.counted,
                          l.count > 0 ? fmt::format(" (lost.dat lines {}..{})", v.lost[l.first].file_line,
                                                    v.lost[l.first + l.count - 1].file_line)
                                      : std::string()));
    }
  if (judged && rest < v.lost.size() && !v.corrections())
    f.add(fmt::format("lost.dat line {}: record of lattice line {} ({}) that no out.dat row counts in its place",
                      v.lost[rest].file_line, v.lost[rest].n, v.lost[rest].name));
}

// A line whose row repeats the row before moved no particle: none of its
// lost.dat records may stand in its place; done by the walk above. Here:
// the live count.
inline void check_live_counts(const RunView& v, Failures& f) {
  if (!v.mapping_failure.empty()) return;
  for (const auto& pass : v.rows) {
    bool range_changed = v.range_change_in_front();
    for (std::size_t k = 1; k < pass.size(); ++k) {
      const RowOfLine& r = pass[k];
      const OutRow& before = *pass[k - 1].row;
      if (const auto p = prmtr_of(*r.line); p && is_range_prmtr(p->name)) range_changed = true;
      if (r.repeats) continue;
      const double want = before[kLive] - (*r.row)[kLost];
      const double got = (*r.row)[kLive];
      const bool changed = range_changed;
      range_changed = false;
      // A change of the statistics range shows in the next line that moves
      // the beam; a filter removes particles without a lost.dat record.
      if (changed) continue;
      if (r.line->keyword == "filtr" ? got <= want : got == want) continue;
      f.add(fmt::format("{}: total#of_par {} where the row before's {} less the {} lost give {}{}", row_label(r),
                        got, before[kLive], (*r.row)[kLost], want,
                        r.line->keyword == "filtr" ? " at most (a filter only removes)" : ""));
    }
  }
}

// Zdev and Zfirst inside the element (an RFQ: the cell that counted the
// loss), and the laboratory point the element frame gives.
inline void check_loss_places(const RunView& v, Failures& f) {
  if (!v.mapping_failure.empty()) return;
  std::size_t rest = 0;
  const auto by_row = lost_by_row(v, rest);
  // Lines behind a bend lie in the bend's turned frame.
  int first_bend = static_cast<int>(v.lattice.size()) + 1;
  for (const LatticeLine& l : v.lattice)
    if (l.keyword == "bmag") {
      first_bend = l.n;
      break;
    }
  for (std::size_t p = 0; p < by_row.size(); ++p)
    for (std::size_t k = 0; k < v.rows[p].size(); ++k) {
      const RowOfLine& r = v.rows[p][k];
      if (r.line == nullptr || r.repeats) continue;
      const LostOfRow& l = by_row[p][k];
      // The element's (or the cell's) range from its entrance, cm: from the
      // lattice; an RFQ's cells from its out.dat rows (the RFQ starts where
      // the row in front of its first cell ends).
      double from = 0.0, to = 0.0;
      const double entrance_dist = 100.0 * (*v.rows[p][k - 1].row)[kDist];
      std::size_t first_cell = k;
      // A pass restarted inside the RFQ starts behind its first cells: their
      // lengths are not in out.dat, and the RFQ's entrance is the record's
      // own Zc (the restart test holds it to the whole run's).
      bool resumed = false;
      if (r.cell > 0) {
        // The cell that counted the loss: from the end of the row in
        // front of it to the end of its own, from the RFQ's entrance (the
        // end of the row in front of its first cell).
        while (first_cell > 0 && v.rows[p][first_cell].cell > 0 && v.rows[p][first_cell].line == r.line) --first_cell;
        resumed = v.rows[p][first_cell + 1].cell > 1;
        const double rfq_start = 100.0 * (*v.rows[p][first_cell].row)[kDist];
        from = 100.0 * (*v.rows[p][k - 1].row)[kDist] - rfq_start - 2 * kHalfDistCm;
        to = 100.0 * (*r.row)[kDist] - rfq_start + 2 * kHalfDistCm;
      } else {
        to = r.line->length().value_or(0.0);
      }
      for (std::size_t j = l.first; j < l.first + l.count; ++j) {
        const LostRecord& x = v.lost[j];
        if (resumed) {
          from = 100.0 * (*v.rows[p][k - 1].row)[kDist] - x.entrance[2] - 2 * kHalfDistCm - kHalfF123;
          to = 100.0 * (*r.row)[kDist] - x.entrance[2] + 2 * kHalfDistCm + kHalfF123;
        }
        const std::string where = fmt::format("lost.dat line {} ({} of {})", x.file_line, x.name, row_label(r));
        if (!names_line(x.name, *r.line)) f.add(fmt::format("{}: keyword {} where the line is {}", where, x.name, r.line->keyword));
        // The laboratory point: entrance + sum_k dev_k axis_k, and the
        // velocity likewise, to the print precision of every term.
        for (int c = 0; c < 3; ++c) {
          double pos = x.entrance[static_cast<std::size_t>(c)], vel = 0.0, tol_p = 2 * kHalfF123, tol_v = kHalfF127;
          for (int a = 0; a < 3; ++a) {
            const double o = x.axes[static_cast<std::size_t>(a)][static_cast<std::size_t>(c)];
            pos += x.dev[static_cast<std::size_t>(a)] * o;
            vel += x.vdev[static_cast<std::size_t>(a)] * o;
            tol_p += kHalfF123 * std::abs(o) + std::abs(x.dev[static_cast<std::size_t>(a)]) * kHalfF127;
            tol_v += kHalfF127 * std::abs(o) + std::abs(x.vdev[static_cast<std::size_t>(a)]) * kHalfF127;
          }
          static constexpr const char* kAxis[3] = {"X", "Y", "Z"};
          if (std::abs(pos - x.first[static_cast<std::size_t>(c)]) > tol_p)
            f.add(fmt::format("{}: {}first {:.3f} cm where the entrance and the element-frame point give {:.4f}",
                              where, kAxis[c], x.first[static_cast<std::size_t>(c)], pos));
          if (std::abs(vel - x.vfirst[static_cast<std::size_t>(c)]) > tol_v)
            f.add(fmt::format("{}: V{}first {:.7f} where the element-frame velocity gives {:.8f}", where, kAxis[c],
                              x.vfirst[static_cast<std::size_t>(c)], vel));
        }
        const double z = x.dev[2];
        if (r.line->keyword == "bmag") {
          // In the bend's entrance frame: no farther from the entrance than
          // the reference path's length plus half the good-field width.
          const double reach = r.line->item(1) + r.line->item(5) / 2.0;
          if (std::hypot(x.dev[0], x.dev[2]) > reach + 2 * kHalfF123)
            f.add(fmt::format("{}: (Xdev, Zdev) = ({:.3f}, {:.3f}) cm lies {:.3f} cm from the entrance, beyond the "
                              "path length {} cm and half the width",
                              where, x.dev[0], x.dev[2], std::hypot(x.dev[0], x.dev[2]), r.line->item(1)));
          continue;
        }
        // The start of the step in which the particle was lost: from the
        // entrance up to, not at, the exit (a step in front of the exit
        // starts at least one printed unit in front of it).
        const bool inside = z >= from - kHalfF123 && (to > 0.0 ? z < to : z <= kHalfF123);
        if (!inside)
          f.add(fmt::format("{}: Zdev {:.3f} cm outside {} [{:.3f}, {:.3f}) cm", where, z,
                            r.cell > 0 ? "the cell that counted it," : "the element,", std::max(from, 0.0), to));
        // In front of the first bend the laboratory is the lattice's
        // straight axis: the element starts where the row before ends (the
        // nominal pass, which starts where the lattice, or the save, puts
        // it; the seeds' passes are not judged here).
        if (p == 0 && r.line->n < first_bend && !resumed) {
          const double zc = r.cell > 0 ? 100.0 * (*v.rows[p][first_cell].row)[kDist] : entrance_dist;
          if (std::abs(x.entrance[2] - zc) > kHalfF123 + kHalfDistCm)
            f.add(fmt::format("{}: Zc {:.3f} cm where the element starts at {:.3f} cm (out.dat)", where,
                              x.entrance[2], zc));
        }
      }
    }
}

// coord.dat's particles per pass against out.dat's last live count, and
// the seed of its rows against the pass's.
inline void check_coord(const RunView& v, Failures& f) {
  if (!v.has_coord) return;
  const std::vector<StateRange> ranges = state_ranges(v);
  const StateRange& end = ranges.empty() ? StateRange{} : ranges.back();
  std::size_t complete = 0;
  for (const OutPass& p : v.out)
    if (p.seed >= 0) ++complete;
  if (v.coord.size() != complete) {
    f.add(fmt::format("coord.dat holds {} pass(es) where out.dat ends {}", v.coord.size(), complete));
    return;
  }
  for (std::size_t k = 0; k < complete; ++k) {
    const OutPass& p = v.out[k];
    std::size_t live = 0;
    for (const CoordRow& c : v.coord[k]) {
      if (c.seed != p.seed) {
        f.add(fmt::format("coord.dat pass {}: a row of seed {} where out.dat's pass is seed {}", k + 1, c.seed,
                          p.seed));
        break;
      }
      if (end.in(c.iq)) ++live;
    }
    if (!end.known) continue;  // behind a stripper, with a part of its states counted
    const double want = p.rows.back()[kLive];
    if (static_cast<double>(live) != want)
      f.add(fmt::format("coord.dat pass {} (seed {}): {} live particles of the statistics range where out.dat's "
                        "last row (line {}) has {}",
                        k + 1, p.seed, live, p.rows.back().file_line, want));
  }
}

// out_q.dat: the states' counts add up to out.dat's live count of the line.
inline void check_out_q(const RunView& v, Failures& f) {
  if (!v.has_out_q || v.rows.empty() || !v.mapping_failure.empty()) return;
  // The nominal pass's line rows by line number.
  std::map<int, std::size_t> at;
  for (std::size_t k = 0; k < v.rows[0].size(); ++k)
    if (v.rows[0][k].line != nullptr && v.rows[0][k].cell == 0) at[v.rows[0][k].line->n] = k;
  bool range_pending = v.range_change_in_front();
  for (const OutQLine& q : v.out_q) {
    const auto it = at.find(q.n);
    // A restarted run reads the lines in front of its scrch line without
    // running them.
    if (it == at.end() && !at.empty() && q.n < at.begin()->first) continue;
    if (it == at.end()) {
      f.add(fmt::format("out_q.dat line {}: line {} has no row in out.dat's nominal pass", q.file_line, q.n));
      continue;
    }
    const RowOfLine& r = v.rows[0][it->second];
    if (const auto p = prmtr_of(*r.line); p && is_range_prmtr(p->name)) range_pending = true;
    if (range_pending && !r.repeats && r.line->keyword != "prmtr") range_pending = false;
    // A range line and the lines up to the next that moves the beam show
    // the new range in out_q.dat and the old in out.dat.
    if (range_pending) continue;
    long sum = 0;
    for (const OutQState& s : q.states) sum += s.npat;
    if (static_cast<double>(sum) != (*r.row)[kLive])
      f.add(fmt::format("out_q.dat line {}: the states' Npat add up to {} where out.dat line {} has {}",
                        q.file_line, sum, r.row->file_line, (*r.row)[kLive]));
    if (sum > q.ntot)
      f.add(fmt::format("out_q.dat line {}: Ntot {} below the states' sum {}", q.file_line, q.ntot, sum));
  }
}

// wtmp.dat: one row per lattice line of the nominal pass, each leaving at
// the energy the next enters at (printed alike).
inline void check_wtmp(const RunView& v, Failures& f) {
  if (!v.has_wtmp || v.rows.empty() || !v.mapping_failure.empty()) return;
  std::vector<int> lines;
  for (const RowOfLine& r : v.rows[0])
    if (r.line != nullptr && r.cell == 0) lines.push_back(r.line->n);
  if (v.out.front().seed >= 0) {
    std::vector<int> got;
    for (const WtmpRow& w : v.wtmp) got.push_back(w.n);
    if (got != lines)
      f.add(fmt::format("wtmp.dat: {} rows of lines {}..{} where out.dat's nominal pass has {} lines {}..{}",
                        got.size(), got.empty() ? 0 : got.front(), got.empty() ? 0 : got.back(), lines.size(),
                        lines.empty() ? 0 : lines.front(), lines.empty() ? 0 : lines.back()));
  }
  // A run restarted inside an RFQ (its scrch line names a cell c > 0): the
  // scrch row and the lines it passes over up to the RFQ leave at the
  // design energy after cell c, where the RFQ resumes, while the rfq row is
  // the whole run's, entering at the design energy in front of the RFQ,
  // which the scrch row entered at.
  const LatticeLine* s = v.start_line();
  const bool inside_rfq = v.restarted() && s->item(1) > 0.0;
  bool rfq_seen = false;
  for (std::size_t k = 1; k < v.wtmp.size(); ++k) {
    if (inside_rfq && !rfq_seen && v.wtmp[k].name == "rfq") {
      rfq_seen = true;
      if (v.wtmp[k].W_in != v.wtmp[0].W_in)
        f.add(fmt::format("wtmp.dat: line {} (rfq), where the restart inside it resumes, enters at {} keV/u, its "
                          "scrch line at {} keV/u",
                          v.wtmp[k].n, v.wtmp[k].W_in, v.wtmp[0].W_in));
      continue;
    }
    if (v.wtmp[k].W_in != v.wtmp[k - 1].W_out)
      f.add(fmt::format("wtmp.dat: line {} ({}) enters at {} keV/u, line {} ({}) left at {} keV/u", v.wtmp[k].n,
                        v.wtmp[k].name, v.wtmp[k].W_in, v.wtmp[k - 1].n, v.wtmp[k - 1].name, v.wtmp[k - 1].W_out));
  }
}

// The passes: the nominal pass (seed 0), then in an error study (IFLAG_CORR
// not 0) the seeds NRZ_MIN to NRZ_MIN + NRZ - 1, each ending with its
// number. Every seed starts from the initial beam again (read back from
// ini_dis.dat): the seeds enter with the same particles, the nominal pass
// too unless it takes the NP_SET share of them, and all with the same whole
// row unless velmo.dat gives charge state 1 injection offsets, which an
// error study draws anew for every seed as an offset of the whole beam.
inline void check_passes(const RunView& v, Failures& f) {
  std::vector<int> seeds{0};
  if (v.error_study()) {
    const int first = static_cast<int>(v.velmo.get("NRZ_MIN", 0, 1)), count = static_cast<int>(v.velmo.get("NRZ"));
    for (int s = first; s < first + count; ++s) seeds.push_back(s);
  }
  if (v.out.empty()) return;  // a run that reads its beam and stops (a KOBRA file) runs no pass
  std::vector<int> got;
  for (const OutPass& p : v.out) got.push_back(p.seed);
  // A run may stop inside a pass (the net judges runs that end normally).
  if (got != seeds) {
    std::string a, b;
    for (int s : got) a += " " + std::to_string(s);
    for (int s : seeds) b += " " + std::to_string(s);
    f.add(fmt::format("out.dat: passes of seeds{} where velmo.dat asks for{}", a, b));
  }
  bool offsets = false;
  for (const char* m : {"X00", "XP00", "Y00", "YP00", "PH00", "DWW00"}) offsets = offsets || v.velmo.get(m) != 0.0;
  // A restarted run's nominal pass enters with the saved row of its save
  // line, its seeds with the beam the file holds: seeds are compared with
  // seeds there.
  const std::size_t from = v.velmo.get("NP_SET", 0, 1.0) != 1.0 || v.restarted() ? 1 : 0;
  for (std::size_t p = from + 1; p < v.out.size(); ++p) {
    const OutRow& a = v.out[from].rows.front();
    const OutRow& b = v.out[p].rows.front();
    if (!a.is_entry() || !b.is_entry() || (offsets ? a[kLive] != b[kLive] : !b.repeats(a)))
      f.add(fmt::format("out.dat line {}: pass {} (seed {}) enters with {} where pass {}'s entry row (line {}) {}",
                        b.file_line, p + 1, v.out[p].seed,
                        offsets ? fmt::format("{} particles", b[kLive]) : "'" + b.text + "'", from + 1, a.file_line,
                        offsets ? fmt::format("has {}", a[kLive]) : "reads '" + a.text + "'"));
  }
}

inline const std::vector<BookkeepingRule>& bookkeeping_rules() {
  static const std::vector<BookkeepingRule> kRules = {
      {"rows", "out.dat: an entry row per pass, then a row per lattice line in order (an RFQ: a row per cell, then its own)",
       check_rows_follow_lattice},
      {"lost-count", "out.dat's #of_lost_part of a line that moves the beam = lost.dat's records of that line and pass",
       check_lost_counts},
      {"live-count", "total#of_par = the row before's less the line's losses (a filter removes more; a range change shows at the next line that moves)",
       check_live_counts},
      {"loss-place", "lost.dat: Zdev in the element (an RFQ: in the cell that counted it), Zfirst the element-frame point in the laboratory, the element where out.dat places it",
       check_loss_places},
      {"coord", "coord.dat: per pass the live particles of out.dat's last row", check_coord},
      {"out-q", "out_q.dat: the states' Npat add up to out.dat's total#of_par", check_out_q},
      {"wtmp", "wtmp.dat: a row per line; the energy leaving a line enters the next", check_wtmp},
      {"passes", "out.dat: every pass ends with its seed and enters with the first pass's beam", check_passes},
  };
  return kRules;
}

// Every rule on the run in `dir`: the failures, one block per rule, or
// empty. `only` names one rule (empty: all).
inline std::string judge_run_files(const std::filesystem::path& dir, const std::string& only = {}) {
  const RunView v = read_run(dir);
  std::string text;
  for (const BookkeepingRule& r : bookkeeping_rules()) {
    if (!only.empty() && only != r.name) continue;
    Failures f;
    r.check(v, f);
    if (f.lines.empty()) continue;
    text += fmt::format("[{}] {}:\n", r.name, r.rule);
    for (const std::string& l : f.lines) text += "  " + l + "\n";
    if (f.more > 0) text += fmt::format("  ... and {} more\n", f.more);
  }
  return text;
}

}  // namespace linac::testing::run_files
