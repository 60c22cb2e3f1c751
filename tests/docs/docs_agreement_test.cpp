// The user's reference of the inputs (docs/inputs.md) against the tables of
// the code that hold the same facts: the members of the velmo.dat groups
// with their types, array sizes, defaults and allowed ranges, the lattice
// keywords of the reader and the dispatcher, and the prmtr parameter names
// and codes. Each side changed alone makes a test here fail. The links of
// the README files into the documents are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "beam/beam_state.hpp"
#include "beam/lost_coord.hpp"
#include "beam/out_tables.hpp"
#include "beam/plots.hpp"
#include "common/constants.hpp"
#include "common/input_ranges.hpp"
#include "control/dispatcher.hpp"
#include "control/lattice_reader.hpp"
#include "control/parameter_file.hpp"
#include "corrections/correction_service.hpp"
#include "elements/rfq/rfq_cells.hpp"
#include "elements/stripper.hpp"
#include "platform/namelist.hpp"
#include "platform/units.hpp"
#include "run/sim.hpp"
#include "fieldtables/field_tables.hpp"
#include "docs/doc_text.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

namespace fs = std::filesystem;

using namespace testing::doc;

// ------------------------------------------------------------------ velmo.dat

// A documented member: its name, array size (1 for a scalar) and cells.
struct DocMember {
  std::string name;
  int count = 1;
  std::string type, unit, dflt, allowed;
};

std::vector<DocMember> documented_members(const std::string& group) {
  const Table t = table_after(inputs_doc(), "### Group " + group);
  const std::vector<std::string> want = {"Member", "Type", "Unit", "Default", "Allowed", "Meaning"};
  EXPECT_EQ(t.header, want) << "group " << group;
  std::vector<DocMember> out;
  for (const auto& r : t.rows) {
    if (r.size() != want.size()) {
      ADD_FAILURE() << "group " << group << ": a row of " << r.size() << " cells";
      continue;
    }
    DocMember m;
    // An array is written NAME(1..N).
    const std::string name = plain(r[0]);
    const auto open = name.find("(1..");
    if (open != std::string::npos && name.back() == ')') {
      m.name = name.substr(0, open);
      m.count = std::stoi(name.substr(open + 4, name.size() - open - 5));
    } else {
      m.name = name;
    }
    m.type = r[1];
    m.unit = r[2];
    m.dflt = r[3];
    m.allowed = r[4];
    out.push_back(m);
  }
  return out;
}

struct Group {
  const char* name;
  NamelistSchema (*schema)(ControlContext&);
};
const Group kGroups[] = {{"TRAN", tran_schema},
                         {"INDEX", index_schema},
                         {"CORRECT", correct_schema},
                         {"OTHER", other_schema}};

const char* kind_name(NamelistSchema::Kind k) {
  switch (k) {
    case NamelistSchema::Kind::Int:
      return "integer";
    case NamelistSchema::Kind::Real:
      return "real";
    case NamelistSchema::Kind::Text:
      return "text";
  }
  return "?";
}

// Every member the reader binds is documented with its type and array size,
// and the document lists no member the reader does not know.
TEST(InputsDocument, VelmoMembersAreTheSchemaMembers) {
  auto sim = make_sim();
  for (const Group& g : kGroups) {
    const NamelistSchema s = g.schema(*sim);
    std::map<std::string, const NamelistSchema::Member*> code;
    for (const auto& m : s.members()) code[m.name] = &m;
    std::set<std::string> doc;
    for (const DocMember& d : documented_members(g.name)) {
      doc.insert(d.name);
      const auto it = code.find(d.name);
      if (it == code.end()) {
        ADD_FAILURE() << "group " << g.name << ": documented member " << d.name
                      << " is not a member of the group";
        continue;
      }
      EXPECT_EQ(d.count, it->second->count) << g.name << " " << d.name << ": array size";
      EXPECT_EQ(d.type, kind_name(it->second->kind)) << g.name << " " << d.name << ": type";
    }
    for (const auto& [name, m] : code)
      EXPECT_TRUE(doc.count(name)) << "group " << g.name << ": member " << name
                                   << " is not documented in docs/inputs.md";
  }
}

// The documented defaults are the values a run gives the members before
// velmo.dat is read (every element of an array the same).
TEST(InputsDocument, VelmoDefaultsAreTheStartValues) {
  auto sim = make_sim();
  set_start_values(*sim);
  set_remaining_defaults(*sim);
  for (const Group& g : kGroups) {
    const NamelistSchema s = g.schema(*sim);
    std::map<std::string, const NamelistSchema::Member*> code;
    for (const auto& m : s.members()) code[m.name] = &m;
    for (const DocMember& d : documented_members(g.name)) {
      const auto it = code.find(d.name);
      if (it == code.end()) continue;  // reported by the member test
      const NamelistSchema::Member& m = *it->second;
      const std::string where = std::string(g.name) + " " + d.name;
      if (m.kind == NamelistSchema::Kind::Text) {
        const std::string& v = *static_cast<const std::string*>(m.field);
        if (d.dflt == "blank") {
          EXPECT_EQ(trim(v), "") << where;
        } else {
          EXPECT_EQ("'" + v + "'", d.dflt) << where;
        }
        continue;
      }
      char* end = nullptr;
      const double want = std::strtod(d.dflt.c_str(), &end);
      ASSERT_TRUE(end != d.dflt.c_str() && *end == '\0') << where << ": default '" << d.dflt << "'";
      for (int e = 0; e < m.count; ++e) {
        const double v = m.kind == NamelistSchema::Kind::Int
                             ? static_cast<const std::int32_t*>(m.field)[e]
                             : static_cast<const double*>(m.field)[e];
        // Single-precision defaults (the member PART = 0.995, DWWACC = 0.2) agree to their
        // 24-bit mantissa, 6e-8 relative.
        EXPECT_NEAR(v, want, 1e-7 * std::abs(want)) << where << " element " << e + 1;
      }
    }
  }
}

// One clause of the Allowed column: a range with its scope.
struct Clause {
  std::string scope;  // "", "error study", "states in use", "other states"
  double lo = 0, hi = 0;
  bool lo_open = false, hi_open = false, zero_too = false;
};

std::string show(const Clause& c) {
  std::ostringstream o;
  o << (c.scope.empty() ? "" : c.scope + ": ") << (c.zero_too ? "0 or " : "") << (c.lo_open ? "(" : "[")
    << c.lo << ", " << c.hi << (c.hi_open ? ")" : "]");
  return o.str();
}

// "finite; error study: (0, 100]" -> two clauses; nullopt when a clause
// does not parse.
std::optional<std::vector<Clause>> parse_allowed(const std::string& cell) {
  std::vector<Clause> out;
  if (cell == "-" || cell == "see text") return out;
  std::stringstream ss(cell);
  std::string part;
  while (std::getline(ss, part, ';')) {
    part = trim(part);
    Clause c;
    for (const char* scope : {"error study", "states in use", "other states"}) {
      const std::string p = std::string(scope) + ":";
      if (part.rfind(p, 0) == 0) {
        c.scope = scope;
        part = trim(part.substr(p.size()));
      }
    }
    const double inf = std::numeric_limits<double>::infinity();
    if (part == "finite") {
      c.lo = -inf;
      c.hi = inf;
      out.push_back(c);
      continue;
    }
    // [(] lo , hi [)], possibly after "0 or ".
    if (part.rfind("0 or ", 0) == 0) {
      c.zero_too = true;
      part = part.substr(5);
    }
    const auto comma = part.find(',');
    if (part.size() < 5 || comma == std::string::npos || (part.front() != '[' && part.front() != '(') ||
        (part.back() != ']' && part.back() != ')'))
      return std::nullopt;
    c.lo_open = part.front() == '(';
    c.hi_open = part.back() == ')';
    const std::string lo = trim(part.substr(1, comma - 1));
    const std::string hi = trim(part.substr(comma + 1, part.size() - comma - 2));
    char* end = nullptr;
    c.lo = std::strtod(lo.c_str(), &end);
    if (lo.empty() || *end != '\0') return std::nullopt;
    c.hi = std::strtod(hi.c_str(), &end);
    if (hi.empty() || *end != '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

Clause clause_of(const MemberRangeRule& r) {
  Clause c;
  switch (r.scope) {
    case MemberRangeRule::Scope::always:
      break;
    case MemberRangeRule::Scope::states_in_use:
      c.scope = "states in use";
      break;
    case MemberRangeRule::Scope::other_states:
      c.scope = "other states";
      break;
    case MemberRangeRule::Scope::error_study:
      c.scope = "error study";
      break;
  }
  c.lo = r.lo;
  c.hi = r.hi;
  c.lo_open = r.lo_open;
  c.hi_open = r.hi_open;
  c.zero_too = r.zero_too;
  return c;
}

bool same(const Clause& a, const Clause& b) {
  auto close = [](double x, double y) {
    if (std::isinf(x) || std::isinf(y)) return x == y;
    return std::abs(x - y) <= 1e-12 * std::max(std::abs(x), std::abs(y));
  };
  return a.scope == b.scope && close(a.lo, b.lo) && close(a.hi, b.hi) && a.lo_open == b.lo_open &&
         a.hi_open == b.hi_open && a.zero_too == b.zero_too;
}

// The documented ranges are exactly the ranges the checks after each group
// enforce (the range rules of velmo.dat and the grid limits of the
// space-charge solver), in the units the file is written in.
TEST(InputsDocument, VelmoRangesAreTheEnforcedRanges) {
  std::map<std::string, std::vector<Clause>> code;  // "GROUP MEMBER"
  std::map<std::string, double> scale;
  for (const MemberRangeRule& r : velmo_member_ranges()) {
    const std::string key = std::string(r.group) + " " + r.member;
    code[key].push_back(clause_of(r));
    if (r.scale != 1.0) {
      EXPECT_TRUE(!scale.count(key) || scale[key] == r.scale) << key << ": two conversions";
      scale[key] = r.scale;
    }
  }
  for (const GridLimit& g : kScGridLimits)
    code[std::string("INDEX ") + g.member].push_back(Clause{"", static_cast<double>(g.lo),
                                                            static_cast<double>(g.hi)});
  std::set<std::string> seen;
  for (const Group& g : kGroups) {
    for (const DocMember& d : documented_members(g.name)) {
      const std::string key = std::string(g.name) + " " + d.name;
      seen.insert(key);
      const std::vector<Clause> want = code.count(key) ? code[key] : std::vector<Clause>{};
      auto parsed = parse_allowed(d.allowed);
      ASSERT_TRUE(parsed.has_value()) << key << ": cannot read the range '" << d.allowed << "'";
      std::vector<Clause> doc = *parsed;
      // The document gives a converted member's range in file units.
      if (scale.count(key))
        for (Clause& c : doc)
          if (c.scope == "error study") {
            c.lo *= scale[key];
            c.hi *= scale[key];
          }
      std::vector<bool> matched(want.size(), false);
      for (const Clause& c : doc) {
        bool found = false;
        for (std::size_t i = 0; i < want.size() && !found; ++i)
          if (!matched[i] && same(c, want[i])) matched[i] = found = true;
        EXPECT_TRUE(found) << key << ": documented range " << show(c) << " is not enforced";
      }
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(matched[i]) << key << ": enforced range " << show(want[i])
                                << " is not documented (column Allowed: '" << d.allowed << "')";
    }
  }
  for (const auto& [key, clauses] : code)
    EXPECT_TRUE(seen.count(key)) << key << ": a range rule for a member that is not documented";
}

// --------------------------------------------------------------- the lattice

std::string unpadded(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The documented keywords and kinds agree with the keywords the lattice
// reader accepts and with the handlers of the dispatcher: an element or a
// command has a handler of that kind, a line without action has none, and
// a keyword the dispatcher knows but the reader refuses is documented as not
// accepted.
TEST(InputsDocument, LatticeKeywordsAreTheReaderAndDispatcherKeywords) {
  const Table t = table_after(inputs_doc(), "### Keywords");
  ASSERT_EQ(t.header, (std::vector<std::string>{"Keyword", "Kind", "Length", "Entry"}));
  std::set<std::string> reader;
  for (std::string_view w : lattice_keywords()) reader.insert(unpadded(w));
  // Per keyword: the kinds of its entries that act (a handler that takes
  // the line's position).
  std::map<std::string, std::set<bool>> acting;  // keyword -> {command?}
  std::set<std::string> dispatched;
  for (const DispatchEntry& e : dispatch_table()) {
    const std::string k = unpadded(e.keyword);
    dispatched.insert(k);
    if (!e.passive && e.handler != HandlerId::count) acting[k].insert(e.command);
  }
  std::set<std::string> doc;
  for (const auto& r : t.rows) {
    ASSERT_EQ(r.size(), 4u);
    const std::string k = plain(r[0]);
    const std::string kind = r[1];
    EXPECT_TRUE(doc.insert(k).second) << k << " documented twice";
    if (kind == "not accepted") {
      EXPECT_FALSE(reader.count(k)) << k << ": the lattice reader accepts it";
      EXPECT_TRUE(dispatched.count(k)) << k << ": neither reader nor dispatcher knows it";
      continue;
    }
    EXPECT_TRUE(reader.count(k)) << k << ": documented, but the lattice reader refuses it";
    if (kind == "end") {
      EXPECT_FALSE(dispatched.count(k)) << k;
      continue;
    }
    // "element (as cav)": run by the handler of another keyword.
    std::string runs_as = k;
    std::string base = kind;
    const std::string as = "element (as ";
    if (kind.rfind(as, 0) == 0 && kind.back() == ')') {
      runs_as = kind.substr(as.size(), kind.size() - as.size() - 1);
      base = "element";
    }
    const auto a = acting.find(runs_as);
    if (base == "no action") {
      EXPECT_TRUE(a == acting.end()) << k << ": documented without action, but it has a handler";
    } else if (base == "element" || base == "command") {
      ASSERT_TRUE(a != acting.end()) << k << ": documented as " << kind << ", but no handler runs it";
      EXPECT_EQ(a->second, std::set<bool>{base == "command"}) << k << ": documented as " << kind;
    } else {
      ADD_FAILURE() << k << ": unknown kind '" << kind << "'";
    }
  }
  for (const std::string& k : reader)
    EXPECT_TRUE(doc.count(k)) << "keyword " << k << " is not documented in docs/inputs.md";
  for (const std::string& k : dispatched)
    EXPECT_TRUE(doc.count(k)) << "keyword " << k << " of the dispatcher is not documented";
}

// The documented prmtr names and codes are the parameter table, and each
// documented name, written alone, is read as its own code.
TEST(InputsDocument, PrmtrNamesAndCodesAreTheParameterTable) {
  const Table t = table_after(inputs_doc(), "### prmtr lines");
  ASSERT_EQ(t.header, (std::vector<std::string>{"Name", "Code", "Values", "Action"}));
  std::map<std::string, int> doc;
  for (const auto& r : t.rows) {
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(doc.emplace(plain(r[0]), std::stoi(r[1])).second) << r[0] << " documented twice";
  }
  std::map<std::string, int> code;
  for (const PrmtrParameter& p : prmtr_parameters()) code[p.name] = p.code;
  for (const auto& [name, c] : code) {
    const auto it = doc.find(name);
    if (it == doc.end())
      ADD_FAILURE() << "prmtr parameter " << name << " (code " << c << ") is not documented";
    else
      EXPECT_EQ(it->second, c) << "prmtr parameter " << name << ": documented code";
  }
  for (const auto& [name, c] : doc)
    EXPECT_TRUE(code.count(name)) << "documented prmtr parameter " << name << " is not in the parameter table";
  for (const auto& [name, c] : doc) EXPECT_EQ(prmtr_code(" " + name + " "), c) << name;
}

// ------------------------------------------------------------ field tables

// The bounds of the rules every table obeys are the readers' constants: the
// number in each Bound cell (before any unit) is the constant of its row.
TEST(InputsDocument, TableRulesAreTheReadersBounds) {
  const Table t = table_after(inputs_doc(), "### What every table must give");
  const std::vector<std::string> want = {"Rule", "Bound", "Unit"};
  EXPECT_EQ(t.header, want);
  const std::map<std::string, double> bound = {
      {"node coordinate, every axis", kTableMaxNodeCoordinate},
      {"node spacing h (node 2 - node 1)", kTableMinNodeSpacing},
      {"node k against node 1 + (k - 1) h", kTableNodeTolerance},
      {"field value or sample", kTableMaxFieldValue},
  };
  std::set<std::string> seen;
  for (const auto& r : t.rows) {
    ASSERT_EQ(r.size(), want.size());
    const std::string rule = plain(r[0]);
    const auto it = bound.find(rule);
    if (it == bound.end()) {
      ADD_FAILURE() << "documented table rule '" << rule << "' has no bound in the readers";
      continue;
    }
    seen.insert(rule);
    // The first number of the cell after its comparison or "within".
    const std::string cell = plain(r[1]);
    std::size_t at = cell.find("<=");
    at = at == std::string::npos ? cell.find(">=") : at;
    at = at == std::string::npos ? cell.find("within") + 6 : at + 2;
    EXPECT_EQ(std::strtod(cell.c_str() + at, nullptr), it->second) << rule << ": " << cell;
  }
  EXPECT_EQ(seen.size(), bound.size());
}

// ------------------------------------------------------ bounds in the text

// The number written right after `phrase`, which must occur once in text.
double number_after(const std::string& text, const std::string& phrase) {
  const auto at = text.find(phrase);
  if (at == std::string::npos) {
    ADD_FAILURE() << "phrase '" << phrase << "' not found";
    return std::nan("");
  }
  EXPECT_EQ(text.find(phrase, at + 1), std::string::npos) << "phrase '" << phrase << "' twice";
  const char* begin = text.c_str() + at + phrase.size();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  EXPECT_NE(end, begin) << "no number after '" << phrase << "'";
  return v;
}

// The first range "lo .. hi" of a cell or text.
std::pair<double, double> first_range(const std::string& text) {
  static const std::regex kRange(R"((-?[0-9][0-9.eE+-]*) \.\. (-?[0-9][0-9.eE+-]*))");
  std::smatch m;
  if (!std::regex_search(text, m, kRange)) {
    ADD_FAILURE() << "no range 'lo .. hi' in '" << text << "'";
    return {std::nan(""), std::nan("")};
  }
  return {std::stod(m[1].str()), std::stod(m[2].str())};
}

// The bounds a lattice line is held to: the size of every number, the
// longest element, the smallest length or aperture other than 0, the
// number of lines, and the corrector kicks.
TEST(InputsDocument, LatticeBoundsAreTheReadersConstants) {
  const std::string form = section_text(inputs_doc(), "### Form of a line");
  EXPECT_EQ(number_after(form, "Every number must be finite and at most "), input_range::kMaxLatticeNumber);
  EXPECT_EQ(number_after(form, "and an element at most "), input_range::kMaxLatticeLength);
  EXPECT_EQ(number_after(form, "and an element's length are 0 or at least "), input_range::kMinLatticeSize);
  EXPECT_EQ(number_after(form, "the element refuses). At most "), kMaxElements);
  const std::string corr = section_text(inputs_doc(), "#### corr");
  EXPECT_EQ(number_after(corr, "kx, ky, t, hx and hy are within [-"), input_range::kMaxCorrectorKick);
  EXPECT_EQ(number_after(corr, "kx, ky, t, hx and hy are within [-" +
                                   fmt::format("{}", input_range::kMaxCorrectorKick) + ", "),
            input_range::kMaxCorrectorKick);
}

// The columns of an RFQ cell line and their ranges, in the column table
// and in the table of the coefficients by cell type, are the cell reader's.
TEST(InputsDocument, RfqCellBoundsAreTheReadersConstants) {
  const std::string heading = "## RFQ cell files rfq.#NN";
  const std::string text = section_text(inputs_doc(), heading);
  EXPECT_EQ(number_after(text, "(a line holds at most "), kRfqLineChars);
  EXPECT_EQ(number_after(text, "Each line holds up to "), kRfqCellColumns);
  EXPECT_EQ(number_after(text, "of a cosine transition) at most "), kRfqMaxBesselReach);

  const Table columns = table_after(inputs_doc(), heading);
  ASSERT_EQ(columns.header, (std::vector<std::string>{"Column", "Meaning", "Unit"}));
  using Range = std::pair<double, double>;
  const std::map<std::string, Range> ranges = {
      {"c2", {kRfqMinCellLength, kRfqMaxCellLength}},
      {"c4", {kRfqMinAperture, kRfqMaxAperture}},
      {"c5", {kRfqMinModulation, kRfqMaxModulation}},
      {"c6", {-kCellTypeLimit, kCellTypeLimit}},
      {"c7 .. c" + std::to_string(kRfqCellColumns), {-kRfqMaxCoefficient, kRfqMaxCoefficient}},
  };
  std::set<std::string> seen;
  for (const auto& r : columns.rows) {
    ASSERT_EQ(r.size(), 3u);
    const std::string col = plain(r[0]);
    seen.insert(col);
    if (col == "c1" || col == "c3") {
      EXPECT_EQ(number_after(r[1], "at most "), kRfqMaxIgnored) << col;
      continue;
    }
    const auto it = ranges.find(col);
    if (it == ranges.end()) {
      ADD_FAILURE() << "documented cell column '" << col << "' has no range in the reader";
      continue;
    }
    EXPECT_EQ(first_range(r[1]), it->second) << col << ": " << r[1];
  }
  EXPECT_EQ(seen.size(), ranges.size() + 2) << "columns c1 .. c" << kRfqCellColumns;

  // The lengths among the coefficients of fall and transition cells.
  std::istringstream in(inputs_doc());
  std::string line;
  std::map<std::string, std::vector<std::string>> by_type;
  bool in_types = false;
  while (std::getline(in, line)) {
    const auto cells = split_row(line);
    if (!cells.empty() && cells[0] == "Type") in_types = true;
    if (in_types && cells.empty()) break;
    if (in_types) by_type[cells[0]] = cells;
  }
  ASSERT_EQ(by_type.count("+-1"), 1u);
  ASSERT_EQ(by_type.count("+-4"), 1u);
  const Range lengths{kRfqMinCellLength, kRfqMaxCellLength};
  const Range places{-kRfqMaxCellLength, kRfqMaxCellLength};
  // Cells 3, 4 and 7 of a row are c9, c10 and c13.
  EXPECT_EQ(first_range(by_type["+-1"].at(3)), places) << "fall cell, start of the fall";
  EXPECT_EQ(first_range(by_type["+-1"].at(4)), lengths) << "fall cell, fall length";
  EXPECT_EQ(first_range(by_type["+-1"].at(7)), places) << "fall cell, start of the fall as listed";
  EXPECT_EQ(first_range(by_type["+-4"].at(3)), lengths) << "cosine transition, axial length";
  EXPECT_EQ(first_range(by_type["+-4"].at(7)), lengths) << "cosine transition, vane length";
}

// The limits of a stripper file are the stripper reader's.
TEST(InputsDocument, StripperFileLimitsAreTheReadersConstants) {
  const Table t = table_after(inputs_doc(), "## Stripper files stripper.#NN");
  ASSERT_EQ(t.header, (std::vector<std::string>{"Line", "Content", "Unit"}));
  std::map<std::string, std::string> content;
  for (const auto& r : t.rows) {
    ASSERT_EQ(r.size(), 3u);
    content[r[0]] = r[1];
  }
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(number_after(content["1"], "(1.."), kMaxChargeStates);
  EXPECT_EQ(number_after(content["2"], "whole numbers, 1 to "), input_range::kMaxChargeNumber);
  EXPECT_EQ(number_after(content["3"], "summing to 1 within "), kStripProbabilitySumTolerance);
  EXPECT_EQ(number_after(content["5"], "to a relative "), kStripEnergyRounding);
  // The foil thickness spread of a strip line: up to the limit of its model.
  const Table strip = table_after(inputs_doc(), "#### strip");
  std::string spread;
  for (const auto& r : strip.rows)
    if (r.at(0) == "x4 = T") spread = r.at(1);
  for (int m = 1; m <= kStripModels; ++m)
    EXPECT_NE(spread.find(fmt::format("{:.6f} for model {}", strip_thickness_limit(m).T, m)), std::string::npos)
        << spread;
}

TEST(InputsDocument, FirstSeedReportThresholdIsTheSteeringsThreshold) {
  // MONERR's row and the monitor files of docs/outputs.md say from which
  // MONERR on the first seed's detailed steering report is written: above
  // the number they give it is, at it there is none. Each number is the
  // steering's: one fit less than the fits a report needs.
  const int below = kReportMinFits - 1;
  std::string row;
  for (const auto& r : table_after(inputs_doc(), "### Group CORRECT").rows)
    if (plain(r.at(0)) == "MONERR") row = r.at(5);
  const std::string monitors = section_text(outputs_doc(), "### Monitor and correction files");
  struct Statement {
    const std::string& text;
    const char* where;
    std::regex pattern;  // its number in group 1
  };
  const Statement said[] = {
      {row, "MONERR's row, report", std::regex(R"([Aa]bove (\d+) [^;]*detailed steering report)")},
      {row, "MONERR's row, no report", std::regex(R"([Aa]t (\d+) there is no report)")},
      {monitors, "bp_monitor.dat", std::regex(R"(`MONERR` above (\d+) [^;]*detailed steering report)")},
      {monitors, "bp_monitor.dat, one fit", std::regex(R"(`MONERR` = (\d+) the first seed makes one fit)")},
  };
  for (const Statement& st : said) {
    std::smatch m;
    if (!std::regex_search(st.text, m, st.pattern)) {
      ADD_FAILURE() << st.where << ": no threshold of the report in '" << st.text << "'";
      continue;
    }
    EXPECT_EQ(std::stoi(m[1].str()), below) << st.where;
  }
}

// ------------------------------------------------------------ outputs

// The beam-state file's record 8 as docs/outputs.md lists it names every
// value a lattice line leaves there for the lines behind the save point
// (a value added to the file without its words fails here), and those are
// the values the restart's list in docs/inputs.md (scrch) holds in the
// file, each with the line that sets it: a filtr line's energy
// acceptance, the prmtr switches aperRFQ, init_COSY, write_ascii and
// iwrite_rms, and the test particles of a prmtr mhb line.
TEST(OutputsDocument, RecordEightNamesEveryCarriedLineSetting) {
  std::string row;
  std::istringstream in(outputs_doc());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("| 8 | what lattice lines", 0) == 0) row = line;
  ASSERT_FALSE(row.empty());
  std::map<std::string, std::string> carried;  // field -> the line that sets it
  for (const CarriedState& c : carried_state()) {
    if (c.records != std::vector<long>{8}) continue;
    const std::string line =
        std::string(c.carrier.kind == Carrier::Kind::prmtr ? "prmtr " : "") + std::string(c.carrier.name);
    for (const std::string& field : c.fields) {
      carried[field] = line;
      EXPECT_NE(row.find(field), std::string::npos) << field << " (set by " << line << ")";
    }
  }
  const std::map<std::string, std::string> held = {
      {"DWWACC", "filtr"},           {"aperRFQ", "prmtr aperRFQ"},         {"init_COSY", "prmtr init_COSY"},
      {"write_ascii", "prmtr write_ascii"}, {"iwrite_rms", "prmtr iwrite_rms"}, {"test particles", "prmtr mhb"},
  };
  EXPECT_EQ(carried, held);
  const std::string scrch = section_text(inputs_doc(), "#### scrch");
  const auto from = scrch.find("- held in the file:");
  ASSERT_NE(from, std::string::npos);
  const std::string held_text = scrch.substr(from, scrch.find("- rebuilt from", from) - from);
  // The list names each line: a prmtr parameter as `name` or a "prmtr
  // name line", a keyword as a "keyword line".
  for (const auto& [field, line] : held) {
    const bool prmtr = line.rfind("prmtr ", 0) == 0;
    const bool named = held_text.find(line + " line") != std::string::npos ||
                       (prmtr && held_text.find("`" + line.substr(6) + "`") != std::string::npos);
    EXPECT_TRUE(named) << field << ": the restart's list does not name the " << line << " line";
  }
}

// The documented headings of a table with columns "Column(s)" and
// "Heading": column number -> heading, a cell "16 to 18" or "22, 23"
// spreading its headings "a, b, c" over the columns.
std::map<int, std::string> documented_headings(const std::string& heading) {
  const Table t = table_after(outputs_doc(), heading);
  EXPECT_GE(t.header.size(), 2u);
  std::map<int, std::string> out;
  for (const auto& r : t.rows) {
    std::vector<int> cols;
    const std::string c = r.at(0);
    const auto to = c.find(" to ");
    if (to != std::string::npos) {
      for (int k = std::stoi(c.substr(0, to)); k <= std::stoi(c.substr(to + 4)); ++k) cols.push_back(k);
    } else {
      std::stringstream ss(c);
      std::string part;
      while (std::getline(ss, part, ',')) cols.push_back(std::stoi(part));
    }
    std::vector<std::string> names;
    std::string names_cell = r.at(1);
    for (std::size_t p = 0;;) {
      const auto q = names_cell.find(", ", p);
      names.push_back(trim(names_cell.substr(p, q == std::string::npos ? std::string::npos : q - p)));
      if (q == std::string::npos) break;
      p = q + 2;
    }
    // "O(11) .. O(33)" names the first and the last of its columns.
    const auto dots = names_cell.find(" .. ");
    if (names.size() == 1 && cols.size() > 2 && dots != std::string::npos) {
      names.assign(cols.size(), "");
      names.front() = trim(names_cell.substr(0, dots));
      names.back() = trim(names_cell.substr(dots + 4));
    }
    EXPECT_EQ(names.size(), cols.size()) << heading << ": row '" << c << "'";
    for (std::size_t i = 0; i < cols.size() && i < names.size(); ++i)
      EXPECT_TRUE(out.emplace(cols[i], names[i]).second) << heading << ": column " << cols[i] << " twice";
  }
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// A documented heading names the written one: the same text, or the text
// before its unit (4*eyn_rms for 4*eyn_rms[cm*mrad]; Xfirst for Xfirst,cm).
bool names_heading(const std::string& doc, const std::string& code) {
  if (doc.empty() || doc == code) return true;  // empty: inside a range "a .. b"
  const auto unit = code.find_first_of("[,");
  return unit != std::string::npos && unit > 0 && doc == code.substr(0, unit);
}

// The column tables of out.dat, coord.dat and lost.dat against the header
// records their writers put on top: every written heading documented at
// its column, and no column documented that is not written.
TEST(OutputsDocument, ColumnHeadingsAreTheWritersHeaders) {
  struct File {
    const char* heading;
    std::vector<std::string> written;
  };
  const File files[] = {
      {"### out.dat", words(out_dat_header(static_cast<double>(0.995f), false))},
      {"### coord.dat", words(kCoordHeader)},
      {"### lost.dat", words(kLostHeader)},
  };
  for (const File& f : files) {
    std::vector<std::string> written = f.written;
    // lost.dat writes "Xc ,cm": one heading in two words.
    for (std::size_t i = 0; i + 1 < written.size(); ++i)
      if (written[i + 1].rfind(",", 0) == 0) {
        written[i] += written[i + 1];
        written.erase(written.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
    const std::map<int, std::string> doc = documented_headings(f.heading);
    for (std::size_t k = 1; k <= written.size(); ++k) {
      const auto it = doc.find(static_cast<int>(k));
      if (it == doc.end()) {
        ADD_FAILURE() << f.heading << ": column " << k << " (" << written[k - 1] << ") is not documented";
        continue;
      }
      EXPECT_TRUE(names_heading(it->second, written[k - 1]))
          << f.heading << ": column " << k << " documented as '" << it->second << "', written '"
          << written[k - 1] << "'";
    }
    for (const auto& [k, name] : doc)
      EXPECT_LE(static_cast<std::size_t>(k), written.size()) << f.heading << ": column " << k << " (" << name
                                                             << ") is not written";
  }
}

// The names of the files the program opens or names, from the string
// literals of its sources: "out.dat", "graphic3.png" and the like.
std::set<std::string> file_names_in_sources() {
  static const std::regex kName(R"re("([A-Za-z0-9_]+\.(dat|out|png))")re");
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(repo_root() / "src")) {
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string text = testing::read_file(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

std::set<std::string> file_names_in(const std::string& doc) {
  static const std::regex kName(R"(([A-Za-z0-9_]+\.(dat|out|png)))");
  std::set<std::string> names;
  for (std::sregex_iterator it(doc.begin(), doc.end(), kName), end; it != end; ++it) names.insert((*it)[1].str());
  return names;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every file the sources name is documented, as an input or an output, and
// every file outputs.md describes is one the sources name (vrand_NNN.dat:
// a name the sources form from a prefix).
TEST(OutputsDocument, FileNamesAreTheNamesTheSourcesUse) {
  const std::set<std::string> code = file_names_in_sources();
  ASSERT_TRUE(code.count("out.dat") && code.count(kPictureFile)) << "no file names found in the sources";
  std::set<std::string> documented;
  for (const auto& n : file_names_in(inputs_doc())) documented.insert(lower(n));
  for (const auto& n : file_names_in(outputs_doc())) documented.insert(lower(n));
  // Written only by the reference check of a field element (the design
  // energy from the axial field, a particle through uniform fields), which
  // the tests call and no lattice line does.
  const std::set<std::string> not_run = {"ref_int.dat", "eb.dat", "eb_velmo.dat"};
  for (const std::string& n : code) {
    if (not_run.count(n)) continue;
    EXPECT_TRUE(documented.count(lower(n))) << "file " << n << " named in src/ is not documented";
  }
  std::set<std::string> code_lower;
  for (const std::string& n : code) code_lower.insert(lower(n));
  for (const std::string& n : file_names_in(outputs_doc())) {
    if (n.find("NNN") != std::string::npos) continue;  // a numbered family
    EXPECT_TRUE(code_lower.count(lower(n))) << "outputs.md describes " << n << ", which no source names";
  }
}

// ------------------------------------------------------------------- links

// The anchors of a markdown file: explicit <a id="..."> marks.
std::set<std::string> anchors_of(const fs::path& file) {
  std::set<std::string> ids;
  const std::string text = testing::read_file(file);
  const std::string open = "<a id=\"";
  for (auto p = text.find(open); p != std::string::npos; p = text.find(open, p + 1)) {
    const auto q = text.find('"', p + open.size());
    if (q != std::string::npos) ids.insert(text.substr(p + open.size(), q - p - open.size()));
  }
  return ids;
}

// Every relative link of the README files and the documents names an
// existing file, and its anchor an existing mark; every example links the
// reference.
// The documented line bound is the readers' bound, in bytes and in the
// MiB (2^20 bytes) it gives beside them.
TEST(InputsDocument, LineBoundIsTheReadersBound) {
  const std::string doc = flat(inputs_doc());
  static const std::regex kBound(R"(line may hold at most (\d+) bytes \((\d+) MiB\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(doc, m, kBound)) << "no line bound in docs/inputs.md";
  EXPECT_EQ(std::stoull(m[1].str()), kMaxLineBytes);
  EXPECT_EQ(std::stoull(m[1].str()), std::stoull(m[2].str()) << 20);
}

TEST(InputsDocument, ReadmeAndDocumentLinksResolve) {
  const fs::path root = repo_root();
  std::vector<fs::path> files = {root / "README.md", root / "docs" / "inputs.md",
                                 root / "docs" / "outputs.md"};
  for (const auto& e : fs::directory_iterator(root / "examples"))
    if (fs::exists(e.path() / "README")) files.push_back(e.path() / "README");
  for (const fs::path& f : files) {
    ASSERT_TRUE(fs::exists(f)) << f;
    const std::string text = testing::read_file(f);
    int doc_links = 0;
    // Markdown links: ](target) or ](target#anchor).
    for (auto p = text.find("]("); p != std::string::npos; p = text.find("](", p + 2)) {
      const auto close = text.find(')', p + 2);
      if (close == std::string::npos) break;
      const std::string ref = text.substr(p + 2, close - p - 2);
      if (ref.find("://") != std::string::npos || ref.find(' ') != std::string::npos) continue;
      const auto hash = ref.find('#');
      const std::string target = ref.substr(0, hash);
      const fs::path file = target.empty() ? f : f.parent_path() / target;
      ASSERT_TRUE(fs::exists(file)) << f << ": link to missing " << target;
      if (file.filename() == "inputs.md" || file.filename() == "outputs.md") ++doc_links;
      if (hash != std::string::npos) {
        const std::string anchor = ref.substr(hash + 1);
        EXPECT_TRUE(anchors_of(file).count(anchor)) << f << ": no anchor #" << anchor << " in " << file;
      }
    }
    if (f.filename() == "README") {
      EXPECT_GT(doc_links, 0) << f << " links no entry of the reference";
    }
  }
}

// Every table row of the documents stands in a table: a row follows another
// row, or a blank line and then opens a table whose next line is its
// separator. A paragraph set between two rows of a table cuts it, and the
// rows after it show as text.
TEST(Documents, EveryTableRowStandsInATable) {
  const std::regex separator(R"(\|[-:| ]+)");
  for (const std::string& doc : {inputs_doc(), outputs_doc()}) {
    std::istringstream in(doc);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    bool code = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("```", 0) == 0) code = !code;
      if (code || lines[i].rfind('|', 0) != 0) continue;
      const std::string before = i > 0 ? trim(lines[i - 1]) : "";
      if (before.rfind('|', 0) == 0) continue;
      EXPECT_TRUE(before.empty()) << "line " << i + 1 << " '" << lines[i] << "' follows the text '" << before << "'";
      EXPECT_TRUE(i + 1 < lines.size() && std::regex_match(trim(lines[i + 1]), separator))
          << "line " << i + 1 << " '" << lines[i] << "' opens a table without a separator line";
    }
  }
}

// The README names every file the first example writes, as
// scripts/run-example.sh lists them (every file new in the scratch
// directory after an unattended run), and no other; the numbers it quotes
// from out.dat are the run's: the live particles of the entry line (the
// particles and reference particles of the states, as it counts them),
// after the scraper (the one line that loses particles), and the rms beta
// b_x that the example's BETX gives (cm/rad read in cm/mrad).
TEST(Readme, NamesEveryFileTheFirstExampleWritesAndTheColumnsItPointsTo) {
  const fs::path example = repo_root() / "examples" / "drift_channel";
  testing::TempDir dir;
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(example)) {
    fs::copy_file(e.path(), dir / e.path().filename());
    before.insert(e.path().filename().string());
  }
  const std::string cmd = "cd '" + dir.path().string() + "' && '" LINAC_PROGRAM "' < /dev/null > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string readme = testing::read_file(repo_root() / "README.md");
  const auto from = readme.find("The first command runs");
  const auto to = readme.find("With an example name");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The listing as one line: "- out.dat: ...", "; wtmp.dat: ...".
  const std::string listing = flat(readme.substr(from, to - from));
  std::set<std::string> listed, written;
  static const std::regex kListed(R"((?:^|[-;] )(\.?[A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+):)");
  for (std::sregex_iterator it(listing.begin(), listing.end(), kListed), end; it != end; ++it)
    listed.insert((*it)[1].str());
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (!before.count(e.path().filename().string())) written.insert(e.path().filename().string());
  EXPECT_EQ(listed, written) << "the files the README lists for the first example, and those it writes";

  // The out.dat columns the README names.
  const std::vector<std::string> out = testing::read_lines(dir / "out.dat");
  ASSERT_GE(out.size(), 3u);
  for (const char* heading : {"total#of_par", "#of_lost_part", "b_x[cm/mrad]", "Energy[MeV/u]"})
    EXPECT_NE(out[0].find(heading), std::string::npos) << heading;
  // Per row b_x (column 29) and total#of_par (column 35), up to the line
  // that closes the nominal pass.
  std::vector<std::array<double, 2>> rows;
  for (std::size_t k = 1; k < out.size(); ++k) {
    const std::vector<std::string> cols = words(out[k]);
    if (cols.size() != 35u) break;
    rows.push_back({std::stod(cols[28]), std::stod(cols[34])});
  }
  ASSERT_GE(rows.size(), 2u);
  // "(N on the entry line, the S x P particles and the reference particle
  // of each state; M after the scraper)".
  std::smatch m;
  static const std::regex kCounts(
      R"(\((\d+) on the entry line, the (\d+) x (\d+) particles and the reference particle of each state; (\d+) after)");
  ASSERT_TRUE(std::regex_search(listing, m, kCounts)) << "the README's live-particle counts";
  const double entry = std::stod(m[1].str());
  EXPECT_EQ(entry, std::stod(m[2].str()) * (std::stod(m[3].str()) + 1.0));
  EXPECT_EQ(rows.front()[1], entry);
  std::vector<double> counts_after_losses;
  for (std::size_t k = 1; k < rows.size(); ++k)
    if (rows[k][1] != rows[k - 1][1]) counts_after_losses.push_back(rows[k][1]);
  EXPECT_EQ(counts_after_losses, std::vector<double>{std::stod(m[4].str())});
  // "a `BETX` of B cm/rad reads b there": b = B/1000, B the example's, and
  // the entry row's rms beta near b (the rms beta of a generated beam of
  // 3 x 12000 particles scatters by a few per mille: 5 % is far outside).
  static const std::regex kBeta(R"(`BETX` of ([0-9.eE+-]+) cm/rad reads ([0-9.eE+-]+) there)");
  const std::string flat_readme = flat(readme);
  ASSERT_TRUE(std::regex_search(flat_readme, m, kBeta)) << "the README's BETX example";
  const double betx = std::stod(m[1].str()), b_x = std::stod(m[2].str());
  EXPECT_DOUBLE_EQ(b_x, betx / 1000.0);
  static const std::regex kVelmoBetx(R"(BETX *= *([0-9.eE+-]+))");
  const std::string velmo = testing::read_file(example / "velmo.dat");
  ASSERT_TRUE(std::regex_search(velmo, m, kVelmoBetx));
  EXPECT_EQ(std::stod(m[1].str()), betx);
  EXPECT_NEAR(rows.front()[0], b_x, 0.05 * b_x);
}

}  // namespace
}  // namespace linac
