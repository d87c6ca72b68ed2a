#pragma once
// The windows of the X session: the active window (the root's _NET_ACTIVE_WINDOW, or
// the input focus without a window manager that sets it), a process's front window
// title, the window under a point, and the pointer position.
//
//   platform::desktop::FrontmostWindow windows(*display);
//   if (auto active = windows.active()) use(active->processId, active->title);

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/DisplayConnection.h"

namespace platform::desktop {

struct WindowInfo {
  std::uint64_t id = 0;
  std::optional<std::int32_t> processId;     // _NET_WM_PID
  std::optional<std::string> title;          // _NET_WM_NAME, else WM_NAME
  std::string instanceName;                  // WM_CLASS, first part
  std::string className;                     // WM_CLASS, second part
  std::optional<std::string> applicationId;  // _GTK_APPLICATION_ID or _KDE_NET_WM_DESKTOP_FILE

  // Terminal emulators, known by their window class: a synthetic Ctrl+C there
  // interrupts the running program instead of copying.
  bool isTerminal() const;
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
};

class FrontmostWindow {
 public:
  explicit FrontmostWindow(DisplayConnection& display) : display_(display) {}

  std::optional<WindowInfo> active();
  // The first titled, viewable normal window of the process, top of the stacking
  // order first. The title is returned as it is (not trimmed), never empty.
  std::optional<std::string> frontWindowTitle(std::int32_t processId);
  // The topmost viewable client window containing the point (root coordinates) that
  // names its process (_NET_WM_PID); windows that do not are passed over.
  std::optional<WindowInfo> windowAt(ScreenPoint point);
  // The pointer in root coordinates (origin top-left, y downwards), and whether the
  // first mouse button is held.
  std::optional<ScreenPoint> pointer(bool* primaryButtonDown = nullptr);
  // Makes the process's front window active through the window manager
  // (_NET_ACTIVE_WINDOW request), and without one gives it the input focus. Returns
  // false when the process has no viewable window.
  bool activate(std::int32_t processId);

 private:
  WindowInfo describe(std::uint64_t window);
  DisplayConnection& display_;
};

}  // namespace platform::desktop
