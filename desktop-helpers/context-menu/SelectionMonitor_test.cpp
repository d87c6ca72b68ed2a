#include "desktop-helpers/context-menu/SelectionMonitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace QuorvalenContextMenuHelper {
namespace {

using namespace std::chrono_literals;
using Clock = SelectionMonitor::Clock;

struct Desk {
  platform::desktop::ScreenPoint mouse{10, 20};
  bool buttonHeld = false;
  bool overFrontEnd = false;
  std::optional<std::int32_t> frontmost = 100;
  std::string selected = "picked";
  std::vector<SelectionEvent> events;

  SelectionMonitorEnvironment environment() {
    return {
        .pointer = [this](bool* held) { if (held) *held = buttonHeld; return mouse; },
        .targetsQuorvalen = [this](platform::desktop::ScreenPoint) { return overFrontEnd; },
        .frontmostProcessId = [this] { return frontmost; },
        .captureText = [this] { return selected; },
        .emit = [this](const SelectionEvent& e) { events.push_back(e); },
    };
  }
};

TEST(SelectionMonitor, capturesOnceAfterTheDelayForTheLatestSelection) {
  Desk desk;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  monitor.selectionOwned(t0);
  monitor.runDueCapture(t0 + 60ms);
  EXPECT_TRUE(desk.events.empty());
  monitor.selectionOwned(t0 + 60ms);  // supersedes the first
  monitor.runDueCapture(t0 + 130ms);
  EXPECT_TRUE(desk.events.empty());
  desk.mouse = {30, 40};
  monitor.runDueCapture(t0 + 180ms);
  ASSERT_EQ(desk.events.size(), 1u);
  EXPECT_EQ(desk.events[0].event, "selection");
  EXPECT_EQ(desk.events[0].text, "picked");
  EXPECT_TRUE(desk.events[0].hasText);
  EXPECT_EQ(desk.events[0].x, 30);
  monitor.runDueCapture(t0 + 400ms);
  EXPECT_EQ(desk.events.size(), 1u);
}

TEST(SelectionMonitor, waitsForTheMouseButtonAndReportsEmptySelections) {
  Desk desk;
  desk.selected = "";
  desk.buttonHeld = true;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  monitor.selectionOwned(t0);
  monitor.runDueCapture(t0 + 200ms);
  EXPECT_TRUE(desk.events.empty());
  desk.buttonHeld = false;
  monitor.runDueCapture(t0 + 260ms);
  ASSERT_EQ(desk.events.size(), 1u);
  EXPECT_FALSE(desk.events[0].text.has_value());
  EXPECT_FALSE(desk.events[0].hasText);
  EXPECT_TRUE(monitor.hasActiveSelection());
}

TEST(SelectionMonitor, clearsOnlyAnActiveSelectionAndCancelsAPendingCapture) {
  Desk desk;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  monitor.selectionCleared();
  EXPECT_TRUE(desk.events.empty());
  monitor.selectionOwned(t0);
  monitor.selectionCleared();  // within the delay: no selection line at all
  monitor.runDueCapture(t0 + 200ms);
  ASSERT_EQ(desk.events.size(), 1u);
  EXPECT_EQ(desk.events[0].event, "cleared");
  EXPECT_FALSE(desk.events[0].hasText);
  monitor.selectionCleared();
  EXPECT_EQ(desk.events.size(), 1u);
}

TEST(SelectionMonitor, activationOfAnotherApplicationClears) {
  Desk desk;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  monitor.selectionOwned(t0);
  monitor.runDueCapture(t0 + 130ms);
  monitor.applicationActivated(100);  // the application the selection was made in
  EXPECT_EQ(desk.events.size(), 1u);
  monitor.applicationActivated(200);
  ASSERT_EQ(desk.events.size(), 2u);
  EXPECT_EQ(desk.events[1].event, "cleared");
}

TEST(SelectionMonitor, ignoresTheFrontEndsOwnSelections) {
  Desk desk;
  desk.overFrontEnd = true;
  SelectionMonitor monitor(desk.environment());
  const auto t0 = Clock::now();
  monitor.selectionOwned(t0);
  monitor.runDueCapture(t0 + 200ms);
  EXPECT_TRUE(desk.events.empty());
  EXPECT_FALSE(monitor.captureDue().has_value());
}

}  // namespace
}  // namespace QuorvalenContextMenuHelper
