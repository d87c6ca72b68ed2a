#include "platform/notify/internal/DBusLink.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform::notify::internal {

namespace {

// How long one read waits before the stop token and the deadline are checked again.
constexpr int kPollMilliseconds = 20;

struct PendingUnref {
  void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
};
using PendingPtr = std::unique_ptr<DBusPendingCall, PendingUnref>;

class ScopedError {
 public:
  ScopedError() { dbus_error_init(&error_); }
  ~ScopedError() { dbus_error_free(&error_); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;
  DBusError* get() { return &error_; }
  bool isSet() const { return dbus_error_is_set(&error_); }
  std::string name() const { return error_.name ? error_.name : ""; }
  std::string message() const { return error_.message ? error_.message : ""; }

 private:
  DBusError error_;
};

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

void ConnectionCloser::operator()(DBusConnection* connection) const {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

std::string sessionBusAddress() {
  if (const char* address = nonEmptyEnv("DBUS_SESSION_BUS_ADDRESS")) return address;
  if (const char* runtime = nonEmptyEnv("XDG_RUNTIME_DIR")) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      // A path with characters outside the address syntax needs escaping.
      char* escaped = dbus_address_escape_value(socket.c_str());
      if (escaped) {
        std::string address = std::string("unix:path=") + escaped;
        dbus_free(escaped);
        return address;
      }
    }
  }
  return "autolaunch:";
}

CallResult call(DBusConnection* connection, DBusMessage* message, Clock::time_point deadline, std::stop_token stop) {
  CallResult result;
  DBusPendingCall* raw = nullptr;
  // The deadline below is ours; libdbus's own timer would need a main loop to fire.
  if (!dbus_connection_send_with_reply(connection, message, &raw, DBUS_TIMEOUT_INFINITE) || !raw) {
    result.outcome = CallOutcome::disconnected;
    result.errorMessage = "could not send the message";
    return result;
  }
  PendingPtr pending(raw);
  while (!dbus_pending_call_get_completed(pending.get())) {
    if (stop.stop_requested()) {
      dbus_pending_call_cancel(pending.get());
      result.outcome = CallOutcome::stopped;
      return result;
    }
    if (Clock::now() >= deadline) {
      dbus_pending_call_cancel(pending.get());
      result.outcome = CallOutcome::noReply;
      result.errorMessage = "no reply before the deadline";
      return result;
    }
    if (!dbus_connection_read_write_dispatch(connection, kPollMilliseconds)) {
      result.outcome = CallOutcome::disconnected;
      result.errorMessage = "the bus connection closed";
      return result;
    }
  }
  MessagePtr reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply) {
    result.outcome = CallOutcome::noReply;
    return result;
  }
  if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    result.outcome = CallOutcome::error;
    const char* name = dbus_message_get_error_name(reply.get());
    result.errorName = name ? name : "";
    const char* text = nullptr;
    if (dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text) {
      result.errorMessage = text;
    }
    return result;
  }
  result.outcome = CallOutcome::reply;
  result.reply = std::move(reply);
  return result;
}

ConnectionPtr openBus(const std::string& address, Clock::time_point deadline, std::stop_token stop,
                      std::string& error) {
  // libdbus guards its own state once told threads exist; a no-op after the first call.
  dbus_threads_init_default();
  ScopedError dbusError;
  ConnectionPtr connection(dbus_connection_open_private(address.c_str(), dbusError.get()));
  if (!connection) {
    error = dbusError.isSet() ? dbusError.message() : "could not connect to " + address;
    return nullptr;
  }
  // A lost bus must never end the host process.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

  MessagePtr hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
  if (!hello) {
    error = "out of memory";
    return nullptr;
  }
  CallResult result = call(connection.get(), hello.get(), deadline, stop);
  if (result.outcome != CallOutcome::reply) {
    error = result.errorMessage.empty() ? "the bus did not accept the connection" : result.errorMessage;
    return nullptr;
  }
  return connection;
}

}  // namespace platform::notify::internal
