// The screen: the main text window, which is standard output here. Tests
// point it at a string stream.
#pragma once

#include <algorithm>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

namespace linac {

// A byte that drives a terminal rather than showing: below 0x20 (the tab
// aside) and 0x7F.
inline bool is_terminal_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7F;
}

// The text with every such byte written as an escape \xNN (ESC as \x1b):
// a message that quotes an input line or value cannot clear the terminal
// (ESC [2J), move its cursor or break the line it stands on.
inline std::string shown_as_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!is_terminal_control(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class Screen {
 public:
  Screen() : out_(&std::cout) {}
  explicit Screen(std::ostream& out) : out_(&out) {}
  void redirect(std::ostream& out) { out_ = &out; }
  // One record: the text, its control bytes shown as escapes, and a line end.
  void write_line(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), is_terminal_control))
      *out_ << shown_as_text(text) << '\n';
    else
      *out_ << text << '\n';
  }
  void flush() { out_->flush(); }

 private:
  std::ostream* out_;
};

}  // namespace linac
