// The name=value options of the input generators. Every option is known by
// its name as written (the case counts: `qa` is Q/A, `QA` is no option),
// is given at most once and holds a number where a number is asked for; an
// unknown name is refused with the known names nearest to it, as the
// lattice reader refuses an unknown keyword. A refusal goes to standard
// error and ends the program with status 2, before any file is written.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_utils.hpp"

namespace tool_options {

// One option: its name, its unit (or what kind of value it is), its
// default (empty: the option must be given) and what it sets.
struct Option {
  std::string name;
  std::string unit;
  std::string dflt;
  std::string meaning;
};

[[noreturn]] inline void refuse(const std::string& tool, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", tool.c_str(), text.c_str());
  std::exit(2);
}

// The usage: the command, then one line per option with its unit, its
// default and what it sets.
inline std::string usage_text(const std::string& command, const std::vector<Option>& options) {
  std::size_t wn = 0, wu = 0;
  for (const Option& o : options) {
    wn = std::max(wn, o.name.size());
    wu = std::max(wu, o.unit.size());
  }
  std::string text = "usage: " + command + "\n";
  for (const Option& o : options) {
    std::string line = "  " + o.name + "=" + std::string(wn - o.name.size(), ' ') + "  " + o.unit +
                       std::string(wu - o.unit.size(), ' ') + "  " +
                       (o.dflt.empty() ? std::string("required") : "default " + o.dflt) + "; " + o.meaning;
    text += line + "\n";
  }
  return text;
}

// The options given on the command line, by name.
class Given {
 public:
  // Reads argv[first..argc-1], each "name=value". A name is an option of
  // this call when it is one of `names` or `also` takes it (a family of
  // names such as m1, m2, ..); an unknown name is refused with the three of
  // `names` nearest to it.
  Given(std::string tool, int argc, char** argv, int first, const std::vector<std::string_view>& names,
        const std::function<bool(std::string_view)>& also = nullptr)
      : tool_(std::move(tool)) {
    const auto known = [&](std::string_view n) {
      for (std::string_view k : names)
        if (k == n) return true;
      return also && also(n);
    };
    for (int i = first; i < argc; ++i) {
      const std::string a = argv[i];
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0)
        refuse(tool_, "'" + a + "' is not an option name=value");
      const std::string name = a.substr(0, eq);
      if (!known(name)) {
        const std::vector<std::string_view> near = linac::nearest_names(name, names);
        const bool case_only = !near.empty() && near.front().size() == name.size() &&
                               linac::edit_distance_nocase(near.front(), name) == 0;
        refuse(tool_, "'" + name + "' is not an option; the nearest options are " + linac::name_list(near) +
                          (case_only ? " (option names are case-sensitive)" : ""));
      }
      if (values_.count(name) != 0) refuse(tool_, "option " + name + " is given twice");
      values_[name] = a.substr(eq + 1);
    }
  }

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : values_) out.push_back(name);
    return out;
  }
  const std::string& text(const std::string& name) const { return values_.at(name); }

  // A real number, or dflt when the option is not given.
  double number(const std::string& name, double dflt) const {
    if (!has(name)) return dflt;
    const std::string& s = text(name);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || errno == ERANGE)
      refuse_value(name, "not a finite number");
    return v;
  }

  // A whole number, or dflt when the option is not given.
  long whole(const std::string& name, long dflt) const {
    if (!has(name)) return dflt;
    long v = 0;
    if (!whole_of(text(name), v)) refuse_value(name, "not a whole number");
    return v;
  }

  // A comma-separated list of whole numbers.
  std::vector<int> whole_list(const std::string& name) const {
    std::vector<int> out;
    const std::string& s = text(name);
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = s.find(',', at);
      const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      long v = 0;
      if (!whole_of(item, v)) refuse_value(name, "'" + item + "' is not a whole number (a comma-separated list)");
      out.push_back(static_cast<int>(v));
      if (comma == std::string::npos) return out;
      at = comma + 1;
    }
  }

  [[noreturn]] void refuse_value(const std::string& name, const std::string& why) const {
    refuse(tool_, name + "=" + (has(name) ? text(name) : std::string()) + ": " + why);
  }

 private:
  // Digits with an optional sign, within +-1e9.
  static bool whole_of(const std::string& s, long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && end == s.c_str() + s.size() && errno != ERANGE && v >= -1000000000L &&
           v <= 1000000000L;
  }

  std::string tool_;
  std::map<std::string, std::string> values_;
};

}  // namespace tool_options
