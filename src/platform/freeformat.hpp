// Free-format (list-directed) input: items separated by blanks (tabs count
// as blanks; commas separate items too). Integers are strict (an optional
// sign and digits only); reals accept 10, 10., .5, 1e3, 1.5D3, 1.5d-3; a
// text item is cut to the length asked for. Every error stops the run with
// a message naming the file, the line and the offending item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linac {

class Units;

// The items of one line. Asking for more items than the line holds is an
// input error, named " input error in FILE line N (label): ..." (without
// the parentheses for an empty label, such as a lattice keyword). The
// line's text is kept and its items are read where they stand in it.
class FreeLine {
 public:
  FreeLine(std::string_view line, std::string file, int line_no, std::string_view label = {});
  // Takes the next line of the same file, keeping the room of this one: a
  // reader of many lines makes no allocation per line.
  void reset(std::string_view line, int line_no);
  std::int32_t read_int();
  double read_real();
  std::string read_text(std::size_t len);  // first len characters of the next item
  bool at_end() const;                      // no item left
  std::size_t items_left() const;
  // Counting mode: reads up to max numbers, stopping at the end of the line
  // or at the first item that is not a number; returns how many were read.
  int read_reals_counting(double* out, int max);
  const std::string& file() const { return file_; }
  int line_number() const { return line_no_; }

 private:
  template <class T>
  T read_number(std::optional<T> (*parse)(std::string_view), const char* kind);
  void split();
  std::string_view item(std::size_t k) const;
  std::string where() const;

  struct Item {
    std::uint32_t begin;  // place in the line
    std::uint32_t size;
  };
  std::string line_;
  std::vector<Item> items_;
  std::size_t next_ = 0;
  std::string file_;
  int line_no_;
  std::string label_;
};

// The items of one line, for the readers of many lines such as particle
// files: the items, the errors and their messages are FreeLine's (without a
// label), but nothing is listed per line; each number is found and
// converted in one walk over its bytes, taken in words.
class LineItems {
 public:
  explicit LineItems(const std::string& file) : file_(&file) {}
  // The line is copied into room kept from line to line, with zero bytes
  // after it.
  void reset(std::string_view line, int line_no);
  // The line is read where it stands: it must be a line of a TextIn, with
  // its slack after it (see kLineSlack), and stay in place while it is read.
  void reset_in_place(std::string_view line, int line_no);
  bool at_end() const { return p_ == end_; }  // no item left
  std::int32_t read_int();
  // Reads up to max reals, stopping at the end of the line; returns how
  // many were read. An item that is not a real number stops the run.
  int read_reals(double* out, int max);
  // How many of the items left on the line read as real numbers (words
  // are not counted); nothing is taken.
  int numbers_left() const;

 private:
  void skip_separators();
  std::string_view take_item();
  [[noreturn]] void bad(std::string_view item, const char* kind) const;

  const std::string* file_;
  std::vector<char> text_;   // the line, then zero bytes
  const char* p_ = nullptr;  // the next item (a comma: an empty item), or end_
  const char* end_ = nullptr;
  bool after_comma_ = true;
  int line_no_ = 0;
  int item_no_ = 0;  // items taken from the line
};

// A file read item by item across lines: a read continues on the next line
// when the current one is used up; blank lines are skipped.
class FreeStream {
 public:
  FreeStream(const Units& units, std::string_view name);
  ~FreeStream();
  FreeStream(const FreeStream&) = delete;
  FreeStream& operator=(const FreeStream&) = delete;
  std::int32_t read_int();
  double read_real();
  // The first number of the next line that holds an item; the rest of that
  // line is skipped. Empty at the end of the file.
  std::optional<double> next_line_first_real();
  bool at_end();  // no item left in the file
  // The next read starts on a new line: the items left on the current line
  // are dropped (a read statement that begins a new record).
  void next_record();
  const std::string& file() const;
  int line_number() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Item parsing shared by the readers; nullopt when the text is not a number
// of that kind.
std::optional<std::int32_t> parse_int_item(std::string_view item);
std::optional<double> parse_real_item(std::string_view item);

// Stops the run on an error in line line_no of the text file `file`:
// " input error in FILE line N: " followed by `what`.
[[noreturn]] void input_error(const std::string& file, int line_no, const std::string& what);

}  // namespace linac
