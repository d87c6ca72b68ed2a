#pragma once
// The object a call's promise resolves with, as plain values; the add-on copies it
// into a JavaScript object with the keys in this order.
//
//   PermissionResult r = makePermissionResult(/*completed=*/true, work);
//   // r.status == "granted", r.granted == true, ...

#include <cstdint>
#include <string>
#include <string_view>

#include "native-addons/macos/notification-permission/PermissionWork.h"

namespace quorvalen::notification_permission {

struct PermissionResult {
  bool supported = true;
  std::string status;
  bool granted = false;
  bool canRequest = false;
  bool requiresSettings = false;
  bool prompted = false;
  std::string error;  // the "error" key is set only when this is not empty

  bool operator==(const PermissionResult&) const = default;
};

// "not-determined", "denied", "granted" (authorized, provisional, ephemeral), or
// "unknown": when the work did not complete normally, or for any other raw status.
std::string_view statusName(bool completed, std::int64_t rawStatus);

PermissionResult makePermissionResult(bool completed, const PermissionWork& work);

}  // namespace quorvalen::notification_permission
