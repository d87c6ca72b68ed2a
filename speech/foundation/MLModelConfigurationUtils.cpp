/*
 * Resolves the user's data home from the environment, then the user database, then the temp
 * directory, and appends the package's model folder. It also builds the default model
 * configuration.
 */
#include "speech/foundation/MLModelConfigurationUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace VoxLattice::MLModelConfigurationUtils {

namespace fs = std::filesystem;

platform::ml::MLModelConfiguration defaultConfiguration(platform::ml::MLComputeUnits computeUnits) {
  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // Every configuration from here allows low-precision GPU accumulation, whatever compute units
  // are passed.
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

namespace {

fs::path dataHome() {
  // An empty or relative `XDG_DATA_HOME` is skipped, not rejected, and resolution falls through to
  // HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
  // No HOME: the user database, as a login shell would find it.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // The reentrant lookup writes into the local buffer. A zero return with `found` null means the
  // uid has no entry, and that case falls through like an empty home directory.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir) / ".local" / "share";
  std::error_code ec;
  // The error-code form returns an empty path instead of throwing. The caller then yields the
  // relative path "VoxLattice/Models".
  return fs::temp_directory_path(ec);
}

}  // namespace

fs::path defaultModelsDirectory(std::optional<std::string_view> repoFolderName) {
  fs::path directory = dataHome() / "VoxLattice" / "Models";
  // The name is appended as a path, so each "/" in it adds another directory level.
  if (repoFolderName) directory /= fs::path(*repoFolderName);
  return directory;
}

}  // namespace VoxLattice::MLModelConfigurationUtils
