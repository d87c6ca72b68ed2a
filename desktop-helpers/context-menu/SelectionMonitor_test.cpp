#include "desktop-helpers/context-menu/SelectionMonitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace QuorvalenContextMenuHelper {
namespace {

using namespace std::chrono_literals;
using Clock = SelectionMonitor::Clock;

struct Desk {
  platform::desktop::ScreenPoint mouse{10, 20};
  bool overFrontEnd = false;
  std::optional<std::int32_t> frontmost = 100;
  std::string selected = "picked";
  int captures = 0;
  std::vector<SelectionEvent> events;

  SelectionMonitorEnvironment environment() {
    return {
        .pointer = [this] { return mouse; },
        .targetsQuorvalen = [this](platform::desktop::ScreenPoint) { return overFrontEnd; },
        .frontmostProcessId = [this] { return frontmost; },
        .captureText =
            [this] {
              ++captures;
              return selected;
            },
        .emit = [this](const SelectionEvent& e) { events.push_back(e); },
    };
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.event);
    return out;
  }
};

using Kinds = std::vector<std::string>;

// Presses at the desk's mouse position and releases at `to`.
void pressAndRelease(Desk& desk, SelectionMonitor& monitor, platform::desktop::ScreenPoint to, int clickCount,
                     Clock::time_point now) {
  monitor.leftMouseDown();
  desk.mouse = to;
  monitor.leftMouseUp(clickCount, now);
}

TEST(SelectionMonitor, mouseGesturesScheduleOrClear) {
  struct Case {
    const char* name;
    platform::desktop::ScreenPoint release;  // pressed at (10, 20)
    int clickCount;
    bool schedules;
  };
  const Case cases[] = {
      {"a click without movement", {10, 20}, 1, false},
      {"a click moved 6.0 points", {16, 20}, 1, false},
      {"a click moved 6.0 points diagonally", {13.6, 24.8}, 1, false},
      {"a drag of more than 6.0 points", {16.1, 20}, 1, true},
      {"a double click", {10, 20}, 2, true},
      {"a triple click", {11, 21}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    SelectionMonitor monitor(desk.environment());
    const auto t0 = Clock::now();
    // With an active selection, so that clearing shows.
    pressAndRelease(desk, monitor, {100, 100}, 1, t0);
    monitor.runDueCapture(t0 + 120ms);
    ASSERT_EQ(desk.kinds(), Kinds{"selection"});
    desk.mouse = {10, 20};
    pressAndRelease(desk, monitor, c.release, c.clickCount, t0 + 200ms);
    monitor.runDueCapture(t0 + 320ms);
    EXPECT_EQ(desk.kinds(), c.schedules ? Kinds({"selection", "selection"}) : Kinds({"selection", "cleared"}));
    EXPECT_EQ(desk.events.back().x, c.release.x);
    EXPECT_EQ(desk.events.back().y, c.release.y);
  }
}

TEST(SelectionMonitor, keyGesturesScheduleClearOrDoNothing) {
  enum class Outcome { schedules, clears, nothing };
  struct Case {
    const char* name;
    KeyRelease key;
    Outcome outcome;
  };
  const Case cases[] = {
      {"Ctrl+A", {.command = true, .characters = "a"}, Outcome::schedules},
      {"Ctrl+Shift+A", {.command = true, .shift = true, .characters = "A"}, Outcome::schedules},
      {"Shift+Left", {.shift = true, .arrow = true}, Outcome::schedules},
      {"Shift+Ctrl+Down", {.command = true, .shift = true, .arrow = true}, Outcome::schedules},
      {"an arrow alone", {.arrow = true}, Outcome::clears},
      {"a letter alone", {.characters = "x"}, Outcome::clears},
      {"Ctrl+arrow", {.command = true, .arrow = true}, Outcome::nothing},
      {"Shift+letter", {.shift = true, .characters = "x"}, Outcome::nothing},
      {"Ctrl+another letter", {.command = true, .characters = "c"}, Outcome::nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    SelectionMonitor monitor(desk.environment());
    const auto t0 = Clock::now();
    pressAndRelease(desk, monitor, {60, 20}, 1, t0);
    monitor.runDueCapture(t0 + 120ms);
    desk.mouse = {70, 80};
    monitor.keyUp(c.key, t0 + 200ms);
    monitor.runDueCapture(t0 + 320ms);
    const Kinds expected = c.outcome == Outcome::schedules ? Kinds{"selection", "selection"}
                           : c.outcome == Outcome::clears  ? Kinds{"selection", "cleared"}
                                                           : Kinds{"selection"};
    EXPECT_EQ(desk.kinds(), expected);
    EXPECT_EQ(desk.events.back().x, c.outcome == Outcome::nothing ? 60 : 70);
  }
  // Without an active selection a plain key writes nothing.
  Desk desk;
  SelectionMonitor monitor(desk.environment());
  monitor.keyUp({.characters = "x"}, Clock::now());
  EXPECT_TRUE(desk.events.empty());
}

TEST(SelectionMonitor, aLaterGestureWithinTheDelaySupersedesTheCapture) {
  Desk desk;
  desk.selected = "";
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  pressAndRelease(desk, monitor, {40, 20}, 1, t0);
  pressAndRelease(desk, monitor, {80, 20}, 1, t0 + 60ms);  // a second drag
  monitor.runDueCapture(t0 + 130ms);
  EXPECT_TRUE(desk.events.empty()) << "not due yet for the second";
  desk.mouse = {300, 300};
  monitor.runDueCapture(t0 + 180ms);
  ASSERT_EQ(desk.kinds(), Kinds{"selection"});
  EXPECT_EQ(desk.events[0].x, 80) << "the position at scheduling";
  EXPECT_FALSE(desk.events[0].text.has_value());
  EXPECT_FALSE(desk.events[0].hasText);
  EXPECT_TRUE(monitor.hasActiveSelection());
  EXPECT_EQ(desk.captures, 1);

  // A scroll right after a drag: no selection line, only "cleared"; a second scroll
  // clears nothing more.
  desk.mouse = {10, 20};
  pressAndRelease(desk, monitor, {90, 20}, 1, t0 + 300ms);
  monitor.scrollWheel();
  monitor.scrollWheel();
  monitor.runDueCapture(t0 + 500ms);
  EXPECT_EQ(desk.kinds(), Kinds({"selection", "cleared"}));
  EXPECT_EQ(desk.captures, 1);
  EXPECT_FALSE(monitor.captureDue().has_value());
}

TEST(SelectionMonitor, activationOfAnotherApplicationClears) {
  Desk desk;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  pressAndRelease(desk, monitor, {40, 20}, 2, t0);
  monitor.runDueCapture(t0 + 130ms);
  monitor.applicationActivated(100);  // the application the selection was made in
  monitor.applicationActivated(std::nullopt);
  EXPECT_EQ(desk.kinds(), Kinds{"selection"});
  monitor.applicationActivated(200);
  EXPECT_EQ(desk.kinds(), Kinds({"selection", "cleared"}));
  monitor.applicationActivated(300);  // nothing active any more
  EXPECT_EQ(desk.events.size(), 2u);
}

TEST(SelectionMonitor, ignoresGesturesOverTheFrontEnd) {
  Desk desk;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  pressAndRelease(desk, monitor, {40, 20}, 1, t0);
  monitor.runDueCapture(t0 + 130ms);
  desk.overFrontEnd = true;
  desk.mouse = {10, 20};
  pressAndRelease(desk, monitor, {80, 20}, 1, t0 + 200ms);  // a drag
  pressAndRelease(desk, monitor, {80, 20}, 1, t0 + 250ms);  // a click
  monitor.scrollWheel();
  monitor.keyUp({.command = true, .characters = "a"}, t0 + 260ms);
  monitor.keyUp({.characters = "x"}, t0 + 270ms);
  monitor.runDueCapture(t0 + 500ms);
  EXPECT_EQ(desk.kinds(), Kinds{"selection"});
  // The press itself is recorded wherever it happens.
  desk.overFrontEnd = false;
  desk.mouse = {500, 500};
  monitor.leftMouseDown();
  desk.mouse = {503, 500};
  monitor.leftMouseUp(1, t0 + 600ms);
  EXPECT_EQ(desk.kinds(), Kinds({"selection", "cleared"}));
}

}  // namespace
}  // namespace QuorvalenContextMenuHelper
