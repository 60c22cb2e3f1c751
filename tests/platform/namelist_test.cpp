/*
 * Tests the namelist reader against a cut-down set of run parameters. Params binds its members
 * into four NamelistSchema groups, and each test builds a NamelistReader over a text or a file,
 * passes a schema to read_group, and checks the bound members or the exact message the reader
 * stops with. Each read_group searches forward from where the previous one stopped, so groups must
 * be asked for in the order they stand in the text. Members a group does not assign keep the
 * defaults written in Params. Failures are caught with fatal_message, which turns the stop into a
 * string the test can compare.
 */
#include "platform/namelist.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "platform/fatal.hpp"
#include "platform/units.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using linac::testing::TempDir;
using linac::testing::write_file;

using linac::testing::fatal_message;

// A cut-down set of run parameters, bound the way the main parameter file is.
struct Params {
  std::string table_dir = "";
  std::string work_dir = "empty";
  double win = 0.0, freqb = 0.0, qdesign = 0.0, adesign = 0.0, part = 0.995;
  // Bound from sfas[1] with a count of 99, so SFAS(1..99) lands in elements 1..99 and element 0 is
  // never written; the other arrays below follow the same one-based layout with 6 bound elements
  // out of 7.
  std::array<double, 100> sfas{};  // 1..99
  std::array<std::int32_t, 7> npat{};
  std::array<double, 7> qq{}, amass{}, current{};
  // IFLAG_FNAL is added to both the TRAN and the INDEX schema with this one address, so whichever
  // group assigns it last decides its value.
  std::int32_t nqtot = 0, iflag_fnal = 0;
  // INDEX
  std::int32_t igraph = 1, isrf = 0, iflag_dis = 1, iflag_corr = 0, nxgrd = 33, nzgrd = 65;
  // CORRECT
  std::int32_t monerr = 1;
  double partcorr = 1.0;
  // OTHER
  double a_axe = 0, b_axe = 0, c_axe = 0;
  std::int32_t n_of_table = 0;

  // Each call builds a fresh schema holding pointers into this Params object, so the object must
  // outlive every read_group that uses the schema; add and add_text return the schema so the
  // bindings can be chained.
  NamelistSchema tran() {
    NamelistSchema s("TRAN");
    s.add_text("TABLE_DIR", &table_dir, 256).add_text("WORK_DIR", &work_dir, 256);
    s.add("WIN", &win).add("FREQB", &freqb).add("QDESIGN", &qdesign).add("ADESIGN", &adesign).add("PART", &part);
    s.add("SFAS", &sfas[1], 99).add("NPAT", &npat[1], 6).add("QQ", &qq[1], 6).add("AMASS", &amass[1], 6);
    s.add("CURRENT", &current[1], 6).add("NQTOT", &nqtot).add("IFLAG_FNAL", &iflag_fnal);
    return s;
  }
  NamelistSchema index() {
    NamelistSchema s("index");  // the group's own name is case-blind too
    s.add("IGRAPH", &igraph).add("ISRF", &isrf).add("IFLAG_DIS", &iflag_dis).add("IFLAG_CORR", &iflag_corr);
    s.add("NXGRD", &nxgrd).add("NZGRD", &nzgrd).add("IFLAG_FNAL", &iflag_fnal);
    return s;
  }
  // Bound but not assigned in the skip test, where MONERR must keep its default of 1 because
  // CORRECT is passed over.
  NamelistSchema correct() {
    NamelistSchema s("CORRECT");
    s.add("MONERR", &monerr).add("PARTCORR", &partcorr);
    return s;
  }
  NamelistSchema other() {
    NamelistSchema s("OTHER");
    s.add("A_AXE", &a_axe).add("B_AXE", &b_axe).add("C_AXE", &c_axe).add("N_OF_TABLE", &n_of_table);
    return s;
  }
};

// Parameter text that covers, in one file, free text before the first group, '!' comments, a
// doubled apostrophe inside a quoted text, blanks as separators, a list continued over lines,
// repeat counts, empty values, an indexed start, and the three group ends '/', '&END' and '$END'
// with '&' or '$' openers.
const char* const kVelmo = R"(This run: a test lattice (free text before the groups is skipped)
! &TRAN in a comment is not a group
 &TRAN
   TABLE_DIR = '/data/tables/it''s/',   work_dir="w"
   win=1.0D6, FREQB = 1.01e8 QDESIGN=1 ADESIGN=4   ! blanks separate too
   NQTOT=3, NPAT = 100,
        200, 300,   ! the list goes on across lines
   QQ = 3*0.5, AMASS = 2*4, , 5
   CURRENT(2)=1.5d-3 2.5D-3
   SFAS(98) = 1, 2
   PART=,
   iflag_fnal=7
 /
Notes between the groups: ignored, even with a stray '/' or an apostrophe's quote.
&INDEX IGRAPH=0, ISRF=1,
  IFLAG_DIS=51, iflag_corr=2 NXGRD=+17 /
 &CORRECT MONERR=3, PARTCORR=0.25 &END
 $OTHER A_AXE=1.5 B_AXE=2.  c_axe=.5e1, N_OF_TABLE=-4 $END
)";

TEST(Namelist, ReadsAllFourGroupsOfAParameterFile) {
  Params p;
  NamelistReader r(kVelmo, "velmo.dat");
  r.read_group(p.tran());
  EXPECT_EQ(p.table_dir, "/data/tables/it's/");
  EXPECT_EQ(p.work_dir, "w");
  EXPECT_EQ(p.win, 1.0e6);
  EXPECT_EQ(p.freqb, 1.01e8);
  EXPECT_EQ(p.qdesign, 1.0);
  EXPECT_EQ(p.adesign, 4.0);
  EXPECT_EQ(p.nqtot, 3);
  EXPECT_EQ(p.npat, (std::array<std::int32_t, 7>{0, 100, 200, 300, 0, 0, 0}));
  // QQ = 3*0.5 repeats 0.5 into QQ(1..3); QQ(4..6) stay at their zero default.
  EXPECT_EQ(p.qq, (std::array<double, 7>{0, 0.5, 0.5, 0.5, 0, 0, 0}));
  EXPECT_EQ(p.amass, (std::array<double, 7>{0, 4, 4, 0, 5, 0, 0}));  // ", ," leaves AMASS(3)
  // CURRENT(2)= starts the list at element 2, so the two values fill CURRENT(2) and CURRENT(3).
  EXPECT_EQ(p.current, (std::array<double, 7>{0, 0, 1.5e-3, 2.5e-3, 0, 0, 0}));
  // SFAS(98) = 1, 2 writes elements 98 and 99, the last two bound, and leaves 97 untouched.
  EXPECT_EQ(p.sfas[97], 0.0);
  EXPECT_EQ(p.sfas[98], 1.0);
  EXPECT_EQ(p.sfas[99], 2.0);
  EXPECT_EQ(p.part, 0.995);  // an empty value keeps the default
  EXPECT_EQ(p.iflag_fnal, 7);

  // The search for INDEX starts after TRAN's closing '/', so the notes between the groups, with
  // their stray '/' and apostrophe, must be passed over rather than taken for group content.
  r.read_group(p.index());
  EXPECT_EQ(p.igraph, 0);
  EXPECT_EQ(p.isrf, 1);
  EXPECT_EQ(p.iflag_dis, 51);
  EXPECT_EQ(p.iflag_corr, 2);
  EXPECT_EQ(p.nxgrd, 17);
  EXPECT_EQ(p.nzgrd, 65);      // absent: default stays
  EXPECT_EQ(p.iflag_fnal, 7);  // bound in both groups: INDEX does not set it here

  r.read_group(p.correct());
  EXPECT_EQ(p.monerr, 3);
  EXPECT_EQ(p.partcorr, 0.25);

  r.read_group(p.other());
  EXPECT_EQ(p.a_axe, 1.5);
  EXPECT_EQ(p.b_axe, 2.0);
  EXPECT_EQ(p.c_axe, 5.0);
  EXPECT_EQ(p.n_of_table, -4);
}

TEST(Namelist, SkipsGroupsNotAskedForAndSearchesOnlyForward) {
  Params p;
  {
    // CORRECT is not read (its condition does not hold); OTHER is found behind it.
    NamelistReader r(kVelmo, "velmo.dat");
    r.read_group(p.tran());
    r.read_group(p.other());
    EXPECT_EQ(p.a_axe, 1.5);
    EXPECT_EQ(p.monerr, 1);
    // TRAN lies behind the current position.
    EXPECT_EQ(fatal_message([&] { r.read_group(p.tran()); }), " input error in velmo.dat: namelist group TRAN not found");
  }
  {
    // Groups may follow each other on one line; a member bound in two groups
    // is one field.
    Params q;
    // The '/' right before '&INDEX' ends TRAN, and the search for INDEX starts at that '&' on the
    // same line.
    NamelistReader r("&TRAN IFLAG_FNAL=7/&INDEX IFLAG_FNAL=3/", "v");
    r.read_group(q.tran());
    EXPECT_EQ(q.iflag_fnal, 7);
    r.read_group(q.index());
    EXPECT_EQ(q.iflag_fnal, 3);
  }
  // Text before the group asked for that must not be taken for it or end
  // the search early.
  struct Skip {
    const char* what;
    const char* text;
    std::int32_t isrf;
  } skips[] = {
      {"a '/' inside a quoted text or a comment of a skipped group does not end it",
       "&SKIP a='x/y' ! b=/\n c=\"&INDEX\" /\n&INDEX ISRF=5 /\n", 5},
      {"an unterminated foreign group does not swallow the next one", "&OLD a=1\n&INDEX ISRF=6 /\n", 6},
      {"a name that only begins with the group's name is another group; a '&' inside a word is free text",
       "R&INDEX\n&INDEXX ISRF=1 /\n&Index isrf=8/", 8},
  };
  // Each case gets its own Params and reader; the distinct expected ISRF values show which group's
  // assignment was taken, for example 8 in the last case proves that '&INDEXX ISRF=1' was not read
  // as INDEX.
  for (const auto& c : skips) {
    Params q;
    NamelistReader r(c.text, "v");
    r.read_group(q.index());
    EXPECT_EQ(q.isrf, c.isrf) << c.what;
  }
}

TEST(Namelist, ValueForms) {
  struct Case {
    const char* text;
    std::array<std::int32_t, 7> npat;  // NPAT(1..6), starting from {0, 9, 9, 9, 9, 9, 9}
  };
  const Case cases[] = {
      {"&TRAN NPAT=1,2,3,4,5,6 /", {0, 1, 2, 3, 4, 5, 6}},
      {"&TRAN NPAT=1 2\t3\n4 5 6/", {0, 1, 2, 3, 4, 5, 6}},
      {"&TRAN NPAT(3)=7 /", {0, 9, 9, 7, 9, 9, 9}},
      {"&TRAN NPAT( 5 )=7,8 /", {0, 9, 9, 9, 9, 7, 8}},
      {"&TRAN NPAT=6*0 /", {0, 0, 0, 0, 0, 0, 0}},
      {"&TRAN NPAT=2*,1 /", {0, 9, 9, 1, 9, 9, 9}},    // r* alone skips r elements
      {"&TRAN NPAT=2* 1 /", {0, 9, 9, 1, 9, 9, 9}},
      {"&TRAN NPAT=,1 /", {0, 9, 1, 9, 9, 9, 9}},      // a leading comma is an empty value
      {"&TRAN NPAT=1,,,2 /", {0, 1, 9, 9, 2, 9, 9}},
      {"&TRAN NPAT= /", {0, 9, 9, 9, 9, 9, 9}},
      {"&TRAN NPAT=1,2,3,4,5,6,, /", {0, 1, 2, 3, 4, 5, 6}},  // empty values past the end set nothing
      {"&TRAN NPAT=1, NPAT(6)=-6, npat(2)=+2, /", {0, 1, 2, 9, 9, 9, -6}},
      {"$TRAN NPAT=1 $END", {0, 1, 9, 9, 9, 9, 9}},
      {"&tran npat=1 &end", {0, 1, 9, 9, 9, 9, 9}},
      {"&TRAN,NPAT=1,/", {0, 1, 9, 9, 9, 9, 9}},
      {"&TRAN NPAT=1 ! NPAT(2)=5 /\n /", {0, 1, 9, 9, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    Params p;
    // Starting from 9s rather than zeros lets each case tell an element left alone (9) apart from
    // one set to 0.
    p.npat = {0, 9, 9, 9, 9, 9, 9};
    NamelistReader r(c.text, "v");
    r.read_group(p.tran());
    EXPECT_EQ(p.npat, c.npat) << c.text;
  }
}

TEST(Namelist, RealAndTextValues) {
  struct Case {
    const char* assign;
    double win;
    const char* table_dir;
  };
  const Case cases[] = {
      {"WIN=5", 5.0, ""},           {"WIN=1.5D3", 1.5e3, ""},    {"WIN=-.5d-3", -0.5e-3, ""},
      {"WIN=2*", 0.0, ""},          {"TABLE_DIR=\"a b\"", 0.0, "a b"}, {"TABLE_DIR='say \"hi\"'", 0.0, "say \"hi\""},
      {"TABLE_DIR=''''", 0.0, "'"}, {"TABLE_DIR=\"\"", 0.0, ""},  {"TABLE_DIR='!/&$'", 0.0, "!/&$"},
  };
  for (const auto& c : cases) {
    Params p;
    // The assignment is wrapped in a one-line TRAN group, so unnamed members keep their defaults
    // of 0.0 and ""; WIN=2* gives a repeat with no value, which leaves WIN at its default.
    NamelistReader r(std::string("&TRAN ") + c.assign + " /", "v");
    r.read_group(p.tran());
    EXPECT_EQ(p.win, c.win) << c.assign;
    EXPECT_EQ(p.table_dir, c.table_dir) << c.assign;
  }
  // A text longer than its member is cut.
  std::string t;
  // A group G with a single text member bound with length 4, which caps what is stored whatever
  // the quoted text holds.
  NamelistSchema s("G");
  s.add_text("T", &t, 4);
  NamelistReader r("&G T='abcdefg' /", "v");
  r.read_group(s);
  EXPECT_EQ(t, "abcd");
}

TEST(Namelist, BadInputStopsNamingFileLineGroupAndMember) {
  // Runaway names and lists are echoed as a lattice line is: 132
  // characters and the whole length, the first ten groups and a count.
  std::string long_name(100000, 'X');
  // The name is 100000 characters long, and the expected message shows only its first 132
  // characters followed by the full count.
  long_name[0] = 'W';
  const std::string long_member = "&TRAN " + long_name + "=1 /";
  const std::string long_member_message = " input error in velmo.dat line 1: group TRAN: unknown member '" +
                                          long_name.substr(0, 132) + "... (100000 characters)'";
  std::string many_groups;
  // 3000 groups named TRN0 to TRN2999 stand before the end, and none is TRAN; the message names
  // the first ten and counts the rest as 3000 - 10 = 2990.
  for (int k = 0; k < 3000; ++k) many_groups += "&TRN" + std::to_string(k) + " /\n";
  const std::string many_groups_message =
      " input error in velmo.dat: namelist group TRAN not found; the groups the file holds from there on are "
      "TRN0, TRN1, TRN2, TRN3, TRN4, TRN5, TRN6, TRN7, TRN8, TRN9, and 2990 more";
  // 5000 nines followed by 'x' make one item of 5001 characters, echoed as its first 132
  // characters and that count.
  const std::string long_value = "&TRAN NQTOT=" + std::string(5000, '9') + "x /";
  const std::string long_value_message = " input error in velmo.dat line 1: group TRAN, member NQTOT: '" +
                                         std::string(132, '9') + "... (5001 characters)' is not an integer";
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages give the line on which the fault is found, counted from 1; the not-found messages
  // carry no line number. As a worked case, NPAT(5)=3*1 would write elements 5, 6 and 7, and 7
  // lies past the bound 1..6, so it fails in the same way as a seventh listed value.
  const Case cases[] = {
      {long_member, long_member_message},
      {many_groups, many_groups_message},
      {long_value, long_value_message},
      {"&TRAN\n FOO=1 /", " input error in velmo.dat line 2: group TRAN: unknown member 'FOO'"},
      {"&TRAN NQTOT=1.5 /", " input error in velmo.dat line 1: group TRAN, member NQTOT: '1.5' is not an integer"},
      {"&TRAN NQTOT=1e0 /", " input error in velmo.dat line 1: group TRAN, member NQTOT: '1e0' is not an integer"},
      {"&TRAN\n\n WIN=1.2.3 /", " input error in velmo.dat line 3: group TRAN, member WIN: '1.2.3' is not a real number"},
      {"&TRAN WIN=abc /", " input error in velmo.dat line 1: group TRAN, member WIN: 'abc' is not a real number"},
      {"&TRAN WIN=.true. /", " input error in velmo.dat line 1: group TRAN, member WIN: '.true.' is not a real number"},
      {"&TRAN NPAT(7)=1 /", " input error in velmo.dat line 1: group TRAN, member NPAT: index 7 outside 1..6"},
      {"&TRAN NPAT(0)=1 /", " input error in velmo.dat line 1: group TRAN, member NPAT: index 0 outside 1..6"},
      {"&TRAN NPAT(x)=1 /", " input error in velmo.dat line 1: group TRAN, member NPAT: bad index, '(integer)' expected"},
      {"&TRAN NPAT(2=1 /", " input error in velmo.dat line 1: group TRAN, member NPAT: bad index, '(integer)' expected"},
      {"&TRAN NPAT=1,2,3,4,5,6,7 /",
       " input error in velmo.dat line 1: group TRAN, member NPAT: too many values (it holds 6)"},
      {"&TRAN NPAT(5)=3*1 /", " input error in velmo.dat line 1: group TRAN, member NPAT: too many values (it holds 6)"},
      {"&TRAN NQTOT=1 2 /", " input error in velmo.dat line 1: group TRAN, member NQTOT: too many values (it holds 1)"},
      {"&TRAN NPAT=0*1 /",
       " input error in velmo.dat line 1: group TRAN, member NPAT: repeat count '0*' must be a positive integer"},
      {"&TRAN WORK_DIR=empty /",
       " input error in velmo.dat line 1: group TRAN, member WORK_DIR: 'empty' is not a text in quotes"},
      {"&TRAN WORK_DIR=1 /", " input error in velmo.dat line 1: group TRAN, member WORK_DIR: '1' is not a text in quotes"},
      {"&TRAN WORK_DIR='abc\n' /", " input error in velmo.dat line 1: group TRAN, member WORK_DIR: text not closed on its line"},
      {"&TRAN WIN='1' /", " input error in velmo.dat line 1: group TRAN, member WIN: a quoted text is not a real number"},
      {"&TRAN WIN 1 /", " input error in velmo.dat line 1: group TRAN, member WIN: '=' expected after the member name"},
      {"&TRAN WIN=1\n", " input error in velmo.dat line 2: group TRAN: end of file before the end of the group ('/')"},
      {"&TRAN WIN=1\n&INDEX ISRF=1 /",
       " input error in velmo.dat line 2: group TRAN: end of the group ('/') missing before '&INDEX'"},
      {"&TRAN 5 /", " input error in velmo.dat line 1: group TRAN: '5' found where a member name is expected"},
      // The groups skipped in the search are named: a misspelt group name.
      {"&INDEX ISRF=1 /", " input error in velmo.dat: namelist group TRAN not found; the groups the file holds from "
                          "there on are INDEX"},
      {"&TRN WIN=1 /\n$INDEX ISRF=1 $END\n&end\n&OTHER /",
       " input error in velmo.dat: namelist group TRAN not found; the groups the file holds from there on are TRN, "
       "INDEX, OTHER"},
      {"", " input error in velmo.dat: namelist group TRAN not found"},
      {"! &TRAN WIN=1 /", " input error in velmo.dat: namelist group TRAN not found"},
  };
  // A fresh Params and reader per case keeps one failure from moving the read position for the
  // next; the echoed input is cut to 200 characters so the 100000-character case stays readable.
  for (const auto& c : cases) {
    Params p;
    NamelistReader r(c.text, "velmo.dat");
    EXPECT_EQ(fatal_message([&] { r.read_group(p.tran()); }), c.message) << c.text.substr(0, 200);
  }
}

// Reads through Units pointed at a temporary directory; the file has CRLF line ends, which must
// not disturb the values or the group ends.
TEST(Namelist, ReadsFromAFileOfTheWorkingDirectory) {
  TempDir tmp;
  std::ostringstream out;
  Screen screen(out);
  Units units(screen);
  units.set_directory(tmp.path());
  write_file(tmp / "velmo.dat", "&TRAN QDESIGN=2, ADESIGN=7 /\r\n&INDEX ISRF=1 /\r\n");
  Params p;
  NamelistReader r(units, "velmo.dat");
  r.read_group(p.tran());
  r.read_group(p.index());
  EXPECT_EQ(p.qdesign, 2.0);
  EXPECT_EQ(p.adesign, 7.0);
  EXPECT_EQ(p.isrf, 1);
  // A file that cannot be opened stops the reader in its constructor, before any group is read.
  EXPECT_EQ(fatal_message([&] { NamelistReader missing(units, "none.dat"); }),
            " file none.dat not found or not readable");
}

}  // namespace
}  // namespace linac
