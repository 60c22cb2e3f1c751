// Relations between runs (tests/corpus/RELATIONS_BETWEEN.md): each corpus
// case runs again changed in a way whose effect physics fixes, and the runs
// must agree as it says, with no reference value:
// - Scaling: Q and A doubled together at the same energy per nucleon (the
//   same Q/A and the same beam current) give the same particles;
// - Steps: every step count doubled and quadrupled; the integration steps
//   follow the counts, and the beam converges at the order of the push;
// - ChargeStates: a charge state added without particles (with current and
//   without), a state duplicated, two states swapped: the other states are
//   unchanged, the copy identical, the swapped ones swapped;
// - Splitting: a drift and a lens by matrix cut into halves give the same
//   particles, and so does a lens without field as the drift of its
//   length; a transfer-matrix section measured alone equals the same
//   section with another nested inside it or around it.
// Which relation applies to a case is decided from its own sclinac.dat and
// velmo.dat, never from its name, so that a case added later is checked by
// every relation that applies to it. The checked build runs each relation
// on a fixed sample of the cases (sampled_cases).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/lattice_reader.hpp"
#include "corpus/corpus_case.hpp"
#include "corpus/run_files.hpp"
#include "support/restart_rows.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

namespace fs = std::filesystem;
namespace rf = testing::run_files;
using corpus::case_name;
using corpus::CaseDir;
using corpus::corpus_cases;
using corpus::corpus_dir;
using corpus::join_lines;
using corpus::lowercase;
using testing::read_file;
using testing::split_lines;
using testing::write_file;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The checked build's sample.

// The cases the relation numbered `relation` runs on in this build (every
// case in Release, every third in the checked build): relations 0 and 3
// (Scaling, Splitting) take the first case and every third from it,
// relation 2 (ChargeStates) the second, relation 1 (Steps) the third, so
// that together they reach every case.
std::vector<std::string> sampled_cases(std::size_t relation) { return corpus::checked_sample(corpus_cases(), relation); }

// ---------------------------------------------------------------------------
// A changed copy of a case: its lattice and velmo.dat as texts.

// velmo.dat with member `name` of group `group` set to `values` (written
// as given, "1.0, 2.0"): an assignment of the member is removed from the
// text (its name, "=" and values up to the next assignment or the group's
// end) and the new one put right behind the group's name.
std::string with_member(std::string text, const std::string& group, const std::string& name,
                        const std::string& values) {
  const std::string up = [&] {
    std::string u = text;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const auto is_name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = up.find(name); at != std::string::npos; at = up.find(name, at + 1)) {
    if (at > 0 && (is_name_char(up[at - 1]) || up[at - 1] == '(')) continue;
    std::size_t e = at + name.size();
    while (e < up.size() && up[e] == ' ') ++e;
    if (e >= up.size() || up[e] != '=') continue;
    // The values end where the next "NAME =" begins, or at the slash.
    std::size_t end = e + 1;
    while (end < up.size() && up[end] != '/') {
      if (std::isalpha(static_cast<unsigned char>(up[end])) && !is_name_char(up[end - 1])) {
        std::size_t k = end;
        while (k < up.size() && (is_name_char(up[k]) || up[k] == '(' || up[k] == ')')) ++k;
        while (k < up.size() && up[k] == ' ') ++k;
        if (k < up.size() && up[k] == '=') break;
      }
      ++end;
    }
    text.erase(at, end - at);
    return with_member(text, group, name, values);
  }
  const std::size_t g = up.find("&" + group);
  if (g == std::string::npos) return text + "&" + group + "\n  " + name + " = " + values + "\n/\n";
  const std::size_t line_end = text.find('\n', g);
  text.insert(line_end + 1, "  " + name + " = " + values + ",\n");
  return text;
}

// One changed copy, run on one thread; `status` is the program's exit
// status (the shell's), the copy stays for its files to be read.
struct CopyRun {
  std::unique_ptr<CaseDir> dir;
  int status = -1;
  fs::path file(const std::string& f) const { return dir->work / f; }
  std::string screen() const { return dir->screen(); }
};

CopyRun run_copy(const std::string& name, const Lines& lattice, const std::string& velmo,
             const std::map<std::string, std::string>& files = {}) {
  CopyRun r;
  r.dir = std::make_unique<CaseDir>(name, join_lines(lattice));
  write_file(r.dir->work / "velmo.dat", velmo);
  for (const auto& [f, bytes] : files) write_file(r.dir->work / f, bytes);
  r.status = r.dir->run(1);
  return r;
}

// Runs the copies at once (each program on one thread).
std::vector<CopyRun> run_copies(const std::vector<std::function<CopyRun()>>& makers) {
  std::vector<CopyRun> runs(makers.size());
  std::vector<std::thread> team;
  for (std::size_t k = 0; k < makers.size(); ++k) team.emplace_back([&, k] { runs[k] = makers[k](); });
  for (std::thread& t : team) t.join();
  return runs;
}

// The words of lattice file line `l` with item x_k (1-based behind the
// keyword) replaced.
std::string with_item(const std::string& l, std::size_t k, const std::string& value) {
  Lines w = corpus::words(l);
  if (k + 1 < w.size()) w[k + 1] = value;
  std::string s;
  for (const std::string& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// A prmtr line of the file setting `parameter` (case-blind, in front of "=").
bool sets_parameter(const std::string& l, const std::string& parameter) {
  if (!corpus::is_lattice_line(l)) return false;
  const Lines w = corpus::words(l);
  if (w.size() < 3 || lowercase(w[1]) != "prmtr") return false;
  const std::string rest = lowercase(l.substr(l.find(w[1]) + w[1].size()));
  const std::size_t eq = rest.find('=');
  return eq != std::string::npos && rest.substr(0, eq).find(lowercase(parameter)) != std::string::npos;
}

// ---------------------------------------------------------------------------
// What a case's lattice and velmo.dat say.

struct CaseInputs {
  std::string name;
  Lines file;                           // sclinac.dat, line by line
  std::vector<rf::LatticeLine> lines;   // its lattice lines
  std::string velmo_text;
  rf::Velmo velmo;

  // Each file read once: the lattice lines and the members are read from
  // the texts the changed copies start from.
  explicit CaseInputs(const std::string& n)
      : name(n),
        file(split_lines(read_file(corpus_dir() / n / "sclinac.dat"))),
        lines(rf::read_lattice(file)),
        velmo_text(read_file(corpus_dir() / n / "velmo.dat")),
        velmo(rf::read_velmo(split_lines(velmo_text))) {}

  int nqtot() const { return static_cast<int>(velmo.get("NQTOT")); }
  bool has_keyword(const std::string& k) const {
    return std::any_of(lines.begin(), lines.end(), [&](const rf::LatticeLine& l) { return l.keyword == k; });
  }
  bool sets(const std::string& parameter) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const rf::LatticeLine& l) { return sets_parameter(l.text, parameter); });
  }
  // A beam the run makes itself (docs/inputs.md, distribution types), not
  // read from another code's file.
  bool generates_beam() const {
    const int t = static_cast<int>(velmo.get("IFLAG_DIS", 0, 1));
    return velmo.get("IREAD_DIS") == 0 && t != 20 && t != 21 && t != 23 && t != 49;
  }
  bool reads_dis() const { return velmo.get("IREAD_DIS") == 1; }
  bool error_study() const { return velmo.get("IFLAG_CORR") != 0; }
  bool acceptance_run() const { return velmo.get("IACCEP") == 1; }
  // A run that starts from a scratch file (a scrch line with a positive
  // number) or transports nothing (a KOBRA file).
  bool restarts() const {
    return std::any_of(lines.begin(), lines.end(),
                       [](const rf::LatticeLine& l) { return l.keyword == "scrch" && l.label > 0; });
  }
  bool transports() const { return velmo.get("IFLAG_DIS", 0, 1) != 23; }
  // Strip lines act (IFLAG_HALO 1 passes them over).
  bool strips() const { return has_keyword("strip") && velmo.get("IFLAG_HALO") != 1; }
  double total_current() const {
    double s = 0;
    for (int q = 0; q < nqtot(); ++q) s += velmo.get("CURRENT", static_cast<std::size_t>(q));
    return s;
  }
  // Space charge may act somewhere: a current in velmo.dat or a prmtr
  // current or scur line.
  bool space_charge() const { return total_current() >= 1e-6 || sets("scur") || sets("current"); }
};

// ---------------------------------------------------------------------------
// Beam files.

// The beam file read_dis.dat (docs/inputs.md): records framed by their
// 4-byte length; (w0, nq), the counts, the charges, then per particle of
// each state x, x', y, y', phase, beta (reals) and status (integer).
struct BeamFile {
  double w0 = 0;
  std::vector<double> charges;
  std::vector<std::vector<std::string>> particles;  // [state][slot]: the record's bytes
};

// The beam file's records; none when its bytes are not whole framed records.
std::optional<BeamFile> read_beam_file(const std::string& bytes) {
  const testing::SavedRecords file(bytes);
  if (file.framed().size() != bytes.size()) return std::nullopt;
  const Lines& records = file.rec;  // records[1]: (w0, nq); [2] the counts; [3] the charges
  if (records.size() < 4 || records[1].size() != 12) return std::nullopt;
  BeamFile f;
  f.w0 = file.double_at(1, 0);
  const std::int32_t nq = file.int_at(1, 8);
  std::size_t r = 4;
  for (std::int32_t q = 0; q < nq; ++q) {
    const std::int32_t count = file.int_at(2, 4 * static_cast<std::size_t>(q));
    f.charges.push_back(file.double_at(3, 8 * static_cast<std::size_t>(q)));
    f.particles.emplace_back();
    for (std::int32_t s = 0; s <= count && r < records.size(); ++s) f.particles.back().push_back(records[r++]);
  }
  return f;
}

std::string beam_file_bytes(const BeamFile& f) {
  const std::size_t nq = f.particles.size();
  testing::SavedRecords file("");
  file.rec.push_back(std::string(12, '\0'));
  file.rec.push_back(std::string(4 * nq, '\0'));
  file.rec.push_back(std::string(8 * nq, '\0'));
  file.put_double(1, 0, f.w0);
  file.put_int(1, 8, static_cast<std::int32_t>(nq));
  for (std::size_t q = 0; q < nq; ++q) {
    file.put_int(2, 4 * q, static_cast<std::int32_t>(f.particles[q].size()) - 1);
    file.put_double(3, 8 * q, f.charges[q]);
  }
  for (const auto& state : f.particles) file.rec.insert(file.rec.end(), state.begin(), state.end());
  return file.framed();
}

// ---------------------------------------------------------------------------
// Scaling.

// The first line where two files differ, for a message: "line k: 'a'
// where 'b'", or empty when they are the same.
std::string first_difference(const Lines& got, const Lines& want) {
  for (std::size_t k = 0; k < std::max(got.size(), want.size()); ++k) {
    const std::string g = k < got.size() ? got[k] : "<none>", w = k < want.size() ? want[k] : "<none>";
    if (g != w) return fmt::format("line {}: '{}' where '{}'", k + 1, g, w);
  }
  return {};
}

// velmo.dat with every value of `member` doubled (a member the text does
// not set stays unset).
std::string with_doubled(const std::string& velmo_text, const rf::Velmo& velmo, const std::string& group,
                         const std::string& member) {
  if (!velmo.has(member)) return velmo_text;
  std::string values;
  for (std::size_t k = 0; k < velmo.members.at(member).size(); ++k)
    values += fmt::format("{}{:.17g}", k == 0 ? "" : ", ", 2.0 * velmo.get(member, k));
  return with_member(velmo_text, group, member, values);
}

class Scaling : public ::testing::TestWithParam<std::string> {};

// The charge Q and the mass number A of every charge state and of the
// design particle doubled together, at the same energy per nucleon (WIN,
// in eV/u, as it is), and every lattice value that is a charge or a mass
// (prmtr Qdesign and Adesign, a filtr line's design charge) with them:
// the particles move the same.
// - Every force enters the equations of motion as Q/A times the field,
//   and the magnets and gaps are set for the design's Q/A; every output
//   but the charges themselves is per nucleon (energies in MeV/u, the
//   arrival time, the coordinates).
// - The space-charge field comes from the macro-particle charge
//   CURRENT/FREQB/(NPAT + 1), CURRENT being the electric current of the
//   state (docs/inputs.md, mA): the same current carries half the ions of
//   twice the charge, and the kick is Q/A times that field. So the
//   current stays as it is; doubled with Q it would double the
//   perveance, (Q/A) I / (beta gamma)^3.
// - In binary floating point (2Q)/(2A) is the very number Q/A, so the run
//   writes the same bytes: coord.dat and out.dat are compared whole (with
//   every seed of an error study), and lost.dat's rows with Q and A
//   doubled (within a unit of their F6.1 print each) and the rest the
//   same. A result that moves takes Q or A alone where Q/A belongs.
// Not where a table or model depends on the charge itself: a stripper
// foil acting (its charge-state probabilities), a beam from another code's
// file, a restart (the beam-state file holds the charges).
TEST_P(Scaling, DoubledChargeAndMassGiveTheSameParticles) {
  const CaseInputs c(GetParam());
  if (!c.transports() || c.restarts() || c.strips() || !(c.generates_beam() || c.reads_dis()))
    GTEST_SKIP() << c.name << ": its charges are read from a file or enter a stripper's table";

  std::string velmo = c.velmo_text;
  for (const std::string m : {"QQ", "AMASS"}) velmo = with_doubled(velmo, c.velmo, "TRAN", m);
  for (const std::string m : {"QDESIGN", "ADESIGN"}) velmo = with_doubled(velmo, c.velmo, "TRAN", m);
  Lines lattice = c.file;
  for (const rf::LatticeLine& l : c.lines) {
    std::string& text = lattice[static_cast<std::size_t>(l.file_line - 1)];
    for (const char* design : {"Qdesign", "Adesign"})
      if (sets_parameter(l.text, design))
        text = fmt::format("{} prmtr {}={:.17g}", l.label, design, 2.0 * rf::number(l.text.substr(l.text.find('=') + 1)));
    if (l.keyword == "filtr" && l.x.size() >= 2) text = with_item(text, 2, fmt::format("{:.17g}", 2.0 * l.item(2)));
  }
  std::map<std::string, std::string> files;
  if (c.reads_dis()) {
    std::optional<BeamFile> beam = read_beam_file(read_file(corpus_dir() / c.name / "read_dis.dat"));
    ASSERT_TRUE(beam) << c.name << ": read_dis.dat is no beam file";
    for (double& q : beam->charges) q *= 2.0;
    files["read_dis.dat"] = beam_file_bytes(*beam);
  }
  const std::vector<CopyRun> runs = run_copies({[&] { return run_copy(c.name, c.file, c.velmo_text); },
                                                [&] { return run_copy(c.name, lattice, velmo, files); }});
  ASSERT_EQ(runs[0].status, 0) << c.name << ":\n" << runs[0].screen();
  ASSERT_EQ(runs[1].status, 0) << c.name << " with Q and A doubled:\n" << runs[1].screen();
  for (const char* f : {"coord.dat", "out.dat"}) {
    const std::string d = first_difference(testing::read_lines(runs[1].file(f)), testing::read_lines(runs[0].file(f)));
    EXPECT_TRUE(d.empty()) << c.name << ", Q and A doubled: " << f << " differs from the case's, " << d;
  }
  const std::vector<rf::LostRecord> got = rf::read_lost(runs[1].file("lost.dat"));
  const std::vector<rf::LostRecord> want = rf::read_lost(runs[0].file("lost.dat"));
  ASSERT_EQ(got.size(), want.size()) << c.name << ", Q and A doubled: lost.dat's records";
  constexpr std::size_t kQA = 11, kAfterQA = 23;  // columns of Q and A: 2F6.1 from the 12th character
  for (std::size_t k = 0; k < got.size(); ++k) {
    const bool same = std::abs(got[k].Q - 2.0 * want[k].Q) <= 0.1 && std::abs(got[k].A - 2.0 * want[k].A) <= 0.1 &&
                      got[k].text.substr(0, kQA) == want[k].text.substr(0, kQA) &&
                      got[k].text.substr(kAfterQA) == want[k].text.substr(kAfterQA);
    EXPECT_TRUE(same) << c.name << ", Q and A doubled: lost.dat record " << k + 1 << " '" << got[k].text
                      << "' is not the case's '" << want[k].text << "' with Q and A doubled";
    if (!same) break;
  }
}

INSTANTIATE_TEST_SUITE_P(CorpusRelation, Scaling, ::testing::ValuesIn(sampled_cases(0)), case_name);

// ---------------------------------------------------------------------------
// Steps.

// Where lines may be put in front of the case's first line that runs:
// behind a first "prmtr harm=" line, which a run from a beam file needs
// first, and behind an encor line, in front of which nothing runs.
std::size_t front_of(const Lines& file) {
  std::size_t at = 0;
  bool first = true;
  for (std::size_t k = 0; k < file.size(); ++k) {
    if (!corpus::is_lattice_line(file[k])) continue;
    if (corpus::is_stop(file[k])) break;
    const Lines w = corpus::words(file[k]);
    const bool harm = first && w.size() >= 3 && lowercase(w[1]) == "prmtr" && lowercase(w[2]).rfind("harm=", 0) == 0;
    if (harm || (w.size() >= 2 && lowercase(w[1]) == "encor")) at = k + 1;
    first = false;
  }
  return at;
}

// The particle file the program writes at the end of the nominal pass
// with IWRITE_DIS = 1 and prmtr write_ascii=1 (read_dis_ascii.out): every
// slot of every charge state, lost ones too, in full precision.
struct Slot {
  std::array<double, 6> v{};  // x cm, x' rad, y cm, y' rad, phase rad, beta
  int status = 0;             // 0 live, -1 lost
};
using Beam = std::vector<std::vector<Slot>>;  // [state][slot]

Beam read_particles(const fs::path& p) {
  const Lines t = rf::words(read_file(p));
  Beam beam;
  if (t.size() < 2) return beam;
  std::size_t at = 1;
  const int nq = std::atoi(t[at++].c_str());
  std::vector<int> counts;
  for (int q = 0; q < nq && at < t.size(); ++q) counts.push_back(std::atoi(t[at++].c_str()));
  at += static_cast<std::size_t>(nq);  // the charges
  for (int q = 0; q < nq; ++q) {
    std::vector<Slot> slots;
    for (int s = 0; s <= counts[static_cast<std::size_t>(q)] && at + 7 <= t.size(); ++s) {
      Slot sl;
      for (double& x : sl.v) x = rf::number(t[at++]);
      sl.status = std::atoi(t[at++].c_str());
      slots.push_back(sl);
    }
    beam.push_back(slots);
  }
  return beam;
}

// The lines that make a run write read_dis_ascii.out, put in front of the
// case's first line (and any write_ascii line of the case set to 1), and
// velmo.dat asking for it.
void ask_particle_file(Lines& lattice, std::string& velmo) {
  for (std::string& l : lattice)
    if (sets_parameter(l, "write_ascii")) l = "1 prmtr write_ascii=1";
  lattice.insert(lattice.begin() + static_cast<std::ptrdiff_t>(front_of(lattice)), "1 prmtr write_ascii=1");
  velmo = with_member(velmo, "INDEX", "IWRITE_DIS", "1");
}

// The beam's rms and mean of coordinate c over the given slots.
struct Moments {
  double mean = 0, rms = 0;
};
Moments moments(const std::vector<Slot>& s, const std::vector<std::size_t>& slots, std::size_t c) {
  Moments m;
  if (slots.empty()) return m;
  for (const std::size_t k : slots) m.mean += s[k].v[c];
  m.mean /= static_cast<double>(slots.size());
  for (const std::size_t k : slots) m.rms += (s[k].v[c] - m.mean) * (s[k].v[c] - m.mean);
  m.rms = std::sqrt(m.rms / static_cast<double>(slots.size()));
  return m;
}

constexpr const char* kCoordinate[] = {"x", "x'", "y", "y'", "phase", "beta"};

// The step count of each keyword (docs/inputs.md, the elements' items):
// the item that holds it for each count of numbers the line may have, and
// the velmo.dat member that gives it when the line gives none.
struct StepItem {
  std::size_t item = 0;     // x_k holding the count; 0 none
  std::string member;       // the default's member (NSTEP_CAV, IINT), or none
  int bound = 1040;         // the largest count the element takes
};

// The keywords whose lines take no step count: every other keyword of
// the program's table is listed in step_item below (a keyword added to
// the program without a row here fails CorpusRelationSteps.KeywordTable).
const std::set<std::string> kNoSteps = {
    "align", "enge", "fit",   "vary",  "fblck", "ascii", "shrt",  "filtr", "scrch", "encor", "tdstr",
    "strip", "cdump", "trace", "zero", "phcor", "mon",   "updat", "matrx", "corr",  "fper",  "ebfld",
    "fhide", "slit",  "prmtr", "swtch", "stop"};

std::optional<StepItem> step_item(const rf::LatticeLine& l, const CaseInputs& c) {
  const std::string& k = l.keyword;
  const std::size_t n = l.x.size();
  const auto explicit_or = [&](std::size_t item, const std::string& member) -> std::optional<StepItem> {
    if (item != 0 && item <= n && l.item(item) != 0) return StepItem{item, "", 1040};
    if (!member.empty()) return StepItem{0, member, 1040};
    return std::nullopt;
  };
  if (k == "drift") return n == 4 ? explicit_or(4, "") : std::nullopt;  // 0: the drift rule, no member
  if (k == "quad") {
    // The Enge lens: a count, L and Lf 5 % apart, n >= 0 (n below -1 is
    // passed over); otherwise the matrix lens, which takes no steps.
    const std::size_t item = n == 5 ? 5 : n == 6 ? 6 : 0;
    if (item == 0 || l.item(item) == 0 || l.label < 0) return std::nullopt;
    if (std::abs((l.item(2) - l.item(3)) / l.item(2)) < 0.05) return std::nullopt;
    return explicit_or(item, "");
  }
  if (k == "sol") {
    if (c.velmo.get("ISOL") == 0 || l.label == 0) return std::nullopt;  // the matrix lens
    return explicit_or(n == 6 ? 6 : 0, "IINT");
  }
  if (k == "mult") return explicit_or(n == 8 ? 8 : 7, "");
  if (k == "m5") return explicit_or(n == 9 ? 9 : 7, "");
  if (k == "equad") return explicit_or(n == 5 ? 5 : 4, "");
  if (k == "einz" || k == "deck" || k == "eq3d" || k == "ehex" || k == "sol3d" || k == "extrc" || k == "comb")
    return explicit_or(4, "");
  if (k == "ecorr") return explicit_or(6, "");
  if (k == "uds") return explicit_or(5, "");
  if (k == "bmag") return explicit_or(10, "");
  if (k == "cav" || k == "cavc" || k == "cavcr") {
    if (c.velmo.get("IFLAG_CAV", 0, 1) != 1) return std::nullopt;  // passed over
    return explicit_or(n >= 5 ? 5 : 0, "NSTEP_CAV");
  }
  if (k == "bunch") return explicit_or(5, "");
  if (k == "mhb") return explicit_or(n == 10 ? 10 : 0, "IINT");
  if (k == "mhb4") return explicit_or(n == 16 ? 16 : 0, "IINT");
  if (k == "rfq") return StepItem{6, "", 800};  // per cell
  return std::nullopt;
}

// The step counts of one line in a copy whose counts are `factor` times
// the case's: the count of the case and whether the line is scaled.
struct SteppedLine {
  const rf::LatticeLine* line = nullptr;
  StepItem at;
  int steps = 0;  // the case's count (an RFQ's made even)
};

// How far the results at 2n and 4n steps, and at n and 4n, may lie apart,
// in units of the error e(n) of the case's own count n (see Steps).
struct Convergence {
  double from2 = 0, from1 = 0;
  std::string why;  // the push's order as the message names it
};

// A push of order p whose integration step shrinks from h(n) to h(2n) and
// h(4n): with e(n) = C h(n)^p, e(n) - e(4n) = e(n) (1 - r4) and e(2n) -
// e(4n) = e(n) (r2 - r4), r_k = (h(kn) / h(n))^p.
Convergence smooth_order(int p, double h1, double h2, double h4, std::string why) {
  const double r2 = std::pow(h2 / h1, p), r4 = std::pow(h4 / h1, p);
  return {r2 - r4, 1.0 - r4, std::move(why)};
}

// A push of order p across a field that steps inside an element where no
// step ends: e(n) = c_n C n^-p with a c_n of either sign, |c_n| <= 1, that
// changes with where the step falls in the integration step (and, where
// an end of a step lies on it, with the rounding of z there), so the runs
// differ by up to e(n) (2^-p + 4^-p) and e(n) (1 + 4^-p).
Convergence erratic_order(int p, std::string why) {
  return {std::pow(2.0, -p) + std::pow(4.0, -p), 1.0 + std::pow(4.0, -p), std::move(why)};
}

// The cell types of an RFQ line's cell file rfq.#NN (its first N lines;
// docs/inputs.md: c6, and a cell that names a table): whether a cell's
// field steps inside the cell. The cosine transition (+-4) starts its E_z
// at its peak, k4 Vh A10 I0, at the edge of its axial zone; the cos^3
// transition (+-2) steps E_z by Vh A10 r^2 G3 / 4 at sqrt(3)/2 of the cell;
// the fall cell (+-1) steps F'' (E_r by V A01 r^3 F'' / 6 r0^2) where its
// fall begins and ends; a table cell's field is interpolated between its
// nodes. The regular (0), quadrupole (+-3) and field-free cells are smooth.
bool rfq_field_steps_inside_a_cell(const CaseInputs& c, const rf::LatticeLine& l) {
  const int file_no = l.x.size() >= 7 ? static_cast<int>(l.item(7)) : 1;
  const Lines cells = split_lines(read_file(corpus_dir() / c.name / fmt::format("rfq.#{:02d}", file_no)));
  for (std::size_t i = 0; i < cells.size() && static_cast<int>(i) < l.label; ++i) {
    const Lines w = corpus::words(cells[i]);
    if (w.size() > 14) return true;  // eh_EM.#NN
    const long type = w.size() >= 6 ? std::lround(rf::number(w[5])) : 0;
    if (type == 1 || type == -1 || type == 2 || type == -2 || type == 4 || type == -4) return true;
  }
  return false;
}

// The convergence of one stepped line's push, n its count in the case.
// - The Runge-Kutta push in z and in time is of order 4 in its step.
// - A bending magnet takes time steps of at most its sub-step length
//   h_b = min(g/2, R/10) (bend_substep_length): a step of the line, L/n,
//   longer than h_b is taken in ceil(L/(n h_b)) equal time steps, so that
//   the time step does not halve where the count doubles (bend_enge's
//   second magnet: 0.684, 0.616 and 0.513 cm at 8, 16 and 32 steps).
//   Only the reference's time steps are those: each particle's last time
//   step of a step aims at the step's end plane from where the particle
//   is, a length that changes with L/n also where the reference's time
//   step does not (error_no_draws's magnet: 0.951, 0.713 and 0.713 cm), so
//   the bounds are at least those of order 4 in L/n.
// - An RFQ whose cells hold a field that steps inside them (above) is
//   pushed across that step by a Runge-Kutta step that takes it to first
//   order, with a sign that depends on where the step falls.
// - Where space charge acts, its kick comes once per step: first order.
Convergence line_convergence(const CaseInputs& c, const SteppedLine& s) {
  const rf::LatticeLine& l = *s.line;
  const double n = s.steps;
  Convergence order = smooth_order(4, 1.0, 0.5, 0.25, "order 4");
  if (l.keyword == "bmag") {
    const double L = l.item(1), R = l.item(2), g = l.item(4);
    const double hb = std::min(0.5 * g, 0.1 * R);
    const auto time_step = [&](double m) {
      const double ds = L / m;
      return ds <= hb ? ds : ds / std::ceil(ds / hb);
    };
    const Convergence reference = smooth_order(4, time_step(n), time_step(2 * n), time_step(4 * n), "");
    order = {std::max(reference.from2, order.from2), std::max(reference.from1, order.from1),
             fmt::format("order 4 in its time steps of {:.3g}, {:.3g} and {:.3g} cm and in its steps", time_step(n),
                         time_step(2 * n), time_step(4 * n))};
  }
  if (l.keyword == "rfq" && rfq_field_steps_inside_a_cell(c, l))
    order = erratic_order(1, "order 1 across the field steps inside its cells");
  if (c.space_charge()) {
    const Convergence kick = smooth_order(1, 1.0, 0.5, 0.25, "order 1 of the space-charge kick");
    if (kick.from2 > order.from2) order = kick;
  }
  return order;
}

// The program's defaults of the step-count members (docs/inputs.md, INDEX).
int member_default(const std::string& m) { return m == "NSTEP_CAV" || m == "IINT" ? 50 : 0; }

std::vector<SteppedLine> stepped_lines(const CaseInputs& c) {
  std::vector<SteppedLine> out;
  for (const rf::LatticeLine& l : c.lines) {
    const std::optional<StepItem> at = step_item(l, c);
    if (!at) continue;
    SteppedLine s{&l, *at, 0};
    if (at->item != 0) {
      s.steps = static_cast<int>(l.item(at->item));
      if (l.keyword == "rfq" && s.steps % 2 != 0) ++s.steps;
    } else {
      s.steps = static_cast<int>(c.velmo.get(at->member, 0, member_default(at->member)));
    }
    // A count whose quadruple the element does not take stays as it is.
    if (s.steps > 0 && 4 * s.steps <= at->bound) out.push_back(s);
  }
  return out;
}

// A plot layout for runs with plots on, which rms.dat needs (the case's
// own graph.cfg is kept where it has one).
constexpr const char* kGraphCfg =
    "&WINS\n  TITLE = 'steps',\n  XMIN = -1.0, -1.0, -90.0, 0.0, XMAX = 1.0, 1.0, 90.0, 0.0,\n"
    "  YMIN = -0.01, -0.01, -0.02, 0.0, YMAX = 0.01, 0.01, 0.02, 1.0\n/\n";

// The lines that draw random numbers for every live particle, in slot
// order: a prmtr iflag_t=1 line (a uniform phase for each live slot of
// each state) and an acting strip line (a thickness, a scattering and a
// straggling for each live slot). Where two runs reach such a line with
// different particles lost, every slot behind the first one lost in one run
// and not in the other gets the numbers of another slot.
bool draws_per_particle(const rf::LatticeLine& l, const CaseInputs& c) {
  if (l.keyword == "strip") return c.strips();
  return sets_parameter(l.text, "iflag_t") && std::lround(rf::number(l.text.substr(l.text.find('=') + 1))) == 1;
}

// A part of the case whose step counts one set of copies scales: the file
// lines [from, to) (to the file's size for the last part), and the
// stepped lines among them.
struct StepSegment {
  std::size_t from = 0, to = 0;  // 0-based file lines
  std::vector<SteppedLine> lines;
};

// The case cut into parts at every line that draws numbers per particle
// behind a stepped line of the same part: runs that scale the counts of
// one part only reach that line with the same particles lost (the lines
// in front of the part keep the case's counts), and end in front of the
// next cut, so that the particles of each slot are the same particles in
// all three runs. A cut is not made where a velmo.dat member (NSTEP_CAV,
// IINT) sets the counts of stepped lines on both sides of it: the member
// cannot be scaled on one side only.
std::vector<StepSegment> step_segments(const CaseInputs& c, const std::vector<SteppedLine>& stepped) {
  const auto at = [](const SteppedLine& s) { return static_cast<std::size_t>(s.line->file_line - 1); };
  std::vector<std::size_t> cuts = {0};
  for (const rf::LatticeLine& l : c.lines) {
    if (!draws_per_particle(l, c)) continue;
    const auto here = static_cast<std::size_t>(l.file_line - 1);
    std::set<std::string> in_front, behind;
    for (const SteppedLine& s : stepped) {
      if (at(s) >= cuts.back() && at(s) < here) in_front.insert(s.at.member);
      if (at(s) >= here) behind.insert(s.at.member);
    }
    if (in_front.empty()) continue;  // the runs reach the line with the same beam
    const bool member_spans = std::any_of(in_front.begin(), in_front.end(), [&](const std::string& m) {
      return !m.empty() && behind.count(m) != 0;
    });
    if (!member_spans) cuts.push_back(here);
  }
  cuts.push_back(c.file.size());
  std::vector<StepSegment> out;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    StepSegment seg{cuts[k], cuts[k + 1], {}};
    for (const SteppedLine& s : stepped)
      if (at(s) >= seg.from && at(s) < seg.to) seg.lines.push_back(s);
    if (!seg.lines.empty()) out.push_back(seg);
  }
  return out;
}

// The copy with the counts of the part's lines times `factor` (the other
// lines at the case's counts), ending in front of the part's end, with
// rms.dat rows from the first line on (plots on) and the particle file at
// the end.
CopyRun run_steps(const CaseInputs& c, const std::vector<SteppedLine>& stepped, const StepSegment& seg,
                  int factor) {
  Lines file = c.file;
  std::string velmo = c.velmo_text;
  std::set<std::string> members;
  for (const SteppedLine& s : stepped) {
    const auto at = static_cast<std::size_t>(s.line->file_line - 1);
    const int f = at >= seg.from && at < seg.to ? factor : 1;
    if (s.at.item == 0) {
      if (f != 1) members.insert(s.at.member);
      continue;
    }
    file[at] = with_item(file[at], s.at.item, std::to_string(s.steps * f));
  }
  for (const std::string& m : members)
    velmo = with_member(velmo, "INDEX", m,
                        std::to_string(static_cast<int>(c.velmo.get(m, 0, member_default(m))) * factor));
  if (seg.to < file.size()) {
    file.resize(seg.to);
    file.push_back("stop");
  }
  // Each iwrite_rms line opens rms.dat anew: the case's own become lines
  // passed over, and one in front of its first line opens it for all.
  for (std::string& l : file)
    if (sets_parameter(l, "iwrite_rms")) l = "1 fblck";
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(front_of(file)), "1 prmtr iwrite_rms=1");
  ask_particle_file(file, velmo);
  velmo = with_member(velmo, "INDEX", "IGRAPH", "1");
  if (c.error_study()) velmo = with_member(velmo, "INDEX", "NRZ", "0");
  std::map<std::string, std::string> extra;
  if (!fs::exists(corpus_dir() / c.name / "graph.cfg")) extra["graph.cfg"] = kGraphCfg;
  return run_copy(c.name, file, velmo, extra);
}

// rms.dat rows of the nominal pass by lattice line: each row (its z, the
// position in cm at the end of a step) falls into the line whose span in
// out.dat, from the end of the line before to its own end, holds it. The
// z column has five significant digits (E18.5) and out.dat's position
// five decimals of a metre: a row on a span's end may read up to half a
// unit of either beyond it.
std::map<int, int> rms_rows_by_line(const CopyRun& r) {
  std::map<int, int> rows;
  const std::vector<rf::OutPass> passes = rf::read_out(r.file("out.dat"));
  if (passes.empty()) return rows;
  // The end of each lattice line: its own out.dat row (n and keyword),
  // behind the rows of an RFQ's cells (one per cell, numbered by the
  // cell); lines in front of an encor line have none.
  const std::vector<rf::OutRow>& out = passes.front().rows;
  std::vector<std::pair<int, double>> ends;  // line number, end in cm
  std::size_t o = 0;
  for (const rf::LatticeLine& l : rf::read_lattice(r.file("sclinac.dat"))) {
    std::size_t k = o + (l.keyword == "rfq" ? static_cast<std::size_t>(std::max(l.label, 0)) : 0);
    // cavc and cavcr lines run, and are written, as cav lines.
    const std::string name = l.keyword == "cavc" || l.keyword == "cavcr" ? "cav" : l.keyword;
    while (k < out.size() && !(out[k].n == l.n && out[k].name == name)) ++k;
    if (k >= out.size()) continue;
    ends.emplace_back(l.n, 100.0 * out[k][rf::kDist]);
    o = k + 1;
  }
  double last_z = -1e300;
  std::size_t at = 0;
  for (const std::string& l : testing::read_lines(r.file("rms.dat"))) {
    const Lines w = corpus::words(l);
    if (w.size() < 10 || std::isnan(rf::number(w[0]))) continue;
    const double z = rf::number(w[0]);
    const double tol = 5e-5 * std::abs(z) + 5e-4;
    if (z < last_z - tol) break;  // a later pass
    last_z = z;
    while (at < ends.size() && z > ends[at].second + tol) ++at;
    if (at < ends.size()) ++rows[ends[at].first];
  }
  return rows;
}

// The lattice line number out.dat gives a stepped line in the copies:
// the lines put in front of the case's first line (iwrite_rms and
// write_ascii) move it by two.
constexpr int kStepsFrontLines = 2;

// The beam's statistics whose convergence is judged: the rms and mean of
// every coordinate of each charge state, over the slots live in all runs.
struct StateMoments {
  std::array<Moments, 6> m{};
};
std::vector<std::vector<StateMoments>> common_moments(const std::vector<Beam>& beams) {
  std::vector<std::vector<StateMoments>> out(beams.size());
  const std::size_t nq = beams.front().size();
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<std::size_t> live;
    for (std::size_t s = 0; s < beams.front()[q].size(); ++s) {
      bool all = true;
      for (const Beam& b : beams) all = all && q < b.size() && s < b[q].size() && b[q][s].status == 0;
      if (all) live.push_back(s);
    }
    for (std::size_t r = 0; r < beams.size(); ++r) {
      StateMoments sm;
      for (std::size_t c = 0; c < 6; ++c) sm.m[c] = moments(beams[r][q], live, c);
      out[r].push_back(sm);
    }
  }
  return out;
}

constexpr std::array<int, 3> kStepFactors = {1, 2, 4};

// One part of the case at 1, 2 and 4 times its counts: the rows of rms.dat
// follow the counts of its lines, and the beam at the part's end converges.
// `part` names the part for the messages (empty where the part is the
// whole case).
void judge_step_segment(const CaseInputs& c, const std::vector<SteppedLine>& stepped, const StepSegment& seg,
                        const std::string& part) {
  const std::string what = c.name + part;
  std::vector<std::function<CopyRun()>> makers;
  for (const int f : kStepFactors) makers.push_back([&, f] { return run_steps(c, stepped, seg, f); });
  const std::vector<CopyRun> runs = run_copies(makers);
  for (std::size_t k = 0; k < runs.size(); ++k)
    ASSERT_EQ(runs[k].status, 0) << what << " with its step counts times " << kStepFactors[k] << ":\n"
                                 << runs[k].screen();

  // The steps follow the counts.
  std::vector<std::map<int, int>> rows;
  for (const CopyRun& r : runs) rows.push_back(rms_rows_by_line(r));
  for (const SteppedLine& s : seg.lines) {
    const int n = s.line->n + kStepsFrontLines;
    // An RFQ steps every cell (its label is its number of cells).
    for (std::size_t k = 1; k < runs.size(); ++k) {
      const int got = rows[k][n] - rows[0][n];
      const int cells = s.line->keyword == "rfq" ? s.line->label : 1;
      const int want = (kStepFactors[k] - 1) * s.steps * cells;
      EXPECT_EQ(got, want) << what << ": sclinac.dat line " << s.line->file_line << " (" << s.line->keyword
                           << ") takes " << s.steps * kStepFactors[k] << " steps"
                           << (s.at.item == 0 ? " through " + s.at.member : "") << " in place of " << s.steps
                           << ", but rms.dat holds " << got << " more rows for it where " << want
                           << " are expected (" << rows[0][n] << " rows at " << s.steps << " steps)";
    }
  }

  // The beam converges: every line's error at the case's counts is taken
  // to be at most a tenth of the beam's rms, and together they make at
  // most that; the bounds are those of the line whose push converges the
  // slowest.
  std::vector<Beam> beams;
  for (const CopyRun& r : runs) beams.push_back(read_particles(r.file("read_dis_ascii.out")));
  ASSERT_FALSE(beams.front().empty()) << what << ": no read_dis_ascii.out";
  constexpr double kResolved = 0.1;  // e(n) / sigma at the case's own counts
  Convergence slowest;
  std::string slowest_line;
  double from1 = 0;
  for (const SteppedLine& s : seg.lines) {
    const Convergence k = line_convergence(c, s);
    from1 = std::max(from1, k.from1);
    if (k.from2 > slowest.from2) {
      slowest = k;
      slowest_line = fmt::format("sclinac.dat line {} ({})", s.line->file_line, s.line->keyword);
    }
  }
  slowest.from1 = from1;
  const double tol24 = kResolved * slowest.from2, tol14 = kResolved * slowest.from1;
  const auto m = common_moments(beams);
  for (std::size_t q = 0; q < m.front().size(); ++q)
    for (std::size_t co = 0; co < 6; ++co) {
      const Moments& a = m[0][q].m[co];
      const Moments& b = m[1][q].m[co];
      const Moments& d = m[2][q].m[co];
      if (!(d.rms > 0)) continue;
      const auto judge = [&](const Moments& x, double tol, const char* when) {
        const double size = std::abs(x.rms - d.rms) / d.rms, centre = std::abs(x.mean - d.mean) / d.rms;
        EXPECT_LE(std::max(size, centre), tol)
            << what << ": charge state " << q + 1 << ", " << kCoordinate[co] << ": the runs at " << when
            << " the case's step counts differ by " << fmt::format("{:.3g}", size) << " of the rms in the rms and "
            << fmt::format("{:.3g}", centre) << " in the centroid, beyond " << fmt::format("{:.3g}", tol) << " ("
            << slowest.why << ", " << slowest_line << "); rms "
            << fmt::format("{:.6g} / {:.6g} / {:.6g}", a.rms, b.rms, d.rms) << ", centroid "
            << fmt::format("{:.6g} / {:.6g} / {:.6g}", a.mean, b.mean, d.mean) << " at 1, 2 and 4 times the counts";
      };
      judge(b, tol24, "2 and 4 times");
      judge(a, tol14, "1 and 4 times");
    }
}

class Steps : public ::testing::TestWithParam<std::string> {};

// Each line that takes a step count runs at n, 2n and 4n steps (its own
// count, or the velmo.dat member it defaults to, NSTEP_CAV or IINT).
// - The steps follow the counts: rms.dat, one row per integration step,
//   holds for each line (k - 1) n more rows at kn steps than at n (an
//   RFQ: per cell). A count the element ignores leaves its rows alone.
// - The beam converges: with a push of order p a result moves by e(n) =
//   C h(n)^p from its limit, h(n) the integration step at n steps, so the
//   runs at 2n and 4n differ by e(n) (r2 - r4) and the runs at n and 4n
//   by e(n) (1 - r4), r_k = (h(kn) / h(n))^p (line_convergence: 2^-kp
//   where the step halves with each doubling; a bending magnet's time
//   step, which does not; a field step inside an RFQ cell, met anywhere
//   in a step, which makes the sign of e(n) change with n). The case's own
//   counts are taken to resolve every element to a tenth of the beam's
//   rms, e(n) <= 0.1 sigma (a case checks behaviours, not precision; a
//   push that does not converge moves the rms by several percent at
//   every count, as a bend whose field steps where no step ends does). So
//   the rms sizes and the centroids of every coordinate of every charge
//   state, over the particles live in all three runs, differ between 2n
//   and 4n by at most 0.1 (r2 - r4) sigma, and between n and 4n by at
//   most 0.1 (1 - r4) sigma, with the bounds of the line that converges
//   the slowest.
// The moments compare each slot's particle across the runs, which holds
// only while every slot carries the same particle: a line that draws
// random numbers per live particle (step_segments) met with another set of
// particles lost gives each slot behind the first difference another
// slot's numbers. So the case is judged in parts cut at such lines; the
// copies of a part scale the counts of its lines alone and stop at its
// end, and every part's own error is a tenth of the rms at most.
// An error study runs its nominal pass alone (NRZ = 0): the particle file
// is that pass's.
TEST_P(Steps, DoubledAndQuadrupledStepCountsStepAndConverge) {
  const CaseInputs c(GetParam());
  const std::vector<SteppedLine> stepped = stepped_lines(c);
  if (stepped.empty() || !c.transports() || c.restarts() || c.acceptance_run())
    GTEST_SKIP() << c.name << ": no line takes a step count that this relation can scale";
  const std::vector<StepSegment> segments = step_segments(c, stepped);
  for (const StepSegment& seg : segments) {
    const std::string part =
        segments.size() == 1
            ? std::string()
            : fmt::format(" (the counts of sclinac.dat lines {} to {} scaled, the run stopped {})", seg.from + 1,
                          seg.to, seg.to < c.file.size() ? fmt::format("in front of line {}", seg.to + 1)
                                                         : std::string("at the case's end"));
    judge_step_segment(c, stepped, seg, part);
  }
}

INSTANTIATE_TEST_SUITE_P(CorpusRelation, Steps, ::testing::ValuesIn(sampled_cases(1)), case_name);

// Every lattice keyword of the program's table is either stepped (a row
// of step_item) or listed among those that take no steps, so a keyword
// added later has its step count scaled or is named here.
TEST(CorpusRelationStepsTable, EveryKeywordHasItsStepCountOrNone) {
  const std::set<std::string> stepped = {"drift", "quad", "sol",   "mult", "m5",    "equad", "einz",
                                         "deck",  "eq3d", "ehex",  "sol3d", "extrc", "comb",  "ecorr",
                                         "uds",   "bmag", "cav",   "cavc", "cavcr", "bunch", "mhb",
                                         "mhb4",  "rfq"};
  std::string missing;
  for (const std::string_view k : lattice_keywords()) {
    const std::string w = lowercase(std::string(k));
    if (stepped.count(w) == 0 && kNoSteps.count(w) == 0) missing += " " + w;
  }
  EXPECT_TRUE(missing.empty()) << "keywords the step relation does not know:" << missing;
}

// ---------------------------------------------------------------------------
// Charge states.

// The members of velmo.dat that belong to each charge state.
const std::vector<std::string> kStateMembers = {"NPAT", "QQ", "AMASS", "CURRENT", "X00", "XP00",
                                                "Y00",  "YP00", "PH00", "DWW00"};

// The most charge states a run takes (NQTOT).
constexpr int kMaxStates = 6;

// A copy's charge states: each the case's state it copies (0-based), or
// -1 for a state of no particles; and the current of each, mA.
struct States {
  std::string what;
  std::vector<int> from;
  std::vector<double> current;
};

// Two numbers as printed agree within one unit of their last printed
// digit (the field with fewer decimals).
double print_unit(const std::string& t) {
  const std::size_t dot = t.find('.');
  if (dot == std::string::npos) return 1.0;
  const std::size_t e = t.find_first_of("EeDd", dot);
  const int decimals = static_cast<int>((e == std::string::npos ? t.size() : e) - dot - 1);
  const int exponent = e == std::string::npos ? 0 : std::atoi(t.c_str() + e + 1);
  return std::pow(10.0, exponent - decimals);
}
bool same_print(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const double x = rf::number(a), y = rf::number(b);
  if (std::isnan(x) || std::isnan(y)) return false;
  return std::abs(x - y) <= 1.01 * std::max(print_unit(a), print_unit(b));
}
bool same_words(const std::string& a, const std::string& b) {
  const Lines wa = corpus::words(a), wb = corpus::words(b);
  if (wa.size() != wb.size()) return false;
  for (std::size_t k = 0; k < wa.size(); ++k)
    if (!same_print(wa[k], wb[k])) return false;
  return true;
}

// A file's rows per charge state: coord.dat's nominal pass by its iq
// column, out_q.dat's rows of each line in state order.
std::map<int, Lines> coord_by_state(const fs::path& p) {
  std::map<int, Lines> out;
  const Lines nominal = testing::nominal_coord(testing::read_lines(p));
  for (std::size_t k = 1; k < nominal.size(); ++k) {
    const Lines w = corpus::words(nominal[k]);
    if (w.size() >= 8) out[std::atoi(w[1].c_str())].push_back(nominal[k].substr(14));
  }
  return out;
}
std::vector<std::vector<std::string>> out_q_by_state(const fs::path& p) {
  std::vector<std::vector<std::string>> lines;  // per line, per state: the state's columns
  for (const rf::OutQLine& l : rf::read_out_q(p)) {
    lines.emplace_back();
    for (const rf::OutQState& s : l.states) {
      std::string t;
      for (const double v : s.values) t += fmt::format("{:.9g} ", v);
      lines.back().push_back(t);
    }
  }
  return lines;
}

class ChargeStates : public ::testing::TestWithParam<std::string> {};

// From the case's initial beam as a read_dis.dat (the case's own, or the
// one a run of its velmo.dat without elements writes as read_dis.out),
// copies with another set of charge states run through the lattice:
// - a state of no particles added, without current and with 5 mA: the
//   other states' rows of coord.dat, out_q.dat and lost.dat are those of
//   the case's states (a state without particles carries no charge: the
//   run may also refuse such a current, naming CURRENT);
// - the last state duplicated (the copy without current, so that the
//   charge of the beam stays): the copy's rows are the original's, the
//   other states unchanged;
// - the first two states swapped with all their members: their rows
//   swapped.
// The swap, the duplicate and the state without current share one copy:
// each state's rows are judged against the case state it copies, so a
// state that moves names itself. The state with current runs alone, as a
// refusal of its current is one of the two documented outcomes.
// Rows agree to one unit of their last printed digit: with space charge
// the charges are summed onto the grid in slot order, and another order
// rounds the sums differently in their last bits.
TEST_P(ChargeStates, AddedDuplicatedAndSwappedStatesLeaveTheOthers) {
  const CaseInputs c(GetParam());
  const int nq = c.nqtot();
  // prmtr lines that change the states or the statistics range, and a
  // continuous beam whose phases are drawn particle by particle (another
  // count of particles draws other numbers for the states after it).
  // velmo.dat's IFLAG_QQ counts the first states alone: a swap or an
  // added state changes which states out_q.dat and the losses count.
  const bool changes_states = c.sets("nqtot") || c.sets("iflag_qq") || c.sets("current") || c.sets("iflag_t") ||
                              c.velmo.get("IFLAG_QQ") != 0.0;
  if (!c.transports() || c.restarts() || c.acceptance_run() || c.strips() || c.error_study() || changes_states ||
      !(c.generates_beam() || c.reads_dis()) || nq < 1 || nq >= kMaxStates)
    GTEST_SKIP() << c.name << ": its charge states are not the velmo.dat states of a beam this relation can copy";

  // The initial beam as a beam file.
  std::string bytes;
  if (c.reads_dis()) {
    bytes = read_file(corpus_dir() / c.name / "read_dis.dat");
  } else {
    Lines empty(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(front_of(c.file)));
    empty.push_back("1 fblck");
    empty.push_back("stop");
    const CopyRun r = run_copy(c.name, empty, with_member(c.velmo_text, "INDEX", "IWRITE_DIS", "1"));
    ASSERT_EQ(r.status, 0) << r.screen();
    bytes = read_file(r.file("read_dis.out"));
  }
  const std::optional<BeamFile> beam = read_beam_file(bytes);
  ASSERT_TRUE(beam && static_cast<int>(beam->particles.size()) == nq) << c.name << ": no beam file of " << nq << " states";

  std::vector<States> copies;
  std::vector<int> all;
  std::vector<double> currents;
  for (int q = 0; q < nq; ++q) {
    all.push_back(q);
    currents.push_back(c.velmo.get("CURRENT", static_cast<std::size_t>(q)));
  }
  copies.push_back({"the case's states", all, currents});
  // One copy holds the states swapped, the last one duplicated and a
  // state of no particles without current (as many of the two as six
  // states allow); a second the state of no particles with 5 mA, whose
  // charge a run may refuse.
  States mixed{nq >= 2 ? "states 1 and 2 swapped" : "", all, currents};
  if (nq >= 2) {
    std::swap(mixed.from[0], mixed.from[1]);
    std::swap(mixed.current[0], mixed.current[1]);
  }
  if (nq + 1 <= kMaxStates) {
    mixed.what += fmt::format("{}state {} duplicated without current", mixed.what.empty() ? "" : ", ", nq);
    mixed.from.push_back(nq - 1);
    mixed.current.push_back(0.0);
  }
  if (nq + 2 <= kMaxStates) {
    mixed.what += ", a state of no particles with 0 mA added";
    mixed.from.push_back(-1);
    mixed.current.push_back(0.0);
  }
  copies.push_back(mixed);
  States charged{"a state of no particles with 5 mA added", all, currents};
  charged.from.push_back(-1);
  charged.current.push_back(5.0);
  copies.push_back(charged);

  const auto make = [&](const States& s) {
    BeamFile f;
    f.w0 = beam->w0;
    std::string velmo = with_member(c.velmo_text, "INDEX", "IREAD_DIS", "1");
    velmo = with_member(velmo, "TRAN", "NQTOT", std::to_string(s.from.size()));
    for (const std::string& m : kStateMembers) {
      if (!c.velmo.has(m) && m != "CURRENT" && m != "NPAT") continue;
      std::string values;
      for (std::size_t j = 0; j < s.from.size(); ++j) {
        const int q = s.from[j] < 0 ? 0 : s.from[j];
        double v = c.velmo.get(m, static_cast<std::size_t>(q));
        if (m == "CURRENT") v = s.current[j];
        if (s.from[j] < 0 && (m == "NPAT" || m.find("00") != std::string::npos)) v = 0;
        values += fmt::format("{}{}", values.empty() ? "" : ", ", m == "NPAT" ? fmt::format("{}", static_cast<int>(v)) : fmt::format("{:.17g}", v));
      }
      velmo = with_member(velmo, "TRAN", m, values);
    }
    for (const int q : s.from) {
      const std::size_t k = static_cast<std::size_t>(q < 0 ? 0 : q);
      f.charges.push_back(beam->charges[k]);
      f.particles.push_back(q < 0 ? std::vector<std::string>{beam->particles[k][0]} : beam->particles[k]);
    }
    Lines lattice = c.file;
    std::size_t front = front_of(lattice);
    if (!c.reads_dis()) {
      // The file's phases are at harmonic 1.
      lattice.insert(lattice.begin() + static_cast<std::ptrdiff_t>(front), "1 prmtr harm=1");
      ++front;
    }
    lattice.insert(lattice.begin() + static_cast<std::ptrdiff_t>(front), "1 prmtr outQ=1");
    for (std::string& l : lattice)
      if (sets_parameter(l, "outQ")) l = "1 prmtr outQ=1";
    return run_copy(c.name, lattice, velmo, {{"read_dis.dat", beam_file_bytes(f)}});
  };
  std::vector<std::function<CopyRun()>> makers;
  for (const States& s : copies) makers.push_back([&, s] { return make(s); });
  const std::vector<CopyRun> runs = run_copies(makers);
  ASSERT_EQ(runs[0].status, 0) << c.name << ", " << copies[0].what << ":\n" << runs[0].screen();

  const auto base_coord = coord_by_state(runs[0].file("coord.dat"));
  const auto base_q = out_q_by_state(runs[0].file("out_q.dat"));
  const std::vector<rf::LostRecord> base_lost = rf::read_lost(runs[0].file("lost.dat"));
  for (std::size_t v = 1; v < runs.size(); ++v) {
    const States& s = copies[v];
    const std::string what = c.name + ", " + s.what;
    if (runs[v].status != 0) {
      // A state without particles may not carry a current: a refusal
      // naming CURRENT is one of the two documented outcomes.
      const bool refused_current = s.from.back() < 0 && s.current.back() > 0 &&
                                   runs[v].screen().find("CURRENT") != std::string::npos;
      EXPECT_TRUE(refused_current) << what << ": the run stops:\n" << runs[v].screen();
      continue;
    }
    const auto coord = coord_by_state(runs[v].file("coord.dat"));
    const auto q = out_q_by_state(runs[v].file("out_q.dat"));
    for (std::size_t j = 0; j < s.from.size(); ++j) {
      if (s.from[j] < 0) continue;
      const int mine = static_cast<int>(j) + 1, theirs = s.from[j] + 1;
      const Lines& got = coord.count(mine) ? coord.at(mine) : Lines{};
      const Lines& want = base_coord.count(theirs) ? base_coord.at(theirs) : Lines{};
      bool same = got.size() == want.size();
      std::size_t first = 0;
      for (; same && first < got.size(); ++first) same = same_words(got[first], want[first]);
      EXPECT_TRUE(same) << what << ": coord.dat's particles of state " << mine << " are not those of the case's state "
                        << theirs << " (" << got.size() << " rows where " << want.size() << " are expected"
                        << (first > 0 && first <= got.size() ? ", row " + std::to_string(first) + ": '" + got[first - 1] +
                                                                    "' where '" + want[first - 1] + "'"
                                                              : std::string()) << ")";
      ASSERT_EQ(q.size(), base_q.size()) << what << ": out_q.dat's lines";
      // The first line whose row differs, and how many do.
      std::size_t differ = 0, first_line = 0;
      for (std::size_t line = 0; line < q.size(); ++line) {
        const std::size_t a = j, b = static_cast<std::size_t>(theirs - 1);
        if (b >= base_q[line].size()) continue;  // outside the statistics range
        if (a < q[line].size() && same_words(q[line][a], base_q[line][b])) continue;
        if (differ++ == 0) first_line = line;
      }
      if (differ > 0) {
        const std::size_t a = j, b = static_cast<std::size_t>(theirs - 1);
        ADD_FAILURE() << what << ": out_q.dat's rows of state " << mine << " differ from the case's state " << theirs
                      << " on " << differ << " lines, first row " << first_line + 1 << ": '"
                      << (a < q[first_line].size() ? q[first_line][a] : "<none>") << "' where '"
                      << base_q[first_line][b] << "'";
      }
    }
    // lost.dat carries no state number: its rows, sorted, are the case's
    // and, for a duplicated state, those of the original's Q and A once
    // more (not judged when another state shares its Q and A).
    Lines want, got;
    for (const rf::LostRecord& l : base_lost) want.push_back(l.text);
    const auto q_and_a = [&](int state) {
      return std::pair(c.velmo.get("QQ", static_cast<std::size_t>(state)),
                       c.velmo.get("AMASS", static_cast<std::size_t>(state)));
    };
    bool attributable = true;
    for (std::size_t j = static_cast<std::size_t>(nq); j < s.from.size(); ++j) {
      if (s.from[j] < 0) continue;
      const auto [Q, A] = q_and_a(s.from[j]);
      int sharing = 0;
      for (int k = 0; k < nq; ++k) sharing += q_and_a(k) == std::pair(Q, A);
      attributable = attributable && sharing == 1;
      for (const rf::LostRecord& l : base_lost)
        if (std::abs(l.Q - Q) < 0.05 && std::abs(l.A - A) < 0.05) want.push_back(l.text);
    }
    if (!attributable) continue;
    for (const rf::LostRecord& l : rf::read_lost(runs[v].file("lost.dat"))) got.push_back(l.text);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    bool same = want.size() == got.size();
    for (std::size_t k = 0; same && k < got.size(); ++k) same = same_words(got[k], want[k]);
    EXPECT_TRUE(same) << what << ": lost.dat holds " << got.size() << " rows where the case's states give "
                      << want.size() << (got.empty() ? "" : "; first: '" + got.front() + "'");
  }
}

INSTANTIATE_TEST_SUITE_P(CorpusRelation, ChargeStates, ::testing::ValuesIn(sampled_cases(2)), case_name);

// ---------------------------------------------------------------------------
// Splitting.

// Whether a quad or sol line is a lens by transfer matrix (docs/inputs.md):
// a quad without a step count or whose L and Lf differ by less than 5 % of
// L; a sol line while ISOL is 0, or with the leading number 0.
bool matrix_lens(const rf::LatticeLine& l, const CaseInputs& c) {
  const std::size_t n = l.x.size();
  if (l.keyword == "quad" && n >= 4) {
    const double steps = n == 5 ? l.item(5) : n == 6 ? l.item(6) : 0.0;
    return steps == 0.0 || std::abs(l.item(2) - l.item(3)) < 0.05 * std::abs(l.item(2));
  }
  if (l.keyword == "sol" && n >= 4) return c.velmo.get("ISOL") == 0 || l.label == 0;
  return false;
}

// The lines whose action depends on a particle's arrival time: the RF
// elements, and the energy filter's phase window.
bool times_particles(const rf::LatticeLine& l) {
  static const std::set<std::string> rf_lines = {"cav", "cavc", "cavcr", "bunch", "mhb", "mhb4", "rfq", "filtr"};
  return rf_lines.count(l.keyword) != 0;
}

// An ebfld line: from there its table's field is added to every line's,
// the drifts' too, until prmtr iflag_ebfld=0 (docs/inputs.md).
bool adds_field(const rf::LatticeLine& l) { return l.keyword == "ebfld"; }

// A line's words with item x_k (1-based) set, as text.
std::string line_with(const rf::LatticeLine& l, std::size_t k, double value) {
  return with_item(l.text, k, fmt::format("{:.17g}", value));
}

// coord.dat's nominal pass, row by row: the words of each particle's line.
std::vector<Lines> nominal_particles(const fs::path& p) {
  std::vector<Lines> rows;
  const Lines nominal = testing::nominal_coord(testing::read_lines(p));
  for (std::size_t k = 1; k < nominal.size(); ++k) rows.push_back(corpus::words(nominal[k]));
  return rows;
}

// Two coord.dat rows agree within one unit of the last printed digit
// (E15.5), or within 1e-9 of the column's unit (ns, MeV/u, cm, mrad): a
// double rounds a phase of 1e4 rad by 2e-12 rad, 4e-12 ns at 80 MHz, and
// the reference particle's values, near 0, show that rounding in all five
// digits; or within slack[k] of column k where one is given. Columns from
// `first` (0-based in the row: 2 dt, 3 dW, 4 x, ...).
bool same_particle(const Lines& a, const Lines& b, std::size_t first, const std::vector<double>& slack = {}) {
  if (a.size() != b.size() || a.size() < 8) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (k >= 2 && k < first) continue;
    if (a[k] == b[k] || same_print(a[k], b[k])) continue;
    const double d = k >= 2 ? std::abs(rf::number(a[k]) - rf::number(b[k])) : 1.0;
    if (k >= 2 && (d <= 1e-9 || (k < slack.size() && d <= slack[k]))) continue;
    return false;
  }
  return true;
}

// The first particle whose row differs between two runs, for a message;
// empty when every row agrees. With rms_fraction > 0 the transverse
// columns (x, x', y, y') may also differ by that fraction of their rms over
// the expected run's particles.
std::string particles_differ(const CopyRun& got, const CopyRun& want, std::size_t first, double rms_fraction = 0.0) {
  const std::vector<Lines> g = nominal_particles(got.file("coord.dat")), w = nominal_particles(want.file("coord.dat"));
  if (g.size() != w.size()) return fmt::format("coord.dat holds {} particles where {} are expected", g.size(), w.size());
  std::vector<double> slack;
  if (rms_fraction > 0.0 && !w.empty()) {
    slack.assign(8, 0.0);
    for (std::size_t k = 4; k < 8; ++k) {
      double sum = 0.0, sum2 = 0.0;
      for (const Lines& r : w) {
        const double v = rf::number(r.at(k));
        sum += v;
        sum2 += v * v;
      }
      const double n = static_cast<double>(w.size()), mean = sum / n;
      slack[k] = rms_fraction * std::sqrt(std::max(0.0, sum2 / n - mean * mean));
    }
  }
  for (std::size_t k = 0; k < g.size(); ++k)
    if (!same_particle(g[k], w[k], first, slack))
      return fmt::format("coord.dat particle {}: '{}' where '{}'", k + 1, fmt::join(g[k], " "), fmt::join(w[k], " "));
  return {};
}

// A transfer-matrix section of the lattice: its number, the file lines
// of its updat and matrx lines, and how many sections are open around it.
struct Section {
  int number = 0;
  std::size_t open = 0, close = 0;  // indices into the lattice file's lines
  int depth = 0;
};

std::vector<Section> matrix_sections(const CaseInputs& c) {
  std::vector<Section> done, open;
  for (const rf::LatticeLine& l : c.lines) {
    const auto at = static_cast<std::size_t>(l.file_line - 1);
    if (l.keyword == "updat") open.push_back({l.label, at, 0, static_cast<int>(open.size())});
    if (l.keyword != "matrx") continue;
    for (auto s = open.rbegin(); s != open.rend(); ++s)
      if (s->number == l.label) {
        s->close = at;
        done.push_back(*s);
        open.erase(std::next(s).base());
        break;
      }
  }
  std::sort(done.begin(), done.end(), [](const Section& a, const Section& b) { return a.close < b.close; });
  return done;
}

// The measured matrices of a run by matrx line: matrix.dat's sections in
// the order of the lattice's matrx lines, each with its section number.
std::map<int, rf::MatrixSection> matrices_by_number(const CopyRun& r, const Lines& lattice) {
  std::vector<int> order;
  for (const std::string& l : lattice) {
    if (corpus::is_stop(l)) break;
    const Lines w = corpus::words(l);
    if (corpus::is_lattice_line(l) && w.size() >= 2 && lowercase(w[1]) == "matrx") order.push_back(std::atoi(w[0].c_str()));
  }
  std::map<int, rf::MatrixSection> out;
  const std::vector<rf::MatrixSection> all = rf::read_matrix(r.file("matrix.dat"));
  for (std::size_t k = 0; k < order.size() && k < all.size(); ++k) out[order[k]] = all[k];
  return out;
}

// A changed copy of the case's lattice and the file lines it changes, for
// the messages ("12 (drift)").
struct LatticeCopy {
  Lines file;
  std::vector<std::string> changed;
  bool empty() const { return changed.empty(); }
};

// The lattice lines by their index in the file.
std::map<std::size_t, const rf::LatticeLine*> lines_by_index(const CaseInputs& c) {
  std::map<std::size_t, const rf::LatticeLine*> by_index;
  for (const rf::LatticeLine& l : c.lines) by_index[static_cast<std::size_t>(l.file_line - 1)] = &l;
  return by_index;
}

std::string line_name(const rf::LatticeLine& l) { return fmt::format("{} ({})", l.file_line, l.keyword); }

// Every drift cut into two halves (not where space charge acts, nor
// inside an ebfld region), every lens by matrix without drift parts into
// two lenses of half its length.
LatticeCopy cut_copy(const CaseInputs& c) {
  LatticeCopy cut;
  const auto by_index = lines_by_index(c);
  const bool space_charge = c.space_charge();
  bool field_added = false;  // an ebfld region's field acts on the drifts
  for (std::size_t k = 0; k < c.file.size(); ++k) {
    const auto at = by_index.find(k);
    if (at == by_index.end()) {
      cut.file.push_back(c.file[k]);
      continue;
    }
    const rf::LatticeLine& l = *at->second;
    if (adds_field(l)) field_added = true;
    if (sets_parameter(l.text, "iflag_ebfld")) field_added = rf::number(l.text.substr(l.text.find('=') + 1)) != 0.0;
    if (l.keyword == "drift" && l.x.size() >= 3 && !space_charge && !field_added) {
      cut.file.insert(cut.file.end(), 2, line_with(l, 1, l.item(1) / 2.0));
      cut.changed.push_back(line_name(l));
    } else if (matrix_lens(l, c) && l.item(2) == l.item(3)) {
      const std::string half = line_with(l, 3, l.item(3) / 2.0);
      cut.file.insert(cut.file.end(), 2, with_item(half, 2, fmt::format("{:.17g}", l.item(2) / 2.0)));
      cut.changed.push_back(line_name(l));
    } else {
      cut.file.push_back(c.file[k]);
    }
  }
  return cut;
}

// The lenses by matrix in front of the first line that times the
// particles or adds a field: with field 0 (first) and as drifts of their
// length and round aperture (second), both ending behind the last of them.
// None where space charge acts.
std::pair<LatticeCopy, LatticeCopy> field_free_pair(const CaseInputs& c) {
  LatticeCopy zero, drifts;
  if (c.space_charge()) return {zero, drifts};
  std::size_t last = 0;
  for (const rf::LatticeLine& l : c.lines) {
    if (times_particles(l) || adds_field(l)) break;
    if (matrix_lens(l, c)) last = static_cast<std::size_t>(l.file_line);
  }
  const auto by_index = lines_by_index(c);
  for (std::size_t k = 0; k < last; ++k) {
    const auto at = by_index.find(k);
    if (at == by_index.end() || !matrix_lens(*at->second, c)) {
      zero.file.push_back(c.file[k]);
      drifts.file.push_back(c.file[k]);
      continue;
    }
    const rf::LatticeLine& l = *at->second;
    zero.file.push_back(line_with(l, 1, 0.0));
    drifts.file.push_back(fmt::format("{} drift {:.17g} {:.17g} {:.17g}", l.label, l.item(2), l.item(4), -l.item(4)));
    zero.changed.push_back(line_name(l));
  }
  zero.file.push_back("stop");
  drifts.file.push_back("stop");
  drifts.changed = zero.changed;
  return {zero, drifts};
}

// The case's sections measured alone: one copy per nesting depth, every
// other section's updat and matrx lines passed over. None without nesting,
// where the case itself measures each section alone.
std::vector<Lines> sections_alone(const CaseInputs& c, const std::vector<Section>& sections) {
  int depths = 0;
  for (const Section& sec : sections) depths = std::max(depths, sec.depth + 1);
  std::vector<Lines> alone(depths > 1 ? static_cast<std::size_t>(depths) : 0, c.file);
  for (std::size_t d = 0; d < alone.size(); ++d)
    for (const Section& sec : sections)
      if (static_cast<std::size_t>(sec.depth) != d) alone[d][sec.open] = alone[d][sec.close] = "1 fblck";
  return alone;
}

// The case with a section around each of its sections, opening on the
// same beam with the same steps and closing right behind it, and one
// inside it from behind its first element line to its end (where it holds
// more than one), numbered above every number the case uses.
Lines sections_nested(const CaseInputs& c, const std::vector<Section>& sections) {
  int number = 0;
  for (const rf::LatticeLine& l : c.lines)
    if (l.keyword == "updat" || l.keyword == "matrx") number = std::max(number, l.label);
  const auto by_index = lines_by_index(c);
  const auto element = [&](std::size_t k) {
    const auto at = by_index.find(k);
    return at != by_index.end() && at->second->keyword != "updat" && at->second->keyword != "matrx";
  };
  // Lines put in front of (first) and behind (second) a file line.
  std::map<std::size_t, std::pair<Lines, Lines>> added;
  for (const Section& sec : sections) {
    const std::string steps = c.file[sec.open].substr(c.file[sec.open].find("updat") + 5);
    const int around = ++number;
    added[sec.open].first.push_back(fmt::format("{} updat{}", around, steps));
    added[sec.close].second.insert(added[sec.close].second.begin(), fmt::format("{} matrx", around));
    std::size_t first = sec.open + 1;
    while (first < sec.close && !element(first)) ++first;
    if (first + 1 >= sec.close) continue;
    const int inside = ++number;
    added[first].second.push_back(fmt::format("{} updat{}", inside, steps));
    added[sec.close].first.push_back(fmt::format("{} matrx", inside));
  }
  Lines nested;
  for (std::size_t k = 0; k < c.file.size(); ++k) {
    const auto at = added.find(k);
    if (at != added.end()) nested.insert(nested.end(), at->second.first.begin(), at->second.first.end());
    nested.push_back(c.file[k]);
    if (at != added.end()) nested.insert(nested.end(), at->second.second.begin(), at->second.second.end());
  }
  return nested;
}

// Section `sec`'s measured matrices in `got` against those of the section
// measured alone, state by state, to their print (F10.4): one failure per
// state naming the element that differs the most.
void expect_same_matrices(const std::string& name, const Section& sec, const rf::MatrixSection& got,
                          const rf::MatrixSection& alone, const std::string& how) {
  constexpr const char* kMeasured = "nonsymplectic matrix";
  ASSERT_EQ(got.states.size(), alone.states.size()) << name << ": section " << sec.number << " " << how;
  for (std::size_t q = 0; q < got.states.size(); ++q) {
    const rf::Matrix6Printed& a = got.states[q].matrices.at(kMeasured);
    const rf::Matrix6Printed& b = alone.states[q].matrices.at(kMeasured);
    std::size_t wi = 0, wj = 0, differ = 0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) {
        if (std::abs(a[i][j] - b[i][j]) <= 1.01e-4) continue;
        ++differ;
        if (std::abs(a[i][j] - b[i][j]) > std::abs(a[wi][wj] - b[wi][wj])) wi = i, wj = j;
      }
    EXPECT_EQ(differ, 0u) << name << ": section " << sec.number << " (sclinac.dat lines " << sec.open + 1 << " to "
                          << sec.close + 1 << "), charge state " << q + 1 << ": " << differ
                          << " elements of its matrix differ " << how << " from the section measured alone, most M("
                          << wi + 1 << "," << wj + 1 << ") = " << fmt::format("{:.4f} against {:.4f}", a[wi][wj], b[wi][wj]);
  }
}

class Splitting : public ::testing::TestWithParam<std::string> {};

// Lines cut into parts that make the same map, and transfer-matrix
// sections measured alone and nested, give the same results:
// - cut: every drift into two halves, and every lens by matrix without
//   drift parts (L = Lf) into two halves of L/2: the field-free map is
//   exact and the hard-edge lens is a one-parameter group of maps in its
//   length, so coord.dat's particles agree to their print (E15.5). A lens
//   with drift parts takes their time of flight linearised in dW/W, a
//   drift line exactly, so it is not cut. Drifts are not cut where space
//   charge acts (each line's entrance sizes the space-charge box from the
//   beam there, so a cut moves the grid, and the kicks by the grid's
//   error) nor inside an ebfld region (its field acts on the drift);
// - field-free: the lenses by matrix in front of the first line that
//   times the particles or adds a field, with their field 0, are the
//   drifts of their length and aperture (the lens loses a particle beyond
//   its radius at entrance and exit, where a straight path through a round
//   aperture comes nearest the edge). Not the arrival time: the lens takes
//   it linearised in dW/W, the drift exactly, a second-order difference in
//   dW/W; the run is cut behind the last of these lenses. The transverse
//   columns agree within 1e-6 of their rms: the lens takes a field below
//   1e-6 G (the quadrupole's pole tip) as that. Not where space
//   charge acts: a drift has it, a matrix lens not. A matrix element in
//   the wrong place (M12 and M21 swapped) leaves a lens a group of unit
//   determinant, which no cut shows; without field it is not the drift;
// - sections: each updat/matrx section measured alone (the sections of
//   one nesting depth in one run, every other updat and matrx line passed
//   over) gives the matrix it gives in the case itself, and in a copy
//   where a section opens on the same beam around it and another inside
//   it, behind its first line: each section keeps its own test particles,
//   whatever is nested in it. Matrices agree to their print (F10.4).
// In an error study the nominal pass is compared: another count of lines
// draws other errors for the seeds.
TEST_P(Splitting, CutLinesAndNestedSectionsGiveTheSameResults) {
  const CaseInputs c(GetParam());
  if (!c.transports() || c.restarts() || c.acceptance_run())
    GTEST_SKIP() << c.name << ": no run of its own lattice to cut";
  const LatticeCopy cut = cut_copy(c);
  const auto [zero, drifts] = field_free_pair(c);
  const std::vector<Section> sections = matrix_sections(c);
  const std::vector<Lines> alone = sections_alone(c, sections);
  const Lines nested = sections_nested(c, sections);
  if (cut.empty() && zero.empty() && sections.empty())
    GTEST_SKIP() << c.name << ": no drift, lens by matrix or transfer-matrix section to cut";

  // The runs: the case, the cut copy, the field-free pair, the sections.
  std::vector<const Lines*> lattices = {&c.file};
  if (!cut.empty()) lattices.push_back(&cut.file);
  if (!zero.empty()) lattices.insert(lattices.end(), {&zero.file, &drifts.file});
  for (const Lines& a : alone) lattices.push_back(&a);
  if (!sections.empty()) lattices.push_back(&nested);
  std::vector<std::function<CopyRun()>> makers;
  for (const Lines* l : lattices) makers.push_back([&c, l] { return run_copy(c.name, *l, c.velmo_text); });
  const std::vector<CopyRun> runs = run_copies(makers);
  for (const CopyRun& r : runs) ASSERT_EQ(r.status, 0) << c.name << ", a copy stops:\n" << r.screen();
  std::size_t next = 1;

  if (!cut.empty()) {
    const std::string d = particles_differ(runs[next++], runs[0], 2);
    EXPECT_TRUE(d.empty()) << c.name << ", sclinac.dat lines " << fmt::format("{}", fmt::join(cut.changed, ", "))
                           << " cut into halves: " << d;
  }
  if (!zero.empty()) {
    // A lens takes a field below 1e-10 (T at the quadrupole's pole tip, G
    // in the solenoid) as 1e-10: a kick of (1e-10 T / a) Lf x / B rho, some
    // 1e-12 rad on an ion of B rho near 1 T m, 1e-9 of the beam's rms
    // divergence; a matrix element in the wrong place moves whole rms.
    const std::string d = particles_differ(runs[next], runs[next + 1], 3, 1e-6);
    next += 2;
    EXPECT_TRUE(d.empty()) << c.name << ", the lenses of sclinac.dat lines "
                           << fmt::format("{}", fmt::join(zero.changed, ", "))
                           << " with field 0 against drifts of their length (the arrival time aside): " << d;
  }
  if (sections.empty()) return;
  const std::map<int, rf::MatrixSection> in_case = matrices_by_number(runs[0], c.file);
  std::map<int, rf::MatrixSection> by_itself = in_case;
  for (std::size_t d = 0; d < alone.size(); ++d) {
    const auto m = matrices_by_number(runs[next++], alone[d]);
    for (const Section& sec : sections)
      if (static_cast<std::size_t>(sec.depth) == d && m.count(sec.number)) by_itself[sec.number] = m.at(sec.number);
  }
  const std::map<int, rf::MatrixSection> in_nested = matrices_by_number(runs[next++], nested);
  for (const Section& sec : sections)
    for (const auto& [how, measured] :
         {std::pair{"in the case", &in_case}, std::pair{"with sections around and inside it", &in_nested}}) {
      ASSERT_TRUE(by_itself.count(sec.number) && measured->count(sec.number))
          << c.name << ": section " << sec.number << " is not in matrix.dat";
      expect_same_matrices(c.name, sec, measured->at(sec.number), by_itself.at(sec.number), how);
    }
}

INSTANTIATE_TEST_SUITE_P(CorpusRelation, Splitting, ::testing::ValuesIn(sampled_cases(3)), case_name);

}  // namespace
}  // namespace linac
