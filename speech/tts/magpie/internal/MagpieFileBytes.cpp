#include "speech/tts/magpie/internal/MagpieFileBytes.h"

#include <cerrno>
#include <fstream>
#include <ios>
#include <iterator>
#include <system_error>

namespace VoxLattice::internal {
namespace {

// errno as an error code; `fallback` when the failure left no errno behind.
std::error_code lastError(std::errc fallback) {
  return errno != 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(fallback);
}

}  // namespace

std::string readMagpieFile(const std::filesystem::path& file) {
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("cannot open the file", file, lastError(std::errc::io_error));
  errno = 0;
  std::error_code cause;
  try {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) return bytes;
    cause = lastError(std::errc::io_error);
  } catch (const std::ios_base::failure& error) {
    // The file buffer throws when read() fails (a folder opens, but reading it fails
    // with EISDIR), with errno as the code when it had one.
    cause = error.code().category() == std::iostream_category() ? lastError(std::errc::io_error) : error.code();
  }
  throw std::filesystem::filesystem_error("cannot read the file", file, cause);
}

}  // namespace VoxLattice::internal
