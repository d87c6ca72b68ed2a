/*
 * Replaces files through POSIX calls and std::filesystem. A writer creates a unique temporary file
 * beside the destination, fills it, flushes it to disk and renames it over the destination. A move
 * renames directly and, only across file systems, copies to such a temporary first. A
 * RemoveOnFailure guard deletes the temporary on every exception path until release() is called
 * after the final rename. System-call errors are thrown as filesystem_error carrying errno.
 */
#include "speech/foundation/AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace VoxLattice {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

fs::path parentOf(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent. Using "." keeps the temporary on the destination's file
  // system, so the later rename stays a single step.
  return parent.empty() ? fs::path(".") : parent;
}

// Writes everything to `fd`, then flushes it to disk.
void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked, so the loop advances by n. An interruption is
    // retried.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write the file", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The flush comes before close and rename, so the rename cannot expose a file whose data has not
  // reached the disk.
  if (::fsync(fd) != 0) throwErrno("cannot flush the file", path, errno);
}

class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(fs::path path) : path_(std::move(path)) {}
  // Errors are ignored because a destructor running during unwinding must not throw.
  ~RemoveOnFailure() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  // An empty path makes the destructor do nothing.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

fs::path createUniqueFile(const fs::path& folder, std::string_view stem) {
  // A stem such as "vocab.json" becomes ".vocab.json.XXXXXX". mkostemp replaces the X's in place,
  // so it needs this writable, NUL-terminated buffer.
  std::string name = ".";
  name += stem;
  name += ".XXXXXX";
  const std::string pattern = (folder / name).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemp creates the file exclusively, which is what keeps two writers apart. O_CLOEXEC keeps
  // the descriptor out of child processes.
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) throwErrno("cannot create a temporary file", folder, errno);
  ::fchmod(fd, 0644);  // an ordinary cache file, not mkstemp's private 0600
  ::close(fd);
  // The descriptor is already closed; callers reopen the file by name.
  return fs::path(buffer.data());
}

void writeFileAtomically(const fs::path& destination, std::string_view bytes) {
  const fs::path temporary = createUniqueFile(parentOf(destination), destination.filename().string());
  RemoveOnFailure cleanup(temporary);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throwErrno("cannot open the temporary file", temporary, errno);
  try {
    writeAll(fd, bytes, temporary);
  } catch (...) {
    ::close(fd);
    // The descriptor is closed before rethrowing. The guard then removes the temporary.
    throw;
  }
  if (::close(fd) != 0) throwErrno("cannot close the temporary file", temporary, errno);
  // A rename failure throws here, with the guard still armed.
  fs::rename(temporary, destination);
  cleanup.release();
}

void moveFileReplacing(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::rename(source, destination, error);
  if (!error) return;
  // Only a cross-device failure has a fallback. Every other error leaves both files as they were.
  if (error != std::errc::cross_device_link)
    throw fs::filesystem_error("cannot move the file", source, destination, error);

  // Different file systems: a copy beside the destination first, so the final step is
  // still one rename.
  const fs::path temporary = createUniqueFile(parentOf(destination), destination.filename().string());
  RemoveOnFailure cleanup(temporary);
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, destination);
  cleanup.release();
  fs::remove(source, error);  // the copy is in place; a leftover source is only litter
}

}  // namespace VoxLattice
