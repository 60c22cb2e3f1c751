#include "platform/dir_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/fatal.hpp"

namespace linac {

namespace {

// The process id the holder wrote, or empty while none is known: the file
// is empty (the holder has not written its id yet), or it holds an id of a
// process that no longer exists (a run killed while holding the lock left
// it, and the new holder has not yet written its own over it).
std::string holder_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  pid_t id = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
  if (ec != std::errc() || end != pid.data() + pid.size() || id <= 0) return {};
  if (::kill(id, 0) != 0 && errno == ESRCH) return {};
  return pid;
}

}  // namespace

DirectoryLock::DirectoryLock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path where = std::filesystem::absolute(dir, ec);
  if (ec) where = dir;
  where = where.lexically_normal();
  if (!where.has_filename() && where.has_parent_path()) where = where.parent_path();  // "/a/b/" of "/a/b/."
  const std::filesystem::path path = dir / kLockFileName;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0)
    fatal(" cannot create the lock file " + std::string(kLockFileName) + " in the directory " + where.string() +
          " (" + std::strerror(errno) + "); a run needs its directory writable");
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string pid;
    // The holder writes its id just after it takes the lock.
    for (int tries = 0; tries < 50 && (pid = holder_pid(fd_)).empty(); ++tries) ::usleep(2000);
    ::close(fd_);
    fd_ = -1;
    if (err != EWOULDBLOCK)
      fatal(" cannot lock the file " + std::string(kLockFileName) + " in the directory " + where.string() + " (" +
            std::strerror(err) + ")");
    fatal({" another run is working in the directory " + where.string() + " (process id " +
               (pid.empty() ? std::string("unknown") : pid) + ")",
           " two runs in one directory would overwrite each other's files; wait for it to end or run in "
           "another directory"});
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    fatal(" cannot write the lock file " + std::string(kLockFileName) + " in the directory " + where.string() +
          " (" + std::strerror(err) + ")");
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ < 0) return;
  // The id goes before the lock: a run that finds the directory taken by a
  // later holder must not read this one's.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

}  // namespace linac
