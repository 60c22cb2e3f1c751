// The lock of a run's directory names the process that holds it only when
// that process's id is known: a holder that ends clears its id before it
// gives the lock up, and the id a killed holder left is not taken for that
// of the holder after it, which has locked but not yet written its own.
#include "platform/dir_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.hpp"

namespace linac {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The id of a process that has ended (a child, waited for).
pid_t ended_process() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The first line of the stop of a run that finds the directory taken.
std::string refusal(const TempDir& dir) {
  return testing::fatal_text([&] { const DirectoryLock second(dir.path()); });
}

TEST(DirectoryLock, TheHolderIsNamedOnlyWhenItsIdIsKnown) {
  const std::string self = std::to_string(getpid());
  struct Case {
    const char* what;
    std::string left;    // the lock file's text before the holder locks it
    std::string holder;  // what the holder writes after taking the lock
    const char* named;   // the id the refusal names
  } cases[] = {
      {"a holder that wrote its id", "", self + "\n", self.c_str()},
      {"a holder that has not written its id yet", "", "", "unknown"},
      {"a holder that has not written yet, over the id of a killed run",
       std::to_string(ended_process()) + "\n", "", "unknown"},
      {"a holder that wrote its id over that of a killed run", std::to_string(ended_process()) + "\n",
       self + "\n", self.c_str()},
      {"a lock file holding no id", "not an id\n", "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string lock = (dir / kLockFileName).string();
    write_file(dir / kLockFileName, c.left);
    // The holder: the lock taken, its id written or not yet.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    if (!c.holder.empty()) {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, c.holder.data(), c.holder.size(), 0), static_cast<ssize_t>(c.holder.size()));
    }
    EXPECT_EQ(refusal(dir), " another run is working in the directory " + dir.path().string() + " (process id " +
                                c.named + ")");
    ::close(fd);
  }
}

// A run that ends clears its id before the lock is free; the next holder
// writes its own, and a run that looks before it has is told the holder is
// unknown, not the id of the run that ended.
TEST(DirectoryLock, ARunThatEndsClearsItsIdBeforeGivingTheLockUp) {
  TempDir dir;
  {
    const DirectoryLock held(dir.path());
    EXPECT_EQ(read_file(dir / kLockFileName), std::to_string(getpid()) + "\n");
  }
  EXPECT_EQ(read_file(dir / kLockFileName), "");
  const int fd = ::open((dir / kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // the next holder, between its lock and its write
  EXPECT_EQ(refusal(dir),
            " another run is working in the directory " + dir.path().string() + " (process id unknown)");
  ::close(fd);
  {
    const DirectoryLock again(dir.path());
    EXPECT_EQ(read_file(dir / kLockFileName), std::to_string(getpid()) + "\n");
  }
}

}  // namespace
}  // namespace linac
