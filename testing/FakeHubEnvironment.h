#pragma once
// The environment of a test that downloads from a FakeModelHub, for the object's
// lifetime: the registry address points at the hub, the other registry variable and the
// access tokens are unset, NO_PROXY/no_proxy cover the loopback addresses (curl sends even
// loopback requests through a proxy named in the environment), and the test's own
// variables come on top. Everything is restored when it goes.
//
//   voxl::testing::FakeModelHub hub;
//   voxl::testing::publishFolder(hub, "Org/models", builtFolder);
//   voxl::testing::FakeHubEnvironment env(hub, {{"HOME", home.path().string()}});

#include <filesystem>
#include <string>

#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"

namespace voxl::testing {

class FakeHubEnvironment {
 public:
  explicit FakeHubEnvironment(const FakeModelHub& hub, ScopedEnvironment::Values extra = {});
  FakeHubEnvironment(const FakeHubEnvironment&) = delete;
  FakeHubEnvironment& operator=(const FakeHubEnvironment&) = delete;

 private:
  ScopedEnvironment hub_;
  ScopedEnvironment extra_;
};

// Adds every regular file below `folder` to the repository `repoId` of the hub, at
// `prefix` followed by its path relative to `folder` ('/' separated).
void publishFolder(FakeModelHub& hub, const std::string& repoId, const std::filesystem::path& folder,
                   const std::string& prefix = "");

}  // namespace voxl::testing
