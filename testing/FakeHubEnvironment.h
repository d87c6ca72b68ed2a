#pragma once
// The environment of a test that downloads from a FakeModelHub, for the object's
// lifetime: the registry address points at the hub, the other registry variable and the
// access tokens are unset, and NO_PROXY/no_proxy cover the loopback addresses (curl
// sends even loopback requests through a proxy named in the environment).
//
//   voxl::testing::FakeModelHub hub_;
//   voxl::testing::FakeHubEnvironment env_{hub_};

#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"

namespace voxl::testing {

class FakeHubEnvironment {
 public:
  explicit FakeHubEnvironment(const FakeModelHub& hub);

 private:
  ScopedEnvironment environment_;
};

}  // namespace voxl::testing
