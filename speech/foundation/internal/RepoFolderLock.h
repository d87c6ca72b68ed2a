#pragma once
// Serialises everything that writes or deletes one repository folder, across threads
// and processes: an exclusive flock(2) on "<folder>.lock", held for the object's
// lifetime. The lock file sits beside the folder so deleting the folder keeps it.

#include <filesystem>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice::internal {

class RepoFolderLock {
 public:
  // Blocks until the lock is free (logging once when it has to wait). Throws
  // std::filesystem::filesystem_error when the lock file cannot be made.
  RepoFolderLock(const std::filesystem::path& folder, const AppLogger& logger);
  ~RepoFolderLock();
  RepoFolderLock(const RepoFolderLock&) = delete;
  RepoFolderLock& operator=(const RepoFolderLock&) = delete;

  // "<folder>.lock", with the folder spelled canonically so that every spelling of
  // one folder shares one lock.
  static std::filesystem::path lockFilePath(const std::filesystem::path& folder);

 private:
  int fd_ = -1;
};

}  // namespace VoxLattice::internal
