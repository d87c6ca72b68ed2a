#pragma once
// Decides, from the user's mouse and keyboard gestures in other applications and from
// application activations, when a text selection has been made or dropped, and reports
// each as a SelectionEvent. A drag, a double or triple click, select-all (Ctrl+A) and
// Shift+arrow schedule a capture 120 ms later; a click, a scroll or a plain key clears
// the selection; a later gesture within the delay supersedes a scheduled capture.
// Gestures over the front end's own windows are ignored.
//
//   SelectionMonitor monitor(environment);
//   monitor.leftMouseDown();                    // from the event loop
//   monitor.leftMouseUp(clickCount, now);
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
  // The pointer's current position.
  std::function<platform::desktop::ScreenPoint()> pointer;
  // Whether a gesture at the point belongs to the front end (the parent process).
  std::function<bool(platform::desktop::ScreenPoint)> targetsQuorvalen;
  std::function<std::optional<std::int32_t>()> frontmostProcessId;
  // The selected text, trimmed; empty when there is none.
  std::function<std::string()> captureText;
  std::function<void(const SelectionEvent&)> emit;
};

// A released key: the modifiers held (Ctrl stands in for Command), the key's text
// without modifiers, and whether it is an arrow key.
struct KeyRelease {
  bool command = false;
  bool shift = false;
  std::string characters;
  bool arrow = false;
};

class SelectionMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCaptureDelay{120};
  static constexpr double kDragThreshold = 6.0;

  explicit SelectionMonitor(SelectionMonitorEnvironment environment) : environment_(std::move(environment)) {}

  void leftMouseDown();
  // `clickCount`: presses in a row within the double-click time (1 for a single click).
  void leftMouseUp(int clickCount, Clock::time_point now);
  void keyUp(const KeyRelease& key, Clock::time_point now);
  void scrollWheel();
  // Another application became active.
  void applicationActivated(std::optional<std::int32_t> processId);

  std::optional<Clock::time_point> captureDue() const;
  // Runs the scheduled capture once it is due (and still current).
  void runDueCapture(Clock::time_point now);

  bool hasActiveSelection() const { return hasActiveSelection_; }

 private:
  struct PendingCapture {
    std::int64_t token = 0;
    Clock::time_point due;
    platform::desktop::ScreenPoint point;
  };

  void scheduleSelectionCapture(platform::desktop::ScreenPoint point, Clock::time_point now);
  void clearAt(platform::desktop::ScreenPoint point);

  SelectionMonitorEnvironment environment_;
  platform::desktop::ScreenPoint mouseDownLocation_;
  bool hasActiveSelection_ = false;
  // Raised by every scheduling and every clearing step: a capture runs only while the
  // token is still the one it was scheduled with.
  std::int64_t captureToken_ = 0;
  std::optional<std::int32_t> activeSelectionPid_;
  std::optional<PendingCapture> pending_;
};

}  // namespace QuorvalenContextMenuHelper
