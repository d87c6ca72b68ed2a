/*
 * Finds the user's home folder and makes sure the cache folder under it exists, creating the
 * missing levels. HOME is used first, then the password database, then the root folder.
 */
#include "speech/tts/frontend/TtsCacheDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace VoxLattice {
namespace {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  // The buffer size is fixed. If getpwuid_r fails, for instance because the buffer is too small,
  // or finds no entry, the home folder becomes "/".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::filesystem::path TtsCacheDirectory::ensure() {
  const std::filesystem::path folder = homeFolder() / ".cache" / "voxlattice";
  // A path-existence test: whatever is there (even a plain file) counts.
  std::error_code unreadable;
  // An error while testing counts as absent, so create_directories is then tried and throws a
  // filesystem error if it cannot create the folder.
  if (!std::filesystem::exists(folder, unreadable)) {
    std::filesystem::create_directories(folder);
  }
  return folder;
}

}  // namespace VoxLattice
