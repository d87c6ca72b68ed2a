#pragma once
// Tests that need a service or a file of the machine (a private X server, the public
// voice-activity model) skip without it on a developer's machine; where CI is set, the
// set-up script has installed everything, so a missing one fails the test instead of
// letting it pass unseen.
//
//   VOXL_SKIP_UNLESS(xvfb.running(), xvfb.failure());
//   VOXL_SKIP_UNLESS(fs::exists(model), "no model at " << model);

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace voxl::testing {

// True when the CI environment variable is set to anything but "", "0" or "false".
inline bool servicesRequired() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return !text.empty() && text != "0" && text != "false";
}

}  // namespace voxl::testing

// Skips the test with `reason` unless `condition` holds; a failure where CI is set.
// Like GTEST_SKIP, it returns from the function it is used in.
#define VOXL_SKIP_UNLESS(condition, reason)                                                                 \
  if (condition) {                                                                                          \
  } else if (::voxl::testing::servicesRequired()) GTEST_FAIL() << "unavailable, and CI is set: " << reason; \
  else GTEST_SKIP() << reason
