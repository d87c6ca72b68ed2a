#pragma once
// Thin helpers over libdbus for this layer: private bus connections and method calls
// that wait for their reply against a deadline while watching a stop token, so no
// thread is ever stuck in a blocking libdbus call.

#include <dbus/dbus.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace platform::notify::internal {

using Clock = std::chrono::steady_clock;

struct ConnectionCloser {
  void operator()(DBusConnection* connection) const;
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

inline constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

// The user's session bus address, found as libdbus finds it: the environment, then
// the per-user socket in $XDG_RUNTIME_DIR, then X11 autolaunch.
std::string sessionBusAddress();

enum class CallOutcome { reply, error, noReply, disconnected, stopped };

struct CallResult {
  CallOutcome outcome = CallOutcome::noReply;
  MessagePtr reply;       // set for `reply`
  std::string errorName;  // set for `error` (or a local failure)
  std::string errorMessage;
};

// Sends `message` and waits for its reply until `deadline`.
CallResult call(DBusConnection* connection, DBusMessage* message, Clock::time_point deadline, std::stop_token stop);

// Opens a private connection to the bus at `address` and registers on it (Hello).
// Returns null and fills `error` when that fails, times out or is stopped.
ConnectionPtr openBus(const std::string& address, Clock::time_point deadline, std::stop_token stop, std::string& error);

}  // namespace platform::notify::internal
