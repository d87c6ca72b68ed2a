#include "desktop-helpers/context-menu/SelectionMonitor.h"

#include <cctype>
#include <cmath>

namespace QuorvalenContextMenuHelper {
namespace {

std::string asciiLowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void SelectionMonitor::leftMouseDown() { mouseDownLocation_ = environment_.pointer(); }

void SelectionMonitor::leftMouseUp(int clickCount, Clock::time_point now) {
  const auto point = environment_.pointer();
  if (environment_.targetsQuorvalen(point)) return;
  const double distance = std::hypot(point.x - mouseDownLocation_.x, point.y - mouseDownLocation_.y);
  if (clickCount > 1 || distance > kDragThreshold) {
    scheduleSelectionCapture(point, now);
  } else {
    clearAt(point);
  }
}

void SelectionMonitor::keyUp(const KeyRelease& key, Clock::time_point now) {
  if (environment_.targetsQuorvalen(environment_.pointer())) return;
  const bool selectAll = key.command && asciiLowercased(key.characters) == "a";
  const bool shiftArrow = key.shift && key.arrow;
  if (selectAll || shiftArrow) {
    scheduleSelectionCapture(environment_.pointer(), now);
  } else if (!key.command && !key.shift && hasActiveSelection_) {
    clearAt(environment_.pointer());
  }
}

void SelectionMonitor::scrollWheel() {
  const auto point = environment_.pointer();
  if (environment_.targetsQuorvalen(point)) return;
  clearAt(point);
}

void SelectionMonitor::applicationActivated(std::optional<std::int32_t> processId) {
  if (!hasActiveSelection_ || !processId) return;
  if (activeSelectionPid_ && *activeSelectionPid_ == *processId) return;
  clearAt(environment_.pointer());
}

void SelectionMonitor::scheduleSelectionCapture(platform::desktop::ScreenPoint point, Clock::time_point now) {
  hasActiveSelection_ = true;
  activeSelectionPid_ = environment_.frontmostProcessId();
  pending_ = PendingCapture{++captureToken_, now + kCaptureDelay, point};
}

void SelectionMonitor::clearAt(platform::desktop::ScreenPoint point) {
  ++captureToken_;
  pending_.reset();
  if (!hasActiveSelection_) return;
  hasActiveSelection_ = false;
  activeSelectionPid_.reset();
  environment_.emit(
      SelectionEvent{.event = "cleared", .x = point.x, .y = point.y, .text = std::nullopt, .hasText = false});
}

std::optional<SelectionMonitor::Clock::time_point> SelectionMonitor::captureDue() const {
  if (!pending_) return std::nullopt;
  return pending_->due;
}

void SelectionMonitor::runDueCapture(Clock::time_point now) {
  if (!pending_ || now < pending_->due) return;
  const PendingCapture capture = *pending_;
  pending_.reset();
  if (capture.token != captureToken_) return;
  const std::string text = environment_.captureText();
  SelectionEvent event{
      .event = "selection", .x = capture.point.x, .y = capture.point.y, .text = std::nullopt, .hasText = !text.empty()};
  if (!text.empty()) event.text = text;
  environment_.emit(event);
}

}  // namespace QuorvalenContextMenuHelper
