#include "desktop-helpers/context-menu/SelectionCapture.h"

#include <thread>

#include "desktop-helpers/context-menu/AccessibilityTreeSearch.h"
#include "desktop-helpers/context-menu/HelperMessages.h"
#include "platform/desktop/SyntheticKeys.h"

namespace QuorvalenContextMenuHelper {

using platform::desktop::AccessibleElement;
using platform::desktop::Selection;

SelectionCapture::SelectionCapture(platform::desktop::DisplayConnection& display, SelectionCaptureTimings timings)
    : display_(display), timings_(timings), windows_(display), clipboard_(display) {}

SelectionCapture::~SelectionCapture() = default;

platform::desktop::AccessibilityBus* SelectionCapture::bus() {
  if (!busChecked_) {
    busChecked_ = true;
    bus_ = platform::desktop::AccessibilityBus::connect();
  }
  return bus_.get();
}

bool SelectionCapture::trusted() { return bus() != nullptr; }

std::optional<std::int32_t> SelectionCapture::frontmostProcessId() {
  const auto active = windows_.active();
  return active ? active->processId : std::nullopt;
}

AccessibleElement SelectionCapture::systemFocusedApplication() {
  if (const auto pid = frontmostProcessId()) {
    if (auto app = bus()->application(*pid)) return app;
  }
  return bus()->activeApplication();
}

std::string SelectionCapture::captureSelectedTextWithAccessibility(std::optional<std::int32_t> preferred) {
  auto* accessibility = bus();
  if (accessibility == nullptr) return {};
  AccessibleElement preferredApp;
  if (preferred) {
    preferredApp = accessibility->application(*preferred);
    if (preferredApp) {
      if (auto focused = accessibility->focusedElement(preferredApp)) {
        if (auto text = findSelectedTextInAccessibilityTree(focused, 6, 200); !text.empty()) return text;
      }
      if (auto text = findSelectedTextInAccessibilityTree(preferredApp, 8, 350); !text.empty()) return text;
    }
  }
  // The desktop's focus: the application with the active window.
  const AccessibleElement focusedApp = systemFocusedApplication();
  if (focusedApp) {
    if (auto focused = accessibility->focusedElement(focusedApp)) {
      if (auto text = findSelectedTextInAccessibilityTree(focused, 4, 120); !text.empty()) return text;
    }
    if (auto window = accessibility->activeWindow(focusedApp)) {
      if (auto text = findSelectedTextInAccessibilityTree(window, 8, 350); !text.empty()) return text;
    }
  }
  AccessibleElement last = preferredApp;
  if (!preferred) {
    if (const auto pid = frontmostProcessId()) last = accessibility->application(*pid);
  }
  if (!last) return {};
  return findSelectedTextInAccessibilityTree(last, 8, 350);
}

bool SelectionCapture::focusedIsPassword() {
  auto* accessibility = bus();
  if (accessibility == nullptr) return false;
  const AccessibleElement app = systemFocusedApplication();
  return app && accessibility->focusedElement(app).isPasswordText();
}

std::string SelectionCapture::captureSelectedTextWithClipboard() {
  const auto active = windows_.active();
  // A terminal takes Ctrl+C as an interrupt of its program; what it shows selected is
  // the PRIMARY selection (when the terminal itself holds it: not text selected last in
  // another application).
  if (active && active->isTerminal()) {
    if (!clipboard_.ownedByClientOf(Selection::primary, active->id)) return {};
    return trimmed(clipboard_.readText(Selection::primary).value_or(""));
  }
  const auto saved = clipboard_.save(Selection::clipboard);
  const auto before = clipboard_.changeCount(Selection::clipboard);
  platform::desktop::SyntheticKeys keys(display_);
  if (!keys.stroke({"Control_L"}, "c")) return {};
  std::optional<std::string> copied;
  if (clipboard_.waitForChange(Selection::clipboard, before, timings_.copyWait)) {
    copied = clipboard_.readText(Selection::clipboard).value_or("");
  }
  // Only a copy that happened is undone; an unchanged clipboard keeps its own owner.
  if (clipboard_.changeCount(Selection::clipboard) != before) clipboard_.restore(Selection::clipboard, saved);
  return trimmed(copied.value_or(""));
}

CapturedSelection SelectionCapture::captureSelection(std::optional<std::int32_t> target) {
  if (auto text = captureSelectedTextWithAccessibility(target); !text.empty()) return {text, "accessibility"};
  // A copy goes to whatever has the keyboard: only when that is the target, and never
  // out of a password entry.
  const bool targetInFront = !target || frontmostProcessId() == target;
  if (targetInFront && !focusedIsPassword()) {
    if (auto text = captureSelectedTextWithClipboard(); !text.empty()) return {text, "clipboard"};
  }
  return {"", "none"};
}

bool SelectionCapture::replaceSelection(const std::string& text, std::optional<std::int32_t> target) {
  if (auto* accessibility = bus()) {
    AccessibleElement app = target ? accessibility->application(*target) : systemFocusedApplication();
    if (auto focused = accessibility->focusedElement(app); focused && focused.replaceSelectedText(text)) return true;
  }
  const auto active = windows_.active();
  const bool terminal = active && active->isTerminal();
  const auto saved = clipboard_.save(Selection::clipboard);
  if (!clipboard_.own(Selection::clipboard, platform::desktop::SelectionContents::text(text))) return false;
  platform::desktop::SyntheticKeys keys(display_);
  // Terminals paste with Ctrl+Shift+V; Ctrl+V there types a control character.
  const bool sent = terminal ? keys.stroke({"Control_L", "Shift_L"}, "v") : keys.stroke({"Control_L"}, "v");
  const bool taken = sent && clipboard_.serveUntilTaken(timings_.pasteWait, timings_.pasteSettle);
  clipboard_.restore(Selection::clipboard, saved);
  return taken;
}

bool SelectionCapture::activateApp(std::int32_t processId) {
  if (frontmostProcessId() == processId) return true;
  if (!windows_.activate(processId)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timings_.activationWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (frontmostProcessId() == processId) return true;
  }
  return false;
}

std::optional<std::string> SelectionCapture::frontWindowTitle(std::int32_t processId) {
  return windows_.frontWindowTitle(processId);
}

}  // namespace QuorvalenContextMenuHelper
