#pragma once
// The accessibility tree of the desktop's applications (AT-SPI): the focused
// accessible of an application, its text selection, editable text and role. The
// "trusted" state of the helpers is whether the accessibility bus answers.
//
//   if (auto bus = platform::desktop::AccessibilityBus::connect()) {
//     auto app = bus->application(pid);
//     auto focused = bus->focusedElement(app);
//     if (auto text = focused.selectedText()) ...
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

// A reference to one accessible object; empty when default-constructed.
class AccessibleElement {
 public:
  AccessibleElement() = default;
  ~AccessibleElement();
  AccessibleElement(const AccessibleElement& other);
  AccessibleElement& operator=(const AccessibleElement& other);
  AccessibleElement(AccessibleElement&& other) noexcept;
  AccessibleElement& operator=(AccessibleElement&& other) noexcept;

  explicit operator bool() const { return object_ != nullptr; }

  // The text of its selections (joined by line feeds), untrimmed; none when it offers
  // no text or nothing is selected.
  std::optional<std::string> selectedText() const;
  std::vector<AccessibleElement> children() const;
  // A password entry: its text must never leave the application.
  bool isPasswordText() const;
  std::optional<std::int32_t> processId() const;
  // Replaces the first selection through the editable-text interface and leaves the
  // caret after the new text. False when it is not editable or nothing is selected.
  bool replaceSelectedText(const std::string& text) const;

  // Takes over a reference to an AtspiAccessible*; native() lends it back.
  static AccessibleElement adopt(void* object);
  void* native() const { return object_; }

 private:
  void* object_ = nullptr;
};

class AccessibilityBus {
 public:
  // Whether the accessibility bus and its registry answer; never blocks for more than
  // about a second per step, never aborts.
  static bool answers();
  // Asks the desktop to turn accessibility support on (org.a11y.Status IsEnabled),
  // then reports answers().
  static bool requestAccess();
  // A connection, when the bus answers.
  static std::unique_ptr<AccessibilityBus> connect();

  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // The application object of the process; empty when it is not on the bus.
  AccessibleElement application(std::int32_t processId);
  // The focused descendant of an application (or empty).
  AccessibleElement focusedElement(const AccessibleElement& application);
  // The application's window in the active state (or empty).
  AccessibleElement activeWindow(const AccessibleElement& application);
  // The application that has the active window (or empty).
  AccessibleElement activeApplication();

 private:
  AccessibilityBus() = default;
};

}  // namespace platform::desktop
