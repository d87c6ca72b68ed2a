/*
 * Takes an exclusive flock on a lock file named after the folder, first without blocking so it can
 * log once before waiting, then blocking. The open descriptor holds the lock until the destructor
 * closes it.
 */
#include "speech/foundation/internal/RepoFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace VoxLattice::internal {

std::filesystem::path RepoFolderLock::lockFilePath(const std::filesystem::path& folder) {
  std::filesystem::path normal = std::filesystem::weakly_canonical(std::filesystem::absolute(folder));
  // A trailing separator leaves an empty file name, so the last component is dropped first;
  // "/x/models/" then gives "/x/models.lock" and not "/x/models/.lock".
  if (!normal.has_filename()) normal = normal.parent_path();
  normal += ".lock";
  return normal;
}

RepoFolderLock::RepoFolderLock(const std::filesystem::path& folder, const AppLogger& logger) {
  const std::filesystem::path lockPath = lockFilePath(folder);
  std::filesystem::create_directories(lockPath.parent_path());
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw std::filesystem::filesystem_error("Could not open the lock file", lockPath,
                                            std::error_code(errno, std::generic_category()));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  // Only EWOULDBLOCK is logged; any other failure of the quick attempt still falls through to the
  // blocking attempt below.
  if (errno == EWOULDBLOCK) logger.info("Waiting for another download or load of " + folder.string());
  // EINTR retries the wait. Any other error closes the descriptor and resets fd_ before throwing,
  // because a constructor that throws never runs the destructor.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::filesystem::filesystem_error("Could not lock", lockPath,
                                            std::error_code(error, std::generic_category()));
  }
}

RepoFolderLock::~RepoFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace VoxLattice::internal
