// Helpers shared by the tests: scratch directories and whole-file reads.
#pragma once

#include <bit>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fatal.hpp"

namespace linac::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("linac-test-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a log.dat line is the program's thread-team line, written after
// the begin stamp: " 8 threads: 8 of 8 processors idle",
// " 1 thread: OMP_NUM_THREADS", ...
// (Read by hand: GCC 12 warns inside std::regex in the checked build.)
inline bool is_team_line(const std::string& line) {
  std::size_t k = 0;
  if (line.size() < 2 || line[k++] != ' ' || line[k] < '1' || line[k] > '9') return false;
  while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
  for (const char* word : {" threads: ", " thread: "}) {
    const std::string w(word);
    if (line.compare(k, w.size(), w) == 0) {
      const std::size_t rest = k + w.size();
      return rest < line.size() && !std::isspace(static_cast<unsigned char>(line[rest]));
    }
  }
  return false;
}

// A run's text file without the task's begin and end stamps (they carry
// the clock) and the thread-team line after the begin stamp (it carries
// the thread count), for comparing runs made at different times or on
// different numbers of threads.
inline std::string without_stamps(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  bool after_begin = false;
  while (std::getline(in, line)) {
    const bool team = after_begin && is_team_line(line);
    after_begin = line.find("Task begin at") != std::string::npos;
    if (!after_begin && !team && line.find("Task end at") == std::string::npos) out += line + "\n";
  }
  return out;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The first message line of the fatal stop that ends f; "<no stop>" when f
// returns normally, "<empty>" for a stop without lines.
template <class F>
std::string fatal_text(F&& f) {
  try {
    f();
  } catch (const FatalStop& s) {
    return s.lines().empty() ? std::string("<empty>") : s.lines().front();
  }
  return "<no stop>";
}

// Runs f, which must stop the run with one message line; returns that line.
template <class F>
std::string fatal_message(F&& f) {
  try {
    f();
  } catch (const FatalStop& e) {
    EXPECT_EQ(e.lines().size(), 1u);
    return e.lines().empty() ? std::string() : e.lines().front();
  }
  ADD_FAILURE() << "no FatalStop";
  return {};
}

// A beam-state file of the current layout (5) as an earlier layout would
// hold the same beam: version 4 with the record of the line settings
// (record 8) cut to its first 92 bytes, without the statistics of the save
// line's rows; version 3 without that record and without z at the end of
// each particle record; version 2 also without the place and stream
// records (6, 7); version 1 also without the mark and the pending requests
// (record 5). Below version 4 the file must hold no test particles behind
// the beam.
inline std::string beam_state_in_layout(const std::string& bytes, int version) {
  std::vector<std::string> rec;
  for (std::size_t off = 0; off + 4 <= bytes.size();) {
    std::uint32_t len = 0;
    for (int k = 3; k >= 0; --k) len = (len << 8) | static_cast<unsigned char>(bytes[off + 4 + k - 4]);
    rec.push_back(bytes.substr(off + 4, len));
    off += 8 + len;
  }
  auto framed = [](const std::string& payload) {
    std::string len;
    for (int k = 0; k < 4; ++k) len += static_cast<char>((payload.size() >> (8 * k)) & 0xff);
    return len + payload + len;
  };
  std::string out;
  for (std::size_t k = 0; k < rec.size(); ++k) {
    std::string r = rec[k];
    if (k == 0) {
      if (version == 1) continue;
      r[4] = static_cast<char>(version);
    }
    if (k == 7) {
      if (version < 4) continue;
      r.resize(92);  // 6 reals, 5 integers, 6 test-particle counts
    }
    if ((k == 5 || k == 6) && version < 3) continue;
    if (k == 4 && version < 2) continue;
    if (k >= 16 && version < 4) r.resize(r.size() - 8);
    out += framed(r);
  }
  return out;
}

// A saved file of framed records (4-byte lengths, little-endian) as its
// records (the bytes between the length markers, numbered from 1), so that
// a case can read or alter a field, lengthen or drop a record or append
// one, and frame the file again.
struct SavedRecords {
  std::vector<std::string> rec{""};  // rec[0] unused

  explicit SavedRecords(const std::string& file) {
    for (std::size_t off = 0; off + 4 <= file.size();) {
      const auto n = static_cast<std::size_t>(get<std::uint32_t>(file, off));
      rec.push_back(file.substr(off + 4, n));
      off += n + 8;
    }
  }
  std::string framed() const {
    std::string f;
    auto put = [&f](std::uint32_t v) {
      for (int k = 0; k < 4; ++k) f += static_cast<char>((v >> (8 * k)) & 0xff);
    };
    for (std::size_t k = 1; k < rec.size(); ++k) {
      put(static_cast<std::uint32_t>(rec[k].size()));
      f += rec[k];
      put(static_cast<std::uint32_t>(rec[k].size()));
    }
    return f;
  }
  void put_int(int r, std::size_t at, std::int32_t v) { put(r, at, v); }
  void put_double(int r, std::size_t at, double v) { put(r, at, v); }
  std::int32_t int_at(int r, std::size_t at) const { return get<std::int32_t>(rec[static_cast<std::size_t>(r)], at); }
  double double_at(int r, std::size_t at) const { return get<double>(rec[static_cast<std::size_t>(r)], at); }

 private:
  // The file's byte order, little-endian, whatever the host's.
  template <class T>
  using Word = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  template <class T>
  static T get(const std::string& bytes, std::size_t at) {
    Word<T> w = 0;
    for (std::size_t k = sizeof(T); k-- > 0;) w = (w << 8) | static_cast<unsigned char>(bytes.at(at + k));
    return std::bit_cast<T>(w);
  }
  template <class T>
  void put(int r, std::size_t at, T v) {
    const auto w = std::bit_cast<Word<T>>(v);
    for (std::size_t k = 0; k < sizeof(T); ++k)
      rec[static_cast<std::size_t>(r)].at(at + k) = static_cast<char>((w >> (8 * k)) & 0xff);
  }
};

}  // namespace linac::testing
