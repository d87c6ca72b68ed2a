/*
 * Each settings or authorization call counts itself and takes the front answer of its queue under
 * mutex_, then hands the completion to a thread from threads_. That thread sleeps for the answer's
 * delay and then calls the completion. An empty queue gives a default-constructed answer: zero
 * delay, the current status, no error. An authorization answer changes the shared status only when
 * it is delivered, so a settings answer delivered later sees the change. A stop request during the
 * delay drops the answer, and delivered_ counts only handlers that have returned.
 */
#include "testing/FakeNotificationCenter.h"

#include <condition_variable>
#include <utility>

namespace platform::notify {

namespace {

// Sleeps for `delay` unless stopped first; true when the full delay passed.
bool sleepFor(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing notifies this local variable and the predicate never holds, so only the timeout or the
  // stop token ends the wait. Both of those return false, and the stop_requested check tells a
  // stop apart from a full delay.
  return !wake.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

FakeNotificationCenter::FakeNotificationCenter(AuthorizationStatus status) : status_(status) {}

void FakeNotificationCenter::scriptSettings(SettingsAnswer answer) {
  std::lock_guard lock(mutex_);
  settingsScript_.push_back(std::move(answer));
}

void FakeNotificationCenter::scriptAuthorization(AuthorizationAnswer answer) {
  std::lock_guard lock(mutex_);
  authorizationScript_.push_back(std::move(answer));
}

void FakeNotificationCenter::getNotificationSettings(SettingsHandler completion) {
  SettingsAnswer answer;
  {
    std::lock_guard lock(mutex_);
    ++settingsCalls_;
    if (!settingsScript_.empty()) {
      answer = std::move(settingsScript_.front());
      settingsScript_.pop_front();
    }
  }
  // A never answer still counts the call and uses up its script entry, but no thread starts, so
  // the completion is simply dropped.
  if (answer.never) return;
  threads_.start([this, answer, completion = std::move(completion)](std::stop_token stop) {
    if (!sleepFor(answer.delay, stop)) return;
    AuthorizationStatus status;
    {
      std::lock_guard lock(mutex_);
      // The status is read after the delay, so a change made by an authorization delivered in the
      // meantime is reported.
      status = answer.status.value_or(status_);
    }
    // The handler runs without mutex_ held, so it may call back into this object without
    // deadlocking.
    completion(NotificationSettings{.authorizationStatus = status});
    std::lock_guard lock(mutex_);
    ++delivered_;
  });
}

void FakeNotificationCenter::requestAuthorization(std::uint32_t options, AuthorizationHandler completion) {
  AuthorizationAnswer answer;
  {
    std::lock_guard lock(mutex_);
    ++authorizationCalls_;
    // The options are recorded even for an answer that is never delivered.
    lastOptions_ = options;
    if (!authorizationScript_.empty()) {
      answer = std::move(authorizationScript_.front());
      authorizationScript_.pop_front();
    }
  }
  if (answer.never) return;
  threads_.start([this, answer, completion = std::move(completion)](std::stop_token stop) {
    if (!sleepFor(answer.delay, stop)) return;
    bool granted;
    {
      std::lock_guard lock(mutex_);
      // With no statusAfter, granted follows the status as it stands: a center created with
      // notDetermined reports false.
      if (answer.statusAfter) status_ = *answer.statusAfter;
      granted = status_ == AuthorizationStatus::authorized;
    }
    completion(granted, answer.error);
    std::lock_guard lock(mutex_);
    ++delivered_;
  });
}

int FakeNotificationCenter::settingsCalls() const {
  std::lock_guard lock(mutex_);
  return settingsCalls_;
}

int FakeNotificationCenter::authorizationCalls() const {
  std::lock_guard lock(mutex_);
  return authorizationCalls_;
}

std::uint32_t FakeNotificationCenter::lastOptions() const {
  std::lock_guard lock(mutex_);
  return lastOptions_;
}

int FakeNotificationCenter::deliveredCount() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

}  // namespace platform::notify
