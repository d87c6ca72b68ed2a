#pragma once
// The notification centre: reads whether this application may post notifications and
// asks for that right. Answers arrive through completion handlers on threads of the
// centre's choosing, possibly after the caller has stopped waiting for them.
//
//   auto& center = platform::notify::NotificationCenter::current();
//   center.getNotificationSettings([](platform::notify::NotificationSettings settings) {
//     use(settings.authorizationStatus);
//   });
//
// Linux desktops have no per-application notification right: current() answers from
// the notification service on the session bus (see DBusNotificationCenter.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::notify {

// Raw values are part of the interface: callers store and compare them as integers.
enum class AuthorizationStatus : std::int64_t {
  notDetermined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
  ephemeral = 4,
};

struct NotificationSettings {
  AuthorizationStatus authorizationStatus = AuthorizationStatus::notDetermined;
};

// What an authorization request asks for; a bit set.
enum AuthorizationOptions : std::uint32_t {
  kAuthorizationBadge = 1,
  kAuthorizationSound = 2,
  kAuthorizationAlert = 4,
};

// A failed authorization request. The description may be unavailable.
struct NotificationError {
  std::optional<std::string> localizedDescription;
};

class NotificationCenter {
 public:
  using SettingsHandler = std::function<void(NotificationSettings)>;
  // `granted`, and the error when the request failed.
  using AuthorizationHandler = std::function<void(bool, std::optional<NotificationError>)>;

  virtual ~NotificationCenter() = default;

  // The process-wide centre on the user's session bus. Never destroyed, since threads
  // of the host process may still call it while the process exits.
  static NotificationCenter& current();

  // Returns at once; `completion` runs once, later, on another thread (or not at all
  // when the centre is destroyed first).
  virtual void getNotificationSettings(SettingsHandler completion) = 0;
  // `options` is a set of AuthorizationOptions. Same delivery as above.
  virtual void requestAuthorization(std::uint32_t options, AuthorizationHandler completion) = 0;
};

}  // namespace platform::notify
