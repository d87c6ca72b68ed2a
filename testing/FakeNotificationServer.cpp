/*
 * Runs the fake notification service over libdbus. The constructor opens the configured bus and
 * asks the bus daemon for the notifications name, both within one 10-second deadline. It throws
 * unless the connection becomes primary owner. It then starts a thread that pumps the connection
 * and answers each method call: GetServerInformation gets fixed server details or a Failed error,
 * and any other method gets UnknownMethod. Each reply waits in a local list until it is due. The
 * request counter is shared with that thread through a shared_ptr, so requestCount needs no lock.
 */
#include "testing/FakeNotificationServer.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/notify/internal/DBusLink.h"

namespace platform::notify {

namespace {

using internal::Clock;
using internal::MessagePtr;

struct DelayedReply {
  Clock::time_point due;
  MessagePtr reply;
};

// The reply carries four strings in order: name, vendor, version and spec version. It is null when
// the return message cannot be created.
MessagePtr serverInformationReply(DBusMessage* request) {
  MessagePtr reply(dbus_message_new_method_return(request));
  if (!reply) return nullptr;
  const char* name = "voxl-fake-notifications";
  const char* vendor = "voxl";
  const char* version = "1.0";
  const char* specVersion = "1.2";
  dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &vendor, DBUS_TYPE_STRING, &version,
                           DBUS_TYPE_STRING, &specVersion, DBUS_TYPE_INVALID);
  return reply;
}

}  // namespace

struct FakeNotificationServer::Connection {
  internal::ConnectionPtr bus;
};

FakeNotificationServer::FakeNotificationServer(FakeNotificationServerConfig config)
    : requests_(std::make_shared<std::atomic<int>>(0)), connection_(std::make_unique<Connection>()) {
  // One deadline covers both connecting and the name request, so construction fails after 10
  // seconds in total.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string error;
  connection_->bus = internal::openBus(config.busAddress, deadline, {}, error);
  if (!connection_->bus) throw std::runtime_error("fake notification server: " + error);

  MessagePtr request(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName"));
  const char* name = internal::kNotificationsService;
  // With DO_NOT_QUEUE, a name already owned elsewhere gets a reply other than primary owner
  // instead of a place in the queue, so the constructor throws rather than waiting.
  dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
  dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
  internal::CallResult result = internal::call(connection_->bus.get(), request.get(), deadline, {});
  dbus_uint32_t answer = 0;
  if (result.outcome != internal::CallOutcome::reply ||
      !dbus_message_get_args(result.reply.get(), nullptr, DBUS_TYPE_UINT32, &answer, DBUS_TYPE_INVALID) ||
      answer != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    throw std::runtime_error(std::string("fake notification server: could not own ") + name);
  }

  DBusConnection* bus = connection_->bus.get();
  // The thread holds the raw connection pointer; thread_ is declared after connection_, so it
  // stops and joins before the connection closes.
  thread_ = std::jthread([bus, config = std::move(config), requests = requests_](std::stop_token stop) {
    std::vector<DelayedReply> delayed;
    while (!stop.stop_requested()) {
      // read_write returns false once the connection is disconnected; replies still waiting are
      // then dropped.
      if (!dbus_connection_read_write(bus, 10)) return;  // the bus went away
      while (DBusMessage* raw = dbus_connection_pop_message(bus)) {
        MessagePtr message(raw);
        // Signals, replies and errors arriving here, such as those from the bus daemon, are
        // released without an answer.
        if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
        MessagePtr reply;
        if (dbus_message_is_method_call(raw, internal::kNotificationsInterface, "GetServerInformation")) {
          requests->fetch_add(1);
          reply = config.replyWithError
                      ? MessagePtr(dbus_message_new_error(raw, DBUS_ERROR_FAILED, "The service is broken."))
                      : serverInformationReply(raw);
        } else {
          reply.reset(dbus_message_new_error(raw, DBUS_ERROR_UNKNOWN_METHOD, "Unknown method."));
        }
        // Every reply, errors included, waits replyDelay. With a delay of 0 it is due at once and
        // is sent later in this same pass.
        if (reply) delayed.push_back({Clock::now() + config.replyDelay, std::move(reply)});
      }
      const auto now = Clock::now();
      // Each pass sends every due reply and keeps the rest. With replyDelay 200 ms, a request read
      // at time t is answered on the first pass at or after t + 200 ms, while other requests keep
      // being read.
      for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->due <= now) {
          dbus_connection_send(bus, it->reply.get(), nullptr);
          it = delayed.erase(it);
        } else {
          ++it;
        }
      }
      // The flush pushes the queued replies onto the bus before the next read_write wait.
      dbus_connection_flush(bus);
    }
  });
}

// Defaulted here, where Connection is complete. thread_ is destroyed first (stop, then join), then
// the connection.
FakeNotificationServer::~FakeNotificationServer() = default;

}  // namespace platform::notify
