// The bounds the program holds in its tables against the bounds the user's
// documents state, each read from the document's own sentence: every field
// of the beam-state file (docs/outputs.md, what a file is checked for as it
// is read) and every value of a prmtr line (docs/inputs.md, prmtr lines).
// Each field or value of the program's tables has its documented bound,
// and each documented bound is the program's: a bound widened or narrowed
// on either side fails here. The tables name the document's subject of
// each field (its words, "the reduced wavelength" for wavelength_2pi), never
// a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "beam/beam_state.hpp"
#include "common/constants.hpp"
#include "control/lattice_reader.hpp"
#include "control/prmtr.hpp"
#include "docs/doc_text.hpp"
#include "run/sim.hpp"

namespace linac {
namespace {

using namespace testing::doc;

constexpr double kInf = std::numeric_limits<double>::infinity();

// An allowed range: lo..hi, each end open or closed, 0 itself excluded or
// not, the value rounded to an integer first or not.
struct Range {
  double lo = -kInf, hi = kInf;
  bool lo_open = false, hi_open = false, no_zero = false, whole = false;
};

// One form of each range: 0 excluded at an end is that end open, and an
// infinite end is neither open nor closed.
Range normal(Range r) {
  if (r.no_zero && r.lo == 0.0) r.lo_open = true, r.no_zero = false;
  if (r.no_zero && r.hi == 0.0) r.hi_open = true, r.no_zero = false;
  if (std::isinf(r.lo)) r.lo_open = false;
  if (std::isinf(r.hi)) r.hi_open = false;
  return r;
}

// The ends agree to 1e-12 relative: a bound the document gives in other
// units (deg for rad) or as a formula (c/(2 pi f)) is converted here, each
// conversion a few roundings of 2^-52.
bool same(Range a, Range b) {
  a = normal(a), b = normal(b);
  auto close = [](double x, double y) {
    if (std::isinf(x) || std::isinf(y)) return x == y;
    return std::abs(x - y) <= 1e-12 * std::max(std::abs(x), std::abs(y));
  };
  return close(a.lo, b.lo) && close(a.hi, b.hi) && a.lo_open == b.lo_open && a.hi_open == b.hi_open &&
         a.no_zero == b.no_zero && a.whole == b.whole;
}

std::string show(Range r) {
  r = normal(r);
  return fmt::format("{}{}{}, {}{}{}", r.whole ? "whole " : "", r.lo_open ? "(" : "[", r.lo, r.hi,
                     r.hi_open ? ")" : "]", r.no_zero ? " without 0" : "");
}

// ------------------------------------------------------- reading a bound

// A number as the documents write them: 4, -0.5, 1e15, 6e6, 1.745e13.
const std::string kNum = R"((-?[0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?))";

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\''; }

// Where the subject `name` stands first in text as a whole word (not part
// of a longer word, nor followed by 's), npos when nowhere.
std::size_t find_name(const std::string& text, const std::string& name) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool open_before = at == 0 || !word_char(text[at - 1]) || !word_char(name.front());
    const bool open_after = end == text.size() || !word_char(text[end]) || !word_char(name.back());
    if (open_before && open_after) return at;
  }
  return std::string::npos;
}

// A symbolic end of a range ("0 to NQTOT") and its value in the run at hand.
using Symbols = std::map<std::string, double>;

// Where a statement of a bound stands: its subject and its bound.
struct Statement {
  std::size_t subject = 0, bound = 0;
};

// The bound stated for the subject that ends at `from`: the first of the
// forms below that follows it in the same clause (before the next ';')
// and sentence, outside parentheses (which explain, not bound); a bare
// number only right behind the subject. A bound in deg is turned into
// rad when `in_rad`; `at` is where the bound stands.
std::optional<Range> bound_at(const std::string& text, std::size_t from, std::size_t& at, const Symbols& symbols,
                              bool in_rad) {
  const std::string sym = [&] {
    std::string alt;
    for (const auto& [name, value] : symbols) alt += "|" + name;
    return alt;
  }();
  struct Form {
    std::regex re;
    int kind;
  };
  const Form forms[] = {
      {std::regex("in ([\\[(])" + kNum + ", " + kNum + "([\\])])( and not 0)?"), 0},
      {std::regex("within \\+-" + kNum + "( deg)?"), 1},
      {std::regex("(?:within )?" + kNum + "\\.\\." + kNum), 2},
      {std::regex(kNum + " (?:up )?to (" + kNum.substr(1, kNum.size() - 2) + sym + ")"), 3},
      {std::regex(kNum + " or " + kNum), 4},
      {std::regex("any 32-bit integer"), 5},
      {std::regex("finite"), 6},
      {std::regex("not below 0"), 7},
      {std::regex("up to " + kNum), 8},
  };
  const std::regex bare(kNum + "(?=[ ,;.)]|$)");
  std::size_t pos = from;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool first = true;
  for (; pos < text.size() && text[pos] != ';'; ++pos, first = false) {
    if (text[pos] == '(') {
      int depth = 0;
      for (; pos < text.size(); ++pos) {
        depth += text[pos] == '(' ? 1 : text[pos] == ')' ? -1 : 0;
        if (depth == 0) break;
      }
      continue;
    }
    // A sentence ends the subject's statement.
    if (text[pos] == '.' && pos + 2 < text.size() && text[pos + 1] == ' ' &&
        std::isupper(static_cast<unsigned char>(text[pos + 2])))
      break;
    if (pos > 0 && word_char(text[pos - 1]) && text[pos - 1] != '\'') continue;
    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(pos);
    std::smatch m;
    for (const Form& f : forms) {
      if (!std::regex_search(begin, text.end(), m, f.re, std::regex_constants::match_continuous)) continue;
      at = pos;
      Range r;
      switch (f.kind) {
        case 0:
          r.lo_open = m[1].str() == "(";
          r.lo = std::stod(m[2].str());
          r.hi = std::stod(m[3].str());
          r.hi_open = m[4].str() == ")";
          r.no_zero = m[5].matched;
          break;
        case 1: {
          const double scale = m[2].matched && in_rad ? std::numbers::pi / 180.0 : 1.0;
          r.hi = std::stod(m[1].str()) * scale;
          r.lo = -r.hi;
          break;
        }
        case 2:
        case 4:
          r.lo = std::stod(m[1].str());
          r.hi = std::stod(m[2].str());
          break;
        case 3:
          r.lo = std::stod(m[1].str());
          r.hi = symbols.count(m[2].str()) ? symbols.at(m[2].str()) : std::stod(m[2].str());
          break;
        case 5:
          r.lo = -2147483648.0;
          r.hi = 2147483647.0;
          break;
        case 6:
          break;
        case 7:
          r.lo = 0.0;
          break;
        case 8:
          r.hi = std::stod(m[1].str());
          r.lo = -r.hi;
          break;
      }
      return r;
    }
    if (first && std::regex_search(begin, text.end(), m, bare, std::regex_constants::match_continuous)) {
      at = pos;
      Range r;
      r.lo = r.hi = std::stod(m[1].str());
      return r;
    }
  }
  return std::nullopt;
}

// Subjects read in one text: a subject that stands between another's
// subject and its bound (a list, "iflag_t, IFLAG_LEV and iflag_accep 0 or
// 1") must share that bound, so that no subject whose own bound is missing
// borrows the next one.
void expect_lists_share_bounds(const std::map<std::string, Statement>& read, const std::string& where) {
  for (const auto& [a, sa] : read)
    for (const auto& [b, sb] : read)
      if (sa.subject < sb.subject && sb.subject < sa.bound) {
        EXPECT_EQ(sb.bound, sa.bound) << where << ": '" << b << "' stands between '" << a
                                      << "' and its bound, but has a bound of its own";
      }
}

// ------------------------------------------------ the beam-state file

// The check bullets of the beam-state files' section, flat, by their
// first words.
std::map<std::string, std::string> state_check_bullets() {
  std::istringstream in(outputs_doc());
  std::string line;
  bool in_section = false;
  std::vector<std::string> bullets;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Beam-state files";
    if (!in_section) continue;
    if (line.rfind("- ", 0) == 0)
      bullets.push_back(line.substr(2));
    else if (line.rfind("  ", 0) == 0 && !bullets.empty())
      bullets.back() += " " + line;
    else if (!bullets.empty() && line.empty())
      bullets.push_back("");
  }
  std::map<std::string, std::string> out;
  const char* heads[] = {"The run scalars", "Phases", "The AijRFQ switches", "The pending requests",
                         "The place", "The lost count", "The line settings", "The statistics of the save line's rows",
                         "The per-state records", "Values"};
  for (const std::string& b : bullets)
    for (const char* head : heads)
      if (b.rfind(head, 0) == 0) out[head] = flat(b);
  for (const char* head : heads) EXPECT_TRUE(out.count(head)) << "no bullet '" << head << "' in docs/outputs.md";
  return out;
}

// How a subject's bound is read: the forms above, or a sentence of its own.
enum class Reading {
  form,
  wavelength,  // "c/(2 pi f) for f in lo..hi Hz"
  speed,       // "lo < beta < hi"
  status,      // the statuses the bullet names "(status k)"
  charge,      // "the Q/A of its state, QQ/AMASS, within N/AMASS"
  variance,    // "below 0 by its rounding only, (a + b) 2^-k times its mean square"
};

// A field of the file, as the program names it without its index, charge
// state and whose, and the subject of the document's statement of its
// bound: the bullet and the subject's words there.
struct Subject {
  const char* field;
  const char* bullet;
  const char* words;
  Reading reading = Reading::form;
};

constexpr const char* kScalars = "The run scalars";
constexpr const char* kPhases = "Phases";
constexpr const char* kRequests = "The pending requests";
constexpr const char* kPlace = "The place";
constexpr const char* kLines = "The line settings";
constexpr const char* kStats = "The statistics of the save line's rows";
constexpr const char* kStates = "The per-state records";
constexpr const char* kValues = "Values";

const Subject kStateSubjects[] = {
    // Record 2.
    {"QDESIGN", kScalars, "QDESIGN"},
    {"ADESIGN", kScalars, "ADESIGN"},
    {"w0 (keV/u)", kScalars, "w0"},
    {"harm", kScalars, "harm"},
    {"wavelength_2pi", kScalars, "the reduced wavelength", Reading::wavelength},
    {"scur (mA)", kScalars, "scur"},
    {"Cneutr", kScalars, "Cneutr"},
    {"ISOL", kScalars, "ISOL"},
    {"IFLAG2D", kScalars, "IFLAG2D"},
    {"NQTOT", kScalars, "NQTOT"},
    {"nqtot0", kScalars, "nqtot0"},
    {"nqtot1", kScalars, "nqtot1"},
    {"IFLAG_QQ", kScalars, "IFLAG_QQ"},
    {"IRIARFQ", kScalars, "IRIARFQ"},
    {"iflag_t", kScalars, "iflag_t"},
    {"iflag_dudt", kScalars, "iflag_dudt"},
    {"iflag_chain", kScalars, "iflag_chain"},
    {"delta1", kScalars, "delta1"},
    {"IFLAG_LEV", kScalars, "IFLAG_LEV"},
    {"IFLAG_LOG", kScalars, "IFLAG_LOG"},
    {"the draw count", kScalars, "the draw count"},
    {"MONERR", kScalars, "MONERR"},
    {"zlhSC", kScalars, "zlhSC"},
    {"delta2", kScalars, "delta2"},
    {"nharm_sc", kScalars, "nharm_sc"},
    {"IFLAG_UPD", kScalars, "IFLAG_UPD"},
    {"NXGRD", kScalars, "NXGRD"},
    {"NYGRD", kScalars, "NYGRD"},
    {"NZGRD", kScalars, "NZGRD"},
    {"outSC", kScalars, "outSC"},
    {"iflag_accep", kScalars, "iflag_accep"},
    {"dev_field", kScalars, "dev_field"},
    {"iflag_ebfld", kScalars, "iflag_ebfld"},
    {"n_groups", kScalars, "the number of charge groups"},
    {"group_lo", kScalars, "the two group indices"},
    {"group_hi", kScalars, "the two group indices"},
    // Record 3.
    {"RF phase of the element being run", kPhases, "The RF phase of record 3"},
    {"exit phase of the element being run", kPhases, "the exit phase of record 3"},
    // Record 4.
    {"AijRFQ", "The AijRFQ switches", "The AijRFQ switches"},
    // Record 5.
    {"outQ", kRequests, "the outQ switch"},
    {"step of the outSC request", kRequests, "the outSC step"},
    {"mode of the outSC request", kRequests, "the outSC mode"},
    {"RFQ cell of the outSC request", kRequests, "cell"},
    {"cell increment of the outSC request", kRequests, "increment"},
    {"files-pending flag of the outSC request", kRequests, "the files-pending flag of the outSC request"},
    {"x of the outSC request", kRequests, "the crossing point of its field lines"},
    {"y of the outSC request", kRequests, "the crossing point of its field lines"},
    {"z of the outSC request", kRequests, "the crossing point of its field lines"},
    {"x of the dev_field line", kRequests, "the x, y of the dev_field line"},
    {"y of the dev_field line", kRequests, "the x, y of the dev_field line"},
    {"z carried by the dev_field line", kRequests, "the z the dev_field line carries"},
    {"voltage carried by the dev_field line (V)", kRequests, "its voltage"},
    // Record 6.
    {"element phase of the save position", kPlace, "the element phase"},
    {"element phase of the save position", kPhases, "the element phase of record 6"},
    {"bending-magnet path excess", kPlace, "the path excess"},
    {"entrance frame origin x", kPlace, "the origins of both frame copies"},
    {"entrance frame origin y", kPlace, "the origins of both frame copies"},
    {"entrance frame origin z", kPlace, "the origins of both frame copies"},
    {"exit frame origin x", kPlace, "the origins of both frame copies"},
    {"exit frame origin y", kPlace, "the origins of both frame copies"},
    {"exit frame origin z", kPlace, "the origins of both frame copies"},
    {"entrance frame axes", kPlace, "the axes"},
    {"exit frame axes", kPlace, "the axes"},
    {"lost count of the save position", "The lost count", "The lost count"},
    // Record 8: the line settings.
    {"DWWACC", kLines, "DWWACC"},
    {"DWWMAX", kLines, "DWWMAX"},
    {"aperRFQ", kLines, "aperRFQ"},
    {"iwrite_rms", kLines, "iwrite_rms"},
    {"init_COSY", kLines, "init_COSY"},
    {"write_ascii", kLines, "write_ascii"},
    {"design energy at the save line (keV/u)", kLines, "the save line's design energy"},
    {"position of the save point's row", kLines, "the row position"},
    {"phase origin of the save point's statistics", kLines, "the phase origin"},
    {"save line", kLines, "the save line"},
    {"inside-an-element flag", kLines, "the inside-an-element flag"},
    {"test particles", kLines, "each state's test particles"},
    {"z", kLines, "each particle's z"},
    // Record 8: the statistics of the save line's rows.
    {"Xc", kStats, "Xc"},
    {"X'c", kStats, "X'c"},
    {"Yc", kStats, "Yc"},
    {"Y'c", kStats, "Y'c"},
    {"phase centroid", kStats, "the phase centroid"},
    {"centroid", kStats, "every centroid of the beam's and of each charge state's moments"},
    {"centroid of the unused state 0", kStats, "the unused state 0's"},
    {"covariance of the unused state 0", kStats, "the covariances of the unused state 0"},
    {"x_rms", kStats, "the rms spreads"},
    {"x'_rms", kStats, "the rms spreads"},
    {"y_rms", kStats, "the rms spreads"},
    {"y'_rms", kStats, "the rms spreads"},
    {"phi_rms", kStats, "the rms spreads"},
    {"dW/W rms", kStats, "the rms spreads"},
    {"Xmax", kStats, "the largest excursions"},
    {"Ymax", kStats, "the largest excursions"},
    {"phi_max", kStats, "the largest excursions"},
    {"covariance", kStats, "every covariance"},
    {"variance", kStats, "a variance", Reading::variance},
    {"rms emittance", kStats, "the rms and largest emittances of the moments"},
    {"largest emittance", kStats, "the rms and largest emittances of the moments"},
    {"4 exn_rms", kStats, "The scaled emittances of the out.dat record"},
    {"4 eyn_rms", kStats, "The scaled emittances of the out.dat record"},
    {"4 ezn_rms", kStats, "The scaled emittances of the out.dat record"},
    {"exn_max", kStats, "The scaled emittances of the out.dat record"},
    {"eyn_max", kStats, "The scaled emittances of the out.dat record"},
    {"ezn_max", kStats, "The scaled emittances of the out.dat record"},
    {"exn level", kStats, "the level emittances"},
    {"eyn level", kStats, "the level emittances"},
    {"ezn level", kStats, "the level emittances"},
    {"mean energy", kStats, "the mean energy"},
    {"beta*gamma", kStats, "both beta*gamma"},
    {"reference beta*gamma", kStats, "both beta*gamma"},
    {"alpha_x", kStats, "the Twiss functions"},
    {"beta_x", kStats, "the Twiss functions"},
    {"alpha_y", kStats, "the Twiss functions"},
    {"beta_y", kStats, "the Twiss functions"},
    {"alpha_z", kStats, "the Twiss functions"},
    {"beta_z", kStats, "the Twiss functions"},
    {"Twiss alpha", kStats, "the Twiss functions"},
    {"Twiss beta", kStats, "the Twiss functions"},
    {"Twiss gamma", kStats, "the Twiss functions"},
    {"unused slot", kStats, "the unused slots"},
    {"live count", kStats, "The live and lost counts"},
    {"lost count", kStats, "The live and lost counts"},
    // Records 9 to 16.
    {"NPAT", kStates, "NPAT"},
    {"QQ", kStates, "QQ"},
    {"AMASS", kStates, "AMASS"},
    {"CURRENT", kStates, "CURRENT"},
    {"macro-particle charge", kStates, "the macro-particle charge"},
    {"mean phase", kStates, "the mean phases"},
    {"mean phase", kPhases, "the charge states' mean phases"},
    {"charge of group", kStates, "the group charges"},
    {"group", kStates, "each state's group"},
    // The particle records.
    {"x", kValues, "abs(x)"},
    {"y", kValues, "abs(y)"},
    {"x'", kValues, "abs(x')"},
    {"y'", kValues, "abs(y')"},
    {"phase", kValues, "abs(phase)"},
    {"speed beta", kValues, "beta", Reading::speed},
    {"status", kValues, "status", Reading::status},
    {"Q/A (its charge state's QQ/AMASS)", kValues, "Q/A", Reading::charge},
    {"a lost particle's value", kValues, "a lost one"},
};

// A field as the program names it ("centroid(3) of charge state 2 of the
// save line's statistics", "charge state 1, particle 0: x") reduced to
// the field of the table above, with the charge state it belongs to.
struct FieldOf {
  std::string field;
  int state = 0;
};
FieldOf field_of(const std::string& name, const Sim& sim) {
  static const std::regex kParticle(R"(^charge state (\d+), particle (\d+): (.*)$)");
  static const std::regex kState(R"( of charge state (\d+))");
  static const std::regex kIndex(R"(\((\d+)(?:, (\d+))?\))");
  std::smatch m;
  if (std::regex_match(name, m, kParticle)) {
    const int iq = std::stoi(m[1].str()), i = std::stoi(m[2].str());
    const std::string v = m[3].str();
    // A lost particle keeps what it was lost with; only its status and z
    // keep their bounds.
    if (sim.particles.status[iq][i] != kLive && v != "status" && v != "z") return {"a lost particle's value", iq};
    return {v, iq};
  }
  FieldOf f;
  std::string n = name;
  bool unused = false;
  for (const char* whose : {" of the save line's statistics", " of the save line's beam moments", " (unused)"}) {
    const auto at = n.find(whose);
    if (at == std::string::npos) continue;
    unused = unused || std::string(whose) == " (unused)";
    n.erase(at, std::string(whose).size());
  }
  if (std::regex_search(n, m, kState)) {
    f.state = std::stoi(m[1].str());
    n.erase(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)));
  }
  int i = -1, j = -1;
  if (std::regex_search(n, m, kIndex)) {
    i = std::stoi(m[1].str());
    j = m[2].matched ? std::stoi(m[2].str()) : -1;
    n.erase(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)));
  }
  // Slot and row 0 of the moments' arrays are not used.
  const std::set<std::string> moments = {"centroid", "covariance", "Twiss alpha", "Twiss beta", "Twiss gamma",
                                         "rms emittance", "largest emittance"};
  if (moments.count(n) && (i == 0 || j == 0))
    n = "unused slot";
  else if (unused)
    n += " of the unused state 0";
  if (n == "covariance" && i == j) n = "variance";
  f.field = n;
  return f;
}

// The run whose file the fields are read for: two charge states of
// opposite charge with a lost particle, three charge groups, and
// statistics of centroid 2 and variance 5 in every coordinate (a mean
// square of 9).
constexpr double kCentroid = 2.0, kVariance = 5.0;
std::unique_ptr<Sim> state_run() {
  auto sim = make_sim();
  set_start_values(*sim);
  Sim& s = *sim;
  s.config.NQTOT = 2;
  s.config.NPAT[1] = 1;
  s.config.NPAT[2] = 0;
  s.config.QQ[1] = 2.0;
  s.config.QQ[2] = -1.0;
  s.config.AMASS[1] = 4.0;
  s.config.AMASS[2] = 8.0;
  s.particles.status[1][1] = kLost;
  s.charge_groups.n_groups = 3;
  SaveStatistics& st = s.save_point.stats;
  for (int m = 1; m <= 6; ++m) {
    st.moments.centroid[m] = kCentroid;
    st.moments.sigma[m][m] = kVariance;
    for (int iq = 0; iq <= kMaxChargeStates; ++iq) {
      st.centroids[iq][m] = kCentroid;
      st.sigma[iq][m][m] = kVariance;
    }
  }
  return sim;
}

// The program's bound of a field, as a range.
Range range_of(const state_check::Bound& b) {
  using K = state_check::Bound::Kind;
  Range r;
  switch (b.kind) {
    case K::finite:
      break;
    case K::range:
    case K::count:
      r.lo = b.lo, r.hi = b.hi;
      break;
    case K::above:
      r.lo = b.lo, r.hi = b.hi, r.lo_open = true;
      break;
    case K::nonzero:
      r.lo = b.lo, r.hi = b.hi, r.no_zero = true;
      break;
    case K::open:
      r.lo = b.lo, r.hi = b.hi, r.lo_open = r.hi_open = true;
      break;
  }
  return r;
}

// The documented bound of `field` by the statement `sub` of `text`; the
// subject's and the bound's places in `where`.
std::optional<Range> documented(const Subject& sub, const std::string& text, const FieldOf& f, const Sim& sim,
                                const Symbols& symbols, bool in_rad, Statement& where) {
  const std::size_t at = find_name(text, sub.words);
  if (at == std::string::npos) return std::nullopt;
  where.subject = at;
  const std::size_t end = at + std::string(sub.words).size();
  std::smatch m;
  auto search = [&](const std::string& re) {
    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(at);
    if (!std::regex_search(begin, text.end(), m, std::regex(re))) return false;
    where.bound = at + static_cast<std::size_t>(m.position(0));
    return true;
  };
  Range r;
  switch (sub.reading) {
    case Reading::form: {
      auto got = bound_at(text, end, where.bound, symbols, in_rad);
      return got;
    }
    case Reading::wavelength: {
      // lambda/2pi = c/(2 pi f), c in cm/s: the longest for the lowest f.
      if (!search(R"(c/\(2 pi f\) for f in )" + kNum + R"(\.\.)" + kNum + " Hz")) return std::nullopt;
      constexpr double c = 29979245800.0;
      r.lo = c / (2.0 * std::numbers::pi * std::stod(m[2].str()));
      r.hi = c / (2.0 * std::numbers::pi * std::stod(m[1].str()));
      return r;
    }
    case Reading::speed:
      // "lo < beta < hi" around the subject.
      if (!std::regex_search(text, m, std::regex(kNum + " < beta < " + kNum))) return std::nullopt;
      where.bound = static_cast<std::size_t>(m.position(0));
      r.lo = std::stod(m[1].str()), r.hi = std::stod(m[2].str());
      r.lo_open = r.hi_open = true;
      return r;
    case Reading::status: {
      static const std::regex kStatus(R"(\(status (-?\d+)\))");
      std::vector<int> named;
      for (std::sregex_iterator it(text.begin(), text.end(), kStatus), e; it != e; ++it)
        named.push_back(std::stoi((*it)[1].str()));
      if (named.empty()) return std::nullopt;
      where.bound = where.subject;
      r.lo = *std::min_element(named.begin(), named.end());
      r.hi = *std::max_element(named.begin(), named.end());
      return r;
    }
    case Reading::charge: {
      // Its state's QQ/AMASS, within N/AMASS (the rounding the document
      // adds lies far inside the comparison's 1e-12).
      if (!search("Q/A of its state, QQ/AMASS, within " + kNum + "/AMASS")) return std::nullopt;
      const double q = sim.config.QQ[f.state], a = sim.config.AMASS[f.state], tol = std::stod(m[1].str());
      r.lo = (q - tol) / a, r.hi = (q + tol) / a;
      return r;
    }
    case Reading::variance: {
      // Below 0 by (a + b) 2^-k times the mean square at most; above, the
      // bound of every covariance.
      if (!search(R"(below 0 by its rounding only, \()" + kNum + R"( \+ )" + kNum + R"(\) 2\^-(\d+) times its mean square)"))
        return std::nullopt;
      const double units = std::stod(m[1].str()) + std::stod(m[2].str());
      const double unit = std::ldexp(1.0, -std::stoi(m[3].str()));
      Statement cov;
      const auto all = documented({"covariance", kStats, "every covariance"}, text, f, sim, symbols, in_rad, cov);
      if (!all) return std::nullopt;
      r.lo = -units * unit * (kCentroid * kCentroid + kVariance);
      r.hi = all->hi;
      return r;
    }
  }
  return std::nullopt;
}

TEST(OutputsDocument, BeamStateBoundsAreTheReadersBounds) {
  const auto run = state_run();
  const Sim& sim = *run;
  const std::map<std::string, std::string> bullets = state_check_bullets();
  const Symbols symbols = {{"NQTOT", sim.config.NQTOT},
                           {"that number", sim.charge_groups.n_groups},
                           {"the number of groups", sim.charge_groups.n_groups}};
  std::map<std::string, std::vector<const Subject*>> subjects;
  for (const Subject& s : kStateSubjects) subjects[s.field].push_back(&s);

  std::set<const Subject*> used;
  struct Read {
    std::optional<Range> range;
    Statement where;
  };
  std::map<std::tuple<const Subject*, bool, int>, Read> readings;
  std::map<std::string, std::map<std::string, Statement>> read;  // bullet -> words -> places
  std::set<std::string> reported;
  for (const StateField& field : beam_state_fields(*run)) {
    const FieldOf f = field_of(field.name, sim);
    const auto it = subjects.find(f.field);
    if (it == subjects.end()) {
      if (reported.insert(f.field).second)
        ADD_FAILURE() << "record " << field.record << ", " << field.name << ": no statement of its bound in the "
                      << "beam-state files' checks of docs/outputs.md is known for '" << f.field << "'";
      continue;
    }
    const Range program = range_of(field.bound);
    for (const Subject* sub : it->second) {
      used.insert(sub);
      const auto b = bullets.find(sub->bullet);
      if (b == bullets.end()) continue;  // reported with the bullets
      // A statement is read once for each charge state and unit it serves.
      const bool in_rad = field.bound.unit == " rad";
      auto [hit, fresh] = readings.try_emplace({sub, in_rad, f.state});
      if (fresh) hit->second.range = documented(*sub, b->second, f, sim, symbols, in_rad, hit->second.where);
      const std::optional<Range>& doc = hit->second.range;
      const Statement& where = hit->second.where;
      const std::string key = std::string(sub->bullet) + ": " + sub->words;
      if (!doc) {
        if (reported.insert(key).second)
          ADD_FAILURE() << "docs/outputs.md, beam-state files, '" << sub->bullet << "': no bound read for '"
                        << sub->words << "' (the field " << field.name << ")";
        continue;
      }
      read[sub->bullet][sub->words] = where;
      if (!same(*doc, program) && reported.insert(key + field.name).second)
        ADD_FAILURE() << "record " << field.record << ", " << field.name << ": the reader allows " << show(program)
                      << ", docs/outputs.md ('" << sub->bullet << "', " << sub->words << ") " << show(*doc);
    }
  }
  for (const Subject& s : kStateSubjects)
    EXPECT_TRUE(used.count(&s)) << "'" << s.field << "' (" << s.words << ") is no field of the beam-state file";
  for (const auto& [bullet, places] : read) expect_lists_share_bounds(places, bullet);
}

// ------------------------------------------------------------ prmtr lines

// The values of each prmtr parameter as the table of docs/inputs.md
// writes them ("k x y z mode cell inc", "I1 .. In", "x y [c]", "k x y, or
// k"): value j's letter, j = 1, 2, ... Values a line may write, up to nine,
// of a parameter written "X1 .. Xn" (one per charge state).
std::map<std::string, std::vector<std::string>> documented_values() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : table_after(inputs_doc(), "### prmtr lines").rows) {
    std::string cell = r.at(2);
    const auto alt = cell.find(", or");
    if (alt != std::string::npos) cell.erase(alt);
    std::vector<std::string> letters;
    std::istringstream in(cell);
    for (std::string w; in >> w;) {
      w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '[' || c == ']' || c == ','; }), w.end());
      if (w == "-" || w == "any") continue;
      letters.push_back(w);
    }
    // "a1 .. a6", "I1 .. In".
    for (std::size_t k = 0; k + 2 < letters.size(); ++k)
      if (letters[k + 1] == "..") {
        const std::string stem = letters[k].substr(0, letters[k].size() - 1);
        const std::string last = letters[k + 2].substr(stem.size());
        const int n = last == "n" ? 9 : std::stoi(last);
        std::vector<std::string> run;
        for (int j = 1; j <= n; ++j) run.push_back(stem + std::to_string(j));
        letters.erase(letters.begin() + static_cast<std::ptrdiff_t>(k), letters.begin() + static_cast<std::ptrdiff_t>(k) + 3);
        letters.insert(letters.begin() + static_cast<std::ptrdiff_t>(k), run.begin(), run.end());
      }
    out[plain(r.at(0))] = letters;
  }
  return out;
}

// The value of a parameter the document bounds by a statement of its own,
// and the subject of that statement; every other value a letter of the
// values rounded to an integer names takes their bound.
struct PrmtrSubject {
  const char* parameter;
  int first, last;
  const char* words;
};
const PrmtrSubject kPrmtrSubjects[] = {
    {"Qdesign", 1, 1, "Qdesign"},
    {"Adesign", 1, 1, "Adesign"},
    {"harm", 1, 1, "harm"},
    {"scur", 1, 1, "scur"},
    {"current", 1, 9, "each current"},
    {"iflag_chain", 1, 1, "the iflag_chain phase"},
    {"zlhSC", 1, 1, "zlhSC"},
    {"delta1", 1, 1, "delta1"},
    {"delta2", 1, 1, "delta2"},
    {"outSC", 2, 4, "the positions x, y, z of outSC, dev_field and mhb"},
    {"dev_field", 1, 2, "the positions x, y, z of outSC, dev_field and mhb"},
    {"mhb", 2, 3, "the positions x, y, z of outSC, dev_field and mhb"},
    {"aperRFQ", 1, 1, "aperRFQ"},
    {"Cneutr", 1, 1, "Cneutr"},
    {"outQ", 1, 1, "outQ"},
    {"iflag_t", 1, 1, "iflag_t"},
    {"iflag_ebfld", 1, 1, "iflag_ebfld"},
    {"iflag_lev", 1, 1, "iflag_lev"},
    {"iflag_accep", 1, 1, "iflag_accep"},
    {"init_COSY", 1, 1, "init_COSY"},
    {"write_ascii", 1, 1, "write_ascii"},
    {"outSC", 5, 5, "the outSC mode"},
    {"outSC", 1, 1, "its step k"},
    {"iflag_qq", 1, 1, "iflag_qq"},
    {"trace", 1, 1, "the trace label k"},
};
constexpr const char* kRounded = "a value rounded to an integer";

TEST(InputsDocument, PrmtrValueRangesAreTheReadersRanges) {
  const std::string section = section_text(inputs_doc(), "### prmtr lines");
  // The statement of the ranges: from the sentence that says each value
  // lies in its range to the table.
  const auto from = section.find("lies in its range");
  ASSERT_NE(from, std::string::npos) << "no ranges of the prmtr values in docs/inputs.md";
  const std::string text = section.substr(from, section.find("| Name |", from) - from);
  // The letters of the values rounded to an integer: "(k, n, nx ny nz, ..., a1 .. a6)".
  std::set<std::string> rounded;
  {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(std::string(kRounded) + R"( \(([^)]*)\))")));
    std::string list = m[1].str();
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (k + 2 < w.size() && w[k + 1] == "..") {
        const std::string stem = w[k].substr(0, w[k].size() - 1);
        for (int j = std::stoi(w[k].substr(stem.size())); j <= std::stoi(w[k + 2].substr(stem.size())); ++j)
          rounded.insert(stem + std::to_string(j));
        k += 2;
        continue;
      }
      rounded.insert(w[k]);
    }
  }
  const auto values = documented_values();
  std::map<std::string, Statement> read;
  auto statement = [&](const std::string& words) -> std::optional<Range> {
    Statement where;
    where.subject = find_name(text, words);
    if (where.subject == std::string::npos) return std::nullopt;
    auto r = bound_at(text, where.subject + words.size(), where.bound, {}, false);
    if (r) read[words] = where;
    return r;
  };
  // Every value the table lists against the reader's rule for it.
  std::set<const PrmtrSubject*> used;
  std::set<std::pair<std::int32_t, int>> documented_values_seen;
  for (const auto& [name, letters] : values) {
    const std::int32_t code = prmtr_code(" " + name + " ");
    for (int j = 1; j <= static_cast<int>(letters.size()); ++j) {
      documented_values_seen.insert({code, j});
      const std::string where = fmt::format("prmtr {} value {} ({})", name, j, letters[j - 1]);
      std::vector<const PrmtrValueRule*> rules;
      for (const PrmtrValueRule& r : prmtr_value_rules())
        if (r.code == code && r.first <= j && j <= r.last) rules.push_back(&r);
      if (rules.size() != 1) {
        ADD_FAILURE() << where << ": " << rules.size() << " range rules of the reader, not 1";
        continue;
      }
      Range program;
      program.lo = rules[0]->lo, program.hi = rules[0]->hi, program.lo_open = rules[0]->lo_open;
      program.no_zero = rules[0]->nonzero, program.whole = rules[0]->whole;
      const PrmtrSubject* sub = nullptr;
      for (const PrmtrSubject& s : kPrmtrSubjects)
        if (name == s.parameter && s.first <= j && j <= s.last) sub = &s;
      const bool whole = rounded.count(letters[j - 1]) > 0;
      if (sub == nullptr && !whole) {
        ADD_FAILURE() << where << ": the document states no range of it; the reader allows " << show(program);
        continue;
      }
      if (sub) used.insert(sub);
      auto doc = statement(sub ? sub->words : kRounded);
      if (!doc) {
        ADD_FAILURE() << where << ": no bound read for '" << (sub ? sub->words : kRounded) << "'";
        continue;
      }
      doc->whole = whole;
      EXPECT_TRUE(same(*doc, program)) << where << ": the reader allows " << show(program) << ", docs/inputs.md "
                                       << show(*doc);
    }
  }
  // Every rule of the reader bounds values the document lists.
  for (const PrmtrValueRule& r : prmtr_value_rules())
    for (int j = r.first; j <= r.last; ++j)
      EXPECT_TRUE(documented_values_seen.count({r.code, j}))
          << "the reader bounds value " << j << " of prmtr code " << r.code << ", which docs/inputs.md does not list";
  for (const PrmtrSubject& s : kPrmtrSubjects)
    EXPECT_TRUE(used.count(&s)) << "prmtr " << s.parameter << " (" << s.words << ") has no such value";
  expect_lists_share_bounds(read, "prmtr ranges");
}

}  // namespace
}  // namespace linac
