// The options of the input generators make_rfq_cells and make_field_table:
// a known option is taken, an unknown one (a misspelling, another case, an
// option of another format) is refused with the nearest known names before
// any file is written, and a value that is no number is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "docs/doc_text.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using testing::read_file;
using testing::TempDir;

struct ToolRun {
  int status = 0;
  std::string err;  // standard error
};

// Runs `tool args` in dir; the exit status and what it wrote to standard
// error.
ToolRun run_tool(const TempDir& dir, const char* tool, const std::string& args) {
  const std::string cmd = "cd '" + dir.path().string() + "' && '" + tool + "' " + args + " 2> err.txt > out.txt";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "err.txt")};
}

TEST(GeneratorOptions, KnownOptionsTakenUnknownOnesRefusedWithTheNearestNames) {
  struct Case {
    const char* tool;
    std::string args;      // after the tool (FILE is "out")
    int status;            // 0: the file is written
    const char* message;   // part of the refusal
  };
  const char* rfq = LINAC_MAKE_RFQ_CELLS;
  const char* table = LINAC_MAKE_FIELD_TABLE;
  const std::string cells = "out W=30 freq=350e6 V=60 R=0.3 r0=0.3 m=1.2 nreg=4 ";
  const Case cases[] = {
      // Every option of the design, each once.
      {rfq, cells + "gain=0.5 qa=0.5 harm=2 m2=1.3 types=-1,-2,0,0,0,0,2,1 a10=0.9 a01=1.1 dW=1", 0, ""},
      // The case counts: QA is not qa; the refusal names qa first.
      {rfq, cells + "gain=0.5 QA=0.5", 2, "'QA' is not an option; the nearest options are qa, "},
      {rfq, cells + "foo=3", 2, "'foo' is not an option; the nearest options are "},
      {rfq, cells + "q/a=0.5", 2, "'q/a' is not an option; the nearest options are qa"},
      // A per-cell modulation beyond the regular cells, a value twice, a
      // value that is no number, a list item that is no whole number.
      {rfq, cells + "m5=1.1", 2, "m5=1.1: names regular cell 5, but nreg = 4"},
      {rfq, cells + "W=40", 2, "option W is given twice"},
      {rfq, cells + "gain=half", 2, "gain=half: not a finite number"},
      {rfq, cells + "types=-1,two,0", 2, "types=-1,two,0: 'two' is not a whole number"},
      {rfq, "out freq=350e6 R=0.3 r0=0.3", 2, "W=: must be given, above 0"},
      // make_field_table: the options of the format and of the field.
      {table, "mws gap out e0=5000 sigma=1 xmax=2 ymax=2 zmax=5 aper=2 cells=1 symx=1 symy=1 symz=1", 0, ""},
      {table, "2d pillbox out e0=1000 R=5 nu=11 nz=41 du=0.2 dz=0.3", 0, ""},
      {table, "rz solenoid out nz=11 nr=3 L=10 rmax=2 b0=2", 0, ""},
      {table, "2d gap out e0=1000 Sigma=1", 2, "'Sigma' is not an option; the nearest options are sigma"},
      // An option of another format is read by nothing here.
      {table, "2d gap out xmax=2", 2, "make_field_table 2d gap: 'xmax' is not an option; the nearest options are "},
      {table, "ems0 gap out e0=1e3 zmax=five", 2, "zmax=five: not a finite number"},
      {table, "ems0 gap out symz=2", 2, "symz=2: must be 0 or 1"},
      {table, "solenoid solenoid out n=40.5", 2, "n=40.5: not a whole number"},
      {table, "ems3 gap out", 2, "FORMAT 'ems3' is not one of ems0, ems1, ems2, mws, 2d, solenoid, rz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    const ToolRun r = run_tool(dir, c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::filesystem::exists(dir / "out"), c.status == 0);
  }
}

// qa is read: the energy gain of a regular cell is (pi/4) A10 V qa gain, so
// Q/A = 0.5 at 60 kV designs the cells of Q/A = 1 at 30 kV (the products
// are equal to the last bit: halving is exact), and cells unlike those of
// Q/A = 1 at 60 kV, the protons the program took when it passed QA=0.5 by.
TEST(GeneratorOptions, ChargeToMassRatioSetsTheCellLengths) {
  TempDir dir;
  const std::string design = "W=30 freq=175e6 R=0.4 r0=0.4 m=1.5 nreg=60 gain=0.5 ";
  ASSERT_EQ(run_tool(dir, LINAC_MAKE_RFQ_CELLS, "half " + design + "V=60 qa=0.5").status, 0);
  ASSERT_EQ(run_tool(dir, LINAC_MAKE_RFQ_CELLS, "lower " + design + "V=30").status, 0);
  ASSERT_EQ(run_tool(dir, LINAC_MAKE_RFQ_CELLS, "protons " + design + "V=60").status, 0);
  const std::string half = read_file(dir / "half");
  EXPECT_FALSE(half.empty());
  EXPECT_EQ(half, read_file(dir / "lower"));
  EXPECT_NE(half, read_file(dir / "protons"));
}

// The usage of each generator lists its options; docs/inputs.md (Making
// test tables) defines every one of them, the cell generator's with the
// unit and default its usage gives.
TEST(GeneratorOptions, EveryOptionOfTheUsageIsDefinedInTheDocument) {
  const std::string& doc = testing::doc::inputs_doc();
  const std::size_t from = doc.find("<a id=\"tools\"></a>");
  ASSERT_NE(from, std::string::npos);
  const std::string section = doc.substr(from);
  TempDir dir;
  // The indented lines of a tool's usage (run without arguments).
  auto usage_lines = [&dir](const char* tool) {
    const ToolRun r = run_tool(dir, tool, "");
    EXPECT_EQ(r.status, 2);
    std::istringstream in(r.err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("  ", 0) == 0) lines.push_back(line);
    return lines;
  };
  // make_rfq_cells: "  name=  unit  required; ..." or "default D; ...".
  {
    int options = 0;
    for (const std::string& line : usage_lines(LINAC_MAKE_RFQ_CELLS)) {
      std::istringstream words(line);
      std::string name, unit, first;
      words >> name >> unit >> first;
      std::string dflt = "required";
      if (first == "default") {
        std::getline(words, dflt, ';');
        dflt = dflt.substr(1);
      }
      name.pop_back();  // the '='
      SCOPED_TRACE(line);
      std::string cell = "| `";
      cell += name == "mK" ? "m1=`" : name + "=` |";
      const std::size_t row = section.find(cell);
      ASSERT_NE(row, std::string::npos);
      const std::string text = section.substr(row, section.find('\n', row) - row);
      std::string columns = "| ";
      columns += unit + " | " + dflt + " |";
      EXPECT_NE(text.find(columns), std::string::npos) << text;
      ++options;
    }
    EXPECT_GE(options, 15);
  }
  // make_field_table: "  FORMAT  what: name=default unit ...".
  {
    int options = 0;
    for (const std::string& line : usage_lines(LINAC_MAKE_FIELD_TABLE)) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::istringstream words(line.substr(colon + 2));
      std::string word;
      while (words >> word) {
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos) continue;  // a unit
        std::string quoted = "`";
        quoted += word.substr(0, eq + 1);
        quoted += '`';
        EXPECT_NE(section.find(quoted), std::string::npos) << word << " in " << line;
        ++options;
      }
    }
    EXPECT_GE(options, 30);
  }
}

}  // namespace
}  // namespace linac
