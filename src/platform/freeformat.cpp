#include "platform/freeformat.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/fatal.hpp"
#include "platform/units.hpp"

namespace linac {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The bytes that end an item: the blanks and the comma.
constexpr auto kItemEnd = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>(' ')] = t[static_cast<unsigned char>('\t')] = true;
  t[static_cast<unsigned char>('\r')] = t[static_cast<unsigned char>(',')] = true;
  return t;
}();
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Splits the line into items. Blanks and tabs separate items; a comma does
// too, and a comma that follows another comma (or opens the line) stands
// for an empty item, which no number read accepts. A comma at the end of the
// line adds nothing. The items are kept as places in the line's text.
void FreeLine::split() {
  items_.clear();
  const char* const begin = line_.data();
  const char* const end = begin + line_.size();
  bool after_comma = true;  // the line start counts as a separator
  const char* p = begin;
  while (p != end) {
    const char c = *p;
    if (is_blank(c)) {
      ++p;
    } else if (c == ',') {
      if (after_comma) items_.push_back(Item{static_cast<std::uint32_t>(p - begin), 0});
      after_comma = true;
      ++p;
    } else {
      const char* q = p + 1;
      while (q != end && !kItemEnd[static_cast<unsigned char>(*q)]) ++q;
      items_.push_back(Item{static_cast<std::uint32_t>(p - begin), static_cast<std::uint32_t>(q - p)});
      after_comma = false;
      p = q;
    }
  }
}

namespace {

// where: "FILE line N", or "FILE line N (label)".
[[noreturn]] void bad_item(const std::string& where, std::string_view item, const char* kind) {
  fatal(" input error in " + where + ": '" + std::string(item) + "' is not " + kind);
}

[[noreturn]] void missing_item(const std::string& where, std::size_t item_no, const char* kind) {
  fatal(" input error in " + where + ": item " + std::to_string(item_no) + " missing, " + kind + " expected");
}

constexpr const char* kInt = "an integer";
constexpr const char* kReal = "a real number";
constexpr const char* kText = "a text";

}  // namespace

void input_error(const std::string& file, int line_no, const std::string& what) {
  fatal(" input error in " + file + " line " + std::to_string(line_no) + ": " + what);
}

std::optional<std::int32_t> parse_int_item(std::string_view item) {
  std::size_t i = 0;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  if (i == item.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < item.size(); ++i) {
    if (!is_digit(item[i])) return std::nullopt;
    v = v * 10 + (item[i] - '0');
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

namespace {

// The full walk of the grammar for the items the direct conversion does
// not take whole: a D exponent, a value beyond the range of doubles, and
// every text that is not a number.
std::optional<double> parse_real_walk(std::string_view item) {
  std::size_t i = 0;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  const std::size_t mant_start = i;
  int digits = 0;
  int lead_exp = 0;        // decimal exponent of the first non-zero digit, without the exponent part
  bool seen_nonzero = false;
  int int_digits = 0;
  while (i < item.size() && is_digit(item[i])) {
    if (item[i] != '0' && !seen_nonzero) seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++digits;
    ++i;
  }
  if (seen_nonzero) lead_exp = int_digits - 1;
  if (i < item.size() && item[i] == '.') {
    ++i;
    int pos = 0;
    while (i < item.size() && is_digit(item[i])) {
      --pos;
      if (item[i] != '0' && !seen_nonzero) {
        seen_nonzero = true;
        lead_exp = pos;
      }
      ++digits;
      ++i;
    }
  }
  if (digits == 0) return std::nullopt;
  long exponent = 0;
  std::size_t letter = std::string_view::npos;  // place of the exponent letter
  if (i < item.size()) {
    const char e = item[i];
    if (e != 'e' && e != 'E' && e != 'd' && e != 'D') return std::nullopt;
    letter = i;
    ++i;
    const std::size_t exp_start = i;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) ++i;
    const std::size_t exp_digits = i;
    while (i < item.size() && is_digit(item[i])) {
      if (i - exp_digits < 9) exponent = exponent * 10 + (item[i] - '0');
      ++i;
    }
    if (i == exp_digits || i != item.size()) return std::nullopt;
    if (item[exp_start] == '-') exponent = -exponent;
  }
  // The unsigned number as from_chars takes it: the bytes of the item, with
  // a Fortran exponent letter D read as E (on a copy, only then).
  std::string_view text = item.substr(mant_start);
  char copy[64];
  std::string long_copy;
  if (letter != std::string_view::npos && (item[letter] == 'd' || item[letter] == 'D')) {
    char* to = copy;
    if (text.size() > sizeof copy) {
      long_copy.assign(text);
      to = long_copy.data();
    } else {
      std::copy(text.begin(), text.end(), copy);
    }
    to[letter - mant_start] = 'e';
    text = std::string_view(to, text.size());
  }
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    if (!seen_nonzero || lead_exp + exponent >= 0) return std::nullopt;  // too large
    v = 0.0;                                                              // below the smallest denormal
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Eight bytes as one little-endian word: the first byte is the lowest.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

constexpr std::uint64_t kBytes01 = 0x0101010101010101ULL;
constexpr std::uint64_t kBytes80 = 0x8080808080808080ULL;

// The top bit of every byte of w that is no decimal digit: adding 0x46
// carries the bytes above '9' into it, subtracting 0x30 wraps those below
// '0' into it. A carry or a borrow reaches only later bytes, after the
// first marked one, so the first mark is always right.
std::uint64_t non_digit_bytes(std::uint64_t w) {
  return ((w + 0x46 * kBytes01) | (w - 0x30 * kBytes01)) & kBytes80;
}

// The value of the first n (1 to 8) decimal digits held as bytes in w:
// shifted up so that the bytes after them leave, the digits are joined
// into pairs, the pairs into fours and the fours into the whole, each step
// one multiplication that adds the upper part scaled into the lower.
std::uint64_t leading_digits_value(std::uint64_t w, int n) {
  w = (w << (8 * (8 - n))) & (0x0F * kBytes01);
  w = w * ((10u << 8) + 1) >> 8;
  w = (w & 0x00FF00FF00FF00FFULL) * ((100u << 16) + 1) >> 16;
  return (w & 0x0000FFFF0000FFFFULL) * ((std::uint64_t{10000} << 32) + 1) >> 32;
}

constexpr std::uint64_t kPow10U64[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The number item that starts at p, with its sign, in a text that ends at
// `end`, followed by kLineSlack readable bytes of which the first ends every
// item (a zero byte or a line end): when its
// mantissa has fewer than eight digits on each side of the point, its
// exponent at most three digits, and its decimal exponent (after the point
// is moved behind the last digit) is within +-22, the integer of its digits
// (below 2^53) and the power of ten are exact doubles, so the one
// multiplication or division rounds the exact value to nearest (ties to
// even), the correctly rounded result a general conversion gives. The item
// must end at `end` or at a byte that ends an item; returns the place where
// it ends and sets `value`, or nullptr for every other text, which the
// general conversion decides. One walk over the bytes, with no bound check:
// the digits on each side of the point are taken eight bytes at a time
// (reaching at most 9 bytes past `end`), the exponent byte by byte.
[[gnu::always_inline]] inline const char* exact_short_value(const char* p, const char* end, double& value) {
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  std::uint64_t w = load8(p);
  const int n = std::countr_zero(non_digit_bytes(w)) / 8;  // 8: no other byte
  if (n == 8) return nullptr;
  p += n;
  int places = 0;  // digits after the point
  std::uint64_t m;
  if (*p == '.') {
    const std::uint64_t f = load8(p + 1);
    places = std::countr_zero(non_digit_bytes(f)) / 8;
    if (places == 8) return nullptr;
    p += 1 + places;
    if (n + places <= 8) {
      // The digits of both sides joined into one word (the point left out)
      // are converted together.
      if (n != 0) w = (w & (~std::uint64_t{0} >> (64 - 8 * n))) | (f << (8 * n));
      else w = f;
      if (n + places == 0) return nullptr;
      m = leading_digits_value(w, n + places);
    } else {
      m = leading_digits_value(w, n) * kPow10U64[places] + leading_digits_value(f, places);
    }
  } else {
    if (n == 0) return nullptr;
    m = leading_digits_value(w, n);
  }
  int e = -places;
  if ((*p | 0x20) == 'e' || (*p | 0x20) == 'd') {
    ++p;
    bool exp_negative = false;
    if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
    if (!is_digit(*p)) return nullptr;
    int exponent = *p++ - '0';
    if (is_digit(*p)) {
      exponent = exponent * 10 + (*p++ - '0');
      if (is_digit(*p)) {
        exponent = exponent * 10 + (*p++ - '0');
        if (is_digit(*p)) return nullptr;
      }
    }
    e += exp_negative ? -exponent : exponent;
  }
  if (p != end && !kItemEnd[static_cast<unsigned char>(*p)]) return nullptr;
  if (e < -22 || e > 22) return nullptr;
  const auto digits = static_cast<double>(m);
  const double v = e >= 0 ? digits * kExactPow10[e] : digits / kExactPow10[-e];
  value = negative ? -v : v;
  return p;
}

// The layout most particle files are written in, [sign]d.ddddddE[sign]dd
// (1PE14.6), taken whole with one word for the mantissa and one for the
// exponent: the digits on both sides of the point are joined into one word
// and converted together, and the value is the one exact_short_value gives
// (the same integer of seven digits and the same power of ten). Returns the
// place where the item ends and sets `value`, or nullptr for any other
// text, which exact_short_value then reads; the same reach past `end`.
[[gnu::always_inline]] inline const char* exact_e_value(const char* p, const char* end, double& value) {
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const std::uint64_t w = load8(p);
  // The first digit moved into the place of the point, behind a zero byte.
  const std::uint64_t digits = (w & ~std::uint64_t{0xFFFF}) | ((w & 0xFF) << 8) | 0x30;
  if (((w >> 8) & 0xFF) != '.' || non_digit_bytes(digits) != 0) return nullptr;
  const std::uint64_t x = load8(p + 8);
  const unsigned letter = static_cast<unsigned>(x & 0xFF) | 0x20;
  const unsigned sign = static_cast<unsigned>(x >> 8) & 0xFF;
  const unsigned d1 = (static_cast<unsigned>(x >> 16) & 0xFF) - '0';
  const unsigned d2 = (static_cast<unsigned>(x >> 24) & 0xFF) - '0';
  if ((letter != 'e' && letter != 'd') || (sign != '+' && sign != '-') || d1 > 9 || d2 > 9) return nullptr;
  const char* const q = p + 12;
  if (q != end && !kItemEnd[static_cast<unsigned char>(*q)]) return nullptr;
  const int exponent = static_cast<int>(d1 * 10 + d2);
  const int e = (sign == '-' ? -exponent : exponent) - 6;
  if (e < -22 || e > 22) return nullptr;
  const auto m = static_cast<double>(leading_digits_value(digits, 8));
  const double v = e >= 0 ? m * kExactPow10[e] : m / kExactPow10[-e];
  value = negative ? -v : v;
  return q;
}

}  // namespace

// Grammar: [sign] (digits [. [digits]] | . digits) [(e|E|d|D) [sign] digits].
// The conversion is correctly rounded; a value beyond the largest double is
// refused, one below the smallest denormal becomes a signed zero. An item
// of few digits and a small exponent is converted exactly where it stands;
// any other is converted by from_chars on its bytes where it stands: what
// from_chars takes whole after a sign and a leading digit or point is an
// item of the grammar.
std::optional<double> parse_real_item(std::string_view item) {
  std::size_t i = 0;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  if (i == item.size() || !(is_digit(item[i]) || item[i] == '.')) return std::nullopt;
  const char* end = item.data() + item.size();
  double v = 0.0;
  if (item.size() <= 32) {
    // A short item is read on a copy followed by zero bytes.
    char text[32 + kLineSlack] = {};
    std::memcpy(text, item.data(), item.size());
    if (exact_short_value(text, text + item.size(), v) == text + item.size()) return v;
  }
  const auto r = std::from_chars(item.data() + i, end, v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == end) return negative ? -v : v;
  return parse_real_walk(item);
}

// ---------------------------------------------------------------- FreeLine

FreeLine::FreeLine(std::string_view line, std::string file, int line_no, std::string_view label)
    : line_(line), file_(std::move(file)), line_no_(line_no), label_(label) {
  split();
}

void FreeLine::reset(std::string_view line, int line_no) {
  line_.assign(line);
  line_no_ = line_no;
  next_ = 0;
  split();
}

std::string FreeLine::where() const {
  std::string w = file_ + " line " + std::to_string(line_no_);
  if (!label_.empty()) w += " (" + label_ + ")";
  return w;
}

bool FreeLine::at_end() const { return next_ >= items_.size(); }

std::size_t FreeLine::items_left() const { return items_.size() - next_; }

std::string_view FreeLine::item(std::size_t k) const {
  return std::string_view(line_).substr(items_[k].begin, items_[k].size);
}

// The next item as a number of the kind `parse` accepts.
template <class T>
T FreeLine::read_number(std::optional<T> (*parse)(std::string_view), const char* kind) {
  if (at_end()) missing_item(where(), next_ + 1, kind);
  const std::string_view text = item(next_);
  const auto v = parse(text);
  if (!v) bad_item(where(), text, kind);
  ++next_;
  return *v;
}

std::int32_t FreeLine::read_int() { return read_number(parse_int_item, kInt); }

double FreeLine::read_real() { return read_number(parse_real_item, kReal); }

std::string FreeLine::read_text(std::size_t len) {
  if (at_end()) missing_item(where(), next_ + 1, kText);
  return std::string(item(next_++).substr(0, len));
}

int FreeLine::read_reals_counting(double* out, int max) {
  int n = 0;
  while (n < max && !at_end()) {
    const auto v = parse_real_item(item(next_));
    if (!v) break;
    out[n++] = *v;
    ++next_;
  }
  return n;
}

// ---------------------------------------------------------------- LineItems

void LineItems::reset(std::string_view line, int line_no) {
  // The room grows to the longest line and keeps kLineSlack zero bytes after
  // the text: the numbers are read in words with no bound check per byte.
  if (text_.size() < line.size() + kLineSlack) text_.resize(line.size() + kLineSlack);
  if (!line.empty()) std::memcpy(text_.data(), line.data(), line.size());
  std::memset(text_.data() + line.size(), 0, kLineSlack);
  reset_in_place(std::string_view(text_.data(), line.size()), line_no);
}

void LineItems::reset_in_place(std::string_view line, int line_no) {
  p_ = line.data();
  end_ = p_ + line.size();
  after_comma_ = true;  // the line start counts as a separator
  line_no_ = line_no;
  item_no_ = 0;
  skip_separators();
}

// Moves p_ to the next item as FreeLine::split finds it: blanks are passed,
// a comma after an item is passed, and a comma after a comma (or at the
// line start) is an empty item.
void LineItems::skip_separators() {
  while (p_ != end_) {
    const char c = *p_;
    if (is_blank(c)) {
      ++p_;
    } else if (c == ',') {
      if (after_comma_) return;
      after_comma_ = true;
      ++p_;
    } else {
      return;
    }
  }
}

// The next item whole, p_ moved to the item after it.
std::string_view LineItems::take_item() {
  const char* const begin = p_;
  if (*p_ == ',') {
    ++p_;  // an empty item; the separator state stays after a comma
  } else {
    while (p_ != end_ && !kItemEnd[static_cast<unsigned char>(*p_)]) ++p_;
    after_comma_ = false;
  }
  const std::string_view item(begin, *begin == ',' ? 0 : static_cast<std::size_t>(p_ - begin));
  ++item_no_;
  skip_separators();
  return item;
}

void LineItems::bad(std::string_view item, const char* kind) const {
  bad_item(*file_ + " line " + std::to_string(line_no_), item, kind);
}

std::int32_t LineItems::read_int() {
  if (at_end()) missing_item(*file_ + " line " + std::to_string(line_no_), item_no_ + 1, kInt);
  const std::string_view item = take_item();
  const auto v = parse_int_item(item);
  if (!v) bad(item, kInt);
  return *v;
}

int LineItems::read_reals(double* out, int max) {
  int n = 0;
  while (n < max && p_ != end_) {
    // A run of short numbers separated by blanks is converted where it
    // stands, with the place in the line and the item count kept in
    // registers; a comma, the end of the line or any other item ends it.
    const char* p = p_;
    const char* const end = end_;
    int taken = 0;
    while (n < max) {
      double v;
      const char* q = exact_e_value(p, end, v);
      if (q == nullptr) q = exact_short_value(p, end, v);
      if (q == nullptr) break;
      out[n++] = v;
      ++taken;
      while (*q == ' ') ++q;  // the zero bytes after the line stop it
      p = q;
      if (p == end || *p == ',' || *p == '\t' || *p == '\r') break;
    }
    if (taken != 0) {
      p_ = p;
      after_comma_ = false;
      item_no_ += taken;
      skip_separators();
      continue;
    }
    // Any other item goes whole through parse_real_item.
    const std::string_view item = take_item();
    const auto parsed = parse_real_item(item);
    if (!parsed) bad(item, kReal);
    out[n++] = *parsed;
  }
  return n;
}

int LineItems::numbers_left() const {
  LineItems rest(*file_);
  rest.p_ = p_;
  rest.end_ = end_;
  rest.after_comma_ = after_comma_;
  int n = 0;
  while (!rest.at_end())
    if (parse_real_item(rest.take_item())) ++n;
  return n;
}

// ---------------------------------------------------------------- FreeStream

struct FreeStream::Impl {
  Impl(const Units& units, std::string_view name) : in(units, name), line(std::string_view{}, in.name(), 0) {}
  TextIn in;
  FreeLine line;       // the current line and its items not yet taken
  bool fresh = false;  // no item of the current line has been taken yet

  // Loads the next line that holds an item; false at the end of the file.
  bool load_next() {
    std::string_view text;
    while (in.next_line(text)) {
      line.reset(text, in.line_number());
      fresh = true;
      if (!line.at_end()) return true;
    }
    return false;
  }
  // The current line with an item available, loading lines as needed; at
  // the end of the file the read of `kind` fails.
  FreeLine& take(const char* kind) {
    if (line.at_end() && !load_next())
      input_error(in.name(), in.line_number(), std::string("end of file, ") + kind + " expected");
    fresh = false;
    return line;
  }
};

FreeStream::FreeStream(const Units& units, std::string_view name)
    : impl_(std::make_unique<Impl>(units, name)) {}

FreeStream::~FreeStream() = default;

std::int32_t FreeStream::read_int() { return impl_->take(kInt).read_int(); }

double FreeStream::read_real() { return impl_->take(kReal).read_real(); }

std::optional<double> FreeStream::next_line_first_real() {
  // A line already loaded but untouched (by at_end) is the next line.
  if (!(impl_->fresh && !impl_->line.at_end())) {
    if (!impl_->load_next()) return std::nullopt;
  }
  const double v = impl_->line.read_real();
  impl_->line.reset(std::string_view{}, impl_->in.line_number());
  impl_->fresh = false;
  return v;
}

bool FreeStream::at_end() {
  if (!impl_->line.at_end()) return false;
  return !impl_->load_next();
}

void FreeStream::next_record() {
  // A line loaded ahead (by at_end) whose items are all still there is
  // already the new record.
  if (impl_->fresh) return;
  impl_->line.reset(std::string_view{}, impl_->in.line_number());
  impl_->fresh = false;
}

const std::string& FreeStream::file() const { return impl_->in.name(); }

int FreeStream::line_number() const { return impl_->in.line_number(); }

}  // namespace linac
