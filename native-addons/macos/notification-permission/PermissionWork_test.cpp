/*
 * Drives executePermissionWork and readStatus against a fake notification centre scripted answer
 * by answer, with short waits so time-outs end quickly. The table test checks the record and the
 * number of calls on each path; the other tests check that late answers are dropped, that a
 * pending handler keeps its record alive only until it returns, the ticket rules of a single
 * record, and parsing of the waits text.
 */
#include "native-addons/macos/notification-permission/PermissionWork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/FakeNotificationCenter.h"

namespace quorvalen::notification_permission {
namespace {

using namespace std::chrono_literals;
using platform::notify::AuthorizationStatus;
using platform::notify::FakeNotificationCenter;
using platform::notify::NotificationError;
using Settings = FakeNotificationCenter::SettingsAnswer;
using Authorization = FakeNotificationCenter::AuthorizationAnswer;

// With both waits at 150 ms, each row that never answers ends after about that long instead of the
// default seconds.
constexpr PermissionWaits kShortWaits{.readStatus = 150ms, .request = 150ms};

// Waits until the centre has run `count` handlers, or a second has passed.
void awaitDelivered(const FakeNotificationCenter& center, int count) {
  // Polls rather than blocking, since the fake runs handlers on its own threads; callers assert
  // the count afterwards, so a slow delivery fails visibly.
  for (int i = 0; i < 200 && center.deliveredCount() < count; ++i) std::this_thread::sleep_for(5ms);
}

// rawStatus, prompted and error are the record expected after the work; settingsCalls counts
// status reads, which is 2 only when a prompt was answered and the status read again.
struct Case {
  const char* name;
  bool shouldRequest;
  AuthorizationStatus initial;
  std::vector<Settings> settings;
  std::vector<Authorization> authorizations;
  std::int64_t rawStatus;
  bool prompted;
  std::string error;
  int settingsCalls;
};

TEST(PermissionWork, readsAndRequestsAsTheCentreAnswers) {
  // clang-format off
  const std::vector<Case> cases = {
      {"getStatus, authorized", false, AuthorizationStatus::authorized, {}, {}, 2, false, "", 1},
      {"getStatus, provisional", false, AuthorizationStatus::provisional, {}, {}, 3, false, "", 1},
      {"getStatus, ephemeral", false, AuthorizationStatus::ephemeral, {}, {}, 4, false, "", 1},
      {"getStatus, not determined: never prompts", false, AuthorizationStatus::notDetermined, {}, {}, 0, false, "",
       1},
      {"request, denied: no prompt", true, AuthorizationStatus::denied, {}, {}, 1, false, "", 1},
      {"request, authorized: no prompt", true, AuthorizationStatus::authorized, {}, {}, 2, false, "", 1},
      {"request, the user grants", true, AuthorizationStatus::notDetermined, {},
       {{.statusAfter = AuthorizationStatus::authorized}}, 2, true, "", 2},
      {"request, the user declines", true, AuthorizationStatus::notDetermined, {},
       {{.statusAfter = AuthorizationStatus::denied}}, 1, true, "", 2},
      {"request fails with a description", true, AuthorizationStatus::notDetermined, {},
       {{.error = NotificationError{"The service refused."}}}, 0, true, "The service refused.", 2},
      {"request fails without a description", true, AuthorizationStatus::notDetermined, {},
       {{.error = NotificationError{}}}, 0, true, kRequestFailed, 2},
      {"first read times out: no prompt", true, AuthorizationStatus::notDetermined, {{.never = true}}, {}, -1, false,
       kReadTimedOut, 1},
      {"prompt never answered", true, AuthorizationStatus::notDetermined, {}, {{.never = true}}, 0, true,
       kRequestTimedOut, 1},
      {"second read times out and replaces the request's error", true, AuthorizationStatus::notDetermined,
       {{}, {.never = true}}, {{.statusAfter = AuthorizationStatus::authorized, .error = NotificationError{"x"}}}, 0,
       true, kReadTimedOut, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh centre and record for each row, so call counts and scripted answers never carry over
    // between rows.
    FakeNotificationCenter center(c.initial);
    for (const auto& answer : c.settings) center.scriptSettings(answer);
    for (const auto& answer : c.authorizations) center.scriptAuthorization(answer);
    auto work = std::make_shared<PermissionWork>(c.shouldRequest);
    // For example "prompt never answered": the first read gives 0, the request waits 150 ms and
    // times out, so rawStatus stays 0, the error is the request time-out text and only one
    // settings call happens.
    executePermissionWork(work, center, kShortWaits);
    EXPECT_EQ(work->rawStatus, c.rawStatus);
    EXPECT_EQ(work->wasPrompted, c.prompted);
    // In the last row the request's "x" is overwritten by the read time-out text, and rawStatus
    // keeps 0 because the timed-out second read delivered nothing.
    EXPECT_EQ(work->errorMessage, c.error);
    EXPECT_EQ(center.settingsCalls(), c.settingsCalls);
    EXPECT_EQ(center.authorizationCalls(), c.prompted ? 1 : 0);
    if (c.prompted) {
      EXPECT_EQ(center.lastOptions(), 7u);  // badge, sound, alert
    }
  }
}

TEST(PermissionWork, lateAnswersAreDroppedAndNeverOutliveTheirRecord) {
  FakeNotificationCenter center(AuthorizationStatus::authorized);
  // One record stays to be inspected, the other is released before the late answer.
  center.scriptSettings({.delay = 400ms});
  center.scriptSettings({.delay = 400ms});
  auto kept = std::make_shared<PermissionWork>(false);
  auto released = std::make_shared<PermissionWork>(false);
  std::weak_ptr<PermissionWork> watch = released;
  // Each read waits 50 ms for an answer scripted to arrive after 400 ms, so both return false with
  // their slot closed.
  EXPECT_FALSE(readStatus(kept, center, 50ms));
  EXPECT_FALSE(readStatus(released, center, 50ms));
  // After this the pending handler's copy is the record's only owner.
  released.reset();
  EXPECT_FALSE(watch.expired()) << "the pending handler holds a share of the record";

  awaitDelivered(center, 2);
  ASSERT_EQ(center.deliveredCount(), 2);
  // The handler's thread lets go of its share once the handler has returned.
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
  // The late answer was dropped: the kept record still shows "not read" and the read time-out
  // text.
  EXPECT_EQ(kept->rawStatus, -1);
  EXPECT_EQ(kept->errorMessage, kReadTimedOut);
}

TEST(PermissionWork, lateAnswerToTheRequestKeepsTheTimeoutText) {
  FakeNotificationCenter center(AuthorizationStatus::notDetermined);
  center.scriptAuthorization(
      {.delay = 300ms, .statusAfter = AuthorizationStatus::denied, .error = NotificationError{"late"}});
  auto work = std::make_shared<PermissionWork>(true);
  // The request waits 50 ms against a 300 ms delay, so the work ends with the request time-out and
  // no second read; the late answer, the second delivery, must not overwrite the error or set a
  // status.
  executePermissionWork(work, center, {.readStatus = 150ms, .request = 50ms});
  awaitDelivered(center, 2);
  ASSERT_EQ(center.deliveredCount(), 2);
  EXPECT_EQ(work->rawStatus, 0);
  EXPECT_TRUE(work->wasPrompted);
  EXPECT_EQ(work->errorMessage, kRequestTimedOut);
}

TEST(PermissionWork, answerOfAClosedSlotIsDropped) {
  PermissionWork work(false);
  const auto first = work.expectAnswer();
  const auto second = work.expectAnswer();  // closes the first
  EXPECT_FALSE(work.deliver(first, [](PermissionWork& w) { w.rawStatus = 1; }));
  EXPECT_TRUE(work.deliver(second, [](PermissionWork& w) { w.rawStatus = 2; }));
  EXPECT_FALSE(work.deliver(second, [](PermissionWork& w) { w.rawStatus = 3; })) << "answered once only";
  // The delivery already closed the slot, so even a zero wait returns true at once.
  EXPECT_TRUE(work.awaitAnswer(second, 0ms));
  EXPECT_EQ(work.rawStatus, 2);
}

TEST(PermissionWaits, readFromTextOrDefaults) {
  const PermissionWaits defaults;
  EXPECT_EQ(defaults, (PermissionWaits{.readStatus = 10s, .request = 60s}));
  EXPECT_EQ(PermissionWaits::fromText("200,300"), (PermissionWaits{.readStatus = 200ms, .request = 300ms}));
  // Each bad text falls back to both defaults, never to one parsed half: "200," has an empty
  // request part and "0,300" a non-positive read part.
  for (const char* bad : {"", "200", "200,", ",300", "0,300", "200,-1", "2x,300", "200,300,400"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(PermissionWaits::fromText(bad), defaults);
  }
  EXPECT_EQ(PermissionWaits::fromText(nullptr), defaults);
}

}  // namespace
}  // namespace quorvalen::notification_permission
