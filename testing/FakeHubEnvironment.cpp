/*
 * Sets up the environment that points downloads at a fake hub, and copies a folder tree into a hub
 * repository.
 */
#include "testing/FakeHubEnvironment.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace voxl::testing {

namespace fs = std::filesystem;

// hub_ is built before extra_, so the test's extra values are applied last and win over a hub
// variable of the same name.
FakeHubEnvironment::FakeHubEnvironment(const FakeModelHub& hub, ScopedEnvironment::Values extra)
    : hub_({{"REGISTRY_URL", hub.baseUrl()},
            {"MODEL_REGISTRY_URL", std::nullopt},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"},
            {"HF_TOKEN", std::nullopt},
            {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
            {"HUGGINGFACEHUB_API_TOKEN", std::nullopt}}),
      extra_(extra) {}

void publishFolder(FakeModelHub& hub, const std::string& repoId, const fs::path& folder, const std::string& prefix) {
  // Only regular files are copied. A file that cannot be opened throws, and the relative path uses
  // '/' on every platform.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + entry.path().string());
    hub.addFile(repoId, prefix + fs::relative(entry.path(), folder).generic_string(),
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

}  // namespace voxl::testing
