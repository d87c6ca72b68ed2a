#pragma once
// A scripted notification centre for tests of code that waits for its answers. Each
// call takes the next scripted answer (or answers at once from the current status
// when the script is empty) and delivers it on a thread of its own after the answer's
// delay, or never.
//
//   platform::notify::FakeNotificationCenter center(AuthorizationStatus::notDetermined);
//   center.scriptSettings({.delay = 50ms});
//   center.scriptAuthorization({.statusAfter = AuthorizationStatus::authorized});

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/notify/NotificationCenter.h"
#include "platform/notify/internal/CompletionThreads.h"

namespace platform::notify {

class FakeNotificationCenter final : public NotificationCenter {
 public:
  struct SettingsAnswer {
    std::chrono::milliseconds delay{0};
    // Status to report; the current status when empty.
    std::optional<AuthorizationStatus> status;
    bool never = false;  // the handler is never called
  };
  struct AuthorizationAnswer {
    std::chrono::milliseconds delay{0};
    // The status the user's answer leaves behind; unchanged when empty. It changes
    // when the answer is delivered.
    std::optional<AuthorizationStatus> statusAfter;
    std::optional<NotificationError> error;
    bool never = false;
  };

  explicit FakeNotificationCenter(AuthorizationStatus status = AuthorizationStatus::authorized);
  // Scripted answers still waiting are dropped; their threads are joined.
  ~FakeNotificationCenter() override = default;

  void scriptSettings(SettingsAnswer answer);
  void scriptAuthorization(AuthorizationAnswer answer);

  void getNotificationSettings(SettingsHandler completion) override;
  void requestAuthorization(std::uint32_t options, AuthorizationHandler completion) override;

  int settingsCalls() const;
  int authorizationCalls() const;
  // The options of the last authorization request.
  std::uint32_t lastOptions() const;
  // Handlers that have returned, of either kind.
  int deliveredCount() const;

 private:
  mutable std::mutex mutex_;  // guards everything below but threads_
  AuthorizationStatus status_;
  std::deque<SettingsAnswer> settingsScript_;
  std::deque<AuthorizationAnswer> authorizationScript_;
  int settingsCalls_ = 0;
  int authorizationCalls_ = 0;
  std::uint32_t lastOptions_ = 0;
  int delivered_ = 0;
  internal::CompletionThreads threads_;  // last: joined first
};

}  // namespace platform::notify
