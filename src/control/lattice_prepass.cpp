#include "control/lattice_prepass.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "control/control_context.hpp"
#include "common/lattice_location.hpp"
#include "common/text_utils.hpp"
#include "platform/fatal.hpp"
#include "platform/format.hpp"
#include "platform/freeformat.hpp"
#include "platform/units.hpp"
#include "transport/seams.hpp"

namespace linac {

namespace {

constexpr const char* kSclinac = kLatticeFile;
constexpr const char* kFiIn = "fi_in.dat";
constexpr const char* kLinac = "linac.dat";

// Items of a line: words between blanks, each at most 25 characters, at
// most 25 of them.
constexpr std::size_t kMaxItems = 25;
constexpr std::size_t kMaxItemLen = 25;

// The completed cavity record (67 characters) and its fields.
constexpr const char* kCavityFormat = "(I2,2X,A5,F12.5,F8.2,E15.5,F10.3,F8.2,I5)";
struct CavityField {
  const char* name;
  std::size_t col, width;  // 0-based first column, width
};
// The step counts the copy's I5 field holds apart from the phase in front
// of it.
constexpr std::int32_t kMinCopiedSteps = -999;
constexpr std::int32_t kMaxCopiedSteps = 9999;
constexpr CavityField kCavityFields[] = {
    {"cavity number n (I2, -9..99)", 0, 2}, {"first number (F12.5)", 9, 12},
    {"second number (F8.2)", 21, 8},        {"third number (E15.5)", 29, 15},
    {"fourth number (F10.3)", 44, 10},      {"RF phase from fi_in.dat (F8.2)", 54, 8},
    {"step count (I5)", 62, 5},
};

bool is_blank_char(char ch) { return ch == ' ' || ch == '\t' || ch == '\b' || ch == '\n' || ch == '\r'; }

// Non-blank text behind column 132 of a raw line.
bool has_text_beyond_record(std::string_view raw) {
  for (std::size_t j = kLatticeRecord; j < raw.size(); ++j)
    if (!is_blank_char(raw[j])) return true;
  return false;
}


std::vector<std::string> items_of(std::string_view line) {
  std::vector<std::string> items;
  std::size_t p = 0;
  while (p < line.size() && items.size() < kMaxItems) {
    while (p < line.size() && is_blank_char(line[p])) ++p;
    if (p >= line.size()) break;
    std::size_t e = p;
    while (e < line.size() && !is_blank_char(line[e])) ++e;
    items.emplace_back(line.substr(p, std::min(e - p, kMaxItemLen)));
    p = e;
  }
  return items;
}

// "sclinac.dat line 6 (drift)": the line and its keyword, the second item;
// "sclinac.dat line 1, a comment line" for a line holding "!", which is a
// comment as a whole and has no keyword.
std::string line_location(std::string_view rec, int line_no) {
  if (is_comment_line(rec)) return fmt::format("{} line {}, a comment line", kSclinac, line_no);
  const std::vector<std::string> items = items_of(rec);
  return lattice_location(line_no, items.size() >= 2 ? std::string_view(items[1]).substr(0, 5) : std::string_view());
}

[[noreturn]] void wrong_string(std::string_view line, std::string_view file, int line_no,
                               std::string way = {}) {
  const std::string where =
      file == kSclinac ? line_location(line, line_no) : fmt::format("{} line {}", file, line_no);
  std::vector<std::string> lines{list_directed({line}), fmt::format(" wrong string in {}", where)};
  if (!way.empty()) lines.push_back(std::move(way));
  fatal(std::move(lines));
}

// The way out for an align or enge line (keyword) whose third item (word)
// names no element type: the types nearest to the word, or all of them
// when the line has no third item.
std::string element_types_way(const TypeTables& types, std::string_view keyword, std::string_view word) {
  std::vector<std::string> held;
  for (int slot = 1; slot <= kElementTypes; ++slot) {
    const std::string name = trimmed(types.type_names[static_cast<std::size_t>(slot)].view());
    if (name.find('*') == std::string::npos) held.push_back(name);
  }
  const std::vector<std::string_view> names(held.begin(), held.end());
  if (word.empty())
    return fmt::format(" an {} line names an element type as its third item; the types are {}", trimmed(keyword),
                       name_list(names));
  return fmt::format(" '{}' is not an element type; the nearest types are {}", word,
                     name_list(nearest_names(word, names)));
}

// fi_in.dat, opened for the first cav line that takes a phase from it
// (`where`): a file that is missing, a directory or not readable stops the
// run naming that line and where the file was looked for.
std::unique_ptr<FreeStream> open_phases(const ControlContext& sim, const std::string& where) {
  const std::filesystem::path file = sim.units.resolve(kFiIn);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(file, ec);
  std::string why;
  if (!std::filesystem::exists(st)) {
    why = "not found";
  } else if (std::filesystem::is_directory(st)) {
    why = "is a directory, not a file";
  } else {
    errno = 0;
    std::ifstream probe(file);
    if (!probe) why = fmt::format("cannot be read ({})", errno != 0 ? std::strerror(errno) : "open failed");
  }
  if (!why.empty())
    fatal(fmt::format(" {0} {1}: the cavity of {2} takes its RF phase from {0}, looked for as {3}; give {0} as a "
                      "readable file with one phase in deg per cav line, in lattice order",
                      kFiIn, why, where, std::filesystem::absolute(file).lexically_normal().string()));
  return std::make_unique<FreeStream>(sim.units, kFiIn);
}

// Reads a cavity line and writes its completed 67-character record.
// phases: the phases of fi_in.dat, opened here for the first cav line;
// taken: the phases the cav lines before this one took from it.
std::string complete_cavity(ControlContext& sim, const std::string& rec, const LatticeSplit& sp, int line_no,
                            std::unique_ptr<FreeStream>& phases, int& taken) {
  const std::string where = lattice_location(line_no, sp.word.view());
  if (sp.k != 4 && sp.k != 5)
    fatal(fmt::format(" {}: a {} line takes 4 numbers, or 5 with its step count; this one "
                      "has {}: '{}'",
                      where, trimmed(sp.word.view()), sp.k, trimmed(rec)));
  FreeLine in(rec, kSclinac, line_no);
  const std::int32_t n = in.read_int();
  const std::string word = in.read_text(5);
  double x[4];
  for (double& v : x) v = in.read_real();
  const std::int32_t steps = sp.k == 5 ? in.read_int() : sim.config.NSTEP_CAV;
  if (sp.k == 4) sim.cav_default_step_lines.push_back(line_no);
  // A count the element cannot hold is refused here, as the element would
  // refuse it: the cavities run (IFLAG_CAV = 1), or the count does not fit
  // the five columns (I5) the program's copy gives it beside the phase.
  const bool copied = steps >= kMinCopiedSteps && steps <= kMaxCopiedSteps;
  if ((steps < 1 || steps > kMaxSteps) && (sim.config.IFLAG_CAV == 1 || !copied))
    refuse_step_count(where, steps,
                      sp.k == 5 ? std::vector<std::string>{} : nstep_cav_origin(sim.config.NSTEP_CAV, steps > kMaxSteps));
  if (phases == nullptr) phases = open_phases(sim, where);
  const std::optional<double> phase = phases->next_line_first_real();
  if (!phase) {
    // An empty fi_in.dat is most often the one a run of a lattice without
    // cav lines created, which the user has not filled in.
    const std::string path = std::filesystem::absolute(sim.units.resolve(kFiIn)).lexically_normal().string();
    fatal(fmt::format(" end of file {}: no RF phase left for the cavity of {} (one phase "
                      "in deg per cav line, in lattice order); {} holds {}",
                      kFiIn, where, path,
                      taken == 0 ? std::string("no phase (a run of a lattice without cav lines creates it empty)")
                                 : fmt::format("{} phase{}, taken by the cav lines before", taken,
                                               taken == 1 ? "" : "s")));
  }
  ++taken;
  const Keyword kw(word);
  const std::vector<std::string> out = format_records(
      kCavityFormat, {n, kw.view(), x[0], x[1], x[2], x[3], *phase, steps});
  const std::string& record = out.at(0);
  for (const auto& f : kCavityFields)
    if (record.substr(f.col, f.width).find('*') != std::string::npos)
      fatal(fmt::format(" {}: the {} does not fit its field in the program's copy {}: '{}'", where,
                        f.name, kLinac, trimmed(rec)));
  return record;
}

void restart_scan(ControlContext& sim) {
  TextIn in(sim.units, kSclinac);
  std::string raw;
  while (in.next_line(raw)) {
    const std::string rec = lattice_record(raw);
    if (is_stop_line(rec)) break;
    if (!is_restart_candidate(rec)) continue;
    FreeLine line(rec, kSclinac, in.line_number());
    const std::int32_t n = line.read_int();
    (void)line.read_text(5);
    if (n > 0) {
      sim.state.iscrch = n;
      break;
    }
  }
}

}  // namespace

std::string lattice_record(std::string_view raw) {
  std::string rec(raw.substr(0, std::min<std::size_t>(raw.size(), kLatticeRecord)));
  rec.resize(kLatticeRecord, ' ');
  return rec;
}

std::string copied_record(const std::string& rec) {
  std::string out(1, ' ');
  out.append(rec, 0, kLatticeRecord - 1);
  return out;
}

bool is_comment_line(std::string_view line) { return index_nocase(line, "!") > 0; }
bool is_stop_line(std::string_view line) {
  return index_nocase(line, "stop") > 0 && !is_comment_line(line);
}
bool is_restart_candidate(std::string_view line) {
  return index_nocase(line, "scrch") > 0 && !is_comment_line(line);
}
bool is_cavity_line(std::string_view line) {
  return index_nocase(line, "cav") > 0 && index_nocase(line, "align") == 0 &&
         !is_comment_line(line);
}

std::size_t forbidden_column(std::string_view line) {
  for (std::size_t j = 0; j < line.size(); ++j) {
    const unsigned char ch = static_cast<unsigned char>(line[j]);
    const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == ' ' || ch == '+' || ch == '-' || ch == '=' || ch == '_' || ch == '.' || ch == '!' ||
                      ch == '&' || ch == 8 || ch == 9 || ch == 10 || ch == 13;
    if (!kept) return j;
  }
  return std::string_view::npos;
}

namespace {

// The three lines that name a line holding a forbidden character: where it
// is ("WARNING: wrong ASCII symbol in sclinac.dat", then the line), the
// column (1-based) with the character and its code (a character that
// prints nothing readable, a control or non-ASCII byte, by its code only),
// and the whole line.
void name_forbidden_line(std::vector<std::string>& lines, const std::string& line, int line_no) {
  const std::size_t column = forbidden_column(line);
  const unsigned char ch = static_cast<unsigned char>(line[column]);
  lines.push_back(
      list_directed({std::string_view("WARNING: wrong ASCII symbol in " + line_location(line, line_no))}));
  const bool printable = ch > 32 && ch < 127;
  lines.push_back(printable ? fmt::format(" column {}: the character '{}' (code {})", column + 1,
                                          static_cast<char>(ch), static_cast<int>(ch))
                            : fmt::format(" column {}: the character of code {}", column + 1, static_cast<int>(ch)));
  lines.push_back(line);
}

// The closing line: the named lines stop the run (their first line keeps its
// word WARNING), and what a lattice line holds.
std::string allowed_characters(bool comment) {
  return comment ? " the run stops: a lattice line, a comment line too, holds letters, digits, blanks and "
                   "+ - = _ . ! & only"
                 : " the run stops: a lattice line holds letters, digits, blanks and + - = _ . ! & only";
}

// Lines of sclinac.dat named one by one in the message on forbidden
// characters; the rest are counted.
constexpr int kNamedForbiddenLines = 10;

// Every line of sclinac.dat up to its stop line is checked for characters a
// lattice line does not take before linac.dat is written, so that one run
// names all such lines: the first ten with their characters, and the count.
void check_lattice_characters(ControlContext& sim) {
  TextIn in(sim.units, kSclinac);
  std::string raw;
  std::vector<std::string> lines;
  int faulty = 0;
  bool comment = false;
  while (in.next_line(raw)) {
    const std::string rec = lattice_record(raw);
    if (forbidden_column(rec) != std::string::npos) {
      if (++faulty <= kNamedForbiddenLines) name_forbidden_line(lines, rec, in.line_number());
      comment = comment || is_comment_line(rec);
    }
    if (is_stop_line(rec)) break;
  }
  if (faulty == 0) return;
  if (faulty > 1)
    lines.push_back(faulty > kNamedForbiddenLines
                        ? fmt::format(" {} lines of {} hold characters a lattice line does not take; the first {} "
                                      "are named above",
                                      faulty, kSclinac, kNamedForbiddenLines)
                        : fmt::format(" {} lines of {} hold characters a lattice line does not take, all named above",
                                      faulty, kSclinac));
  lines.push_back(allowed_characters(comment));
  fatal(std::move(lines));
}

}  // namespace

std::int32_t icheck_sclinac(std::string& line, int line_no) {
  if (forbidden_column(line) != std::string::npos) {
    std::vector<std::string> lines;
    name_forbidden_line(lines, line, line_no);
    lines.push_back(allowed_characters(is_comment_line(line)));
    fatal(std::move(lines));
  }
  std::int32_t blanks = 0;
  for (char& c : line) {
    const unsigned char ch = static_cast<unsigned char>(c);
    if (ch >= 'A' && ch <= 'Z')
      c = static_cast<char>(ch + 32);
    else if (ch == 8 || ch == 9 || ch == 10 || ch == 13)
      c = ' ';
    if (c == ' ') ++blanks;
  }
  return blanks;
}

LatticeSplit split_lattice_line(const TypeTables& types, std::string& line, std::string_view file,
                                int line_no) {
  for (char& ch : line)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  LatticeSplit sp;
  const std::vector<std::string> items = items_of(line);
  const auto m = static_cast<std::int32_t>(items.size());
  const std::string name(file);

  for (std::int32_t p = 0; p < m; ++p) {
    if (items[p].find('&') != std::string::npos) {
      sp.a = (p + 1) - 2;
      sp.n = FreeLine(line, name, line_no).read_int();
      sp.word = "comb ";
      sp.k = m;
      return sp;
    }
  }
  sp.k = m - 2;
  if (sp.k < 0) wrong_string(line, file, line_no);
  if (index_nocase(items[1], "comb") > 0) return sp;
  sp.n = FreeLine(line, name, line_no).read_int();
  sp.word = items[1];
  if (index_nocase(sp.word.view(), "align") > 0 || index_nocase(sp.word.view(), "enge") > 0) {
    const Keyword type_item(m >= 3 ? std::string_view(items[2]) : std::string_view());
    sp.t = 0;
    for (int slot = 1; slot <= kElementTypes; ++slot) {
      if (compare_nocase(types.type_names[slot].view(), type_item.view()) == 0) {
        sp.t = slot;
        break;
      }
    }
    if (sp.t == 0) wrong_string(line, file, line_no,
                                 element_types_way(types, sp.word.view(), m >= 3 ? std::string_view(items[2]) : ""));
    sp.k -= 1;
  }
  return sp;
}

void make_linac_dat(ControlContext& sim) {
  check_lattice_characters(sim);
  restart_scan(sim);

  TextIn in(sim.units, kSclinac);
  // fi_in.dat is opened by the first cav line. A lattice without one reads
  // none: a missing fi_in.dat is then created empty, and whatever else
  // stands under the name is left as it is; a cav line without a readable
  // one stops the run and leaves no file behind.
  std::unique_ptr<FreeStream> phases;
  int phases_taken = 0;
  TextOut out(sim.units, kLinac);
  // Each linac.dat line remembers the sclinac.dat line it came from.
  sim.linac_dat_source.clear();
  sim.cav_default_step_lines.clear();
  auto copy_out = [&](const std::string& record, int line_no) {
    out.write(record);
    sim.linac_dat_source.push_back(line_no);
  };

  std::string raw;
  bool stopped = false;
  // The last line that holds text: a misspelt stop line ("stpo") is the
  // last line of a lattice that has none.
  int last_line = 0;
  std::string last_text;
  while (in.next_line(raw)) {
    const int line_no = in.line_number();
    std::string rec = lattice_record(raw);
    const std::int32_t blanks = icheck_sclinac(rec, line_no);
    if (is_stop_line(rec)) {
      stopped = true;
      break;
    }
    if (blanks != kLatticeRecord) {
      last_line = line_no;
      last_text = trimmed(std::string_view(rec).substr(rec.find_first_not_of(" \t")));
    }
    if (is_comment_line(rec)) {
      copy_out(copied_record(rec), line_no);
      continue;
    }
    if (has_text_beyond_record(raw))
      fatal(fmt::format(" {} holds text beyond column {}, which would be lost: lattice "
                        "lines hold at most {} characters: '{}'",
                        line_location(rec, line_no), kLatticeRecord, kLatticeRecord - 1, trimmed(rec)));
    if (blanks == kLatticeRecord) continue;
    if (is_cavity_line(rec)) {
      std::string work = rec;
      const LatticeSplit sp = split_lattice_line(sim.types, work, kSclinac, line_no);
      if (sp.word.view().substr(0, 3) == "cav") {
        copy_out(complete_cavity(sim, rec, sp, line_no, phases, phases_taken), line_no);
        continue;
      }
    }
    if (rec[kLatticeRecord - 1] != ' ')
      fatal(fmt::format(" {} holds text in column {}, which would be lost in the program's copy {}: "
                        "lattice lines hold at most {} characters: '{}'",
                        line_location(rec, line_no), kLatticeRecord, kLinac, kLatticeRecord - 1, trimmed(rec)));
    copy_out(copied_record(rec), line_no);
  }
  // A lattice ends with its stop line: a file without one is empty or cut
  // short, and running what is left would end as if the lattice were whole.
  if (!stopped)
    fatal(fmt::format(" {}: no stop line; the lattice must end with a line holding \"stop\" (the "
                      "file is empty or cut short after line {}){}",
                      kSclinac, in.line_number(),
                      last_line == 0 ? std::string()
                                     : fmt::format("; its last line, {}, reads '{}'", last_line, last_text)));
  out.close();
  std::error_code ec;
  if (phases == nullptr && !std::filesystem::exists(std::filesystem::status(sim.units.resolve(kFiIn), ec)))
    TextOut(sim.units, kFiIn).close();
}

}  // namespace linac
