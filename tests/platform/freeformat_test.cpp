#include "platform/freeformat.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/units.hpp"
#include "scratch_units.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using linac::testing::write_file;

using linac::testing::fatal_message;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ParseIntItem, GoodAndBad) {
  struct Good {
    const char* item;
    std::int32_t value;
  };
  const Good good[] = {{"0", 0},           {"7", 7},           {"+7", 7},
                       {"-7", -7},         {"007", 7},         {"-0", 0},
                       {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const auto& c : good) {
    const auto v = parse_int_item(c.item);
    ASSERT_TRUE(v.has_value()) << c.item;
    EXPECT_EQ(*v, c.value) << c.item;
  }
  // Reals, exponents, stray signs, blanks and values beyond 32 bits are not integers.
  const char* bad[] = {"",   "+",  "-",    "1.0", "1.", "1e3", "--1", "+-1", "1-", "1 ",
                       "x1", "1x", "0x10", "2147483648", "-2147483649", "99999999999999999999"};
  for (const char* item : bad) EXPECT_FALSE(parse_int_item(item).has_value()) << "'" << item << "'";
}

TEST(ParseRealItem, GoodValuesMatchTheCompilersConversion) {
  // The expected values are the compiler's own correctly rounded literals.
  struct Good {
    const char* item;
    double value;
  };
  const Good good[] = {
      {"10", 10.0},          {"10.", 10.0},         {".5", 0.5},           {"-.5e-3", -0.5e-3},
      {"1e3", 1e3},          {"1E+3", 1e3},         {"1.5D3", 1.5e3},      {"1.5d-3", 1.5e-3},
      {"+2", 2.0},           {"-7", -7.0},          {"0.1", 0.1},          {"3.14159265358979323846", 3.14159265358979323846},
      {"1e-310", 1e-310},    {"4.9e-324", 4.9e-324}, {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"0.000000000000000000000000000001e+30", 1.0}, {"1.E0", 1.0}, {"1e007", 1e7},
  };
  for (const auto& c : good) {
    const auto v = parse_real_item(c.item);
    ASSERT_TRUE(v.has_value()) << c.item;
    EXPECT_TRUE(same_bits(*v, c.value)) << c.item << " gave " << *v;
  }
  // Below the smallest denormal: a zero that keeps its sign.
  const auto tiny = parse_real_item("-1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE(same_bits(*tiny, -0.0));
  const auto zero = parse_real_item("-0.0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(same_bits(*zero, -0.0));
}

// Random decimal texts of every length of mantissa (1 to 20 digits, the
// point anywhere or absent) and exponents from none to three digits, with E
// or D: the value is bit for bit the one from_chars gives for the same
// text with an E, the correctly rounded value of the decimal number.
TEST(ParseRealItem, RandomTextsGiveTheCorrectlyRoundedValue) {
  std::mt19937_64 rng(43);
  const std::string file = "f";
  LineItems items(file);
  for (int n = 0; n < 200000; ++n) {
    std::string text = (rng() % 3 == 0) ? "-" : (rng() % 5 == 0) ? "+" : "";
    const int ndigits = 1 + static_cast<int>(rng() % 20);
    const int point = static_cast<int>(rng() % (ndigits + 2)) - 1;  // -1: no point
    for (int k = 0; k < ndigits; ++k) {
      if (k == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    if (point == ndigits) text += '.';
    if (rng() % 4 != 0) {
      text += "eEdD"[rng() % 4];
      const int e = static_cast<int>(rng() % 80) - 40;
      text += e < 0 ? "-" : (rng() % 2 ? "+" : "");
      text += std::to_string(std::abs(e));
    }
    std::string e_form = text;
    for (char& c : e_form)
      if (c == 'd' || c == 'D') c = 'e';
    const std::size_t start = (e_form[0] == '-' || e_form[0] == '+') ? 1 : 0;
    double expected = 0.0;
    std::from_chars(e_form.data() + start, e_form.data() + e_form.size(), expected);
    if (e_form[0] == '-') expected = -expected;
    const auto got = parse_real_item(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << text;
    // The same text within a line, followed by a separator, read in place.
    const std::string in_line = text + (n % 3 == 0 ? "," : n % 3 == 1 ? "\t" : " ") + "1";
    items.reset(in_line, n);
    double two[2] = {};
    ASSERT_EQ(items.read_reals(two, 2), 2) << in_line;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(two[0]), std::bit_cast<std::uint64_t>(expected)) << in_line;
  }
}

// Lines of particle records in the layout particle files are written in
// ("%8d", six "%14.6E", two "%6.1f"), with exponents from -40 to 40 (the
// small ones converted from the seven digits directly, the others not) and
// every exponent letter: each value is bit for bit from_chars' value of its
// text, and a line of such items packed without blanks, ending the line or
// followed by a comma, is read the same.
TEST(LineItems, ParticleRecordLayoutGivesTheCorrectlyRoundedValues) {
  std::mt19937_64 rng(44);
  const std::string file = "lanl_ini.dat";
  LineItems items(file);
  for (int n = 0; n < 20000; ++n) {
    std::vector<std::string> texts;
    texts.push_back(std::to_string(rng() % 1000000));
    for (int k = 0; k < 6; ++k) {
      std::string t = rng() % 2 ? "-" : (rng() % 8 == 0 ? "+" : "");
      t += static_cast<char>('0' + rng() % 10);
      t += '.';
      for (int d = 0; d < 6; ++d) t += static_cast<char>('0' + rng() % 10);
      const int e = static_cast<int>(rng() % 81) - 40;
      t += "EeDd"[rng() % 4];
      t += e < 0 ? '-' : '+';
      t += static_cast<char>('0' + std::abs(e) / 10);
      t += static_cast<char>('0' + std::abs(e) % 10);
      texts.push_back(t);
    }
    texts.push_back(std::to_string(rng() % 100) + "." + std::to_string(rng() % 10));
    texts.push_back(std::to_string(rng() % 300) + ".0");
    std::vector<double> expected;
    for (const auto& t : texts) {
      std::string e_form = t;
      for (char& c : e_form)
        if (c == 'd' || c == 'D') c = 'e';
      const std::size_t start = (e_form[0] == '-' || e_form[0] == '+') ? 1 : 0;
      double v = 0.0;
      std::from_chars(e_form.data() + start, e_form.data() + e_form.size(), v);
      expected.push_back(e_form[0] == '-' ? -v : v);
    }
    const int widths[] = {8, 14, 14, 14, 14, 14, 14, 6, 6};
    std::string padded, packed;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      padded += std::string(widths[k] > static_cast<int>(texts[k].size()) + 1
                                ? widths[k] - texts[k].size()
                                : 1,
                            ' ') +
                texts[k];
      packed += (k == 0 ? "" : n % 2 ? " " : ",") + texts[k];
    }
    for (const std::string& line : {padded, packed, padded + ","}) {
      items.reset(line, n);
      double v[10] = {};
      ASSERT_EQ(items.read_reals(v, 10), 9) << line;
      for (int k = 0; k < 9; ++k)
        ASSERT_TRUE(same_bits(v[k], expected[k])) << line << " item " << k;
    }
  }
}

// The cases where a conversion goes wrong first, against the compiler's
// own correctly rounded literals (hexadecimal where the decimal text is the
// case itself): ties between two doubles, 17 to 20 significant digits,
// the largest and smallest exponents, denormals and signed zeros. Each is
// read alone and within a line, where a separator follows it.
TEST(ParseRealItem, HardCasesAreCorrectlyRounded) {
  struct Hard {
    const char* item;
    double value;
  };
  const Hard hard[] = {
      // Ties: 2^53 + 1 and 2^53 + 3 lie halfway and go to the even neighbour.
      {"9007199254740992", 0x1p53},
      {"9007199254740993", 0x1p53},
      {"9007199254740995", 0x1.0000000000002p53},
      {"9007199254740993.0000000000000001", 0x1.0000000000001p53},  // just above the tie
      {"4503599627370496.5", 0x1p52},                               // tie at a step of 1
      {"4503599627370497.5", 0x1.0000000000002p52},
      {"1.00000000000000011102230246251565404236316680908203125", 0x1p0},  // 1 + 2^-53: tie
      {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p0},
      // 17 to 20 significant digits.
      {"0.30000000000000004", 0x1.3333333333334p-2},
      {"0.1000000000000000055511151231257827", 0x1.999999999999ap-4},
      {"1234567890123456789", 0x1.12210f47de981p60},
      {"12345678901234567890", 0x1.56a95319d63e1p63},
      {"0000000000000000001", 0x1p0},
      {"00000000000000000001", 0x1p0},
      {"123456789e-22", 0x1.bcccca1f70d61p-47},  // divided by the largest exact power
      {"9007199254740992e22", 0x1.0f0cf064dd592p126},
      {"1e22", 1e22},
      {"1e23", 0x1.52d02c7e14af6p76},  // the first power of ten a double does not hold
      {"8.589973e9", 8589973000.0},
      // The largest and smallest exponents.
      {"1.7976931348623157e308", 0x1.fffffffffffffp1023},
      {"1.7976931348623158e308", 0x1.fffffffffffffp1023},
      {"2.2250738585072014e-308", 0x1p-1022},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},  // the largest denormal
      {"4.9406564584124654e-324", 0x0.0000000000001p-1022},
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022},  // above half the smallest
      {"2.4703282292062327e-324", 0.0},                      // below half: zero
      {"1e-323", 0x0.0000000000002p-1022},
      {"1D-400", 0.0},
      {"-1e-400", -0.0},
      {"1e0022", 1e22},
      // Signed zeros.
      {"-0", -0.0},
      {"-0e5", -0.0},
      {"-.0D-3", -0.0},
      {"+0.0", 0.0},
      {"0e999", 0.0},
  };
  std::string line;
  for (const auto& c : hard) {
    const auto v = parse_real_item(c.item);
    ASSERT_TRUE(v.has_value()) << c.item;
    EXPECT_TRUE(same_bits(*v, c.value)) << c.item << " gave " << *v;
    line += c.item;
    line += (line.size() % 3 == 0) ? ", " : (line.size() % 3 == 1) ? "\t" : " ";
  }
  constexpr int n = static_cast<int>(std::size(hard));
  double got[n + 1] = {};
  const std::string file = "lanl_ini.dat";
  LineItems items(file);
  items.reset(line, 1);
  ASSERT_EQ(items.read_reals(got, n + 1), n);
  for (int k = 0; k < n; ++k) EXPECT_TRUE(same_bits(got[k], hard[k].value)) << hard[k].item << " in the line";
}

TEST(ParseRealItem, BadItems) {
  const char* bad[] = {"",     "1.2.3", "e5",   "abc", "1e",     "--1",   "+",     "-",      ".",    ".e5",
                       "1e+",  "1e5.",  "1.5q3", "inf", "nan",   "-inf",  "infinity", "1,5", "0x1p3", "1e999",
                       "1.5+3", " 1",   "1 ",   "1d5d", "+-1",   "1ee5",
                       "1.234567E+1x", "1.234567E+01.5", "1.234567E++01", "-1.234567F+01",
                       "1.23456xE+01", "1,234567E+01", "1.234567E+01E"};
  for (const char* item : bad) EXPECT_FALSE(parse_real_item(item).has_value()) << "'" << item << "'";
}

TEST(FreeLine, ItemsSeparatedByBlanksTabsAndCommas) {
  FreeLine line("  12\tdrift1 ,-2.5D1,  .5 , x", "sclinac.dat", 3);
  EXPECT_EQ(line.items_left(), 5u);
  EXPECT_EQ(line.read_int(), 12);
  EXPECT_EQ(line.read_text(5), "drift");  // cut to the asked length
  EXPECT_EQ(line.read_real(), -25.0);
  EXPECT_EQ(line.read_real(), 0.5);
  EXPECT_FALSE(line.at_end());
  EXPECT_EQ(line.read_text(8), "x");  // a short item is not padded
  EXPECT_TRUE(line.at_end());
  EXPECT_EQ(line.items_left(), 0u);
  EXPECT_EQ(line.file(), "sclinac.dat");
  EXPECT_EQ(line.line_number(), 3);
}

TEST(FreeLine, EmptyAndCommaOnlyLines) {
  EXPECT_TRUE(FreeLine("", "f", 1).at_end());
  EXPECT_TRUE(FreeLine(" \t \r", "f", 1).at_end());
  // A trailing comma adds no item; a comma after a comma is an empty item.
  EXPECT_EQ(FreeLine("1 2,", "f", 1).items_left(), 2u);
  EXPECT_EQ(FreeLine("1,,2", "f", 1).items_left(), 3u);
  EXPECT_EQ(FreeLine(",1", "f", 1).items_left(), 2u);
  EXPECT_EQ(FreeLine("1 , 2", "f", 1).items_left(), 2u);
}

TEST(FreeLine, ErrorsNameFileLineAndItem) {
  struct Case {
    const char* line;
    int what;  // 0 int, 1 real, 2 text; the failing read comes after `skip` good text reads
    int skip;
    const char* message;
  };
  const Case cases[] = {
      {"1 cav x1", 0, 2, " input error in sclinac.dat line 3: 'x1' is not an integer"},
      {"1.0", 0, 0, " input error in sclinac.dat line 3: '1.0' is not an integer"},
      {"1 cav 1.2.3", 1, 2, " input error in sclinac.dat line 3: '1.2.3' is not a real number"},
      {"1,,2", 1, 1, " input error in sclinac.dat line 3: '' is not a real number"},
      {"1 cav", 1, 2, " input error in sclinac.dat line 3: item 3 missing, a real number expected"},
      {"1 cav", 0, 2, " input error in sclinac.dat line 3: item 3 missing, an integer expected"},
      {"", 2, 0, " input error in sclinac.dat line 3: item 1 missing, a text expected"},
  };
  for (const auto& c : cases) {
    FreeLine line(c.line, "sclinac.dat", 3);
    for (int k = 0; k < c.skip; ++k) line.read_text(10);
    const std::string msg = fatal_message([&] {
      if (c.what == 0) line.read_int();
      if (c.what == 1) line.read_real();
      if (c.what == 2) line.read_text(5);
    });
    EXPECT_EQ(msg, c.message) << c.line;
  }
}

TEST(FreeLine, CountingModeStopsAtTheFirstNonNumber) {
  double v[9] = {};
  FreeLine a("1 2.5 -3e1 x 5", "f", 1);
  EXPECT_EQ(a.read_reals_counting(v, 9), 3);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 2.5);
  EXPECT_EQ(v[2], -30.0);
  EXPECT_EQ(a.read_text(5), "x");  // the item that stopped the count is still there

  FreeLine b("1 2 3 4 5 6 7 8 9 10 11", "f", 1);
  EXPECT_EQ(b.read_reals_counting(v, 9), 9);
  EXPECT_EQ(v[8], 9.0);
  EXPECT_EQ(b.items_left(), 2u);

  FreeLine c("", "f", 1);
  EXPECT_EQ(c.read_reals_counting(v, 9), 0);
  FreeLine d("1,,2", "f", 1);
  EXPECT_EQ(d.read_reals_counting(v, 9), 1);  // the empty item is not a number
}

// LineItems reads the items FreeLine finds, where they stand in the line:
// the same count and values for every way of separating them, a record
// continued on the next line, and the same messages.
TEST(LineItems, SameItemsAndValuesAsFreeLine) {
  const char* lines[] = {"",           " \t \r",           "1 2,",         "1 , 2",
                         "7\r",        "  12\t-2.5D1 ,.5", "1 2.5 -3e1 5", "1e3,2E-3\t+4.5d+2  -.25,",
                         "3.14159265358979323846 1e-400 -0 12345678901234567890e-30"};
  const std::string file = "lanl_ini.dat";
  LineItems items(file);
  for (const char* text : lines) {
    FreeLine line(text, file, 1);
    items.reset(text, 1);
    const std::size_t n = line.items_left();
    EXPECT_EQ(items.at_end(), n == 0) << "'" << text << "'";
    std::vector<double> got(n + 1);
    EXPECT_EQ(items.read_reals(got.data(), static_cast<int>(n + 1)), static_cast<int>(n)) << text;
    for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(same_bits(got[k], line.read_real())) << text << " item " << k;
    EXPECT_TRUE(items.at_end());
  }
  // Fewer asked than held: the rest stay for the next read.
  double v[3] = {};
  items.reset("1 2 3 4", 2);
  EXPECT_EQ(items.read_reals(v, 3), 3);
  EXPECT_FALSE(items.at_end());
  EXPECT_EQ(items.read_reals(v, 3), 1);
  EXPECT_EQ(v[0], 4.0);
  items.reset("-12 5", 2);
  EXPECT_EQ(items.read_int(), -12);
  EXPECT_EQ(items.read_reals(v, 3), 1);
}

TEST(LineItems, ErrorsNameFileLineAndItem) {
  struct Case {
    const char* line;
    bool integer;  // the first read is read_int, else read_reals of 9
    const char* message;
  };
  const Case cases[] = {
      {"2 0.1 1.O 4", false, " input error in lanl_ini.dat line 7: '1.O' is not a real number"},
      {"1,,2", false, " input error in lanl_ini.dat line 7: '' is not a real number"},
      {",2", false, " input error in lanl_ini.dat line 7: '' is not a real number"},
      {"1 2-3", false, " input error in lanl_ini.dat line 7: '2-3' is not a real number"},
      {"1 2e5x,3", false, " input error in lanl_ini.dat line 7: '2e5x' is not a real number"},
      {"1 1e999", false, " input error in lanl_ini.dat line 7: '1e999' is not a real number"},
      {"1 inf", false, " input error in lanl_ini.dat line 7: 'inf' is not a real number"},
      {"1 - 2", false, " input error in lanl_ini.dat line 7: '-' is not a real number"},
      {"1.0 2", true, " input error in lanl_ini.dat line 7: '1.0' is not an integer"},
      {"", true, " input error in lanl_ini.dat line 7: item 1 missing, an integer expected"},
  };
  const std::string file = "lanl_ini.dat";
  for (const auto& c : cases) {
    LineItems items(file);
    items.reset(c.line, 7);
    double v[9];
    const std::string msg = fatal_message([&] {
      if (c.integer) items.read_int();
      else items.read_reals(v, 9);
    });
    EXPECT_EQ(msg, c.message) << c.line;
  }
}

class FreeStreamTest : public linac::testing::ScratchUnitsTest {};

TEST_F(FreeStreamTest, ReadsAcrossLinesAndSkipsBlankLines) {
  write_file(tmp_ / "uds.txt", "1 2\n\n   \n3\r\n\t4, 5\n");
  FreeStream s(units_, "uds.txt");
  EXPECT_EQ(s.file(), "uds.txt");
  EXPECT_EQ(s.read_int(), 1);
  EXPECT_EQ(s.read_real(), 2.0);
  EXPECT_EQ(s.read_real(), 3.0);
  EXPECT_EQ(s.line_number(), 4);
  EXPECT_EQ(s.read_int(), 4);
  EXPECT_FALSE(s.at_end());
  EXPECT_EQ(s.read_real(), 5.0);
  EXPECT_TRUE(s.at_end());
  EXPECT_EQ(fatal_message([&] { s.read_real(); }),
            " input error in uds.txt line 5: end of file, a real number expected");
}

TEST_F(FreeStreamTest, FirstNumberOfEachLineHoldingAValue) {
  // fi_in.dat: one phase per line; further numbers and blank lines are passed over.
  write_file(tmp_ / "fi_in.dat", "-90 7 8\n\n  \n12.5\n3e1 junk\n\n");
  FreeStream s(units_, "fi_in.dat");
  EXPECT_EQ(s.next_line_first_real(), -90.0);
  EXPECT_EQ(s.next_line_first_real(), 12.5);
  EXPECT_EQ(s.line_number(), 4);
  EXPECT_FALSE(s.at_end());  // looks ahead to line 5 without losing it
  EXPECT_EQ(s.next_line_first_real(), 30.0);
  EXPECT_TRUE(s.at_end());
  EXPECT_EQ(s.next_line_first_real(), std::nullopt);
}

TEST_F(FreeStreamTest, NextLineSkipsTheRestOfAStartedLine) {
  write_file(tmp_ / "f.txt", "1 2 3\n4 5\n6\n");
  FreeStream s(units_, "f.txt");
  EXPECT_EQ(s.read_int(), 1);
  EXPECT_EQ(s.next_line_first_real(), 4.0);  // "2 3" are left behind with line 1
  EXPECT_EQ(s.read_int(), 6);                // the rest of line 2 was skipped too
  EXPECT_TRUE(s.at_end());
}

TEST_F(FreeStreamTest, ANewRecordDropsTheRestOfTheLineOnly) {
  // Reads that each begin a new record: a read may run on over further
  // lines, what it leaves of its last line is dropped, and a line already
  // looked at but not yet read is kept.
  write_file(tmp_ / "f.txt", "1 2 3\n4\n5 6\n7 8\n\n9\n");
  FreeStream s(units_, "f.txt");
  EXPECT_EQ(s.read_int(), 1);
  s.next_record();
  EXPECT_EQ(s.read_int(), 4);
  EXPECT_EQ(s.read_int(), 5);  // the same read runs on over line 3
  s.next_record();
  EXPECT_EQ(s.read_int(), 7);
  EXPECT_EQ(s.read_int(), 8);
  EXPECT_FALSE(s.at_end());  // looks ahead to line 6
  s.next_record();
  EXPECT_EQ(s.read_int(), 9);
  s.next_record();
  EXPECT_TRUE(s.at_end());
}

TEST_F(FreeStreamTest, BadItemsAndEmptyOrMissingFiles) {
  write_file(tmp_ / "fi_in.dat", "\n10\nphase\n");
  {
    FreeStream s(units_, "fi_in.dat");
    EXPECT_EQ(s.next_line_first_real(), 10.0);
    EXPECT_EQ(fatal_message([&] { s.next_line_first_real(); }),
              " input error in fi_in.dat line 3: 'phase' is not a real number");
  }
  write_file(tmp_ / "empty.dat", "");
  {
    FreeStream s(units_, "empty.dat");
    EXPECT_TRUE(s.at_end());
    EXPECT_EQ(s.next_line_first_real(), std::nullopt);
    EXPECT_EQ(fatal_message([&] { s.read_int(); }),
              " input error in empty.dat line 0: end of file, an integer expected");
  }
  EXPECT_NE(fatal_message([&] { FreeStream s(units_, "none.dat"); }).find("none.dat"), std::string::npos);
  EXPECT_FALSE(file_exists(units_, "none.dat"));
}

}  // namespace
}  // namespace linac
