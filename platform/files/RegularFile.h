#pragma once
// Opening and reading files that must be regular files. A path may name a folder, a
// device such as /dev/zero (endless), a FIFO (which blocks an open for reading until a
// writer comes) or a loop of links; each is refused with an error that says which. The
// kind is checked on the opened file, so a file swapped after a check cannot slip by.
//
//   const std::string text = platform::files::readRegularFile(path, 16 << 20);
//   platform::files::RegularFile file = platform::files::RegularFile::open(path);
//   ::read(file.fd(), ...);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform::files {

class FileReadError : public std::runtime_error {
 public:
  enum class Kind {
    cannotOpen,  // "cannot open <path>: <reason>" (missing, no permission, a loop of links)
    isFolder,    // "<path> is a folder, not a file"
    notRegular,  // "<path> is not a regular file" (a device, FIFO or socket)
    tooLarge,    // "<path> is larger than <n> bytes"
    cannotRead,  // "cannot read <path>: <reason>"
  };

  FileReadError(Kind kind, const std::string& message, int error = 0)
      : std::runtime_error(message), kind_(kind), error_(error) {}
  Kind kind() const { return kind_; }
  // The errno value of cannotOpen and cannotRead; 0 for the other kinds.
  int error() const { return error_; }

 private:
  Kind kind_;
  int error_;
};

// An open regular file, read-only; closes its descriptor when it goes.
class RegularFile {
 public:
  // Throws FileReadError.
  static RegularFile open(const std::filesystem::path& path);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // at the time of opening
  // A path naming this very file while it is open (/proc/self/fd/<n>), for libraries
  // that open files by name.
  std::filesystem::path procPath() const;

  // The whole file, at most `maxBytes` (a file that grew meanwhile is cut there and
  // refused). Throws FileReadError.
  std::string readAll(std::size_t maxBytes, const std::filesystem::path& path) const;

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole of a regular file of at most `maxBytes`. Throws FileReadError.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace platform::files
