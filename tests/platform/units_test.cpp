// Opening failures of every file reader and writer: one wording for all, the
// file named as the run gave it, and no file left behind by a failed read.
#include "platform/units.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/freeformat.hpp"
#include "platform/namelist.hpp"
#include "platform/unformatted.hpp"
#include "platform/viewer_input.hpp"
#include "platform/fatal.hpp"
#include "scratch_units.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

using linac::testing::fatal_message;

class FileOpening : public linac::testing::ScratchUnitsTest {};

TEST_F(FileOpening, EveryReaderAndWriterNamesTheFileItCannotOpen) {
  Units& units = units_;
  // A writer cannot create a file in a directory that does not exist.
  const std::string unwritable = "no_such_dir/out.dat";
  struct Case {
    const char* what;
    std::function<void()> open;
    std::string message;
  } cases[] = {
      {"text in", [&] { TextIn in(units, "in.dat"); }, " file in.dat not found or not readable"},
      {"free format", [&] { FreeStream in(units, "in.dat"); }, " file in.dat not found or not readable"},
      {"namelist", [&] { NamelistReader in(units, "in.dat"); }, " file in.dat not found or not readable"},
      {"unformatted in", [&] { UnformattedIn in(units, "in.dat"); }, " file in.dat not found or not readable"},
      {"text out", [&] { TextOut out(units, unwritable); },
       " cannot open file no_such_dir/out.dat for writing"},
      {"unformatted out", [&] { UnformattedOut out(units, unwritable); },
       " cannot open file no_such_dir/out.dat for writing"},
      {"unit", [&] { units.open(21, unwritable); },
       " cannot open file no_such_dir/out.dat for writing (unit 21)"},
      {"unit, appending", [&] { units.open_append(22, unwritable); },
       " cannot open file no_such_dir/out.dat for writing (unit 22)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatal_message(c.open), c.message) << c.what;
    EXPECT_FALSE(file_exists(units, "in.dat")) << c.what;
  }
  EXPECT_FALSE(units.is_open(21));
  EXPECT_FALSE(units.is_open(22));
}

// ---------------------------------------------------------------- line bound

class LineBound : public linac::testing::ScratchUnitsTest {};

TEST_F(LineBound, LinesUpToTheBoundAreReadAndLongerOnesStopNamingFileLineAndBound) {
  const std::string at_bound(kMaxLineBytes, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;  // read back; empty: the read stops
    std::string message;
  } cases[] = {
      {"line of exactly the bound", "a\n" + at_bound + "\nb", {"a", at_bound, "b"}, ""},
      {"line end CR LF, last line without end", "a\r\n\r\nc", {"a", "", "c"}, ""},
      {"one byte beyond the bound on line 2", "a\n" + at_bound + "y\n", {},
       " input error in t.dat line 2: the line is longer than 1048576 bytes"},
      {"4 MiB without a line end", std::string(4 * kMaxLineBytes, '\0'), {},
       " input error in t.dat line 1: the line is longer than 1048576 bytes"},
      {"beyond the bound on line 3, across a block of the read",
       "a\n" + std::string(700000, 'p') + "\n" + at_bound + "yz", {},
       " input error in t.dat line 3: the line is longer than 1048576 bytes"},
      {"at the bound across a block, last line without end", std::string(900000, 'p') + "\n" + at_bound,
       {std::string(900000, 'p'), at_bound}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    linac::testing::write_file(tmp_ / "t.dat", c.text);
    std::vector<std::string> got;
    const std::string msg = linac::testing::fatal_text([&] {
      TextIn in(units_, "t.dat");
      std::string line;
      while (in.next_line(line)) got.push_back(line);
    });
    if (c.message.empty()) {
      EXPECT_EQ(msg, "<no stop>");
      EXPECT_EQ(got, c.lines);
    } else {
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg.substr(0, 200);
    }
  }
}

// The lines of a text of several read blocks, of every length up to a few
// hundred bytes, some ending in CR LF, lines of the bound among them: every
// reader hands them out as they stand, wherever a block of the read ends.
TEST_F(LineBound, LinesAcrossReadBlocksComeOutWhole) {
  std::string text;
  std::vector<std::string> expected;
  for (std::size_t k = 0; text.size() < 3 * kReadBlockBytes; ++k) {
    std::string line = (k % 997 == 500) ? std::string(kMaxLineBytes, 'B')
                                        : std::string((k * 37) % 301, static_cast<char>('a' + k % 26));
    if (!line.empty()) line[0] = ' ';
    expected.push_back(line);
    text += line;
    // A carriage return counts toward the bound: none after a line of the bound.
    text += (k % 5 == 2 && line.size() < kMaxLineBytes) ? "\r\n" : "\n";
  }
  expected.emplace_back("tail without a line end");
  text += expected.back();
  linac::testing::write_file(tmp_ / "t.dat", text);

  std::vector<std::string> copied;
  std::vector<std::string> viewed;
  {
    TextIn in(units_, "t.dat");
    std::string line;
    while (in.next_line(line)) copied.push_back(line);
    EXPECT_EQ(in.line_number(), static_cast<int>(expected.size()));
  }
  {
    TextIn in(units_, "t.dat");
    std::string_view line;
    while (in.next_line(line)) viewed.emplace_back(line);
  }
  EXPECT_TRUE(copied == expected);
  EXPECT_TRUE(viewed == expected);
  // The stream reader keeps the carriage returns (its callers decide).
  std::ifstream raw(tmp_ / "t.dat", std::ios::binary);
  std::vector<std::string> streamed;
  std::string line;
  for (long n = 1; read_bounded_line(raw, line, "t.dat", n); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    streamed.push_back(line);
  }
  EXPECT_TRUE(streamed == expected);
}

// A device that never ends a line: every reader stops at the bound, holding
// at most the bound in memory, instead of reading on without end.
TEST_F(LineBound, ReadersOfAnEndlessInputStop) {
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  const std::string bound = "the line is longer than 1048576 bytes";
  const std::vector<std::pair<const char*, std::function<void()>>> readers = {
      {"text", [&] { TextIn in(units_, "/dev/zero"); std::string l; while (in.next_line(l)) {} }},
      {"free format", [&] { FreeStream in(units_, "/dev/zero"); (void)in.read_real(); }},
      {"namelist", [&] { NamelistReader in(units_, "/dev/zero"); }},
  };
  for (const auto& [what, read] : readers) {
    SCOPED_TRACE(what);
    const std::string msg = fatal_message(read);
    EXPECT_NE(msg.find(" input error in /dev/zero line 1: " + bound), std::string::npos) << msg;
  }
  // The step viewer's typed answers are bounded alike.
  std::istringstream endless(std::string(kMaxLineBytes + 1, 'k'));
  ViewerInput keys(endless, true);
  EXPECT_NE(fatal_message([&] { (void)keys.read_line(""); }).find("standard input line 1: " + bound),
            std::string::npos);
}

// ---------------------------------------------------------------- file names

TEST_F(FileOpening, NamesWithAControlCharacterAreRefusedBeforeTheSystemSeesThem) {
  linac::testing::write_file(tmp_ / "secret", "first line of another file\n");
  const std::string nul_name = std::string("secret") + '\0' + "stripper.#01";
  struct Case {
    const char* what;
    std::string name;
    std::string message;
  } cases[] = {
      {"NUL", nul_name,
       " file name 'secret<0x00>stripper.#01' holds the control character 0x00 at position 7; file "
       "names take printable characters only"},
      {"line feed", "a\nb.dat", " file name 'a<0x0A>b.dat' holds the control character 0x0A at position 2"},
      {"DEL", "x.dat\x7f", " file name 'x.dat<0x7F>' holds the control character 0x7F at position 6"},
      {"tab", "\tx.dat", " file name '<0x09>x.dat' holds the control character 0x09 at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& open : std::vector<std::function<void()>>{
             [&] { TextIn in(units_, c.name); }, [&] { UnformattedIn in(units_, c.name); },
             [&] { TextOut out(units_, c.name); }, [&] { units_.open(23, c.name); }}) {
      const std::string msg = fatal_message(open);
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
      EXPECT_EQ(msg.find("first line"), std::string::npos) << msg;
    }
  }
  EXPECT_EQ(first_control_char("plain/name.dat"), std::string_view::npos);
  EXPECT_EQ(first_control_char(std::string_view("ab\0", 3)), 2u);
}

// ---------------------------------------------------------------- complete files

class CompleteFiles : public linac::testing::ScratchUnitsTest {
 protected:
  std::string content(const char* name) { return linac::testing::read_file(tmp_ / name); }
  bool exists(const std::string& name) { return std::filesystem::exists(tmp_ / name); }
  static RecordOut record(double v) { return RecordOut().put(v).put(std::int32_t{7}); }
};

// Closed, the file replaces the previous one and no temporary stays; a
// stop while writing (an exception leaving the handle's scope) leaves the
// previous complete file; a handle ending without close publishes as well.
TEST_F(CompleteFiles, PublishedOnCloseDiscardedOnAStop) {
  { UnformattedOut out(units_, "s.dat"); out.write(record(1.0)); out.close(); }
  const std::string first = content("s.dat");
  ASSERT_EQ(first.size(), 4u + 12u + 4u);
  EXPECT_FALSE(exists(pending_name("s.dat")));

  const std::string msg = fatal_message([&] {
    UnformattedOut out(units_, "s.dat");
    out.write(record(2.0));
    EXPECT_TRUE(exists(pending_name("s.dat")));
    EXPECT_EQ(content("s.dat"), first);  // nothing of the new file under its name yet
    fatal(" stopped while writing");
  });
  EXPECT_EQ(msg, " stopped while writing");
  EXPECT_EQ(content("s.dat"), first);
  EXPECT_FALSE(exists(pending_name("s.dat")));

  { UnformattedOut out(units_, "s.dat"); out.write(record(3.0)); }
  EXPECT_NE(content("s.dat"), first);
  EXPECT_EQ(content("s.dat").size(), first.size());
  EXPECT_FALSE(exists(pending_name("s.dat")));

  // A text file asked to be published when complete behaves alike; one
  // written as it goes shows its lines at once.
  { TextOut out(units_, "t.dat", Publish::when_complete); out.write("a"); out.write("b"); }
  EXPECT_EQ(content("t.dat"), "a\nb\n");
  (void)fatal_message([&] {
    TextOut out(units_, "t.dat", Publish::when_complete);
    out.write("c");
    fatal(" stop");
  });
  EXPECT_EQ(content("t.dat"), "a\nb\n");
  {
    TextOut out(units_, "u.dat");
    out.write("a");
    EXPECT_TRUE(exists("u.dat"));
  }
}

// SIGKILL between the writing and the rename: the name still holds the
// previous complete file (or, without one, nothing).
TEST_F(CompleteFiles, AKillBeforeTheRenameLeavesThePreviousFile) {
  for (const bool previous : {true, false}) {
    SCOPED_TRACE(previous ? "previous file" : "no previous file");
    std::filesystem::remove(tmp_ / "k.dat");
    if (previous) { UnformattedOut out(units_, "k.dat"); out.write(record(1.0)); out.close(); }
    const std::string before = previous ? content("k.dat") : std::string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        UnformattedOut out(units_, "k.dat");
        for (int k = 0; k < 1000; ++k) out.write(record(k));
        raise(SIGKILL);
      } catch (...) {
      }
      _exit(1);  // a write that failed: the parent sees no SIGKILL
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(exists(pending_name("k.dat")));  // the incomplete file, under its temporary name
    EXPECT_EQ(exists("k.dat"), previous);
    if (previous) {
      EXPECT_EQ(content("k.dat"), before);
    }
  }
}

// Publishing is one rename of the complete temporary file over the name: the
// name then stands for the very file that was written (its inode), and a
// reader that opened the previous file before keeps reading that file
// whole, not the new bytes copied over it.
TEST_F(CompleteFiles, PublishingRenamesTheTemporaryFileOverTheName) {
  const std::string old_bytes(200000, 'o');
  linac::testing::write_file(tmp_ / "p.dat", old_bytes);
  const int reader = ::open((tmp_ / "p.dat").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  struct stat part{}, published{};
  {
    TextOut out(units_, "p.dat", Publish::when_complete);
    for (int k = 0; k < 1000; ++k) out.write("new line of the complete file");
    ASSERT_EQ(::stat((tmp_ / pending_name("p.dat")).c_str(), &part), 0);
    out.close();
  }
  ASSERT_EQ(::stat((tmp_ / "p.dat").c_str(), &published), 0);
  EXPECT_EQ(published.st_ino, part.st_ino);
  EXPECT_EQ(published.st_dev, part.st_dev);
  EXPECT_FALSE(exists(pending_name("p.dat")));
  std::string got(old_bytes.size() + 10, '\0');
  const ssize_t n = ::pread(reader, got.data(), got.size(), 0);
  ::close(reader);
  ASSERT_EQ(n, static_cast<ssize_t>(old_bytes.size()));
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, old_bytes);
}

// ---------------------------------------------------------------- held records

class HeldRecord : public linac::testing::ScratchUnitsTest {};

// A record kept for a text known later stands where it was kept, before
// whatever the unit takes next, whichever way that comes (a record, a
// block, a flush, a close, the end of the run); its text is asked for
// once, and only then; the line count names it from the start.
TEST_F(HeldRecord, StandsWhereItWasKeptAndIsAskedForOnce) {
  struct Case {
    const char* what;
    std::function<void(Units&)> next;  // what the unit takes after the hold; none: the run ends
    const char* file;                  // the file's bytes at the end
  } cases[] = {
      {"a record", [](Units& u) { u.write(31, "c"); }, "a\nheld\nc\n"},
      {"records", [](Units& u) { u.write(31, std::vector<std::string>{"c", "d"}); }, "a\nheld\nc\nd\n"},
      {"a block", [](Units& u) { u.write_block(31, "c\nd\n", 2); }, "a\nheld\nc\nd\n"},
      {"a flush", [](Units& u) { u.flush(31); }, "a\nheld\n"},
      {"a flush of all", [](Units& u) { u.flush_all(); }, "a\nheld\n"},
      {"a close", [](Units& u) { u.close(31); }, "a\nheld\n"},
      {"the end of the run", nullptr, "a\nheld\n"},
      {"a second hold", [](Units& u) { u.hold_record(31, [] { return std::string("second"); }); },
       "a\nheld\nsecond\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    units_.open(31, "log.dat");
    units_.write(31, "a");
    int asked = 0;
    units_.hold_record(31, [&asked] {
      ++asked;
      return std::string("held");
    });
    EXPECT_EQ(units_.lines_written(31), 2u);
    units_.write(32, "elsewhere");  // another unit leaves it kept
    EXPECT_EQ(asked, 0);
    if (c.next) {
      c.next(units_);
      EXPECT_EQ(asked, 1);
    }
    units_.close_all();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(linac::testing::read_file(tmp_ / "log.dat"), c.file);
  }
}

// A record still kept when the units end with their owner is dropped,
// without asking for its text (its owner may be gone).
TEST_F(HeldRecord, DroppedWhenTheUnitsEndUnclosed) {
  int asked = 0;
  {
    Units units(screen_);
    units.set_directory(tmp_.path());
    units.open(31, "log.dat");
    units.write(31, "a");
    units.hold_record(31, [&asked] {
      ++asked;
      return std::string("held");
    });
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(linac::testing::read_file(tmp_ / "log.dat"), "a\n");
}

// ---------------------------------------------------------------- write errors

class WriteErrors : public linac::testing::ScratchUnitsTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::filesystem::create_symlink("/dev/full", tmp_ / "full.dat");
  }
};

// A disk that refuses the bytes of a file (full.dat, a link to /dev/full),
// with fewer bytes written than a buffer holds, so that the failure shows
// only at the last flush or the close: every way a file ends reports it
// naming the file, a handle that ends without close() through the units at
// the run's end (close_all), after every other file is closed.
TEST_F(WriteErrors, EveryWayAFileEndsReportsTheFailureNamingTheFile) {
  const std::string message = " write error on file full.dat (No space left on device)";
  struct Case {
    const char* what;
    std::function<void()> write;  // the file's whole life; a stop ends it
    bool at_close_all;            // the failure is reported by close_all
  } cases[] = {
      {"text file closed", [&] { TextOut out(units_, "full.dat"); out.write("a"); out.close(); }, false},
      {"text file ending unclosed", [&] { TextOut out(units_, "full.dat"); out.write("a"); }, true},
      {"text file ending unclosed at a planned stop",
       [&] {
         try {
           TextOut out(units_, "full.dat");
           out.write("a");
           planned_stop();
         } catch (const PlannedStop&) {
         }
       },
       true},
      {"unit closed", [&] { units_.open(31, "full.dat"); units_.write(31, "a"); units_.close(31); }, false},
      {"unit flushed", [&] { units_.open(31, "full.dat"); units_.write(31, "a"); units_.flush(31); }, false},
      {"unit flushed with all", [&] { units_.open(31, "full.dat"); units_.write(31, "a"); units_.flush_all(); }, false},
      {"unit closed at the end", [&] { units_.open(31, "full.dat"); units_.write(31, "a"); }, true},
      {"unit appended to", [&] { units_.open_append(31, "full.dat"); units_.write(31, "a"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    units_.open(32, "other.dat");
    units_.write(32, "kept");
    const std::string during = linac::testing::fatal_text(c.write);
    EXPECT_EQ(during, c.at_close_all ? "<no stop>" : message);
    if (!c.at_close_all) {
      EXPECT_FALSE(units_.is_open(31));  // a failed unit is closed by its stop
    }
    std::vector<std::string> at_end;
    try {
      units_.close_all();
    } catch (const FatalStop& stop) {
      at_end = stop.lines();
    }
    if (c.at_close_all) {
      EXPECT_EQ(at_end, std::vector<std::string>{message});
    } else {
      EXPECT_TRUE(at_end.empty());  // reported once
    }
    EXPECT_EQ(linac::testing::read_file(tmp_ / "other.dat"), "kept\n");  // the other files are closed whole
  }
}

// A failure in the middle of a long file stops the run at that write.
TEST_F(WriteErrors, AFileLongerThanTheBufferStopsAtTheWrite) {
  const std::string line(1000, 'x');
  int written = 0;
  const std::string msg = linac::testing::fatal_message([&] {
    TextOut out(units_, "full.dat");
    for (; written < 1000; ++written) out.write(line);
  });
  EXPECT_EQ(msg, " write error on file full.dat (No space left on device)");
  EXPECT_LT(written, 1000);
  EXPECT_NO_THROW(units_.close_all());  // reported once
}

}  // namespace
}  // namespace linac
