#pragma once
// The notification centre on the session bus. Linux desktops keep no per-application
// notification right, so the status follows from the notification service
// (org.freedesktop.Notifications):
//   - a service that answers GetServerInformation: authorized;
//   - no session bus, no service, or a service that answers with an error or not at
//     all before `callTimeout`: denied. The user has to set up their desktop (start
//     a notification daemon) before notifications can show; nothing this application
//     asks for would change that.
// A status is never "not determined", and an authorization request never prompts: it
// reads the status afresh and reports it ("granted" when authorized, no error).
// Every call opens its own private connection and closes it; nothing is cached.
//
//   platform::notify::DBusNotificationCenter center({.busAddress = "unix:path=/tmp/bus"});
//   center.getNotificationSettings([](auto settings) { ... });

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/notify/NotificationCenter.h"
#include "platform/notify/internal/CompletionThreads.h"

namespace platform::notify {

struct DBusNotificationCenterConfig {
  // Empty: the user's session bus, found afresh on every call.
  std::string busAddress;
  // How long one call (connect, then GetServerInformation) may take. libdbus's
  // default method call time-out.
  std::chrono::milliseconds callTimeout{25000};

  // Throws std::invalid_argument naming the first rule broken.
  void validate() const;
  bool operator==(const DBusNotificationCenterConfig&) const = default;
};

class DBusNotificationCenter final : public NotificationCenter {
 public:
  explicit DBusNotificationCenter(DBusNotificationCenterConfig config = {});
  // Stops pending calls (their handlers do not run) and joins their threads.
  ~DBusNotificationCenter() override = default;

  void getNotificationSettings(SettingsHandler completion) override;
  void requestAuthorization(std::uint32_t options, AuthorizationHandler completion) override;

  // The status as a call would report it, on the calling thread; nullopt when stopped.
  std::optional<AuthorizationStatus> readStatus(std::stop_token stop) const;

 private:
  DBusNotificationCenterConfig config_;
  internal::CompletionThreads threads_;  // last: joined before the config goes
};

}  // namespace platform::notify
