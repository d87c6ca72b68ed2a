/*
 * Runs one permission call's steps on the worker thread. Each question to the notification centre
 * opens a ticket on the shared record, passes a handler that delivers into the record under that
 * ticket, and waits a bounded time for it. A status read comes first; a prompt follows only when
 * asked for and the status is not determined, and then a second read refreshes the status. Also
 * parses the optional wait overrides.
 */
#include "native-addons/macos/notification-permission/PermissionWork.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvalen::notification_permission {

namespace notify = platform::notify;

namespace {

std::optional<std::chrono::milliseconds> positiveMilliseconds(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Trailing characters, out-of-range digits and values of zero or less all fail: "2x" stops
  // before the end, and "0" and "-1" are not positive.
  if (error != std::errc() || stop != end || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

PermissionWaits PermissionWaits::fromText(const char* text) {
  if (!text) return {};
  std::string_view all(text);
  const auto comma = all.find(',');
  if (comma == std::string_view::npos) return {};
  auto read = positiveMilliseconds(all.substr(0, comma));
  auto request = positiveMilliseconds(all.substr(comma + 1));
  // Both parts must parse: "200,300,400" fails because the request part "300,400" stops at its
  // comma.
  if (!read || !request) return {};
  return {.readStatus = *read, .request = *request};
}

std::uint64_t PermissionWork::expectAnswer() {
  std::lock_guard lock(mutex_);
  openTicket_ = ++lastTicket_;
  return openTicket_;
}

bool PermissionWork::awaitAnswer(std::uint64_t ticket, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The predicate holds once deliver() closes the slot; clearing it on time-out under the same
  // lock means a handler arriving afterwards finds no match and is dropped.
  if (answered_.wait_for(lock, wait, [&] { return openTicket_ != ticket; })) return true;
  openTicket_ = 0;
  return false;
}

bool readStatus(const std::shared_ptr<PermissionWork>& work, notify::NotificationCenter& center,
                std::chrono::milliseconds wait) {
  const std::uint64_t ticket = work->expectAnswer();
  // The handler owns a share of the record: it may run long after this call returned.
  center.getNotificationSettings([work, ticket](notify::NotificationSettings settings) {
    work->deliver(ticket, [&](PermissionWork& record) {
      record.rawStatus = static_cast<std::int64_t>(settings.authorizationStatus);
    });
  });
  if (work->awaitAnswer(ticket, wait)) return true;
  work->errorMessage = kReadTimedOut;
  return false;
}

void executePermissionWork(const std::shared_ptr<PermissionWork>& work, notify::NotificationCenter& center,
                           const PermissionWaits& waits) {
  if (!readStatus(work, center, waits.readStatus)) return;
  if (!work->shouldRequest ||
      work->rawStatus != static_cast<std::int64_t>(notify::AuthorizationStatus::notDetermined)) {
    return;
  }
  // Set before asking, so the result reports a prompt even when the request then times out or
  // fails.
  work->wasPrompted = true;

  const std::uint64_t ticket = work->expectAnswer();
  constexpr std::uint32_t kOptions =
      notify::kAuthorizationBadge | notify::kAuthorizationSound | notify::kAuthorizationAlert;
  center.requestAuthorization(
      kOptions, [work, ticket](bool /*granted*/, std::optional<notify::NotificationError> error) {
        work->deliver(ticket, [&](PermissionWork& record) {
          // Without an error the answer changes nothing here: the granted flag is ignored and the
          // second read supplies the status.
          if (!error) return;
          const auto& description = error->localizedDescription;
          record.errorMessage = description && !description->empty() ? *description : kRequestFailed;
        });
      });
  if (!work->awaitAnswer(ticket, waits.request)) {
    work->errorMessage = kRequestTimedOut;  // rawStatus keeps the 0 read above
    return;
  }
  // Only its effect on the record counts: a fresh status, or the time-out text in
  // place of whatever the request left.
  readStatus(work, center, waits.readStatus);
}

}  // namespace quorvalen::notification_permission
