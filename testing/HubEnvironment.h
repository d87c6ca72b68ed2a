#pragma once
// The environment of a test whose code under test downloads from a FakeModelHub:
// REGISTRY_URL points at the hub, MODEL_REGISTRY_URL and the access tokens are unset,
// loopback is exempt from proxies, and the test's own variables come on top. Everything
// is restored when it goes.
//
//   voxl::testing::FakeModelHub hub;
//   voxl::testing::publishFolder(hub, "Org/models", builtFolder);
//   voxl::testing::HubEnvironment env(hub, {{"HOME", home.path().string()}});

#include <filesystem>
#include <string>

#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"

namespace voxl::testing {

class HubEnvironment {
 public:
  explicit HubEnvironment(const FakeModelHub& hub, ScopedEnvironment::Values extra = {});
  HubEnvironment(const HubEnvironment&) = delete;
  HubEnvironment& operator=(const HubEnvironment&) = delete;

 private:
  ScopedEnvironment hub_;
  ScopedEnvironment extra_;
};

// Adds every regular file below `folder` to the repository `repoId` of the hub, at
// `prefix` followed by its path relative to `folder` ('/' separated).
void publishFolder(FakeModelHub& hub, const std::string& repoId, const std::filesystem::path& folder,
                   const std::string& prefix = "");

}  // namespace voxl::testing
