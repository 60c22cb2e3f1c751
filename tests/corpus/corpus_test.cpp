// The regression net (tests/corpus/README): every case folder under
// tests/corpus runs through the program as a user runs it, and
// - Golden: every file the run writes equals golden/ byte for byte, the
//   run's date and times masked;
// - Threads: the run on 1 and on 4 threads writes the same bytes;
// - Restart: a save at every line position, and the restart from it,
//   writes from the save line on what the whole run writes, by the rules
//   of docs/inputs.md (scrch), or stops with a refusal the docs list;
// - RfqResume: a case's own save inside an RFQ, resumed, goes on from the
//   next cell as the whole run went on;
// - Coverage: every lattice keyword, prmtr parameter (at a value other
//   than its start value), form of a lattice line, kind of RFQ cell,
//   velmo.dat switch and distribution type of the program's own tables
//   appears in some case.
// Under scripts/update-golden.sh (LINAC_UPDATE_GOLDEN naming the script's
// staging directory, which holds the script's mark) the golden test writes
// the new golden/ of a run whose files agree with each other into that
// directory instead of comparing, so the goldens are made by the same run
// code that checks them; set otherwise, LINAC_UPDATE_GOLDEN fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>

#include <omp.h>
#include <sys/wait.h>

#include "common/parallel_loops.hpp"
#include "common/prmtr_starts.hpp"
#include "control/lattice_reader.hpp"
#include "control/initial_beam.hpp"
#include "control/parameter_file.hpp"
#include "control/velmo_main.hpp"
#include "corpus/corpus_case.hpp"
#include "corpus/run_bookkeeping.hpp"
#include "elements/rfq/rfq_cells.hpp"
#include "run/sim.hpp"
#include "support/case_harness.hpp"
#include "support/restart_rows.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;
using testing::write_file;
using Lines = std::vector<std::string>;
using corpus::case_name;
using corpus::CaseDir;
using corpus::checked_sample;
using corpus::corpus_cases;
using corpus::corpus_dir;
using corpus::is_lattice_line;
using corpus::is_stop;
using corpus::join_lines;
using corpus::lowercase;
using corpus::words;

// ---------------------------------------------------------------------------
// The run's date and times: log.dat's begin and end stamps (written by
// stamp_record, src/control/velmo_main.cpp: a label and the 25 characters
// of date_time_string) and the date the picture prints twice
// (src/beam/plots.cpp: at (1100, 3) when the windows are drawn, and in the
// date box 1100..1255 x 25..40 at every update), in a font 15 pixels high
// and 8 wide, 20 characters and five blanks.

constexpr const char* kStampLabels[] = {"Task begin at", "Task end at"};

// log.dat with the date and time of each stamp replaced by a mark.
std::string mask_log(const std::string& text) {
  Lines lines = split_lines(text);
  for (std::string& l : lines)
    for (const char* label : kStampLabels) {
      const std::size_t at = l.find(label);
      if (at != std::string::npos) l = l.substr(0, at + std::string(label).size()) + "  <date and time>";
    }
  return join_lines(lines);
}

// The picture's date: x 1100 up to the end of the 20 characters (8 pixels
// each, with a few pixels of the italic's slant), y from the top of the
// first date to the foot of the date box.
struct Box {
  int x0, y0, x1, y1;  // inclusive
};
constexpr Box kPictureDate{1100, 0, 1275, 42};

bool is_picture(const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".png"; }

// The pixels of a PNG (ARGB, rows of width) with the date box cleared;
// empty when the bytes are no PNG.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

Pixels masked_pixels(const std::string& png) {
  struct Reader {
    const std::string* bytes;
    std::size_t at;
  } r{&png, 0};
  auto read = [](void* closure, unsigned char* data, unsigned int length) -> cairo_status_t {
    auto* rd = static_cast<Reader*>(closure);
    if (rd->at + length > rd->bytes->size()) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(rd->bytes->data() + rd->at, length, data);
    rd->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &r);
  Pixels p;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const cairo_format_t format = cairo_image_surface_get_format(s);
    const bool four = format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24;
    if (four) {
      p.argb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
          std::uint32_t v = 0;
          std::copy_n(data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x, 4, reinterpret_cast<unsigned char*>(&v));
          const bool date = x >= kPictureDate.x0 && x <= kPictureDate.x1 && y >= kPictureDate.y0 && y <= kPictureDate.y1;
          p.argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)] =
              date ? 0u : v;
        }
    } else {
      p.width = p.height = 0;
    }
  }
  cairo_surface_destroy(s);
  return p;
}

// The PNG of the masked pixels (what golden/ keeps of a picture).
std::string masked_png(const std::string& png) {
  const Pixels p = masked_pixels(png);
  if (p.argb.empty()) return png;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < p.height; ++y)
    std::copy_n(reinterpret_cast<const unsigned char*>(&p.argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width)]),
                4 * p.width, data + static_cast<std::ptrdiff_t>(y) * stride);
  cairo_surface_mark_dirty(s);
  std::string out;
  auto write = [](void* closure, const unsigned char* d, unsigned int length) -> cairo_status_t {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(d), length);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_write_to_png_stream(s, write, &out);
  cairo_surface_destroy(s);
  return out;
}

// A file as compared: log.dat with its stamps masked; without_team leaves
// out its stamps and thread-team line (the thread check); others as
// written.
std::string comparable(const std::string& name, const std::string& bytes, bool without_team = false) {
  if (name != "log.dat") return bytes;
  return without_team ? testing::without_stamps(bytes) : mask_log(bytes);
}

// 64-bit FNV-1a of a file too large to keep (golden/CHECKSUMS).
std::string checksum(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x} {}", h, bytes.size());
}
constexpr std::size_t kKeepBytes = 256 * 1024;

// What golden/ keeps beside the checksum of a file too large to keep: its
// heading (the first five lines) and a sample of its rows (24 spread
// evenly over the rows whose last number is not 0, those that carry a
// value of the field, and the last line), each behind its line number, so
// that a change of the file shows what moved. golden/<file>.extract.
constexpr const char* kExtractSuffix = ".extract";
std::string extract(const std::string& text) {
  const Lines lines = split_lines(text);
  std::string out;
  auto add = [&](std::size_t k) { out += fmt::format("{:>8}: {}\n", k + 1, lines[k]); };
  const std::size_t head = std::min<std::size_t>(5, lines.size());
  for (std::size_t k = 0; k < head; ++k) add(k);
  std::vector<std::size_t> rows;
  for (std::size_t k = head; k + 1 < lines.size(); ++k) {
    const Lines w = words(lines[k]);
    std::string last = w.empty() ? "" : w.back();
    std::replace(last.begin(), last.end(), 'D', 'E');
    char* end = nullptr;
    const double v = std::strtod(last.c_str(), &end);
    if (!last.empty() && *end == '\0' && v != 0.0) rows.push_back(k);
  }
  constexpr std::size_t kSample = 24;
  for (std::size_t j = 0; j < std::min(kSample, rows.size()); ++j) add(rows[j * rows.size() / std::min(kSample, rows.size())]);
  if (lines.size() > head) add(lines.size() - 1);
  return out;
}

// The staging directory of scripts/update-golden.sh, which marks it with
// this file; empty when LINAC_UPDATE_GOLDEN is not set.
constexpr const char* kUpdateMark = "update-golden.mark";
fs::path update_staging() {
  const char* update = std::getenv("LINAC_UPDATE_GOLDEN");
  return update == nullptr ? fs::path() : fs::path(update);
}

// Where two versions of a file first differ: the line (text) or the byte
// (binary), both shown; empty when equal.
std::string first_difference(const std::string& name, const std::string& want, const std::string& got) {
  if (want == got) return {};
  if (is_picture(name)) {
    const Pixels a = masked_pixels(want), b = masked_pixels(got);
    if (a.argb.empty() || b.argb.empty()) return name + ": not a readable picture";
    if (a.width != b.width || a.height != b.height)
      return fmt::format("{}: picture {}x{} where {}x{} is expected", name, b.width, b.height, a.width, a.height);
    for (std::size_t k = 0; k < a.argb.size(); ++k)
      if (a.argb[k] != b.argb[k])
        return fmt::format("{}: pixel x={} y={} is {:08x} where {:08x} is expected (outside the date)", name,
                           k % static_cast<std::size_t>(a.width), k / static_cast<std::size_t>(a.width), b.argb[k],
                           a.argb[k]);
    return {};
  }
  const bool binary = want.find('\0') != std::string::npos || got.find('\0') != std::string::npos;
  if (binary) {
    std::size_t k = 0;
    while (k < want.size() && k < got.size() && want[k] == got[k]) ++k;
    return fmt::format("{}: binary file differs first at byte {} ({} bytes where {} are expected)", name, k,
                       got.size(), want.size());
  }
  const Lines a = split_lines(want), b = split_lines(got);
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  return fmt::format("{}: first difference at line {} ({} lines where {} are expected)\n  expected: {}\n  got:      {}",
                     name, k + 1, b.size(), a.size(), k < a.size() ? "'" + a[k] + "'" : "<end of file>",
                     k < b.size() ? "'" + b[k] + "'" : "<end of file>");
}

// ---------------------------------------------------------------------------
// Golden.

// A case whose README has a line "refused: ..." must stop with a message:
// golden/ keeps, beside the files the run wrote, its exit status and its
// screen (the begin stamp masked) as kRefusalFile, which no run writes.
constexpr const char* kRefusalFile = "refusal.txt";

bool declares_refusal(const std::string& name) {
  for (const std::string& l : split_lines(read_file(corpus_dir() / name / "README")))
    if (l.rfind("refused:", 0) == 0) return true;
  return false;
}

std::string refusal_record(int status, const std::string& screen) {
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return fmt::format("exit status {}\n", code) + mask_log(screen);
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, EveryOutputFileMatches) {
  const std::string name = GetParam();
  const fs::path staging = update_staging();
  ASSERT_TRUE(staging.empty() || fs::exists(staging / kUpdateMark))
      << "LINAC_UPDATE_GOLDEN is set (to '" << staging.string()
      << "') outside scripts/update-golden.sh: goldens are rewritten by that script only";
  const CaseDir d(name);
  ASSERT_EQ(d.tables_status, 0) << read_file(d.root / "tables.txt");
  const int status = d.run(1);
  const bool refused = declares_refusal(name);
  if (refused) {
    ASSERT_NE(status, 0) << name << ": its README declares it refused, but it ran to its end\n" << d.screen();
  } else {
    ASSERT_EQ(status, 0) << "the case must run to its end\n" << d.screen();
    const std::string judged = testing::run_files::judge_run_files(d.work);
    ASSERT_TRUE(judged.empty()) << name << ": the run's files disagree with each other:\n" << judged;
  }
  auto outputs = d.outputs();
  if (refused) outputs[kRefusalFile] = refusal_record(status, d.screen());
  const fs::path golden = corpus_dir() / name / "golden";

  // What golden/ keeps of each output: the file as compared, or a checksum
  // line when larger than kKeepBytes.
  std::map<std::string, std::string> kept;
  std::map<std::string, std::string> sums;
  for (const auto& [f, bytes] : outputs) {
    const std::string c = is_picture(f) ? masked_png(bytes) : comparable(f, bytes);
    if (c.size() > kKeepBytes && !is_picture(f))
      sums[f] = checksum(c);
    else
      kept[f] = c;
  }

  if (!staging.empty()) {
    const fs::path to = staging / name;
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& [f, c] : kept) write_file(to / f, c);
    if (!sums.empty()) {
      std::string lines;
      for (const auto& [f, s] : sums) lines += s + " " + f + "\n";
      write_file(to / "CHECKSUMS", lines);
      for (const auto& [f, s] : sums) write_file(to / (f + kExtractSuffix), extract(outputs.at(f)));
    }
    return;
  }

  ASSERT_TRUE(fs::is_directory(golden)) << golden << " is missing: run scripts/update-golden.sh " << name;
  std::map<std::string, std::string> want_sums;
  for (const std::string& l : split_lines(read_file(golden / "CHECKSUMS"))) {
    std::istringstream in(l);
    std::string h, size, f;
    if (in >> h >> size >> f) want_sums[f] = h + " " + size;
  }
  std::set<std::string> golden_files;
  for (const auto& e : fs::directory_iterator(golden)) {
    const std::string f = e.path().filename().string();
    const bool is_extract = f.size() > std::strlen(kExtractSuffix) &&
                            f.compare(f.size() - std::strlen(kExtractSuffix), std::string::npos, kExtractSuffix) == 0;
    if (f != "CHECKSUMS" && !is_extract) golden_files.insert(f);
  }
  for (const auto& [f, s] : want_sums) golden_files.insert(f);

  for (const std::string& f : golden_files)
    if (outputs.count(f) == 0) ADD_FAILURE() << name << ": the run no longer writes " << f;
  for (const auto& [f, c] : kept) {
    if (golden_files.count(f) == 0) {
      ADD_FAILURE() << name << ": the run writes " << f << ", which golden/ does not hold";
      continue;
    }
    if (want_sums.count(f) != 0) {
      ADD_FAILURE() << name << ": " << f << " is now small enough to keep; golden/ has its checksum";
      continue;
    }
    const std::string diff = first_difference(f, read_file(golden / f), c);
    if (!diff.empty()) ADD_FAILURE() << name << ": " << diff;
  }
  for (const auto& [f, s] : sums) {
    if (golden_files.count(f) == 0) {
      ADD_FAILURE() << name << ": the run writes " << f << ", which golden/ does not hold";
    } else if (want_sums.count(f) == 0) {
      ADD_FAILURE() << name << ": " << f << " has grown past " << kKeepBytes << " bytes; golden/ holds the file";
    } else if (want_sums[f] != s) {
      ADD_FAILURE() << name << ": " << f << " has checksum and size " << s << " where " << want_sums[f]
                    << " is expected; "
                    << first_difference(f + kExtractSuffix, read_file(golden / (f + kExtractSuffix)), extract(outputs.at(f)));
    } else if (read_file(golden / (f + kExtractSuffix)) != extract(outputs.at(f))) {
      ADD_FAILURE() << name << ": golden/" << f << kExtractSuffix << " is not the extract of the file its checksum holds";
    }
  }
}

// ---------------------------------------------------------------------------
// Threads.

class Threads : public ::testing::TestWithParam<std::string> {};

TEST_P(Threads, OneAndFourThreadsWriteTheSameBytes) {
  const std::string name = GetParam();
  const CaseDir one(name), four(name);
  ASSERT_EQ(one.run(1), 0) << one.screen();
  ASSERT_EQ(four.run(4), 0) << four.screen();
  for (const CaseDir* d : {&one, &four}) {
    const std::string judged = testing::run_files::judge_run_files(d->work);
    EXPECT_TRUE(judged.empty()) << name << " (" << (d == &one ? 1 : 4) << " threads): the run's files disagree with each other:\n" << judged;
  }
  const auto a = one.outputs(), b = four.outputs();
  for (const auto& [f, bytes] : a) {
    if (b.count(f) == 0) {
      ADD_FAILURE() << name << ": 4 threads do not write " << f;
      continue;
    }
    const std::string diff = first_difference(f, comparable(f, bytes, true), comparable(f, b.at(f), true));
    if (!diff.empty()) ADD_FAILURE() << name << " (1 thread expected, 4 threads got): " << diff;
  }
  for (const auto& [f, bytes] : b)
    if (a.count(f) == 0) ADD_FAILURE() << name << ": 4 threads write " << f << ", 1 thread does not";
}

// The cases of the thread check (tests/corpus/threads/<case>), which the
// golden test runs too: too large for a restart at every line, they give
// every threaded loop work enough for a team.
std::vector<std::string> cases_under(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(corpus_dir() / folder, ec))
    if (e.is_directory() && fs::exists(e.path() / "sclinac.dat")) names.push_back(folder + "/" + e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
std::vector<std::string> thread_cases() { return cases_under("threads"); }

// The loops a thread case's README says it forks: the words of its line
// "forks: loop loop ...".
std::set<std::string> listed_forks(const std::string& name) {
  std::set<std::string> loops;
  for (const std::string& l : split_lines(read_file(corpus_dir() / name / "README")))
    if (l.rfind("forks:", 0) == 0)
      for (const std::string& w : words(l.substr(6))) loops.insert(w);
  return loops;
}

// Each thread case run in this process (on one thread: the run context
// counts the loops whose work was enough for a team, whatever the team):
// every loop its README lists forks, and every threaded loop of the
// program forks in some case, so that the Threads test runs each of them
// on four threads.
TEST(CorpusThreads, EveryThreadedLoopHasWorkForATeamInSomeThreadCase) {
  const std::vector<std::string> cases = thread_cases();
  ASSERT_FALSE(cases.empty());
  std::set<std::string> forked;
  for (const std::string& name : cases) {
    const CaseDir dir(name);
    ASSERT_EQ(dir.tables_status, 0) << read_file(dir.root / "tables.txt");
    auto sim = make_sim();
    std::ostringstream screen;
    std::istringstream typed;
    sim->screen.redirect(screen);
    sim->viewer.redirect(typed, false);
    sim->units.set_directory(dir.work);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int status = run_program(*sim);
    omp_set_num_threads(threads);
    ASSERT_EQ(status, 0) << name << ":\n" << screen.str();
    std::set<std::string> here;
    for (std::size_t k = 0; k < kParallelLoops; ++k) {
      const auto loop = static_cast<ParallelLoop>(k);
      if (sim->forks.teams(loop) > 0) here.insert(std::string(parallel_loop_name(loop)));
    }
    const std::set<std::string> listed = listed_forks(name);
    EXPECT_FALSE(listed.empty()) << name << ": its README lists no loop it forks (a line \"forks: ...\")";
    for (const std::string& l : listed)
      EXPECT_TRUE(here.count(l) != 0) << name << ": the loop " << l << " its README lists has no team in the run";
    forked.insert(here.begin(), here.end());
  }
  std::string never;
  for (std::size_t k = 0; k < kParallelLoops; ++k) {
    const std::string loop(parallel_loop_name(static_cast<ParallelLoop>(k)));
    if (forked.count(loop) == 0) never += " " + loop;
  }
  EXPECT_TRUE(never.empty()) << "threaded loops without work for a team in any thread case:" << never;
}

// ---------------------------------------------------------------------------
// Restart at every line.

// The save number of the net's scrch lines.
constexpr int kSaveNumber = 97;

// One save position: the scrch line stands in front of file line `at`
// (0-based) of the case's sclinac.dat; it is lattice line `n` (the number
// out.dat, wtmp.dat and lost.dat rows carry) and file line `file_line`
// (1-based, the number messages give).
struct Position {
  std::size_t at;
  int n;
  int file_line;
  // A save after cell `cell` (1..N) of the RFQ at file line rfq_at
  // (0-based), lattice line rfq_n; 0 for a save at the line.
  int cell = 0;
  std::size_t rfq_at = 0;
  int rfq_n = 0;
};

// A line of numbers only: one of the numbers that follow a uds line, part
// of that line's element.
bool is_continuation(const std::string& l) {
  const Lines w = words(l);
  if (w.empty()) return false;
  for (const std::string& x : w) {
    char* end = nullptr;
    std::strtod(x.c_str(), &end);
    if (end == x.c_str() || *end != '\0') return false;
  }
  return true;
}

// Whether the case's velmo.dat sets NP_SET below 1: its error study's
// seeds then run the nominal pass's share of the particles in a restart.
bool seeds_run_a_share(const std::string& name) {
  std::string v = read_file(corpus_dir() / name / "velmo.dat");
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t at = v.find("NP_SET");
  if (at == std::string::npos) return false;
  const std::size_t eq = v.find('=', at);
  return eq != std::string::npos && std::atof(v.c_str() + eq + 1) < 1.0;
}

// The line "1 prmtr harm=N" that a beam read from a file needs first.
bool is_harm_line(const std::string& l) {
  const Lines w = words(l);
  return w.size() >= 3 && lowercase(w[1]) == "prmtr" && lowercase(w[2]).rfind("harm=", 0) == 0;
}

// Every line position where a save may stand: in front of each lattice
// line up to and including the stop line (not between a uds line and its
// numbers); where an encor line or a restart line (a scrch line with a
// positive number) starts the run, behind it (the lines in front of it
// are not run).
std::vector<Position> save_positions(const Lines& lattice) {
  std::vector<Position> out;
  int n = 0;
  for (std::size_t k = 0; k < lattice.size(); ++k) {
    if (!is_lattice_line(lattice[k]) || is_continuation(lattice[k])) continue;
    out.push_back({k, n + 1, static_cast<int>(k) + 1});
    ++n;
    const Lines w = words(lattice[k]);
    if (w.size() >= 2 && (lowercase(w[1]) == "encor" || lowercase(w[1]) == "scrch") && std::atoi(w[0].c_str()) > 0)
      out.clear();
    // A beam read from another code's file (or read_dis.dat) takes its
    // harmonic from a prmtr harm line that must be the first line.
    if (n == 1 && is_harm_line(lattice[k])) out.clear();
    if (is_stop(lattice[k])) break;
  }
  return out;
}

// The lattice with "number scrch" in front of the position; truncated
// behind the scrch line when `up_to_save` (the run up to the save point).
// In the restart (number > 0) a restart line of the case in front of the
// position becomes a line passed over, so that the run starts at the
// net's scrch line (the first with a positive number).
std::string with_scrch(const Lines& lattice, const Position& p, int number, bool up_to_save = false) {
  Lines l(lattice.begin(), lattice.begin() + static_cast<std::ptrdiff_t>(p.at));
  if (number > 0)
    for (std::string& line : l) {
      const Lines w = words(line);
      if (is_lattice_line(line) && w.size() >= 2 && lowercase(w[1]) == "scrch" && std::atoi(w[0].c_str()) > 0)
        line = "1 fblck";
    }
  l.push_back(p.cell > 0 ? fmt::format("{} scrch {}", number, p.cell) : fmt::format("{} scrch", number));
  // A save of the case inside the same RFQ would give up its request to
  // the net's: it becomes a line passed over.
  Lines rest(lattice.begin() + static_cast<std::ptrdiff_t>(p.at), lattice.end());
  if (p.cell > 0)
    for (std::size_t k = 0; k + p.at < p.rfq_at; ++k) {
      const Lines w = words(rest[k]);
      if (is_lattice_line(rest[k]) && w.size() >= 3 && lowercase(w[1]) == "scrch") rest[k] = "1 fblck";
    }
  if (!up_to_save) {
    l.insert(l.end(), rest.begin(), rest.end());
  } else if (p.cell > 0) {
    // Up to the save after cell c: the lines up to the RFQ, and the RFQ
    // cut to its first c cells (the cells are read from the file's start).
    l.insert(l.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(p.rfq_at - p.at));
    const std::string& rfq = lattice[p.rfq_at];
    const std::size_t first = rfq.find_first_not_of(' ');
    l.push_back(std::to_string(p.cell) + rfq.substr(rfq.find(' ', first)));
  }
  if (up_to_save) l.push_back("stop");
  return join_lines(l);
}

// The saves inside each RFQ of the lattice: after every cell c of it, from
// the first line position in front of it behind the previous RFQ, so that
// the lines between the save line and the RFQ are as many as the lattice
// has (a save of the case between them is passed over, with_scrch). The
// RFQ's lattice line number counts the net's scrch line in front of it.
std::vector<Position> cell_positions(const Lines& lattice, const std::vector<Position>& lines) {
  std::vector<Position> out;
  std::size_t from = 0;  // the first file line behind the previous RFQ
  int n = 0;
  for (std::size_t k = 0; k < lattice.size(); ++k) {
    if (!is_lattice_line(lattice[k]) || is_continuation(lattice[k])) continue;
    ++n;
    const Lines w = words(lattice[k]);
    if (w.size() >= 2 && lowercase(w[1]) == "rfq") {
      const auto p = std::find_if(lines.begin(), lines.end(), [&](const Position& q) { return q.at >= from; });
      if (p != lines.end() && p->at <= k)
        for (int c = 1; c <= std::atoi(w[0].c_str()); ++c) out.push_back({p->at, p->n, p->file_line, c, k, n + 1});
      from = k + 1;
    }
    if (is_stop(lattice[k])) break;
  }
  return out;
}

// Every save position of the lattice: at every line, and after every cell
// of every RFQ.
std::vector<Position> all_save_positions(const Lines& lattice) {
  std::vector<Position> all = save_positions(lattice);
  const std::vector<Position> cells = cell_positions(lattice, all);
  all.insert(all.end(), cells.begin(), cells.end());
  return all;
}

// docs/inputs.md's text with every run of blanks and line ends as one blank.
std::string one_spaced(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// docs/inputs.md: the refusals its scrch entry lists (the "refused"
// paragraph) and that of its encor entry, one-spaced.
std::string documented_refusals() {
  const std::string docs = read_file(fs::path(LINAC_TEST_DATA_DIR) / ".." / "docs" / "inputs.md");
  std::string text;
  const std::size_t refused = docs.find("- refused, the run stopping before its first pass");
  if (refused != std::string::npos) text += docs.substr(refused, docs.find("\n\n", refused) - refused);
  const std::size_t encor = docs.find("#### encor");
  if (encor != std::string::npos) text += " " + docs.substr(encor, docs.find("\n\n", docs.find("\n\n", encor) + 2) - encor);
  return one_spaced(text);
}

// A refusal clause of docs/inputs.md and what a refusal it covers names
// besides its own scrch line: the keywords of the lines it names, the prmtr
// parameter of a named prmtr line, or the velmo.dat member it names.
struct RefusalClause {
  const char* text;  // one-spaced, as the docs word it
  std::set<std::string> names;
};

const std::vector<RefusalClause>& refusal_clauses() {
  static const std::vector<RefusalClause> clauses = {
      {"velmo.dat's `IACCEP` = 1, an acceptance run", {"IACCEP"}},
      {"`IREAD_DIS` = 1, a beam read from read_dis.dat", {"IREAD_DIS"}},
      {"a scrch line inside a matrix section (between an updat line and the matrx line of its number: its test "
       "particles are not saved; for a restart inside an RFQ also an RFQ inside a section whose updat line lies "
       "between the restart line and the RFQ)",
       {"updat"}},
      {"inside a correction section of an error study (`IFLAG_CORR` not 0, with corrections or without: its sections "
       "are set up from the lines of the run; between two cdump lines of one number, or before the third that "
       "extends it; for a restart inside an RFQ also any cdump line between the restart line and the RFQ)",
       {"cdump"}},
      // A bend is a bmag line.
      {"behind a bend that follows the ebfld line whose superimposed field is on (for a restart inside an RFQ, a "
       "bend up to the RFQ)",
       {"ebfld", "bmag"}},
      {"a saving run that asked for the acceptance output (prmtr `iflag_accep`=1; that output sorts the initial "
       "beam of the whole run)",
       {"prmtr", "iflag_accep"}},
      {"an encor line before that is refused", {"encor"}},
  };
  return clauses;
}

// Whether `clause` stands in `docs` as a whole clause: bounded in front by
// the paragraph's start, an opening parenthesis, a colon, a comma or an
// "and", and behind by a comma, semicolon, closing parenthesis or full stop.
bool is_whole_clause(const std::string& docs, const std::string& clause) {
  for (std::size_t at = docs.find(clause); at != std::string::npos; at = docs.find(clause, at + 1)) {
    const std::string front = docs.substr(0, at);
    const auto ends_with = [&](const char* tail) {
      const std::string t(tail);
      return front.size() >= t.size() && front.compare(front.size() - t.size(), t.size(), t) == 0;
    };
    const bool starts = front.empty() || ends_with("(") || ends_with(": ") || ends_with(", ") || ends_with("and ");
    const std::size_t behind = at + clause.size();
    const bool ends = behind == docs.size() || std::string(",;).").find(docs[behind]) != std::string::npos;
    if (starts && ends) return true;
  }
  return false;
}

// What a refusal on the screen names besides its own scrch line (file
// line `self`): the keyword of each other line it names ("sclinac.dat line
// N (keyword)"), each prmtr parameter it names as a word when it names a
// prmtr line, and the velmo.dat member of "velmo.dat sets NAME =".
std::set<std::string> refusal_names(const std::string& screen, int self) {
  std::set<std::string> names;
  for (std::size_t at = screen.find("sclinac.dat line "); at != std::string::npos;
       at = screen.find("sclinac.dat line ", at + 1)) {
    const std::size_t open = screen.find(" (", at), close = screen.find(')', at);
    if (open == std::string::npos || close == std::string::npos || open > close) continue;
    if (screen.substr(at + 17, open - at - 17) == std::to_string(self)) continue;
    names.insert(screen.substr(open + 2, close - open - 2));
  }
  if (names.count("prmtr") != 0) {
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (const PrmtrParameter& q : prmtr_parameters())
      for (std::size_t at = screen.find(q.name); at != std::string::npos; at = screen.find(q.name, at + 1)) {
        const std::size_t end = at + std::string(q.name).size();
        if ((at == 0 || !word(screen[at - 1])) && (end == screen.size() || !word(screen[end]))) names.insert(q.name);
      }
  }
  const std::size_t at = screen.find("velmo.dat sets ");
  if (at != std::string::npos) {
    const std::size_t end = screen.find_first_of(" =", at + 15);
    if (end != std::string::npos) names.insert(screen.substr(at + 15, end - at - 15));
  }
  return names;
}

// The documented clause whose names are exactly the refusal's, or null.
const RefusalClause* matching_clause(const std::string& docs, const std::set<std::string>& names) {
  for (const RefusalClause& c : refusal_clauses())
    if (c.names == names && is_whole_clause(docs, c.text)) return &c;
  return nullptr;
}

// The files whose rows a restart writes behind its save line as the whole
// run did, and how (docs/inputs.md, scrch): rows of a line number from the
// save line's on (width of the number's column), out.dat's nominal pass,
// the whole file (written at the end of the run), what the whole run
// wrote behind the save point (requests pending there or made behind it,
// and the matrix sections behind it: the restart may write the file's
// heading again), or the files of an error study's seeds, which are the
// whole run's when the save line is the first line run: a line in front of
// it moves or draws for each seed of the whole run (a prmtr iflag_t line
// spreads each seed's phases anew), while the restart's seeds start from
// the saved beam; and when the seeds run the whole beam (an NP_SET below
// 1 in velmo.dat has the restart's seeds run the nominal pass's share in
// its place). In the section list of bp_monitor.dat the save line shows
// its own number, -97 in the whole run and 97 in the restart.
enum class Rule { rows, nominal, whole, behind, seeds };
struct FileRule {
  const char* name;
  Rule rule;
  std::size_t width = 0;
};
constexpr FileRule kRestartFiles[] = {
    {"wtmp.dat", Rule::rows, 5},        {"out.dat", Rule::nominal},          {"lost.dat", Rule::rows, 4},
    {"out_q.dat", Rule::rows, 4},       {"coord.dat", Rule::whole},          {"read_dis.out", Rule::whole},
    {"read_dis_ascii.out", Rule::whole}, {"emit_level.dat", Rule::behind},   {"denSC.dat", Rule::behind},
    {"uSC.dat", Rule::behind},          {"ExSC.dat", Rule::behind},          {"EySC.dat", Rule::behind},
    {"EzSC.dat", Rule::behind},         {"dev_field.dat", Rule::behind},     {"dev_aperture.dat", Rule::behind},
    {"rms.dat", Rule::behind},          {"matrix.dat", Rule::behind},        {"staterr.dat", Rule::seeds},
    {"bp_monitor.dat", Rule::seeds},    {"out_wq.dat", Rule::seeds},         {"out_phq.dat", Rule::seeds},
};

// Each trace block of log.dat (src/beam/trace_block.cpp): from its
// heading to the last row of its SIGI matrix.
std::vector<Lines> trace_block_list(const Lines& log) {
  std::vector<Lines> blocks;
  bool in = false;
  for (const std::string& l : log) {
    if (l.find("!* beam parameter for trace=") != std::string::npos) {
      blocks.emplace_back();
      in = true;
    }
    if (!in) continue;
    blocks.back().push_back(l);
    if (l.rfind("SIGI(1,6)=", 0) == 0) in = false;
  }
  return blocks;
}

// out.dat's nominal pass from the save line's own row on: the row of
// lattice line n that the scrch line writes. The rows of an RFQ's cells
// carry cell numbers, so a cell row may carry n too; the save line's row
// is the one of number n with the keyword scrch.
Lines nominal_rows_from_save(const Lines& out, int n) {
  const std::string head = fmt::format("{:4d}  scrch", n);
  const auto row = std::find_if(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  return testing::before_entry(Lines(row, out.end()));
}

// The rows of a file whose first `width` columns hold line number n.
Lines rows_of_line(const Lines& file, int n, std::size_t width) {
  Lines rows;
  for (const std::string& l : testing::rows_from(file, n, width))
    if (std::stoi(l.substr(0, width)) == n) rows.push_back(l);
  return rows;
}

// An error study: out.dat holds a pass per seed behind the nominal pass,
// each from its own entry row.
bool is_error_study(const Lines& out) { return std::count_if(out.begin(), out.end(), testing::is_entry_row) > 1; }

// lost.dat's rows of the nominal pass: the losses of a pass come in the
// order of its elements, and the first seed's pass starts again at the
// lattice's beginning, so the nominal pass's rows are those in front of
// the first row whose line number (I4) falls below the row before.
Lines nominal_lost(const Lines& lost) {
  Lines rows;
  int last = -1;
  for (const std::string& l : lost) {
    if (l.size() < 4 || l.substr(0, 4).find_first_not_of(' ') == std::string::npos ||
        l.substr(0, 4).find_first_not_of(" 0123456789") != std::string::npos) {
      rows.push_back(l);  // the header
      continue;
    }
    const int n = std::stoi(l.substr(0, 4));
    if (n < last) break;
    last = n;
    rows.push_back(l);
  }
  return rows;
}

// What the restart at one position got wrong; empty when it holds.
struct PairResult {
  std::string failure;
  bool refused = false;
};

PairResult restart_pair(const std::string& name, const Lines& lattice, const Position& p, const std::string& refusals) {
  PairResult r;
  const std::string where =
      fmt::format("save at sclinac.dat line {} (lattice line {}, in front of '{}')", p.file_line, p.n,
                  p.at < lattice.size() ? lattice[p.at] : "") +
      (p.cell > 0 ? fmt::format(" after cell {} of the rfq at sclinac.dat line {}", p.cell, p.rfq_at + 1) : "");
  const CaseDir whole(name, with_scrch(lattice, p, -kSaveNumber));
  const CaseDir again(name, with_scrch(lattice, p, kSaveNumber));
  if (whole.run(1) != 0) {
    r.failure = where + ": the whole run stops:\n" + whole.screen();
    return r;
  }
  if (const std::string judged = testing::run_files::judge_run_files(whole.work); !judged.empty()) {
    r.failure = where + ": the whole run's files disagree with each other:\n" + judged;
    return r;
  }
  const std::string scratch = fmt::format("scratch.#{:02d}", kSaveNumber);
  if (!fs::exists(whole.work / scratch)) {
    // A run that stops after reading its beam (a KOBRA file) runs no pass
    // in which a save could stand.
    if (read_file(whole.work / "out.dat").find("  entry ") == std::string::npos) return r;
    r.failure = where + ": the whole run writes no " + scratch;
    return r;
  }
  fs::copy_file(whole.work / scratch, again.work / scratch);
  const int status = again.run(1);
  const std::string screen = again.screen();

  if (status != 0) {
    // A refusal: it names the restart's scrch line and the line whose
    // state it cannot carry, which is one the docs list.
    r.refused = true;
    const std::string self = fmt::format("sclinac.dat line {} (scrch)", p.file_line);
    const bool names_self =
        screen.find(self) != std::string::npos || screen.find(fmt::format("{} scrch", kSaveNumber)) != std::string::npos;
    // It names exactly what one whole refusal clause of the docs names:
    // a keyword that appears elsewhere in the paragraph is not enough.
    const std::set<std::string> names = refusal_names(screen, p.file_line);
    std::string named;
    for (const std::string& n : names) named += (named.empty() ? "" : ", ") + n;
    if (!names_self || names.empty() || matching_clause(refusals, names) == nullptr)
      r.failure = where + ": the restart stops " +
                  (!names_self     ? "without naming its scrch line"
                   : names.empty() ? "without naming the line whose state it cannot carry"
                                   : "with a refusal (" + named + ") that matches no refusal clause of docs/inputs.md") +
                  ":\n" + screen;
    return r;
  }

  // The run up to the save point, made when a file whose rows come from
  // requests is to be compared: what it wrote the restart does not write.
  std::unique_ptr<CaseDir> front;
  int front_status = 0;
  auto front_file = [&](const std::string& f) {
    if (!front) {
      front = std::make_unique<CaseDir>(name, with_scrch(lattice, p, -kSaveNumber, true));
      front_status = front->run(1);
    }
    return read_file(front->work / f);
  };

  std::string fail;
  if (const std::string judged = testing::run_files::judge_run_files(again.work); !judged.empty())
    fail += "\nthe restart's files disagree with each other:\n" + judged;
  auto differ = [&](const std::string& f, const Lines& want, const Lines& got) {
    if (want == got) return;
    fail += "\n" + first_difference(f, join_lines(want), join_lines(got));
  };
  const auto wl = [&](const std::string& f) { return testing::read_lines(whole.work / f); };
  const auto al = [&](const std::string& f) { return testing::read_lines(again.work / f); };
  // In an error study the docs promise the nominal pass's rows alone: the
  // restarted run's seeds draw the errors of the lines from the save line
  // on only, so their passes are not the whole run's.
  const bool study = is_error_study(wl("out.dat"));
  for (const FileRule& fr : kRestartFiles) {
    const std::string f = fr.name;
    const bool in_whole = fs::exists(whole.work / f), in_again = fs::exists(again.work / f);
    if (!in_whole && !in_again) continue;
    switch (fr.rule) {
      case Rule::rows: {
        // wtmp.dat holds a row for the save line at least.
        if (f == "wtmp.dat" && testing::rows_from(wl(f), p.n, fr.width).empty())
          fail += "\nwtmp.dat: the whole run has no row from the save line on";
        // In an error study the restart's nominal pass writes its losses
        // first: its file begins with the whole run's nominal rows.
        const Lines whole_rows = study && f == "lost.dat" ? nominal_lost(wl(f)) : wl(f);
        if (p.cell > 0) {
          // Inside an RFQ: the rows of the lines behind it are the whole
          // run's, and those of the RFQ the whole run's from cell c + 1 on,
          // the end of the whole run's rows of that line (the lines between
          // the save line and the RFQ ran in front of the save point).
          const Lines want = testing::rows_from(whole_rows, p.rfq_n + 1, fr.width);
          // In an error study the rows of the restart's nominal pass and of
          // its seeds, which start at the RFQ's next cells, cannot be told
          // apart: out.dat and coord.dat show its nominal pass there.
          if (study && f == "lost.dat") break;
          const Lines got = testing::rows_from(al(f), p.rfq_n + 1, fr.width);
          differ(f + " (rows behind the rfq line)", want, got);
          const Lines in_rfq = rows_of_line(whole_rows, p.rfq_n, fr.width), again_rfq = rows_of_line(al(f), p.rfq_n, fr.width);
          if (again_rfq.size() > in_rfq.size())
            differ(f + " (rows of the rfq line)", in_rfq, again_rfq);
          else
            differ(f + " (rows of the rfq line from cell c + 1 on)",
                   Lines(in_rfq.end() - static_cast<std::ptrdiff_t>(again_rfq.size()), in_rfq.end()), again_rfq);
          break;
        }
        const Lines want = testing::rows_from(whole_rows, p.n, fr.width);
        Lines got = testing::rows_from(al(f), p.n, fr.width);
        if (study && f == "lost.dat" && got.size() > want.size()) got.resize(want.size());
        differ(f + (study && f == "lost.dat" ? " (nominal pass from the save line)" : " (rows from the save line)"), want, got);
        break;
      }
      case Rule::nominal: {
        const Lines w = nominal_rows_from_save(wl(f), p.n);
        // Two runs without the save line's row would compare two empty lists.
        if (w.empty()) {
          fail += fmt::format("\n{}: the whole run has no row of line {} (scrch)", f, p.n);
          break;
        }
        // The row the restart's entry row and scrch row repeat behind
        // their line number and keyword: the save line's, or inside an
        // RFQ that of cell c; and the rows from the next on.
        std::string saved = w.front();
        Lines want(w.begin(), w.end());
        const Lines a_rows = nominal_rows_from_save(al(f), p.n);
        Lines got = a_rows;
        if (p.cell > 0) {
          const auto cell = std::find_if(w.begin() + 1, w.end(), [&](const std::string& l) {
            const Lines x = words(l);
            return x.size() >= 2 && x[1] == "rfq" && x[0] == std::to_string(p.cell);
          });
          if (cell == w.end()) {
            fail += fmt::format("\n{}: the whole run has no row of cell {} behind the save line", f, p.cell);
            break;
          }
          saved = *cell;
          want.assign(cell + 1, w.end());
          // The restart's rows from its first RFQ row on (the row of cell
          // c + 1, or the rfq line's behind the last cell).
          got.clear();
          if (!a_rows.empty()) {
            const auto next = std::find_if(a_rows.begin() + 1, a_rows.end(), [](const std::string& l) {
              const Lines x = words(l);
              return x.size() >= 2 && x[1] == "rfq";
            });
            got.assign(next, a_rows.end());
          }
          if (!a_rows.empty() && a_rows.front().size() > 11 && saved.size() > 11)
            differ(f + " (the restart's scrch row behind its keyword)", {saved.substr(11)}, {a_rows.front().substr(11)});
        }
        differ(f + (p.cell > 0 ? " (nominal pass from cell c + 1 on)" : " (nominal pass from the save line)"), want, got);
        const Lines a = al(f);
        const auto entry = std::find_if(a.begin(), a.end(), testing::is_entry_row);
        if (entry != a.end() && saved.size() > 11 && entry->size() > 11)
          differ(f + " (the restart's entry row behind its keyword)", {saved.substr(11)}, {entry->substr(11)});
        else
          fail += "\n" + f + ": the restart writes no entry row";
        break;
      }
      case Rule::whole:
        if (study && f == "coord.dat")
          differ(f + " (nominal pass)", testing::nominal_coord(wl(f)), testing::nominal_coord(al(f)));
        else
          differ(f, wl(f), al(f));
        break;
      case Rule::seeds: {
        bool first = true;
        for (std::size_t k = 0; k < p.at; ++k)
          if (is_lattice_line(lattice[k]) && !is_harm_line(lattice[k])) first = false;
        // Behind a save inside an RFQ the whole run's seeds ran its first cells.
        if (!first || p.cell > 0 || seeds_run_a_share(name)) break;
        std::string want = read_file(whole.work / f);
        const std::string saving = fmt::format("{} scrch", -kSaveNumber), resuming = fmt::format("{:>{}} scrch", kSaveNumber, saving.size() - 6);
        for (std::size_t at = want.find(saving); at != std::string::npos; at = want.find(saving, at + 1))
          want.replace(at, saving.size(), resuming);
        differ(f, split_lines(want), al(f));
        break;
      }
      case Rule::behind: {
        // A file written anew behind the save point (an outSC file of a
        // later request) is the whole run's in full; one the lines behind
        // it append to, the part behind what the run up to there wrote.
        const std::string all = read_file(whole.work / f);
        std::string part = front_file(f);
        const Lines got = al(f);
        if (front_status != 0 && p.cell > 0) {
          // An RFQ cut in front of its first regular cell is refused: behind
          // a save there the restart's rows, past a heading the whole file
          // begins with, are the end of the whole file.
          const Lines w = wl(f);
          bool found = false;
          for (std::size_t head = 0; head <= got.size() && head <= w.size() && !found; ++head)
            found = std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(head), w.begin()) &&
                    got.size() - head <= w.size() &&
                    std::equal(got.begin() + static_cast<std::ptrdiff_t>(head), got.end(),
                               w.end() - static_cast<std::ptrdiff_t>(got.size() - head));
          if (!found) fail += "\n" + f + ": the restart's rows are not the end of the whole run's";
          break;
        }
        if (all.rfind(part, 0) != 0) part.clear();
        const Lines behind = split_lines(all.substr(part.size()));
        // The restart may write the file's heading (the whole file's first
        // lines) in front of the rows behind the save point.
        const std::size_t head = got.size() >= behind.size() ? got.size() - behind.size() : 0;
        const Lines whole_lines = wl(f);
        const bool heading = head <= whole_lines.size() && std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(head), whole_lines.begin());
        if (!heading || got.size() < behind.size())
          differ(f + " (behind the save point)", behind, got);
        else
          differ(f + " (behind the save point)", behind, Lines(got.begin() + static_cast<std::ptrdiff_t>(head), got.end()));
        break;
      }
    }
  }
  // The ascii dumps of the nominal pass behind the save line.
  for (std::size_t k = p.at; k < lattice.size(); ++k) {
    if (!is_lattice_line(lattice[k])) continue;
    const Lines w = words(lattice[k]);
    if (w.size() < 2 || lowercase(w[1]) != "ascii") continue;
    if (w.size() >= 4 && std::atof(w[3].c_str()) != 0.0) continue;
    const std::string f = fmt::format("ascii.#{:03d}", std::atoi(w[0].c_str()));
    if (!fs::exists(again.work / f))
      fail += "\n" + f + ": the restart does not write it";
    else
      differ(f, wl(f), al(f));
    if (is_stop(lattice[k])) break;
  }
  // The trace blocks of log.dat behind the save point (the other
  // listings of log.dat are not the restart's to repeat).
  if (fs::exists(whole.work / "log.dat")) {
    const std::vector<Lines> all = trace_block_list(wl("log.dat"));
    if (!all.empty()) {
      const std::size_t in_front = std::min(trace_block_list(split_lines(front_file("log.dat"))).size(), all.size());
      Lines want, got;
      for (std::size_t k = in_front; k < all.size(); ++k) want.insert(want.end(), all[k].begin(), all[k].end());
      for (const Lines& b : trace_block_list(al("log.dat"))) got.insert(got.end(), b.begin(), b.end());
      differ("log.dat (trace blocks behind the save point)", want, got);
    }
  }
  if (!fail.empty()) r.failure = where + ":" + fail;
  return r;
}

#ifdef LINAC_CHECKED_BUILD
// The checked build runs every fourth position (the first, fifth, ...) and
// the last one (the stop line): the instrumented program is several times
// slower, and the Release build runs them all.
constexpr std::size_t kPositionStride = 4;
#else
constexpr std::size_t kPositionStride = 1;
#endif

class Restart : public ::testing::TestWithParam<std::string> {};

TEST_P(Restart, AtEveryLineTheRestartGoesOnAsTheWholeRunOrIsRefused) {
  const std::string name = GetParam();
  const Lines lattice = split_lines(read_file(corpus_dir() / name / "sclinac.dat"));
  std::vector<Position> all = all_save_positions(lattice);
  ASSERT_FALSE(all.empty());
  std::vector<Position> positions;
  for (std::size_t k = 0; k < all.size(); ++k)
    if (k % kPositionStride == 0 || k + 1 == all.size()) positions.push_back(all[k]);
  const std::string refusals = documented_refusals();
  ASSERT_FALSE(refusals.empty());

  // The pairs run in parallel: each run is one program on one thread.
  std::vector<PairResult> results(positions.size());
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> team;
  for (unsigned w = 0; w < workers; ++w)
    team.emplace_back([&] {
      for (std::size_t k = next++; k < positions.size(); k = next++)
        results[k] = restart_pair(name, lattice, positions[k], refusals);
    });
  for (std::thread& t : team) t.join();
  std::size_t refused = 0;
  for (const PairResult& r : results) {
    if (r.refused) ++refused;
    if (!r.failure.empty()) ADD_FAILURE() << name << ": " << r.failure;
  }
  RecordProperty("positions", static_cast<int>(positions.size()));
  RecordProperty("refused", static_cast<int>(refused));
}

// The judge of refusals: every clause it knows stands whole in docs/inputs.md,
// and a refusal counts only when it names what one clause names. The
// screens are worded as the program words each refusal.
TEST(CorpusRestartRefusals, ARefusalCountsOnlyWhenItMatchesAWholeClause) {
  const std::string docs = documented_refusals();
  ASSERT_FALSE(docs.empty());
  for (const RefusalClause& c : refusal_clauses()) EXPECT_TRUE(is_whole_clause(docs, c.text)) << c.text;
  // Part of a clause is no clause.
  EXPECT_FALSE(is_whole_clause(docs, "a bend that follows the ebfld line"));
  EXPECT_FALSE(is_whole_clause(docs, "inside a matrix section"));

  struct Case {
    const char* screen;
    bool documented;
  };
  const Case cases[] = {
      {" sclinac.dat line 9 (scrch): the restart line lies inside the matrix section that sclinac.dat line 4 "
       "(updat) opens",
       true},
      {" sclinac.dat line 9 (scrch): the restart line lies inside the superimposed-field region that sclinac.dat "
       "line 3 (ebfld) opens; its start cannot be placed again behind sclinac.dat line 6 (bmag)",
       true},
      // A bend alone names part of the bend clause only.
      {" sclinac.dat line 9 (scrch): cannot restart behind sclinac.dat line 6 (bmag), a bend", false},
      // A keyword the paragraph mentions (matrx) that no clause refuses by.
      {" sclinac.dat line 9 (scrch): cannot restart behind sclinac.dat line 6 (matrx)", false},
      {" sclinac.dat line 9 (scrch): the acceptance output that sclinac.dat line 2 (prmtr) asks for; restart "
       "behind a prmtr iflag_accep=0 line",
       true},
      // A prmtr parameter the paragraph carries, not refuses.
      {" sclinac.dat line 9 (scrch): sclinac.dat line 2 (prmtr) sets delta2", false},
      {" velmo.dat sets IREAD_DIS = 1 (a beam read from read_dis.dat), but sclinac.dat line 9 (scrch) restarts", true},
      {" velmo.dat sets IFLAG_CORR = 1, but sclinac.dat line 9 (scrch) restarts", false},
      {" sclinac.dat line 4 (encor): the run would start at this encor line, before the restart line 97 scrch", true},
      {" sclinac.dat line 9 (scrch): no state can be carried", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matching_clause(docs, refusal_names(c.screen, 9)) != nullptr, c.documented) << c.screen;
}

std::vector<std::string> corpus_and_thread_cases() {
  std::vector<std::string> all = corpus_cases();
  const std::vector<std::string> threads = thread_cases();
  all.insert(all.end(), threads.begin(), threads.end());
  return all;
}

// The cases the thread comparison runs: every case in Release; in the
// checked build the thread cases, whose loops fork on four threads, and
// every third corpus case (few of their loops reach a fork threshold).
std::vector<std::string> thread_comparison_cases() {
  std::vector<std::string> all = checked_sample(corpus_cases(), 1);
  const std::vector<std::string> threads = thread_cases();
  all.insert(all.end(), threads.begin(), threads.end());
  return all;
}

// The cases at and past a capacity (tests/corpus/limits/<case>): the golden
// test alone runs them, most stop at a refusal.
std::vector<std::string> golden_cases() {
  std::vector<std::string> all = corpus_and_thread_cases();
  const std::vector<std::string> limits = cases_under("limits");
  all.insert(all.end(), limits.begin(), limits.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Golden, ::testing::ValuesIn(golden_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Corpus, Threads, ::testing::ValuesIn(thread_comparison_cases()), case_name);
// The checked build restarts every third case (those the relation of
// charge states takes there), at every fourth of its positions.
INSTANTIATE_TEST_SUITE_P(Corpus, Restart, ::testing::ValuesIn(checked_sample(corpus_cases(), 2)), case_name);

// ---------------------------------------------------------------------------
// Resume inside an RFQ.

// The rows of out.dat's nominal pass: from its first entry row up to the
// next (an error study's seeds follow, each from its own entry row).
Lines nominal_pass(const Lines& out) {
  const auto entry = std::find_if(out.begin(), out.end(), testing::is_entry_row);
  return entry == out.end() ? Lines{} : testing::before_entry(Lines(entry + 1, out.end()));
}

// The keyword of an out.dat row (its second item).
std::string row_keyword(const std::string& row) {
  const Lines w = words(row);
  return w.size() >= 2 ? w[1] : std::string();
}

// Every save of a case inside an RFQ ('-k scrch c' right in front of its rfq
// line: no line between that a restart would run again) is resumed as a
// user resumes it: the same lattice with 'k scrch c' and the file
// scratch.#k the whole run wrote. The restart goes on from cell c + 1 as the
// whole run went on: its rfq rows are the whole run's last ones (cells
// c + 1 .. N and the rfq line's row), its rows behind the RFQ and its
// particles at the end (coord.dat; in an error study the nominal pass's)
// are the whole run's. The restart at every line resumes at lines only:
// this reaches a cell, the resumed cell's exit phase and energy among what
// the rows behind it show.
TEST(CorpusRfqResume, ACaseSaveInsideAnRfqGoesOnAsTheWholeRun) {
  int saves = 0;
  for (const std::string& name : corpus_cases()) {
    const Lines lattice = split_lines(read_file(corpus_dir() / name / "sclinac.dat"));
    for (std::size_t k = 0; k + 1 < lattice.size(); ++k) {
      const Lines w = words(lattice[k]), next = words(lattice[k + 1]);
      if (!is_lattice_line(lattice[k]) || w.size() != 3 || lowercase(w[1]) != "scrch" || std::atoi(w[0].c_str()) >= 0 ||
          next.size() < 2 || lowercase(next[1]) != "rfq")
        continue;
      ++saves;
      const int number = -std::atoi(w[0].c_str());
      const std::string file = fmt::format("scratch.#{:02d}", number);
      const std::string where = fmt::format("{}: resumed at '{} scrch {}'", name, number, w[2]);
      const CaseDir whole(name);
      ASSERT_EQ(whole.run(1), 0) << name << ":\n" << whole.screen();
      ASSERT_TRUE(fs::exists(whole.work / file)) << name << ": the whole run writes no " << file;
      Lines resumed = lattice;
      resumed[k] = fmt::format("{} scrch {}", number, w[2]);
      const CaseDir again(name, join_lines(resumed));
      fs::copy_file(whole.work / file, again.work / file);
      ASSERT_EQ(again.run(1), 0) << where << ":\n" << again.screen();

      // The RFQ's rows (its cells, then the rfq line's own row): the first
      // unbroken run of rfq rows of the nominal pass, which the whole run
      // reaches right behind the save line and the restart right behind
      // its entry; and the rows behind them.
      const auto rfq_rows = [](const Lines& rows) {
        const auto is_rfq = [](const std::string& row) { return row_keyword(row) == "rfq"; };
        const auto first = std::find_if(rows.begin(), rows.end(), is_rfq);
        const auto end = std::find_if_not(first, rows.end(), is_rfq);
        return std::pair{Lines(first, end), Lines(end, rows.end())};
      };
      const auto [a_rfq, a_behind] = rfq_rows(nominal_pass(split_lines(read_file(again.work / "out.dat"))));
      auto [b_rfq, b_behind] = rfq_rows(nominal_pass(split_lines(read_file(whole.work / "out.dat"))));
      ASSERT_FALSE(a_rfq.empty()) << where << ": the restart writes no rfq row";
      ASSERT_LT(a_rfq.size(), b_rfq.size()) << where << ": the restart writes as many rfq rows as the whole run";
      b_rfq.erase(b_rfq.begin(), b_rfq.end() - static_cast<std::ptrdiff_t>(a_rfq.size()));
      EXPECT_EQ(a_rfq, b_rfq) << where << ": out.dat's rfq rows are not the whole run's from the next cell on";
      EXPECT_EQ(a_behind, b_behind) << where << ": out.dat's rows behind the RFQ are not the whole run's";
      EXPECT_TRUE(testing::nominal_coord(split_lines(read_file(again.work / "coord.dat"))) ==
                  testing::nominal_coord(split_lines(read_file(whole.work / "coord.dat"))))
          << where << ": coord.dat (the nominal pass's particles at the end) is not the whole run's";
    }
  }
  EXPECT_GT(saves, 0) << "no corpus case saves inside an RFQ";
}

// ---------------------------------------------------------------------------
// Coverage.

struct CorpusLine {
  std::string file;  // case/sclinac.dat
  Lines words;
};

std::vector<CorpusLine> corpus_lattice_lines() {
  std::vector<CorpusLine> out;
  for (const std::string& c : corpus_cases()) {
    for (const std::string& l : split_lines(read_file(corpus_dir() / c / "sclinac.dat"))) {
      if (!is_lattice_line(l)) continue;
      out.push_back({c + "/sclinac.dat", words(l)});
      if (is_stop(l)) break;
    }
  }
  return out;
}

// The values of a prmtr line behind its "=".
std::vector<double> prmtr_values(const Lines& words) {
  std::string text;
  for (std::size_t k = 2; k < words.size(); ++k) text += words[k] + " ";
  std::vector<double> v;
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) return v;
  std::string rest = text.substr(eq + 1);
  std::replace(rest.begin(), rest.end(), ',', ' ');
  std::istringstream in(rest);
  double x = 0;
  while (in >> x) v.push_back(x);
  return v;
}

// The start value of a prmtr parameter that has one (the program's own
// table, common/start_values.hpp); null for the others (design values,
// currents and charge states of velmo.dat, requests, lines that act at any
// value), which count wherever they appear.
const PrmtrStart* prmtr_start_of(const std::string& name) {
  for (const PrmtrStart& p : kPrmtrStarts)
    if (p.name == name) return &p;
  return nullptr;
}

TEST(CorpusCoverage, EveryKeywordAndPrmtrParameterAppears) {
  const std::vector<CorpusLine> lines = corpus_lattice_lines();
  ASSERT_FALSE(lines.empty());
  std::set<std::string> words;
  for (const CorpusLine& l : lines) {
    if (l.words.size() == 1) words.insert(lowercase(l.words[0]));
    if (l.words.size() >= 2) words.insert(lowercase(l.words[1]));
  }
  std::string missing;
  for (std::string_view k : lattice_keywords())
    if (words.count(lowercase(std::string(k))) == 0) missing += " " + std::string(k);
  EXPECT_TRUE(missing.empty()) << "lattice keywords on no corpus line:" << missing;

  // Each prmtr line by the code the program gives its name field.
  std::map<std::int32_t, std::string> name_of;
  for (const PrmtrParameter& p : prmtr_parameters()) name_of[p.code] = p.name;
  std::set<std::string> seen, changed;
  for (const CorpusLine& l : lines) {
    if (l.words.size() < 3 || lowercase(l.words[1]) != "prmtr") continue;
    std::string field;
    for (std::size_t k = 2; k < l.words.size(); ++k) field += l.words[k] + " ";
    field = field.substr(0, field.find('='));
    const std::int32_t code = prmtr_code(field);
    if (name_of.count(code) == 0) continue;
    const std::string n = name_of[code];
    seen.insert(n);
    const PrmtrStart* start = prmtr_start_of(n);
    if (start == nullptr) {
      changed.insert(n);
      continue;
    }
    std::vector<double> v = prmtr_values(l.words);
    // Values not written are 0 (AijRFQ, docs/inputs.md) or keep their start.
    for (std::size_t k = 0; k < static_cast<std::size_t>(start->count); ++k) {
      if (k >= v.size()) v.push_back(n == "AijRFQ" ? 0.0 : start->values[k]);
      if (v[k] != start->values[k]) changed.insert(n);
    }
  }
  std::string absent, at_default;
  for (const PrmtrParameter& p : prmtr_parameters()) {
    if (seen.count(p.name) == 0)
      absent += " " + std::string(p.name);
    else if (changed.count(p.name) == 0)
      at_default += " " + std::string(p.name);
  }
  for (const PrmtrStart& p : kPrmtrStarts)
    EXPECT_TRUE(name_of.end() != std::find_if(name_of.begin(), name_of.end(),
                                              [&p](const auto& e) { return e.second == p.name; }))
        << p.name << " has a start value but is no prmtr parameter";
  EXPECT_TRUE(absent.empty()) << "prmtr parameters on no corpus line:" << absent;
  EXPECT_TRUE(at_default.empty()) << "prmtr parameters only at their default in the corpus:" << at_default;
}

// Every form of a lattice line that the reader and the drivers tell apart
// (the program's own list, lattice_line_forms: table numbers above 0, 0 and
// below 0, fringe positions, enge edges and types, align types) on some
// corpus line, each line classified by the program's lattice_line_form.
TEST(CorpusCoverage, EveryFormOfALatticeLineAppears) {
  auto sim = make_sim();
  set_start_values(*sim);
  const std::vector<std::string> forms = lattice_line_forms(sim->types);
  ASSERT_FALSE(forms.empty());
  std::set<std::string> seen;
  for (const CorpusLine& l : corpus_lattice_lines()) {
    // The stop line and the number lines behind a uds line have no keyword.
    if (l.words.size() < 2) continue;
    std::string text;
    for (const std::string& w : l.words) text += w + " ";
    const std::string form = lattice_line_form(sim->types, text);
    for (std::size_t b = 0; b < form.size();) {
      const std::size_t e = std::min(form.find("; ", b), form.size());
      const std::string part = form.substr(b, e - b);
      EXPECT_NE(std::find(forms.begin(), forms.end(), part), forms.end())
          << l.file << ": '" << text << "' has the form '" << part << "', which the list of forms lacks";
      seen.insert(part);
      b = e + 2;
    }
  }
  std::string missing;
  for (const std::string& f : forms)
    if (seen.count(f) == 0) missing += " '" + f + "'";
  EXPECT_TRUE(missing.empty()) << "forms of lattice lines on no corpus line:" << missing;
}

// Every kind of RFQ cell that the cell reader tells apart (kRfqCellKinds)
// in a cell that some corpus rfq line reads: the first n lines of its cell
// file rfq.#NN (x7 of the line, 1 when it is not given).
TEST(CorpusCoverage, EveryKindOfRfqCellIsRead) {
  std::set<std::string> seen;
  for (const std::string& c : corpus_cases()) {
    for (const std::string& l : split_lines(read_file(corpus_dir() / c / "sclinac.dat"))) {
      if (!is_lattice_line(l)) continue;
      if (is_stop(l)) break;
      const Lines w = words(l);
      if (w.size() < 8 || lowercase(w[1]) != "rfq") continue;
      const int cells = std::stoi(w[0]);
      const std::string file = fmt::format("rfq.#{:02d}", w.size() > 8 ? std::stoi(w[8]) : 1);
      const Lines rows = split_lines(read_file(corpus_dir() / c / file));
      ASSERT_GE(rows.size(), static_cast<std::size_t>(cells)) << c << "/" << file;
      for (int i = 0; i < cells; ++i)
        seen.insert(std::string(rfq_cell_kind(parse_rfq_cell_line(rows[static_cast<std::size_t>(i)], file, i + 1))));
    }
  }
  std::string missing;
  for (std::string_view k : kRfqCellKinds)
    if (seen.count(std::string(k)) == 0) missing += " '" + std::string(k) + "'";
  EXPECT_TRUE(missing.empty()) << "kinds of RFQ cell that no corpus rfq line reads:" << missing;
}

// The values each velmo.dat member takes in the corpus cases (members
// followed by "=", case-blind), as written.
std::map<std::string, std::set<std::string>> velmo_values() {
  std::map<std::string, std::set<std::string>> values;
  for (const std::string& c : corpus_cases()) {
    std::string v = read_file(corpus_dir() / c / "velmo.dat");
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (std::size_t eq = v.find('='); eq != std::string::npos; eq = v.find('=', eq + 1)) {
      std::size_t e = eq;
      while (e > 0 && v[e - 1] == ' ') --e;
      std::size_t b = e;
      while (b > 0 && (std::isalnum(static_cast<unsigned char>(v[b - 1])) || v[b - 1] == '_')) --b;
      std::size_t from = eq + 1;
      while (from < v.size() && v[from] == ' ') ++from;
      const std::size_t to = std::min(v.find_first_of(", \n/", from), v.size());
      if (b < e) values[v.substr(b, e - b)].insert(v.substr(from, to - from));
    }
  }
  return values;
}

// The integer members of velmo.dat that the run does not use (docs/inputs.md
// says "Not used", or that the value has no effect): no case needs to set
// them.
constexpr std::string_view kUnusedVelmoMembers[] = {"LSTEP",    "IAXIAL",  "IFLAG_ENV",  "IFLAG_BC", "IFLAG_UPD",
                                                    "IFLAG_TAC", "IRIARFQ", "IFLAG_FNAL", "NITER"};

// Every integer member of velmo.dat's switch groups INDEX and CORRECT (the
// reader's own schemas) that the run uses is set in some case to a value
// other than its start value (the program's set_start_values); every
// distribution type of the program (distribution_types()) is some case's
// IFLAG_DIS; and both kinds of error study run (IFLAG_CORR 1 with
// corrections, another value without).
TEST(CorpusCoverage, EveryVelmoSwitchIsSet) {
  const std::map<std::string, std::set<std::string>> values = velmo_values();
  auto sim = make_sim();
  set_start_values(*sim);
  set_remaining_defaults(*sim);
  const std::string docs = read_file(fs::path(LINAC_TEST_DATA_DIR).parent_path() / "docs" / "inputs.md");
  std::string unset;
  for (const NamelistSchema& group : {index_schema(*sim), correct_schema(*sim)}) {
    for (const NamelistSchema::Member& m : group.members()) {
      if (m.kind != NamelistSchema::Kind::Int) continue;
      if (std::find(std::begin(kUnusedVelmoMembers), std::end(kUnusedVelmoMembers), m.name) !=
          std::end(kUnusedVelmoMembers)) {
        // The exception holds only while the docs say the member does nothing.
        const std::size_t row = docs.find("| `" + m.name + "` |");
        ASSERT_NE(row, std::string::npos) << m.name << " has no row in docs/inputs.md";
        const std::string text = docs.substr(row, docs.find('\n', row) - row);
        EXPECT_TRUE(text.find("Not used") != std::string::npos || text.find("no effect") != std::string::npos ||
                    text.find("no other effect") != std::string::npos)
            << m.name << " is taken as unused, but docs/inputs.md gives it a use: " << text;
        continue;
      }
      const double start = *static_cast<const std::int32_t*>(m.field);
      bool set = false;
      const auto v = values.find(m.name);
      if (v != values.end())
        for (const std::string& x : v->second) set = set || std::strtod(x.c_str(), nullptr) != start;
      if (!set) unset += fmt::format(" {} (starts at {})", m.name, start);
    }
  }
  EXPECT_TRUE(unset.empty()) << "velmo.dat switches that no corpus case sets to another value:" << unset;

  const auto given = [&](const std::string& member, std::int32_t value) {
    const auto v = values.find(member);
    if (v == values.end()) return false;
    for (const std::string& x : v->second)
      if (std::strtod(x.c_str(), nullptr) == value) return true;
    return false;
  };
  std::string types;
  for (const DistributionType& d : distribution_types())
    if (!given("IFLAG_DIS", d.type)) types += fmt::format(" {}", d.type);
  EXPECT_TRUE(types.empty()) << "distribution types (IFLAG_DIS) of no corpus case:" << types;
  bool without_corrections = false;
  for (const std::string& x : values.count("IFLAG_CORR") != 0 ? values.at("IFLAG_CORR") : std::set<std::string>{})
    without_corrections = without_corrections || (std::strtod(x.c_str(), nullptr) != 0.0 && std::strtod(x.c_str(), nullptr) != 1.0);
  EXPECT_TRUE(given("IFLAG_CORR", 1) && without_corrections)
      << "an error study with corrections (IFLAG_CORR 1) and one without (another value but 0) each in some case";
}

}  // namespace
}  // namespace linac
