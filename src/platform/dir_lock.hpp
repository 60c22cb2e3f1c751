// A run takes its working directory for itself: two runs writing the same
// files would splice their outputs. The claim is an advisory lock on the
// file .linac.lock there, which the system drops when the process ends in
// any way, so a killed run never blocks the next one.
#pragma once

#include <filesystem>

namespace linac {

// The lock file a run holds in its working directory.
inline constexpr const char* kLockFileName = ".linac.lock";

class DirectoryLock {
 public:
  // Takes the directory, writing this process's id into the lock file. When
  // another process holds it the run stops at once, naming the directory
  // and that process's id, or "unknown" while the holder has not written
  // it (the id of a process that no longer exists is not named).
  explicit DirectoryLock(const std::filesystem::path& dir);
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();  // clears the id, then gives the directory back

 private:
  int fd_ = -1;
};

}  // namespace linac
