#include "platform/notify/DBusNotificationCenter.h"

#include <stdexcept>
#include <utility>

#include "platform/notify/internal/DBusLink.h"

namespace platform::notify {

using internal::CallOutcome;

void DBusNotificationCenterConfig::validate() const {
  if (callTimeout.count() <= 0) {
    throw std::invalid_argument("callTimeout must be positive, got " + std::to_string(callTimeout.count()) + " ms");
  }
}

DBusNotificationCenter::DBusNotificationCenter(DBusNotificationCenterConfig config) : config_(std::move(config)) {
  config_.validate();
}

NotificationCenter& NotificationCenter::current() {
  // Deliberately leaked: worker threads of the host may call in during exit.
  static NotificationCenter* const center = new DBusNotificationCenter();
  return *center;
}

std::optional<AuthorizationStatus> DBusNotificationCenter::readStatus(std::stop_token stop) const {
  const auto deadline = internal::Clock::now() + config_.callTimeout;
  const std::string address = config_.busAddress.empty() ? internal::sessionBusAddress() : config_.busAddress;
  std::string error;
  internal::ConnectionPtr connection = internal::openBus(address, deadline, stop, error);
  if (stop.stop_requested()) return std::nullopt;
  if (!connection) return AuthorizationStatus::denied;

  internal::MessagePtr message(dbus_message_new_method_call(internal::kNotificationsService,
                                                            internal::kNotificationsPath,
                                                            internal::kNotificationsInterface, "GetServerInformation"));
  if (!message) return AuthorizationStatus::denied;  // out of memory
  internal::CallResult result = internal::call(connection.get(), message.get(), deadline, stop);
  switch (result.outcome) {
    case CallOutcome::reply: return AuthorizationStatus::authorized;
    case CallOutcome::stopped: return std::nullopt;
    case CallOutcome::error:         // no owner of the name, or a failing service
    case CallOutcome::noReply:       // a service that hangs
    case CallOutcome::disconnected:  // the bus went away
      break;
  }
  return AuthorizationStatus::denied;
}

void DBusNotificationCenter::getNotificationSettings(SettingsHandler completion) {
  threads_.start([this, completion = std::move(completion)](std::stop_token stop) {
    std::optional<AuthorizationStatus> status = readStatus(stop);
    if (!status) return;
    completion(NotificationSettings{.authorizationStatus = *status});
  });
}

void DBusNotificationCenter::requestAuthorization(std::uint32_t /*options*/, AuthorizationHandler completion) {
  // No prompt exists on this platform: report what the service says.
  threads_.start([this, completion = std::move(completion)](std::stop_token stop) {
    std::optional<AuthorizationStatus> status = readStatus(stop);
    if (!status) return;
    completion(*status == AuthorizationStatus::authorized, std::nullopt);
  });
}

}  // namespace platform::notify
