#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/format.hpp"

namespace linac {
namespace {

// Values at the edges of decimal rounding, each written with one
// descriptor (list-directed where the format is empty). The expected texts
// were produced by gfortran 12.2's formatted WRITE (an internal write of the
// value with the format, or a list-directed one) and pasted here; the values
// are given by their bits, so they are exactly the doubles gfortran wrote.
// They cover ties at every number of decimals (k / 2^j written with j - 1
// decimals: gfortran rounds the exact binary value, ties to even), decimal
// texts that lie between two doubles (9.9995, 0.15, 2.675), values whose
// rounding moves the exponent (9.99995 in E12.4 becomes 0.1000E+02, -0.996
// no longer fits F4.2), subnormals, the smallest normal, -0.0 and the
// largest finite double in every descriptor, down to all 309 digits of its
// exact value in F320.1.
struct EdgeCase {
  const char* format;  // empty: list-directed
  std::uint64_t bits;
  const char* text;
};

const EdgeCase kEdges[] = {
    {"(F5.0)", 0x3FE0000000000000ULL, "   0."},
    {"(F5.0)", 0x3FF8000000000000ULL, "   2."},
    {"(F5.0)", 0xC004000000000000ULL, "  -2."},
    {"(F6.1)", 0x3FD0000000000000ULL, "   0.2"},
    {"(F6.1)", 0x3FE8000000000000ULL, "   0.8"},
    {"(F6.1)", 0xBFF4000000000000ULL, "  -1.2"},
    {"(F7.2)", 0x3FC0000000000000ULL, "   0.12"},
    {"(F7.2)", 0x3FD8000000000000ULL, "   0.38"},
    {"(F7.2)", 0xBFE4000000000000ULL, "  -0.62"},
    {"(F8.3)", 0x3FB0000000000000ULL, "   0.062"},
    {"(F8.3)", 0x3FC8000000000000ULL, "   0.188"},
    {"(F8.3)", 0xBFD4000000000000ULL, "  -0.312"},
    {"(F9.4)", 0x3FA0000000000000ULL, "   0.0312"},
    {"(F9.4)", 0x3FB8000000000000ULL, "   0.0938"},
    {"(F9.4)", 0xBFC4000000000000ULL, "  -0.1562"},
    {"(F10.5)", 0x3F90000000000000ULL, "   0.01562"},
    {"(F10.5)", 0x3FA8000000000000ULL, "   0.04688"},
    {"(F10.5)", 0xBFB4000000000000ULL, "  -0.07812"},
    {"(F11.6)", 0x3F80000000000000ULL, "   0.007812"},
    {"(F11.6)", 0x3F98000000000000ULL, "   0.023438"},
    {"(F11.6)", 0xBFA4000000000000ULL, "  -0.039062"},
    {"(F12.7)", 0x3F70000000000000ULL, "   0.0039062"},
    {"(F12.7)", 0x3F88000000000000ULL, "   0.0117188"},
    {"(F12.7)", 0xBF94000000000000ULL, "  -0.0195312"},
    {"(F3.0)", 0x3FE0000000000000ULL, " 0."},
    {"(F3.0)", 0x3FF8000000000000ULL, " 2."},
    {"(F3.0)", 0x4004000000000000ULL, " 2."},
    {"(F4.0)", 0xC004000000000000ULL, " -2."},
    {"(E10.1)", 0x3FD0000000000000ULL, "   0.2E+00"},
    {"(E10.1)", 0x3FE8000000000000ULL, "   0.8E+00"},
    {"(E10.2)", 0x3FC0000000000000ULL, "  0.12E+00"},
    {"(E11.3)", 0x3FB0000000000000ULL, "  0.625E-01"},
    {"(E12.4)", 0x3FA0000000000000ULL, "  0.3125E-01"},
    {"(1PE10.1)", 0x3FF4000000000000ULL, "   1.2E+00"},
    {"(1PE10.1)", 0x3FFC000000000000ULL, "   1.8E+00"},
    {"(1PE12.3)", 0x3FF1000000000000ULL, "   1.062E+00"},
    {"(D10.1)", 0x4004000000000000ULL, "   0.2D+01"},
    {"(F6.3)", 0x4023FFBE76C8B439ULL, " 9.999"},
    {"(F7.3)", 0x4023FFBE76C8B439ULL, "  9.999"},
    {"(F6.3)", 0x3F40624DD2F1A9FCULL, " 0.001"},
    {"(F6.3)", 0x3F589374BC6A7EFAULL, " 0.002"},
    {"(F5.1)", 0x3FA999999999999AULL, "  0.1"},
    {"(F5.1)", 0x3FC3333333333333ULL, "  0.1"},
    {"(F5.1)", 0x3FD0000000000000ULL, "  0.2"},
    {"(F5.1)", 0x3FD6666666666666ULL, "  0.3"},
    {"(F5.2)", 0x4005666666666666ULL, " 2.67"},
    {"(E12.4)", 0x4023FFF972474539ULL, "  0.1000E+02"},
    {"(E12.4)", 0x4023FFF822BBECABULL, "  0.1000E+02"},
    {"(E12.4)", 0x4023FFBE76C8B439ULL, "  0.9999E+01"},
    {"(E12.4)", 0x4023FFBD273D5BABULL, "  0.9999E+01"},
    {"(1PE12.4)", 0x4023FFF950B955F8ULL, "  9.9999E+00"},
    {"(E11.4)", 0x3FB99945B6C3760CULL, " 0.1000E+00"},
    {"(E12.4)", 0x4023FFFAC1D29DC7ULL, "  0.1000E+02"},
    {"(E12.4)", 0x3FEFFFF583A53B8EULL, "  0.1000E+01"},
    {"(1PE12.4)", 0x4023FFF972474539ULL, "  1.0000E+01"},
    {"(1PE12.4)", 0x4023FFF993D5347AULL, "  1.0000E+01"},
    {"(E15.5)", 0x40F869F800000000ULL, "    0.10000E+06"},
    {"(E15.5)", 0x412E847600000000ULL, "    0.10000E+07"},
    {"(E15.5)", 0xC12E847600000000ULL, "   -0.10000E+07"},
    {"(D15.7)", 0x3FEFFFFFFD50CE24ULL, "  0.1000000D+01"},
    {"(F6.3)", 0x4058FFF7CED91687ULL, "99.999"},
    {"(F6.3)", 0x4058FFF7A4E7AB75ULL, "99.999"},
    {"(F5.3)", 0x3FEFFBE76C8B4396ULL, "1.000"},
    {"(F5.3)", 0x3FEFFBFC6540CC79ULL, "1.000"},
    {"(F4.2)", 0xBFEFD70A3D70A3D7ULL, "-.99"},
    {"(F4.2)", 0xBFEFDF3B645A1CACULL, "****"},
    {"(E12.4)", 0x0000000000000001ULL, "  0.4941-323"},
    {"(1PE12.4)", 0x0000000000000001ULL, "  4.9407-324"},
    {"(D15.7)", 0x8000000000000001ULL, " -0.4940656-323"},
    {"(F10.4)", 0x0000000000000001ULL, "    0.0000"},
    {"(F6.2)", 0x8000000000000001ULL, " -0.00"},
    {"(E15.5)", 0x0010000000000000ULL, "    0.22251-307"},
    {"(E25.17)", 0x0010000000000000ULL, "  0.22250738585072014-307"},
    {"(E12.4)", 0x0000000001000000ULL, "  0.8289-316"},
    {"(F6.2)", 0x8000000000000000ULL, " -0.00"},
    {"(F3.0)", 0x8000000000000000ULL, "-0."},
    {"(E12.4)", 0x8000000000000000ULL, " -0.0000E+00"},
    {"(1PE12.4)", 0x8000000000000000ULL, " -0.0000E+00"},
    {"(D12.4)", 0x8000000000000000ULL, " -0.0000D+00"},
    {"(F4.2)", 0xBF70624DD2F1A9FCULL, "-.00"},
    {"(F10.2)", 0x7FEFFFFFFFFFFFFFULL, "**********"},
    {"(E12.4)", 0x7FEFFFFFFFFFFFFFULL, "  0.1798+309"},
    {"(1PE12.4)", 0x7FEFFFFFFFFFFFFFULL, "  1.7977+308"},
    {"(D15.7)", 0x7FEFFFFFFFFFFFFFULL, "  0.1797693+309"},
    {"(E25.17)", 0xFFEFFFFFFFFFFFFFULL, " -0.17976931348623157+309"},
    {"(F320.1)", 0x7FEFFFFFFFFFFFFFULL, "         179769313486231570814527423731704356798070567525844996598917476803157260780028538"
     "760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551"
     "282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204"
     "144723168738177180919299881250404026184124858368.0"},
    {"(F320.1)", 0xFFEFFFFFFFFFFFFFULL, "        -179769313486231570814527423731704356798070567525844996598917476803157260780028538"
     "760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551"
     "282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204"
     "144723168738177180919299881250404026184124858368.0"},
    {"(E8.1)", 0x7FEFFFFFFFFFFFFFULL, " 0.2+309"},
    {"", 0x7FEFFFFFFFFFFFFFULL, "   1.7976931348623157E+308"},
    {"", 0xFFEFFFFFFFFFFFFFULL, "  -1.7976931348623157E+308"},
    {"", 0x0000000000000001ULL, "   4.9406564584124654E-324"},
    {"", 0x8000000000000000ULL, "  -0.0000000000000000     "},
    {"", 0x3FB999999999999AULL, "  0.10000000000000001     "},
    {"", 0x3FB9999999999999ULL, "   9.9999999999999992E-002"},
    {"", 0x4376345785D8A000ULL, "   1.0000000000000000E+017"},
    {"", 0x4376345785D89FFFULL, "   99999999999999984.     "},
    {"", 0x4004000000000000ULL, "   2.5000000000000000     "},
};

TEST(FormatEdgeValues, AgreeWithGfortranByteForByte) {
  for (const EdgeCase& c : kEdges) {
    const double x = std::bit_cast<double>(c.bits);
    const std::string format = c.format;
    SCOPED_TRACE("format '" + format + "' value bits " + std::to_string(c.bits));
    if (format.empty()) {
      EXPECT_EQ(list_directed({x}), c.text);
    } else {
      const std::vector<std::string> records = FortranFormat(format).write({x});
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], c.text);
    }
  }
}

// The same values through the block writer that the particle files use: the
// records followed by their line ends, and a value that is not written as a
// number (asterisks) reported as the misfit its descriptor names.
TEST(FormatEdgeValues, BlockWriterGivesTheSameTextAndFindsTheOverflow) {
  for (const EdgeCase& c : kEdges) {
    const std::string format = c.format;
    if (format.empty()) continue;
    const double x = std::bit_cast<double>(c.bits);
    SCOPED_TRACE("format '" + format + "' value bits " + std::to_string(c.bits));
    std::string block = "head\n";
    const FortranFormat f(format);
    const FmtItem item[] = {x};
    const auto misfit = f.write_to(block, item);
    EXPECT_EQ(block, "head\n" + std::string(c.text) + "\n");
    const bool stars = std::string(c.text).find('*') != std::string::npos;
    EXPECT_EQ(misfit.has_value(), stars);
    EXPECT_EQ(misfit.has_value(), f.first_misfit(item).has_value());
  }
}

// Ew.d, 1PEw.d and Dw.d of doubles drawn over every binary exponent
// (subnormals included), at 1 to 20 significant digits, against the C
// library's own correctly rounded conversion "%.*e" (nearest, ties to
// even, on the exact binary value): the digits of the mantissa and the
// decimal exponent, with its letter up to 99 and as three digits without
// it from 100 on.
TEST(FormatEdgeValues, ExponentFieldsAgreeWithTheCLibraryAtEveryPrecision) {
  std::mt19937_64 bits(4711);
  int checked = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    const double x = std::bit_cast<double>(bits());
    if (!std::isfinite(x) || x == 0.0) continue;
    for (int d = 1; d <= 20; ++d) {
      for (const int k : {0, 1}) {
        // Significant digits: d for 0.ddd, d + 1 for d.ddd (1P).
        const int nsig = k == 0 ? d : d + 1;
        char c[64];
        std::snprintf(c, sizeof c, "%.*e", nsig - 1, std::fabs(x));  // "D.DDDe+XX"
        const std::string t = c;
        const std::size_t e = t.find('e');
        std::string digits = t.substr(0, 1);
        if (nsig > 1) digits.append(t, 2, e - 2);
        const int exp10 = std::stoi(t.substr(e + 1)) + (k == 0 ? 1 : 0);
        // [-]0.ddd or [-]d.ddd
        std::string want = std::signbit(x) ? "-" : "";
        if (k == 0) {
          want.append("0.").append(digits);
        } else {
          want.append(digits, 0, 1).append(".").append(digits, 1);
        }
        const int ae = std::abs(exp10);
        std::string magnitude = std::to_string(ae);
        if (ae < 10) magnitude.insert(0, 1, '0');
        for (const char letter : {'E', 'D'}) {
          std::string text = want;
          if (ae <= 99) text.push_back(letter);
          text.append(exp10 < 0 ? "-" : "+").append(magnitude);
          const int w = d + 9;
          const std::string format = std::string(k == 1 ? "(1P" : "(") + letter + std::to_string(w) + "." +
                                     std::to_string(d) + ")";
          const std::vector<std::string> records = FortranFormat(format).write({x});
          ASSERT_EQ(records.size(), 1u);
          ASSERT_EQ(records[0], std::string(static_cast<std::size_t>(w) - text.size(), ' ') + text)
              << format << " of " << c << " (bits " << std::bit_cast<std::uint64_t>(x) << ")";
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 70000);
}

}  // namespace
}  // namespace linac
