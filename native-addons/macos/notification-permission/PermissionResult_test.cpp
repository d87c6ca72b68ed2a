/*
 * Tests the status name table at its edges, that the three flags follow the name rather than the
 * raw number, and that prompted and error come from the record even when the work did not
 * complete.
 */
#include "native-addons/macos/notification-permission/PermissionResult.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorvalen::notification_permission {
namespace {

TEST(PermissionResult, statusNameTable) {
  struct Case {
    bool completed;
    std::int64_t raw;
    const char* name;
  };
  // The not-completed rows use raw values that would otherwise get a name, so completion overrides
  // them; the int64 minimum is negative, becomes a huge unsigned value and also lands on
  // "unknown".
  constexpr Case kCases[] = {
      {true, -1, "unknown"},
      {true, 0, "not-determined"},
      {true, 1, "denied"},
      {true, 2, "granted"},
      {true, 3, "granted"},
      {true, 4, "granted"},
      {true, 5, "unknown"},
      {true, std::numeric_limits<std::int64_t>::max(), "unknown"},
      {true, std::numeric_limits<std::int64_t>::min(), "unknown"},
      {false, 2, "unknown"},
      {false, 0, "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "completed " << c.completed << " raw " << c.raw);
    EXPECT_EQ(statusName(c.completed, c.raw), c.name);
  }
}

TEST(PermissionResult, derivedFlagsFollowTheStatusName) {
  struct Case {
    bool completed;
    std::int64_t raw;
    bool granted, canRequest, requiresSettings;
  };
  // Raw 9 and the not-completed denied row both give "unknown", so all three flags stay false.
  constexpr Case kCases[] = {
      {true, 2, true, false, false}, {true, 4, true, false, false},  {true, 0, false, true, false},
      {true, 1, false, false, true}, {true, 9, false, false, false}, {false, 1, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "completed " << c.completed << " raw " << c.raw);
    // The constructor argument plays no part in the result here; only rawStatus and completion
    // matter.
    PermissionWork work(false);
    work.rawStatus = c.raw;
    const PermissionResult result = makePermissionResult(c.completed, work);
    EXPECT_TRUE(result.supported);
    EXPECT_EQ(result.granted, c.granted);
    EXPECT_EQ(result.canRequest, c.canRequest);
    EXPECT_EQ(result.requiresSettings, c.requiresSettings);
  }
}

TEST(PermissionResult, promptedAndErrorComeFromTheRecordEvenWhenNotCompleted) {
  PermissionWork work(true);
  work.rawStatus = 0;
  work.wasPrompted = true;
  work.errorMessage = kRequestTimedOut;
  const PermissionResult result = makePermissionResult(false, work);
  // Compared whole, so every other field must keep its default: supported true and all three flags
  // false.
  EXPECT_EQ(result, (PermissionResult{.status = "unknown", .prompted = true, .error = kRequestTimedOut}));
}

}  // namespace
}  // namespace quorvalen::notification_permission
