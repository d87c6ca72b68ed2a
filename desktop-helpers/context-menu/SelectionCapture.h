#pragma once
// Reaching into other applications: the selected text through the accessibility tree,
// else through a synthetic copy (or, in terminals, the PRIMARY selection); replacing
// the selection through the accessible's editable text, else a synthetic paste;
// bringing an application to the front; a process's front window title.
//
//   SelectionCapture capture(*display);
//   auto [text, source] = capture.captureSelection(std::nullopt);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/Accessibility.h"
#include "platform/desktop/Clipboard.h"
#include "platform/desktop/DisplayConnection.h"
#include "platform/desktop/FrontmostWindow.h"

namespace QuorvalenContextMenuHelper {

struct CapturedSelection {
  std::string text;
  std::string source;  // "accessibility", "clipboard" or "none"
};

struct SelectionCaptureTimings {
  std::chrono::milliseconds copyWait{800};     // for the copy to change the clipboard
  std::chrono::milliseconds pasteWait{1500};   // for an application to take the paste
  std::chrono::milliseconds pasteSettle{150};  // quiet spell that ends a paste
  std::chrono::milliseconds activationWait{500};
};

class SelectionCapture {
 public:
  explicit SelectionCapture(platform::desktop::DisplayConnection& display, SelectionCaptureTimings timings = {});
  ~SelectionCapture();

  // Whether the accessibility bus answers (connects on first use).
  bool trusted();

  CapturedSelection captureSelection(std::optional<std::int32_t> target);
  std::string captureSelectedTextWithAccessibility(std::optional<std::int32_t> preferred);
  std::string captureSelectedTextWithClipboard();
  // Replaces the selection of the frontmost application; false when no application
  // took the text. The clipboard holds what it held before afterwards.
  bool replaceSelection(const std::string& text, std::optional<std::int32_t> target);
  // Brings the process's window to the front unless it is there already; returns
  // whether it is frontmost afterwards.
  bool activateApp(std::int32_t processId);
  std::optional<std::string> frontWindowTitle(std::int32_t processId);
  // Whether the focused accessible of the frontmost application is a password entry.
  bool focusedIsPassword();
  std::optional<std::int32_t> frontmostProcessId();

  platform::desktop::FrontmostWindow& windows() { return windows_; }
  platform::desktop::Clipboard& clipboard() { return clipboard_; }

 private:
  platform::desktop::AccessibilityBus* bus();
  platform::desktop::AccessibleElement systemFocusedApplication();

  platform::desktop::DisplayConnection& display_;
  SelectionCaptureTimings timings_;
  platform::desktop::FrontmostWindow windows_;
  platform::desktop::Clipboard clipboard_;
  bool busChecked_ = false;
  std::unique_ptr<platform::desktop::AccessibilityBus> bus_;
};

}  // namespace QuorvalenContextMenuHelper
