// Relations between runs (tests/corpus/RELATIONS_BETWEEN.md): each corpus
// case runs again changed in a way whose effect physics fixes, and the runs
// must agree as it says, with no reference value:
// - Scaling: Q and A doubled together at the same energy per nucleon (the
//   same Q/A and the same beam current) give the same particles.
// Which relation applies to a case is decided from its own sclinac.dat and
// velmo.dat, never from its name, so that a case added later is checked by
// every relation that applies to it. The checked build runs each relation
// on a fixed sample of the cases (outside_sample).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "restart_rows.hpp"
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
using corpus::lower;
using testing::read_file;
using testing::split_lines;
using testing::write_file;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The checked build's sample.

#ifdef LINAC_CHECKED_BUILD
// The checked build runs every third case of the corpus (by name) for each
// relation, from another first case for each, so that the four relations
// together reach every case: the instrumented program is several times
// slower, and the Release build runs them all.
constexpr std::size_t kCaseStride = 3;
#else
constexpr std::size_t kCaseStride = 1;
#endif

// Why the relation numbered `relation` does not run on case `name` in
// this build; empty where it runs.
std::string outside_sample(const std::string& name, std::size_t relation) {
  const std::vector<std::string> all = corpus_cases();
  const auto at = static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin());
  if ((at + relation) % kCaseStride == 0) return {};
  return name + ": the checked build runs this relation on every third case, not on this one";
}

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

// The case's lattice file lines and velmo.dat text.
Lines case_lattice(const std::string& name) { return split_lines(read_file(corpus_dir() / name / "sclinac.dat")); }
std::string case_velmo(const std::string& name) { return read_file(corpus_dir() / name / "velmo.dat"); }

// The words of lattice file line `l` with item x_k (1-based behind the
// keyword) replaced.
std::string with_item(const std::string& l, std::size_t k, const std::string& value) {
  Lines w = corpus::words_of(l);
  if (k + 1 < w.size()) w[k + 1] = value;
  std::string s;
  for (const std::string& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// A prmtr line of the file setting `parameter` (case-blind, in front of "=").
bool sets_parameter(const std::string& l, const std::string& parameter) {
  if (!corpus::is_lattice_line(l)) return false;
  const Lines w = corpus::words_of(l);
  if (w.size() < 3 || lower(w[1]) != "prmtr") return false;
  const std::string rest = lower(l.substr(l.find(w[1]) + w[1].size()));
  const std::size_t eq = rest.find('=');
  return eq != std::string::npos && rest.substr(0, eq).find(lower(parameter)) != std::string::npos;
}

// ---------------------------------------------------------------------------
// What a case's lattice and velmo.dat say.

struct CaseInputs {
  std::string name;
  Lines file;                           // sclinac.dat, line by line
  std::vector<rf::LatticeLine> lines;   // its lattice lines
  std::string velmo_text;
  rf::Velmo velmo;

  explicit CaseInputs(const std::string& n)
      : name(n),
        file(case_lattice(n)),
        lines(rf::read_lattice(corpus_dir() / n / "sclinac.dat")),
        velmo_text(case_velmo(n)),
        velmo(rf::read_velmo(corpus_dir() / n / "velmo.dat")) {}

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

std::optional<BeamFile> read_beam_file(const std::string& bytes) {
  std::size_t at = 0;
  std::vector<std::string> records;
  while (at + 4 <= bytes.size()) {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at, 4);
    if (at + 8 + n > bytes.size()) return std::nullopt;
    records.push_back(bytes.substr(at + 4, n));
    at += 8 + n;
  }
  if (records.size() < 3 || records[0].size() != 12) return std::nullopt;
  BeamFile f;
  std::int32_t nq = 0;
  std::memcpy(&f.w0, records[0].data(), 8);
  std::memcpy(&nq, records[0].data() + 8, 4);
  std::size_t r = 3;
  for (std::int32_t q = 0; q < nq; ++q) {
    std::int32_t count = 0;
    double charge = 0;
    std::memcpy(&count, records[1].data() + 4 * q, 4);
    std::memcpy(&charge, records[2].data() + 8 * q, 8);
    f.charges.push_back(charge);
    f.particles.emplace_back();
    for (std::int32_t s = 0; s <= count && r < records.size(); ++s) f.particles.back().push_back(records[r++]);
  }
  return f;
}

std::string record(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string len(4, '\0');
  std::memcpy(len.data(), &n, 4);
  return len + body + len;
}

std::string beam_file_bytes(const BeamFile& f) {
  const auto nq = static_cast<std::int32_t>(f.particles.size());
  std::string r1(12, '\0'), r2(4 * f.particles.size(), '\0'), r3(8 * f.particles.size(), '\0');
  std::memcpy(r1.data(), &f.w0, 8);
  std::memcpy(r1.data() + 8, &nq, 4);
  for (std::size_t q = 0; q < f.particles.size(); ++q) {
    const auto count = static_cast<std::int32_t>(f.particles[q].size()) - 1;
    std::memcpy(r2.data() + 4 * q, &count, 4);
    std::memcpy(r3.data() + 8 * q, &f.charges[q], 8);
  }
  std::string out = record(r1) + record(r2) + record(r3);
  for (const auto& state : f.particles)
    for (const std::string& p : state) out += record(p);
  return out;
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
  if (const std::string skip = outside_sample(GetParam(), 0); !skip.empty()) GTEST_SKIP() << skip;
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

INSTANTIATE_TEST_SUITE_P(CorpusRelation, Scaling, ::testing::ValuesIn(corpus_cases()), case_name);

}  // namespace
}  // namespace linac
