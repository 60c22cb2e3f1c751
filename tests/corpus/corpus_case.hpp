// The corpus cases and one run of a case, shared by the regression net
// (corpus_test.cpp) and the relations between runs
// (relations_between_test.cpp): the case folders, a scratch copy of a
// case's inputs with the tables its make_tables.sh makes, the run of the
// program there, and the words of a lattice line.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/run_files.hpp"
#include "support/case_harness.hpp"
#include "test_support.hpp"

namespace linac::corpus {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

inline fs::path corpus_dir() { return fs::path(LINAC_TEST_DATA_DIR) / "corpus"; }

// Every case: a folder of tests/corpus holding a sclinac.dat.
inline std::vector<std::string> corpus_cases() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(corpus_dir(), ec))
    if (e.is_directory() && fs::exists(e.path() / "sclinac.dat")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef LINAC_CHECKED_BUILD
// The checked build runs the corpus tests that run a case many times (the
// relations between runs, the restart at every line) on every third case
// of the corpus by name: the instrumented program is several times slower,
// and the cases outside the sample are not made tests at all. The Release
// build runs every case.
inline constexpr std::size_t kCheckedCaseStride = 3;
#else
inline constexpr std::size_t kCheckedCaseStride = 1;
#endif

// The cases of `all` (in name order) whose place plus `offset` is a
// multiple of the checked build's stride: tests given the offsets 0, 1 and
// 2 together reach every case in the checked build; every case in Release.
inline std::vector<std::string> checked_sample(const std::vector<std::string>& all, std::size_t offset) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < all.size(); ++at)
    if ((at + offset) % kCheckedCaseStride == 0) out.push_back(all[at]);
  return out;
}

inline std::string join_lines(const Lines& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// A scratch copy of a case's inputs, with the tables its make_tables.sh
// makes: the run's working directory `work` under a directory that also
// takes the screen (standard output and error), which is not an output.
struct CaseDir {
  testing::TempDir root;
  fs::path work;
  std::set<std::string> inputs;  // the files present before the run

  // The lattice replaces sclinac.dat when not empty.
  explicit CaseDir(const std::string& name, const std::string& lattice = {}) : work(root / "work") {
    fs::create_directory(work);
    const fs::path src = corpus_dir() / name;
    for (const auto& e : fs::directory_iterator(src)) {
      const std::string f = e.path().filename().string();
      if (!e.is_regular_file() || f == "README") continue;
      fs::copy_file(e.path(), work / f);
    }
    if (!lattice.empty()) testing::write_file(work / "sclinac.dat", lattice);
    if (fs::exists(work / "make_tables.sh")) link_tables(name);
    for (const auto& e : fs::directory_iterator(work)) inputs.insert(e.path().filename().string());
  }

  // Runs the program on `threads` threads (the waiting threads asleep, so
  // that a busy machine does not shrink the team) with standard input from
  // /dev/null; the exit status of the shell.
  int run(int threads) const {
    const std::string cmd = "cd '" + work.string() + "' && " + testing::threads_env(threads) + "'" LINAC_PROGRAM
                            "' < /dev/null > '" + (root / "screen.txt").string() + "' 2>&1";
    return std::system(cmd.c_str());
  }
  std::string screen() const { return testing::read_file(root / "screen.txt"); }

  // Every file the run wrote in its working directory, by name (the lock
  // a run takes on the directory aside: it is no output).
  std::map<std::string, std::string> outputs() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(work)) {
      const std::string f = e.path().filename().string();
      if (inputs.count(f) != 0 || f == ".linac.lock" || !e.is_regular_file()) continue;
      out[f] = testing::read_file(e.path());
    }
    return out;
  }
  int tables_status = 0;

 private:
  // The case's make_tables.sh runs once per test process, in a directory
  // of its own; every scratch copy gets a copy of the tables it made.
  void link_tables(const std::string& name) {
    struct Made {
      testing::TempDir dir;
      int status = 0;
      std::string log;
    };
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Made>> made;
    const std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<Made>& m = made[name];
    if (!m) {
      m = std::make_unique<Made>();
      fs::copy_file(work / "make_tables.sh", m->dir / "make_tables.sh");
      m->status = testing::make_tables(m->dir.path());
      m->log = testing::read_file(m->dir / "tables.txt");
      fs::remove(m->dir / "tables.txt");
    }
    tables_status = m->status;
    testing::write_file(root / "tables.txt", m->log);
    for (const auto& e : fs::directory_iterator(m->dir.path())) {
      const fs::path to = work / e.path().filename();
      if (!fs::exists(to)) fs::copy_file(e.path(), to);
    }
  }
};

// A lattice line: neither blank nor a comment (a line holding "!").
inline bool is_lattice_line(const std::string& l) {
  return l.find('!') == std::string::npos && l.find_first_not_of(" \t\r") != std::string::npos;
}

// A line's words and its lower case, as the run files' readers take them.
using testing::run_files::lowercase;
using testing::run_files::words;

inline bool is_stop(const std::string& l) { return is_lattice_line(l) && lowercase(l).find("stop") != std::string::npos; }

// The test name of a case: the case itself.
inline std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '/', '_');  // threads/<case>: threads_<case>
  return n;
}

}  // namespace linac::corpus
