/*
 * Turns a work record into the result values: the raw status becomes one status name, and each of
 * the three flags is derived from that name alone.
 */
#include "native-addons/macos/notification-permission/PermissionResult.h"

namespace quorvalen::notification_permission {

std::string_view statusName(bool completed, std::int64_t rawStatus) {
  // Taken as unsigned, -1 (not read) falls past the table too.
  if (!completed || static_cast<std::uint64_t>(rawStatus) > 4) return "unknown";
  switch (rawStatus) {
    case 0: return "not-determined";
    case 1: return "denied";
    // Only 2, 3 and 4 reach here, since the guard above sends every negative value and every value
    // above 4 to "unknown".
    default: return "granted";
  }
}

PermissionResult makePermissionResult(bool completed, const PermissionWork& work) {
  const std::string_view name = statusName(completed, work.rawStatus);
  return {
      .supported = true,
      .status = std::string(name),
      .granted = name == "granted",
      .canRequest = name == "not-determined",
      .requiresSettings = name == "denied",
      .prompted = work.wasPrompted,
      .error = work.errorMessage,
  };
}

}  // namespace quorvalen::notification_permission
