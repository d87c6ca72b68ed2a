#pragma once
// Decides, from changes of the PRIMARY selection (set whenever text is selected with
// the mouse or the keyboard) and application activations, when a selection has been
// made or dropped in another application, and reports each as a SelectionEvent. A
// capture waits 120 ms (and for the mouse button to be released), and a later change
// within that time supersedes it.
//
//   SelectionMonitor monitor(environment, getppid());
//   monitor.selectionOwned(now);               // from the event loop
//   if (auto due = monitor.captureDue(); due && *due <= now) monitor.runDueCapture(now);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop-helpers/context-menu/HelperMessages.h"
#include "platform/desktop/FrontmostWindow.h"

namespace QuorvalenContextMenuHelper {

struct SelectionMonitorEnvironment {
  // The pointer position; `buttonHeld` tells whether the first button is down.
  std::function<platform::desktop::ScreenPoint(bool* buttonHeld)> pointer;
  // Whether a gesture at the point belongs to the front end (process `ownerPid`).
  std::function<bool(platform::desktop::ScreenPoint)> targetsQuorvalen;
  std::function<std::optional<std::int32_t>()> frontmostProcessId;
  // The selected text, trimmed; empty when there is none.
  std::function<std::string()> captureText;
  std::function<void(const SelectionEvent&)> emit;
};

class SelectionMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCaptureDelay{120};
  static constexpr std::chrono::milliseconds kButtonPoll{50};

  explicit SelectionMonitor(SelectionMonitorEnvironment environment) : environment_(std::move(environment)) {}

  // PRIMARY got a new owner: text was selected.
  void selectionOwned(Clock::time_point now);
  // PRIMARY lost its owner: the selection was dropped.
  void selectionCleared();
  // Another window became active.
  void applicationActivated(std::optional<std::int32_t> processId);

  std::optional<Clock::time_point> captureDue() const { return due_; }
  void runDueCapture(Clock::time_point now);

  bool hasActiveSelection() const { return hasActiveSelection_; }

 private:
  void clearAt(platform::desktop::ScreenPoint point);

  SelectionMonitorEnvironment environment_;
  bool hasActiveSelection_ = false;
  std::optional<std::int32_t> activeSelectionPid_;
  std::optional<Clock::time_point> due_;
};

}  // namespace QuorvalenContextMenuHelper
