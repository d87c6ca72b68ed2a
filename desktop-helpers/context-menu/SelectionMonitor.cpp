#include "desktop-helpers/context-menu/SelectionMonitor.h"

namespace QuorvalenContextMenuHelper {

void SelectionMonitor::selectionOwned(Clock::time_point now) {
  const auto point = environment_.pointer(nullptr);
  if (environment_.targetsQuorvalen(point)) return;
  hasActiveSelection_ = true;
  activeSelectionPid_ = environment_.frontmostProcessId();
  due_ = now + kCaptureDelay;
}

void SelectionMonitor::selectionCleared() {
  const auto point = environment_.pointer(nullptr);
  if (environment_.targetsQuorvalen(point)) return;
  clearAt(point);
}

void SelectionMonitor::applicationActivated(std::optional<std::int32_t> processId) {
  if (!hasActiveSelection_ || !processId) return;
  if (activeSelectionPid_ && *activeSelectionPid_ == *processId) return;
  clearAt(environment_.pointer(nullptr));
}

void SelectionMonitor::clearAt(platform::desktop::ScreenPoint point) {
  due_.reset();
  if (!hasActiveSelection_) return;
  hasActiveSelection_ = false;
  activeSelectionPid_.reset();
  environment_.emit(SelectionEvent{.event = "cleared", .x = point.x, .y = point.y, .text = std::nullopt, .hasText = false});
}

void SelectionMonitor::runDueCapture(Clock::time_point now) {
  if (!due_ || now < *due_) return;
  bool buttonHeld = false;
  const auto point = environment_.pointer(&buttonHeld);
  // A drag still under way: the selection is not finished.
  if (buttonHeld) {
    due_ = now + kButtonPoll;
    return;
  }
  due_.reset();
  const std::string text = environment_.captureText();
  SelectionEvent event{.event = "selection", .x = point.x, .y = point.y, .text = std::nullopt, .hasText = !text.empty()};
  if (!text.empty()) event.text = text;
  environment_.emit(event);
}

}  // namespace QuorvalenContextMenuHelper
