#include "platform/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/fatal.hpp"
#include "platform/units.hpp"

namespace linac {

namespace {

// ---------------------------------------------------------------------------
// Number editing. Each routine appends the text of one field of width w to
// a buffer, or w asterisks when the value does not fit, and returns whether
// the value was written as a number. The digits come from exact
// conversions with a precision, which round the exact binary value to
// nearest, ties to even (the rounding of the gfortran run time): {fmt}'s
// fixed presentation for F and list-directed items, std::to_chars for the
// significant digits of E and D.

using Buf = fmt::memory_buffer;

void append(Buf& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void append_repeated(Buf& out, char c, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  std::fill(out.data() + at, out.data() + at + n, c);
}

bool put_stars(Buf& out, int w) {
  append_repeated(out, '*', static_cast<std::size_t>(w));
  return false;
}

// The text right-justified in w columns, or asterisks when it is wider.
bool put_justified(Buf& out, std::string_view s, int w) {
  if (static_cast<int>(s.size()) > w) return put_stars(out, w);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(w));
  char* p = std::fill_n(out.data() + at, static_cast<std::size_t>(w) - s.size(), ' ');
  std::copy(s.begin(), s.end(), p);
  return true;
}

std::string_view view(const Buf& b) { return {b.data(), b.size()}; }

// Infinity and NaN as gfortran writes them in an F, E or D field; never a
// number.
bool edit_non_finite(Buf& out, double x, int w) {
  if (std::isnan(x)) {
    put_justified(out, "NaN", w);
  } else if (std::signbit(x)) {
    put_justified(out, w >= 9 ? "-Infinity" : "-Inf", w);  // asterisks below 4 columns
  } else {
    put_justified(out, w >= 8 ? "Infinity" : "Inf", w);
  }
  return false;
}

// |x| rounded to a multiple of 10^j (j >= 1) and divided by 10^j: the
// integer part of |x| is exact in decimal, and the fraction only matters to
// tell a tie from a value above it.
std::string round_left_of_point(double a, int j) {
  double ip = std::trunc(a);
  bool has_fraction = a != ip;
  std::string int_digits = fmt::format("{:.0f}", ip);
  std::size_t len = int_digits.size();
  std::size_t ju = static_cast<std::size_t>(j);
  if (len < ju) int_digits.insert(0, ju - len, '0');
  std::string head = len > ju ? int_digits.substr(0, len - ju) : std::string("0");
  std::string tail = int_digits.substr(int_digits.size() - ju);
  std::string half(ju, '0');
  half[0] = '5';
  int cmp = tail.compare(half);
  bool up = cmp > 0 || (cmp == 0 && (has_fraction || (head.back() - '0') % 2 == 1));
  if (up) {
    std::size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0)
      head.insert(0, 1, '1');
    else
      ++head[i - 1];
  }
  return head;
}

// Appends the digits of |x| * 10^k rounded to d decimals: "ddd.ddd" with at
// least one digit before the point (possibly "0"). The decimal point of |x|
// rounded to d+k decimals is moved k places, so the scaling itself is exact.
void fixed_digits(double a, int d, int k, Buf& out) {
  Buf digits;  // an integer N; the value is N * 10^-d
  if (d + k >= 0) {
    fmt::format_to(fmt::appender(digits), "{:.{}f}", a, d + k);
    if (d + k > 0) {  // drop the point, which stands d+k places from the end
      char* point = digits.data() + digits.size() - (d + k) - 1;
      std::copy(point + 1, digits.data() + digits.size(), point);
      digits.resize(digits.size() - 1);
    }
  } else {
    append(digits, round_left_of_point(a, -(d + k)));
  }
  const std::string_view n = view(digits);
  long long before = static_cast<long long>(n.size()) - d;
  if (before <= 0) {
    append_repeated(out, '0', 1);
    out.push_back('.');
    append_repeated(out, '0', static_cast<std::size_t>(-before));
    append(out, n);
    return;
  }
  const auto b = static_cast<std::size_t>(before);
  std::size_t nz = 0;  // leading zeros of the integer part, one is kept
  while (nz + 1 < b && n[nz] == '0') ++nz;
  append(out, n.substr(nz, b - nz));
  out.push_back('.');
  append(out, n.substr(b));
}

// A number's text (with its sign when neg) right-justified in w columns;
// zero_point: it begins "0." (after the sign), and that zero is optional:
// it goes when the field is one column short.
bool put_number(Buf& out, Buf& text, bool neg, bool zero_point, int w) {
  std::string_view t = view(text);
  if (static_cast<int>(t.size()) > w && zero_point) {
    if (neg) text[1] = '-';
    t = view(text).substr(1);
  }
  return put_justified(out, t, w);
}

// Fw.d with scale factor k.
bool edit_f(Buf& out, double x, int w, int d, int k) {
  if (!std::isfinite(x)) return edit_non_finite(out, x, w);
  bool neg = std::signbit(x);
  // The run time never writes a number in one column, nor a negative one
  // in two.
  if (w == 1 || (w == 2 && neg)) return put_stars(out, w);
  Buf s;
  if (neg) s.push_back('-');
  fixed_digits(std::fabs(x), d, k, s);
  const std::string_view body = view(s).substr(neg ? 1 : 0);
  const bool zero_point = body.size() >= 2 && body[0] == '0' && body[1] == '.';
  return put_number(out, s, neg, zero_point, w);
}

// The decimal exponent of a text of {fmt}'s exponent presentation
// ("d.ddde+XX"), starting after the letter.
int exponent_of(std::string_view s) {
  int e = 0;
  for (std::size_t i = 1; i < s.size(); ++i) e = e * 10 + (s[i] - '0');
  return s[0] == '-' ? -e : e;
}

// The decimal exponent after the letter: letter, sign and two digits, or
// sign and three digits without the letter.
void put_exponent(Buf& m, char letter, int exp10, int min_digits, bool letter_always) {
  const int ae = std::abs(exp10);
  const bool three = ae > 99 && !letter_always;
  if (!three) m.push_back(letter);
  m.push_back(exp10 < 0 ? '-' : '+');
  char digits[12];
  const auto r = std::to_chars(digits, digits + sizeof digits, ae);
  const auto n = static_cast<int>(r.ptr - digits);
  append_repeated(m, '0', static_cast<std::size_t>(std::max(0, (three ? 3 : min_digits) - n)));
  m.append(digits, r.ptr);
}

// The first n significant digits of a > 0, rounded to nearest on its exact
// binary value (ties to even), from the standard library's exponent
// conversion with a precision ("d.ddde+XX", no point for one digit; the C
// library's rounding by the language's rule): the digits are kept, the
// point and the exponent taken out. Returns e10 with a = d1.d2d3... * 10^e10.
int significant_digits(double a, int n, Buf& digits) {
  // n digits, the point, the letter, the sign and at most three exponent digits.
  digits.resize(static_cast<std::size_t>(n) + 7);
  char* const first = digits.data();
  char* const end = std::to_chars(first, first + digits.size(), a, std::chars_format::scientific, n - 1).ptr;
  char* e = end - 1;
  while (*e != 'e') --e;
  const int exp10 = exponent_of(std::string_view(e + 1, static_cast<std::size_t>(end - e - 1)));
  if (n > 1) std::copy(first + 2, e, first + 1);
  digits.resize(static_cast<std::size_t>(n));
  return exp10;
}

// Ew.d or Dw.d (letter) with scale factor k. Writes nothing and sets
// bad_scale when the scale factor does not suit d (the caller reports it).
bool edit_e(Buf& out, double x, int w, int d, int k, char letter, bool& bad_scale) {
  bad_scale = false;
  // Significant digits: d + k for k <= 0 (0.00ddd), d + 1 for k > 0 (dd.ddd).
  if (k <= -d || k > d + 1) {
    bad_scale = true;
    return true;
  }
  if (!std::isfinite(x)) return edit_non_finite(out, x, w);
  const int nsig = k <= 0 ? d + k : d + 1;
  const bool neg = std::signbit(x);
  if (w == 1 || (w == 2 && neg)) return put_stars(out, w);
  const double a = std::fabs(x);
  Buf digits;
  int exp10 = 0;
  if (a == 0.0) {
    append_repeated(digits, '0', static_cast<std::size_t>(nsig));
  } else {
    exp10 = significant_digits(a, nsig, digits) + 1 - k;  // value = 0.d1d2... * 10^(e10+1)
  }
  const int ae = std::abs(exp10);
  if (ae > 999) return put_stars(out, w);
  // The mantissa with its sign, point and exponent, composed in place.
  const std::size_t un = static_cast<std::size_t>(nsig);
  const std::size_t len = (neg ? 1 : 0) + (k <= 0 ? 2 + static_cast<std::size_t>(-k) : 1) + un + 4;
  Buf m;
  m.resize(len);
  char* p = m.data();
  if (neg) *p++ = '-';
  const char* dv = digits.data();
  if (k <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -k, '0');
    p = std::copy(dv, dv + un, p);
  } else {
    p = std::copy(dv, dv + k, p);
    *p++ = '.';
    p = std::copy(dv + k, dv + un, p);
  }
  if (ae <= 99) {
    *p++ = letter;
    *p++ = exp10 < 0 ? '-' : '+';
  } else {
    *p++ = exp10 < 0 ? '-' : '+';
    *p++ = static_cast<char>('0' + ae / 100);
  }
  *p++ = static_cast<char>('0' + ae / 10 % 10);
  *p++ = static_cast<char>('0' + ae % 10);
  return put_number(out, m, neg, k <= 0, w);
}

// Iw or Iw.m (m < 0 when absent).
bool edit_i(Buf& out, long long v, int w, int m) {
  if (m == 0 && v == 0) {
    append_repeated(out, ' ', static_cast<std::size_t>(w));
    return true;
  }
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, mag);
  const auto nd = static_cast<int>(res.ptr - buf);
  const int len = std::max(nd, m) + (v < 0 ? 1 : 0);
  if (len > w) return put_stars(out, w);
  append_repeated(out, ' ', static_cast<std::size_t>(w - len));
  if (v < 0) out.push_back('-');
  if (m > nd) append_repeated(out, '0', static_cast<std::size_t>(m - nd));
  out.append(buf, res.ptr);
  return true;
}

// ---------------------------------------------------------------------------
// Whether a value is written as a number by a descriptor (true) or fills
// its field with asterisks or shows Inf or NaN (false), decided without
// editing the text except within a hair of the edge of the field.

// Iw or Iw.m: the digits (at least m) and the sign within w columns; Iw.0
// of zero is a blank field.
bool int_fits(long long v, int w, int m) {
  if (m == 0 && v == 0) return true;
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  int digits = 1;
  while (mag >= 10) {
    mag /= 10;
    ++digits;
  }
  return std::max(digits, m) + (v < 0 ? 1 : 0) <= w;
}

// Fw.d with scale factor k: |x| 10^k rounded to d decimals needs fewer than
// p = w - 1 - d - (1 if negative) digits before the point, i.e. it stays
// below 10^p (p = 0: below 1, written ".ddd" without its zero). The edge in
// |x| is 10^(p-k) - 0.5 10^-(d+k); a value within a relative 1e-9 of it is
// decided by its rounded digits.
bool fixed_fits(double x, int w, int d, int k) {
  if (!std::isfinite(x)) return false;
  const bool neg = std::signbit(x);
  if (w == 1 || (w == 2 && neg)) return false;
  const int p = w - 1 - d - (neg ? 1 : 0);
  if (p < 0) return false;
  const double a = std::fabs(x);
  const double edge = std::pow(10.0, p - k) - 0.5 * std::pow(10.0, -(d + k));
  if (a < edge * (1.0 - 1e-9)) return true;
  if (a > edge * (1.0 + 1e-9)) return false;
  Buf digits;
  fixed_digits(a, d, k, digits);
  std::string_view body = view(digits);
  if (body.size() >= 2 && body[0] == '0' && body[1] == '.') body.remove_prefix(1);
  return static_cast<int>(body.size()) + (neg ? 1 : 0) <= w;
}

// Ew.d or Dw.d with scale factor k: the width does not depend on the value
// (d + 2 mantissa characters with the point, four of exponent, the sign;
// the zero of "0.ddd" may go), only on its sign, so long as the decimal
// exponent has at most three digits. A scale factor that does not suit d
// is the writer's stop, not a misfit.
bool exp_fits(double x, int w, int d, int k) {
  if (k <= -d || k > d + 1) return true;
  if (!std::isfinite(x)) return false;
  if (std::abs(k) > 600) {  // exponents beyond three digits come within reach
    bool bad = false;
    Buf field;
    return edit_e(field, x, w, d, k, 'E', bad);
  }
  const bool neg = std::signbit(x);
  if (w == 1 || (w == 2 && neg)) return false;
  int need = (neg ? 1 : 0) + d + 2 + 4;
  if (need > w && k <= 0) --need;
  return need <= w;
}

// ---------------------------------------------------------------------------
// List-directed editing of reals: 1PGw.dEe with w = 25, d = 17, e = 3 for
// 64-bit reals and w = 16, d = 9, e = 2 for 32-bit reals.
void list_real(Buf& out, double x, int w, int d, int e) {
  if (std::isnan(x)) {
    put_justified(out, "NaN", w);
    return;
  }
  if (std::isinf(x)) {
    put_justified(out, x < 0 ? "-Infinity" : "Infinity", w);
    return;
  }
  bool neg = std::signbit(x);
  double a = std::fabs(x);
  int trail = e + 2;  // the blanks that stand for the exponent in fixed form
  Buf body;
  if (neg) body.push_back('-');
  if (a == 0.0) {
    fmt::format_to(fmt::appender(body), "{:.{}f}", 0.0, d - 1);
  } else {
    Buf s;
    fmt::format_to(fmt::appender(s), "{:.{}e}", a, d - 1);
    const std::string_view t = view(s);
    const std::size_t epos = t.find('e');
    const int e10 = exponent_of(t.substr(epos + 1));
    if (e10 >= -1 && e10 < d) {
      fmt::format_to(fmt::appender(body), "{:#.{}f}", a, d - 1 - e10);
    } else {
      append(body, t.substr(0, epos));
      put_exponent(body, 'E', e10, e, true);
      trail = 0;
    }
  }
  put_justified(out, view(body), w - trail);
  append_repeated(out, ' ', static_cast<std::size_t>(trail));
}

// ---------------------------------------------------------------------------
// The parsed format: a flat list of instructions; groups are bracketed by
// GroupStart/GroupEnd, which point at each other.

enum class Op { GroupStart, GroupEnd, Int, Fixed, Exp, Text, Skip, SkipLeft, Tab, Literal, Slash, Scale };

struct Instr {
  explicit Instr(Op o) : op(o) {}
  Op op;
  int repeat = 1;   // data descriptors, slash; group count for GroupStart
  int w = -1;       // field width (-1: A without width)
  int d = -1;       // decimals
  int m = -1;       // minimum digits of Iw.m
  int n = 0;        // X/TR/TL/T count, scale factor
  char letter = 'E';
  int partner = -1; // matching GroupStart/GroupEnd
  std::string text; // literal
};

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  std::vector<Instr> parse(int& reversion) {
    skip_blanks();
    if (!eat('(')) fail("it does not begin with \"(\"");
    std::vector<Instr> code;
    reversion = 0;
    parse_list(code, 1, reversion);
    skip_blanks();
    if (i_ != t_.size()) fail("text after the closing bracket");
    return code;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    fatal(" malformed format \"" + std::string(t_) + "\": " + why + " (column " + std::to_string(i_ + 1) + ")");
  }
  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  char peek() {
    skip_blanks();
    if (i_ >= t_.size()) return '\0';
    char c = t_[i_];
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  bool eat(char c) {
    if (peek() == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_digit() {
    char c = peek();
    return c >= '0' && c <= '9';
  }
  int number() {
    if (!at_digit()) fail("a number is missing");
    long long v = 0;
    while (at_digit()) {
      v = v * 10 + (t_[i_] - '0');
      if (v > 1000000) fail("a number is too large");
      ++i_;
    }
    return static_cast<int>(v);
  }
  int width() {
    int w = number();
    if (w <= 0) fail("a field width must be positive");
    return w;
  }

  // Items up to the closing bracket of the current level (consumed).
  void parse_list(std::vector<Instr>& code, int depth, int& reversion) {
    if (eat(')')) return;  // empty format "()"
    bool need_sep = false;
    bool after_slash = false;  // a comma may follow a slash
    for (;;) {
      char c = peek();
      if (c == '\0') fail("the closing bracket is missing");
      if (c == ')') {
        ++i_;
        return;
      }
      if (c == ',') {
        if (!need_sep && !after_slash) fail("an item is missing before a comma");
        after_slash = false;
        ++i_;
        need_sep = false;
        if (peek() == ')') fail("an item is missing after a comma");
        continue;
      }
      if (c == '/') {
        ++i_;
        code.push_back(Instr{Op::Slash});
        need_sep = false;
        after_slash = true;
        continue;
      }
      if (need_sep) fail("a comma is missing");
      after_slash = false;
      need_sep = parse_item(code, depth, reversion);
      if (!need_sep) after_slash = true;
    }
  }

  // One item; returns whether a separator must follow it.
  bool parse_item(std::vector<Instr>& code, int depth, int& reversion) {
    char c = peek();
    if (c == '\'' || c == '"') {
      Instr lit{Op::Literal};
      lit.text = literal(c);
      code.push_back(std::move(lit));
      return true;
    }
    bool has_count = false;
    bool negative = false;
    int count = 1;
    if (c == '-' || c == '+') {
      negative = c == '-';
      ++i_;
      if (!at_digit()) fail("a sign must be followed by a scale factor");
      count = number();
      if (peek() != 'P') fail("a sign must be followed by a scale factor");
      has_count = true;
    } else if (at_digit()) {
      count = number();
      has_count = true;
    }
    c = peek();
    if (c == 'P') {
      if (!has_count) fail("P needs a scale factor before it");
      ++i_;
      Instr sc{Op::Scale};
      sc.n = negative ? -count : count;
      code.push_back(sc);
      // A descriptor may follow the scale factor without a comma.
      char nx = peek();
      if (nx == ',' || nx == ')' || nx == '/' || nx == '\0') return true;
      return parse_item(code, depth, reversion);
    }
    if (has_count && count == 0) fail("a repeat count must be positive");
    if (c == '/') {  // r/ : r record ends
      ++i_;
      for (int r = 0; r < count; ++r) code.push_back(Instr{Op::Slash});
      return false;
    }
    if (c == '(') {
      ++i_;
      std::size_t start = code.size();
      if (depth == 1) reversion = static_cast<int>(start);
      Instr gs{Op::GroupStart};
      gs.repeat = count;
      code.push_back(gs);
      parse_list(code, depth + 1, reversion);
      Instr ge{Op::GroupEnd};
      ge.partner = static_cast<int>(start);
      code[start].partner = static_cast<int>(code.size());
      code.push_back(ge);
      return true;
    }
    if (c == '\'' || c == '"') fail("a literal cannot have a repeat count");
    ++i_;
    Instr in{Op::Int};
    in.repeat = count;
    switch (c) {
      case 'I':
        in.op = Op::Int;
        in.w = width();
        if (eat('.')) in.m = number();
        if (in.m > in.w) fail("I field with more digits than its width");
        break;
      case 'F':
        in.op = Op::Fixed;
        in.w = width();
        if (!eat('.')) fail("F needs a number of decimals");
        in.d = number();
        break;
      case 'E':
      case 'D':
        in.op = Op::Exp;
        in.letter = c;
        in.w = width();
        if (!eat('.')) fail(std::string(1, c) + " needs a number of digits");
        in.d = number();
        break;
      case 'A':
        in.op = Op::Text;
        if (at_digit()) in.w = width();
        break;
      case 'X':
        in.op = Op::Skip;
        in.n = count;
        in.repeat = 1;
        break;
      case 'T': {
        char nx = peek();
        if (has_count) fail("T, TL and TR take no repeat count");
        if (nx == 'R' || nx == 'L') {
          ++i_;
          in.op = nx == 'R' ? Op::Skip : Op::SkipLeft;
        } else {
          in.op = Op::Tab;
        }
        in.n = width();
        break;
      }
      default:
        fail(c == '\0' ? "the closing bracket is missing" : std::string("unknown descriptor \"") + t_[i_ - 1] + "\"");
    }
    code.push_back(std::move(in));
    return true;
  }

  std::string literal(char quote) {
    ++i_;  // opening quote
    std::string s;
    for (;;) {
      if (i_ >= t_.size()) fail("a literal is not closed");
      char c = t_[i_++];
      if (c == quote) {
        if (i_ < t_.size() && t_[i_] == quote) {
          s += quote;
          ++i_;
          continue;
        }
        return s;
      }
      s += c;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// The records being built: the current one in a buffer of its own, each
// appended to the text with its line end when it ends; the column is pos
// (0-based). Moving past the end does not write blanks until something is
// written there.
struct RecordBuilder {
  explicit RecordBuilder(std::string& text) : out(text) {}
  std::string& out;
  Buf rec;
  Buf field;  // a field written over text already in the record
  std::size_t pos = 0;
  std::size_t records = 0;  // records ended so far

  void put(std::string_view s) {
    if (pos >= rec.size()) {  // at or past the end: blanks up to the column, then the text
      append_repeated(rec, ' ', pos - rec.size());
      append(rec, s);
    } else {
      if (rec.size() < pos + s.size()) {
        const std::size_t len = rec.size();
        rec.resize(pos + s.size());
        std::fill(rec.data() + len, rec.data() + rec.size(), ' ');
      }
      std::copy(s.begin(), s.end(), rec.data() + pos);
    }
    pos += s.size();
  }
  // Edits one field of w columns at the column: edit(buffer) appends its
  // text to a buffer; returns what edit returns.
  template <class Edit>
  bool put_field(const Edit& edit) {
    if (pos >= rec.size()) {
      append_repeated(rec, ' ', pos - rec.size());
      const bool r = edit(rec);
      pos = rec.size();
      return r;
    }
    field.clear();
    const bool r = edit(field);
    put(view(field));
    return r;
  }
  void end_record() {
    out.append(rec.data(), rec.size());
    out.push_back('\n');
    rec.clear();
    pos = 0;
    ++records;
  }
};

const char* kind_name(const FmtItem& item) {
  switch (item.index()) {
    case 0: return "an integer";
    case 1: return "a real";
    case 2: return "a real";
    default: return "a text";
  }
}

}  // namespace

struct FortranFormat::Impl {
  std::string text;
  std::vector<Instr> code;
  int reversion = 0;  // index where reversion resumes
};

FortranFormat::FortranFormat(std::string_view text) : impl_(std::make_unique<Impl>()) {
  impl_->text = std::string(text);
  Parser p(impl_->text);
  impl_->code = p.parse(impl_->reversion);
}

FortranFormat::~FortranFormat() = default;
FortranFormat::FortranFormat(FortranFormat&&) noexcept = default;
FortranFormat& FortranFormat::operator=(FortranFormat&&) noexcept = default;

const std::string& FortranFormat::text() const { return impl_->text; }

namespace {

// Walks the format over the items in the order of a write: data(in, scale,
// k) for item k and the descriptor that edits it (false ends the walk),
// other(in) for literals, slashes and positioning, revert() where the items
// left start a new record and the format continues at its reversion point.
// The walk ends at the first data descriptor with no item left, or at the
// end of the format when no item is left.
template <class Data, class Other, class Revert>
void walk_format(const std::vector<Instr>& code, int reversion, const std::string& text,
                 std::span<const FmtItem> items, Data data, Other other, Revert revert) {
  std::size_t next = 0;  // next item
  int scale = 0;
  // Counters of the open groups: (GroupStart index, passes left).
  struct Pass {
    int start;  // GroupStart index
    int left;   // passes left
  };
  fmt::basic_memory_buffer<Pass, 8> groups;
  bool used_since_start = false;
  std::size_t pc = 0;
  for (;;) {
    if (pc == code.size()) {
      if (next == items.size()) return;
      if (!used_since_start)
        fatal(" format \"" + text + "\" has no data descriptor for item " + std::to_string(next + 1));
      revert();
      groups.clear();
      pc = static_cast<std::size_t>(reversion);
      used_since_start = false;
      continue;
    }
    const Instr& in = code[pc];
    switch (in.op) {
      case Op::GroupStart:
        groups.push_back(Pass{static_cast<int>(pc), in.repeat});
        ++pc;
        continue;
      case Op::GroupEnd:
        if (--groups[groups.size() - 1].left > 0) {
          pc = static_cast<std::size_t>(groups[groups.size() - 1].start) + 1;
        } else {
          groups.resize(groups.size() - 1);
          ++pc;
        }
        continue;
      case Op::Scale:
        scale = in.n;
        break;
      case Op::Literal:
      case Op::Slash:
      case Op::Skip:
      case Op::SkipLeft:
      case Op::Tab:
        other(in);
        break;
      default:
        for (int r = 0; r < in.repeat; ++r) {
          if (next == items.size()) return;
          if (!data(in, scale, next)) return;
          ++next;
          used_since_start = true;
        }
        break;
    }
    ++pc;
  }
}

// The real value that a numeric descriptor edits (an integer item as the
// real of the same value).
double real_of(const FmtItem& item) {
  if (const auto* iv = std::get_if<std::int32_t>(&item)) return *iv;
  if (const auto* dv = std::get_if<double>(&item)) return *dv;
  return static_cast<double>(std::get<float>(item));
}

// A real given to I is truncated toward zero; outside the 64-bit range or
// NaN it has no integer (asterisks).
// A numeric descriptor as a format text writes it: "I4", "I4.2", "F12.5",
// "1PE15.5".
std::string descriptor_text(const Instr& in, int scale) {
  if (in.op == Op::Int)
    return in.m >= 0 ? fmt::format("I{}.{}", in.w, in.m) : fmt::format("I{}", in.w);
  const char letter = in.op == Op::Fixed ? 'F' : in.letter;
  return scale != 0 ? fmt::format("{}P{}{}.{}", scale, letter, in.w, in.d) : fmt::format("{}{}.{}", letter, in.w, in.d);
}

// The shortest text that reads back as v.
std::string shortest_text(double v) { return fmt::format("{}", v); }

bool integer_of_real(double v, long long& out) {
  const double t = std::trunc(v);
  if (std::isnan(t) || t < -9.2e18 || t > 9.2e18) return false;
  out = static_cast<long long>(t);
  return true;
}

}  // namespace

std::optional<FieldMisfit> FortranFormat::write_to(std::string& block, std::span<const FmtItem> items,
                                                   std::vector<std::size_t>* record_ends) const {
  const std::string& text = impl_->text;
  RecordBuilder out(block);
  std::optional<FieldMisfit> found;
  auto mismatch = [&](const Instr& in, const FmtItem& item, std::size_t k) {
    const char* want = in.op == Op::Text ? "a text" : "a number";
    fatal(" format \"" + text + "\": item " + std::to_string(k + 1) + " is " + kind_name(item) + " where " +
          want + " is expected");
  };
  auto end_record = [&] {
    out.end_record();
    if (record_ends) record_ends->push_back(block.size());
  };
  auto data = [&](const Instr& in, int scale, std::size_t k) {
    const FmtItem& item = items[k];
    if (in.op == Op::Text) {
      const auto* s = std::get_if<std::string_view>(&item);
      if (!s) mismatch(in, item, k);
      if (in.w < 0) {
        out.put(*s);
      } else if (static_cast<int>(s->size()) >= in.w) {
        out.put(s->substr(0, static_cast<std::size_t>(in.w)));
      } else {
        out.put_field([&](Buf& b) {
          append_repeated(b, ' ', static_cast<std::size_t>(in.w) - s->size());
          append(b, *s);
          return true;
        });
      }
      return true;
    }
    if (std::holds_alternative<std::string_view>(item)) mismatch(in, item, k);
    bool number = true;
    if (in.op == Op::Int) {
      long long iv = 0;
      if (const auto* i32 = std::get_if<std::int32_t>(&item))
        number = out.put_field([&](Buf& b) { return edit_i(b, *i32, in.w, in.m); });
      else if (integer_of_real(real_of(item), iv))
        number = out.put_field([&](Buf& b) { return edit_i(b, iv, in.w, in.m); });
      else
        number = out.put_field([&](Buf& b) { return put_stars(b, in.w); });
    } else if (in.op == Op::Fixed) {
      number = out.put_field([&](Buf& b) { return edit_f(b, real_of(item), in.w, in.d, scale); });
    } else {
      bool bad = false;
      number = out.put_field([&](Buf& b) { return edit_e(b, real_of(item), in.w, in.d, scale, in.letter, bad); });
      if (bad)
        fatal(" format \"" + text + "\": scale factor " + std::to_string(scale) + " does not suit " +
              std::string(1, in.letter) + std::to_string(in.w) + "." + std::to_string(in.d));
    }
    if (!number && !found)
      found = FieldMisfit{k, descriptor_text(in, scale), out.records, std::isfinite(real_of(item))};
    return true;
  };
  auto other = [&](const Instr& in) {
    switch (in.op) {
      case Op::Literal:
        out.put(in.text);
        break;
      case Op::Slash:
        end_record();
        break;
      case Op::Skip:
        out.pos += static_cast<std::size_t>(in.n);
        break;
      case Op::SkipLeft:
        out.pos -= std::min(out.pos, static_cast<std::size_t>(in.n));
        break;
      default:  // Tab
        out.pos = static_cast<std::size_t>(in.n - 1);
        break;
    }
  };
  walk_format(impl_->code, impl_->reversion, text, items, data, other, end_record);
  end_record();
  return found;
}

std::vector<std::string> FortranFormat::write(std::span<const FmtItem> items) const {
  std::string block;
  std::vector<std::size_t> ends;
  write_to(block, items, &ends);
  std::vector<std::string> records;
  records.reserve(ends.size());
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    records.emplace_back(block, from, end - 1 - from);
    from = end;
  }
  return records;
}

std::optional<FieldMisfit> FortranFormat::first_misfit(std::span<const FmtItem> items) const {
  std::optional<FieldMisfit> found;
  std::size_t record = 0;
  auto data = [&](const Instr& in, int scale, std::size_t k) {
    const FmtItem& item = items[k];
    if (in.op == Op::Text || std::holds_alternative<std::string_view>(item)) return true;
    bool fits = true;
    if (in.op == Op::Int) {
      long long iv = 0;
      if (const auto* i32 = std::get_if<std::int32_t>(&item))
        fits = int_fits(*i32, in.w, in.m);
      else
        fits = integer_of_real(real_of(item), iv) && int_fits(iv, in.w, in.m);
    } else {
      const double v = real_of(item);
      fits = in.op == Op::Fixed ? fixed_fits(v, in.w, in.d, scale) : exp_fits(v, in.w, in.d, scale);
    }
    if (!fits) found = FieldMisfit{k, descriptor_text(in, scale), record, std::isfinite(real_of(item))};
    return fits;
  };
  auto other = [&](const Instr& in) {
    if (in.op == Op::Slash) ++record;
  };
  walk_format(impl_->code, impl_->reversion, impl_->text, items, data, other, [&] { ++record; });
  return found;
}

std::optional<ValueMisfit> value_misfit(const FortranFormat& format, std::span<const FmtItem> items,
                                        std::span<const std::string_view> columns) {
  const std::optional<FieldMisfit> bad = format.first_misfit(items);
  if (!bad) return std::nullopt;
  const FmtItem& item = items[bad->item];
  ValueMisfit m;
  m.record = bad->record;
  m.column = bad->item < columns.size() ? std::string(columns[bad->item]) : fmt::format("value {}", bad->item + 1);
  const double v = real_of(item);
  m.value = std::holds_alternative<std::int32_t>(item) ? std::to_string(std::get<std::int32_t>(item)) : shortest_text(v);
  m.finite = std::isfinite(v);
  m.why = m.finite ? fmt::format("does not fit its field {}", bad->descriptor) : std::string("is not a finite number");
  return m;
}

namespace {
constexpr std::string_view kMisfitAdvice =
    " the beam or the lattice holds a value no machine reaches at this place; check the inputs";
}  // namespace

std::optional<FieldFault> field_fault(const FortranFormat& format, std::span<const FmtItem> items,
                                      std::string_view file, std::string_view where,
                                      std::span<const std::string_view> columns) {
  const std::optional<ValueMisfit> m = value_misfit(format, items, columns);
  if (!m) return std::nullopt;
  FieldFault f;
  f.finite = m->finite;
  f.lines = {fmt::format(" {} line of {}: {} = {} {}", file, where, m->column, m->value, m->why),
             std::string(kMisfitAdvice)};
  return f;
}

FieldFault misfit_at_line(const ValueMisfit& misfit, std::string_view file, std::size_t line,
                          std::string_view where) {
  FieldFault f;
  f.finite = misfit.finite;
  const std::string place = where.empty() ? std::string() : fmt::format(" ({})", where);
  f.lines = {fmt::format(" {} line {}{}: {} = {} {}", file, line, place, misfit.column, misfit.value, misfit.why),
             std::string(kMisfitAdvice)};
  return f;
}

void RecordBlock::add(const FortranFormat& format, std::span<const FmtItem> items,
                      std::span<const std::string_view> columns) {
  if (!misfit_) {
    misfit_ = value_misfit(format, items, columns);
    if (misfit_) misfit_->record += records_.size();
  }
  for (auto& r : format.write(items)) records_.push_back(std::move(r));
}

const FortranFormat& FormatCache::get(std::string_view text) {
  auto it = formats_.find(text);
  if (it != formats_.end()) return it->second;
  FortranFormat parsed(text);
  return formats_.emplace(std::string(text), std::move(parsed)).first->second;
}

std::vector<std::string> format_records(std::string_view fmt, std::span<const FmtItem> items) {
  return FortranFormat(fmt).write(items);
}

std::vector<std::string> format_records(std::string_view fmt, std::initializer_list<FmtItem> items) {
  return FortranFormat(fmt).write(items);
}

void write_formatted(Units& units, int unit, const FortranFormat& fmt, std::span<const FmtItem> items) {
  units.write(unit, fmt.write(items));
}

void write_formatted(Units& units, int unit, const FortranFormat& fmt, std::initializer_list<FmtItem> items) {
  units.write(unit, fmt.write(items));
}

void write_formatted(Units& units, int unit, std::string_view fmt, std::initializer_list<FmtItem> items) {
  units.write(unit, FortranFormat(fmt).write(items));
}

void write_formatted(Units& units, int unit, std::string_view fmt, std::span<const FmtItem> items) {
  units.write(unit, FortranFormat(fmt).write(items));
}

std::string list_directed(std::span<const FmtItem> items) {
  if (items.empty()) return {};  // a write without items gives an empty record
  std::string rec = " ";
  Buf field;
  bool prev_text = false;
  bool first = true;
  for (const FmtItem& item : items) {
    bool is_text = std::holds_alternative<std::string_view>(item);
    if (!first && !(prev_text && is_text)) rec += ' ';
    first = false;
    prev_text = is_text;
    if (const auto* s = std::get_if<std::string_view>(&item)) {
      rec += *s;
    } else if (const auto* iv = std::get_if<std::int32_t>(&item)) {
      field.clear();
      edit_i(field, *iv, 11, -1);
      rec += view(field);
    } else if (const auto* dv = std::get_if<double>(&item)) {
      field.clear();
      list_real(field, *dv, 25, 17, 3);
      rec += view(field);
    } else {
      field.clear();
      list_real(field, static_cast<double>(std::get<float>(item)), 16, 9, 2);
      rec += view(field);
    }
  }
  return rec;
}

std::string list_directed(std::initializer_list<FmtItem> items) {
  return list_directed(std::span<const FmtItem>(items.begin(), items.size()));
}

}  // namespace linac
