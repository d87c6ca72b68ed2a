#pragma once
// One call of the notification permission add-on: the record it fills, and the steps
// that run on a worker thread. The record is shared between the call and the handlers
// it gives the notification centre, since a handler may run after the call stopped
// waiting for it (even after the call is gone); such late answers are dropped under
// the record's lock.
//
//   auto work = std::make_shared<PermissionWork>(/*shouldRequest=*/true);
//   executePermissionWork(work, platform::notify::NotificationCenter::current(), PermissionWaits{});
//   PermissionResult result = makePermissionResult(/*completed=*/true, *work);

#include <node_api_types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notify/NotificationCenter.h"

namespace quorvalen::notification_permission {

inline constexpr const char* kReadTimedOut = "Timed out reading notification permission status.";
inline constexpr const char* kRequestTimedOut = "Timed out requesting notification permission.";
inline constexpr const char* kRequestFailed = "Notification permission request failed.";

// How long the worker waits for each answer of the centre.
struct PermissionWaits {
  std::chrono::milliseconds readStatus{10000};
  std::chrono::milliseconds request{60000};

  // The waits named by `text`, "<readStatus ms>,<request ms>" with both positive
  // (tests shorten them this way); the defaults when `text` is null or not of that form.
  static PermissionWaits fromText(const char* text);
  bool operator==(const PermissionWaits&) const = default;
};

// Name of the environment variable that fromText() reads for each call.
inline constexpr const char* kWaitsVariable = "QUORVALEN_NOTIFICATION_PERMISSION_WAITS_MS";

class PermissionWork {
 public:
  explicit PermissionWork(bool shouldRequestPermission) : shouldRequest(shouldRequestPermission) {}
  PermissionWork(const PermissionWork&) = delete;
  PermissionWork& operator=(const PermissionWork&) = delete;

  // JavaScript thread only.
  napi_async_work asyncWork = nullptr;
  napi_deferred deferred = nullptr;

  const bool shouldRequest;
  // Written by the worker and by accepted answers; read by the worker once its wait
  // returned, and by the completion step after the worker finished.
  bool wasPrompted = false;
  std::int64_t rawStatus = -1;  // -1: not read
  std::string errorMessage;

  // Opens a slot for the next answer and returns its ticket; the previous slot, if
  // still open, closes.
  std::uint64_t expectAnswer();
  // Hands in the answer for `ticket`: runs `apply` on the record and wakes the waiter,
  // unless that slot has closed (the wait timed out, or an answer came already); then
  // the answer is dropped. Returns whether it was taken.
  template <typename Apply>
  bool deliver(std::uint64_t ticket, Apply&& apply);
  // Waits up to `wait` for the answer for `ticket`; on time-out closes its slot, so a
  // later answer is dropped. Returns whether the answer came.
  bool awaitAnswer(std::uint64_t ticket, std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;  // guards the fields above while a slot is open, and the two below
  std::condition_variable answered_;
  std::uint64_t openTicket_ = 0;  // 0: no slot open
  std::uint64_t lastTicket_ = 0;
};

template <typename Apply>
bool PermissionWork::deliver(std::uint64_t ticket, Apply&& apply) {
  {
    std::lock_guard lock(mutex_);
    if (ticket == 0 || openTicket_ != ticket) return false;
    apply(*this);
    openTicket_ = 0;
  }
  answered_.notify_all();
  return true;
}

// Reads the authorization status into the record. On time-out sets errorMessage and
// returns false; otherwise returns true and leaves errorMessage as it was.
bool readStatus(const std::shared_ptr<PermissionWork>& work, platform::notify::NotificationCenter& center,
                std::chrono::milliseconds wait);

// The worker step: reads the status and, for a request whose status is not
// determined, asks for the permission and reads the status again.
void executePermissionWork(const std::shared_ptr<PermissionWork>& work, platform::notify::NotificationCenter& center,
                           const PermissionWaits& waits);

}  // namespace quorvalen::notification_permission
