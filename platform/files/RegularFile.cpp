/*
 * Opens a path read-only, refuses anything but a regular file, and reads the file whole under a
 * byte cap. Kind and size come from fstat on the opened descriptor, so they describe the file
 * actually opened; RegularFile owns that descriptor, and a move leaves the source at -1 so only
 * one object closes it. readAll starts from the size recorded at open and reads on until end of
 * file.
 */
#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace platform::files {

RegularFile RegularFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It has no
  // effect on reads from a regular file.
  int fd = -1;
  // Retried when a signal interrupts the open.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    throw FileReadError(FileReadError::Kind::cannotOpen, "cannot open " + path.string() + ": " + std::strerror(error),
                        error);
  }
  struct stat info {};
  // No RegularFile owns fd yet, so each failure from here on closes it before throwing.
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileReadError(FileReadError::Kind::cannotRead, "cannot read " + path.string() + ": " + std::strerror(error),
                        error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) {
      throw FileReadError(FileReadError::Kind::isFolder, path.string() + " is a folder, not a file");
    }
    throw FileReadError(FileReadError::Kind::notRegular, path.string() + " is not a regular file");
  }
  return RegularFile(fd, static_cast<std::uint64_t>(info.st_size));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // The descriptor held so far is closed before taking the other's; this guard keeps a self-move
  // from closing the one it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::filesystem::path RegularFile::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string RegularFile::readAll(std::size_t maxBytes, const std::filesystem::path& path) const {
  auto tooLarge = [&] {
    return FileReadError(FileReadError::Kind::tooLarge,
                         path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (size_ > maxBytes) throw tooLarge();
  // One byte more than the cap shows a file that grew past it after the open.
  const std::size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  // Example: a 10-byte file under a cap of 10 gets an 11-byte buffer; the first read returns 10,
  // the next returns 0 and the string is cut to 10. Had the file grown, an eleventh byte would
  // make done exceed the cap and throw.
  std::string bytes(std::min(limit, static_cast<std::size_t>(size_) + 1), '\0');
  std::size_t done = 0;
  for (;;) {
    // A full buffer doubles, to at least 4096 bytes, but never past limit.
    if (done == bytes.size()) bytes.resize(std::min(limit, std::max<std::size_t>(bytes.size() * 2, 4096)));
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      throw FileReadError(FileReadError::Kind::cannotRead, "cannot read " + path.string() + ": " + std::strerror(error),
                          error);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > maxBytes) throw tooLarge();
  }
  bytes.resize(done);
  return bytes;
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  return RegularFile::open(path).readAll(maxBytes, path);
}

}  // namespace platform::files
