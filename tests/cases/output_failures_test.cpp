// The program's outputs where the machine works against them: a disk that
// refuses a file's bytes, a second run in the same directory, a link planted
// under the temporary name of a complete file. Each runs the built program
// on a small copy of an example.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/case_harness.hpp"
#include "platform/dir_lock.hpp"
#include "test_support.hpp"

namespace linac {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Replaces the first `from` in the file by `to`.
void edit_file(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << file;
  text.replace(at, from.size(), to);
  write_file(file, text);
}

void copy_dir(const fs::path& from, const fs::path& to) {
  for (const auto& e : fs::directory_iterator(from)) fs::copy(e.path(), to / e.path().filename());
}

// The two examples made small: the error study with 100 particles (its
// field table written once), the space-charge drifts with 300 particles of
// each charge state and a space-charge output request.
class SmallExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    error_study_ = new TempDir;
    testing::copy_example("error_study", error_study_->path());
    edit_file(error_study_->path() / "velmo.dat", "NPAT = 2000", "NPAT = 100");
    const std::string tables = "cd '" + error_study_->path().string() +
                               "' && bash make_tables.sh '" LINAC_MAKE_FIELD_TABLE "' > tables.txt 2>&1";
    ASSERT_EQ(std::system(tables.c_str()), 0) << read_file(error_study_->path() / "tables.txt");
    space_charge_ = new TempDir;
    testing::copy_example("space_charge_drift", space_charge_->path());
    edit_file(space_charge_->path() / "velmo.dat", "NPAT = 6000, 6000", "NPAT = 300, 300");
    edit_file(space_charge_->path() / "sclinac.dat", "1 drift 20.0", "1 prmtr outSC=5 0.0 0.0 0.0 3\n1 drift 20.0");
  }
  static void TearDownTestSuite() {
    delete error_study_;
    delete space_charge_;
  }
  // A fresh copy of the example's directory.
  static void copy_of(const std::string& example, const fs::path& dir) {
    copy_dir((example == "error_study" ? error_study_ : space_charge_)->path(), dir);
  }
  static TempDir* error_study_;
  static TempDir* space_charge_;
};
TempDir* SmallExamples::error_study_ = nullptr;
TempDir* SmallExamples::space_charge_ = nullptr;

// A disk that refuses one file's bytes (the file a link to /dev/full): the
// run ends with status 1 and names that file, whether the file is one held
// open for the whole run (out.dat, log.dat ...), one written in one go and
// closed (staterr.dat, linac.dat ...), or one the run reads back.
TEST_F(SmallExamples, AFileTheDiskRefusesEndsTheRunNamingIt) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* example;
    const char* file;
  } cases[] = {
      {"error_study", "out.dat"},         {"error_study", "coord.dat"},      {"error_study", "lost.dat"},
      {"error_study", "log.dat"},         {"error_study", "wtmp.dat"},       {"error_study", "staterr.dat"},
      {"error_study", "bp_monitor.dat"},  {"error_study", "co_monitor.dat"}, {"error_study", "linac.dat"},
      {"space_charge_drift", "sc_warning.dat"}, {"space_charge_drift", "log.dat"},
      {"space_charge_drift", "uSC.dat"},        {"space_charge_drift", "denSC.dat"},
      {"space_charge_drift", "ExSC.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.example) + ", " + c.file);
    TempDir dir;
    copy_of(c.example, dir.path());
    fs::create_symlink("/dev/full", dir / c.file);
    EXPECT_EQ(testing::run_program(dir.path()), 1 << 8);
    const std::string screen = read_file(dir / "screen.txt");
    EXPECT_NE(screen.find(std::string(" write error on file ") + c.file), std::string::npos) << screen;
  }
}

// A second run in a directory a run holds stops at once, before any output,
// naming the directory and the holder's process id; a holder killed with
// SIGKILL leaves the directory free.
TEST_F(SmallExamples, ADirectoryIsTakenByOneRunAtATime) {
  TempDir dir;
  copy_of("space_charge_drift", dir.path());
  {
    const DirectoryLock held(dir.path());  // this process is the run under way
    EXPECT_EQ(testing::run_program(dir.path()), 1 << 8);
    const std::string screen = read_file(dir / "screen.txt");
    EXPECT_NE(screen.find(" another run is working in the directory " + dir.path().string() + " (process id " +
                          std::to_string(getpid()) + ")"),
              std::string::npos)
        << screen;
    for (const char* f : {"out.dat", "log.dat", "lost.dat", "linac.dat"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      const DirectoryLock held(dir.path());
      raise(SIGKILL);
    } catch (...) {
    }
    _exit(1);  // the lock was refused: the parent sees no SIGKILL
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_NE(read_file(dir / kLockFileName).find(std::to_string(pid)), std::string::npos);
  EXPECT_EQ(testing::run_program(dir.path()), 0) << read_file(dir / "screen.txt");
  EXPECT_FALSE(read_file(dir / "out.dat").empty());
}

// A link planted under the temporary name of the beam file, pointing out of
// the directory: the run neither writes through it nor publishes it. The
// file outside keeps its bytes, and ini_dis.dat is a regular file holding
// the beam a run without the link writes.
TEST_F(SmallExamples, ALinkPlantedUnderTheTemporaryNameIsNotWrittenThrough) {
  TempDir clean, planted, outside;
  copy_of("error_study", clean.path());
  ASSERT_EQ(testing::run_program(clean.path()), 0) << read_file(clean / "screen.txt");
  const std::string beam = read_file(clean / "ini_dis.dat");
  ASSERT_FALSE(beam.empty());

  copy_of("error_study", planted.path());
  write_file(outside / "victim.dat", "not the beam\n");
  fs::create_symlink(outside / "victim.dat", planted / "ini_dis.dat.part");
  ASSERT_EQ(testing::run_program(planted.path()), 0) << read_file(planted / "screen.txt");
  EXPECT_EQ(read_file(outside / "victim.dat"), "not the beam\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted / "ini_dis.dat")));
  EXPECT_EQ(read_file(planted / "ini_dis.dat"), beam);
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted / "ini_dis.dat.part")));
}

}  // namespace
}  // namespace linac
