#pragma once
// Mouse and keyboard input for tests on a private X display (see XvfbServer), made
// through the XTEST extension as if by the user: the server handles it like real
// input. Each call is flushed and synchronised with the server before it returns.
//
//   voxl::testing::XTestInput input;   // connects to $DISPLAY
//   input.moveTo(100, 100);
//   input.press(1);
//   input.moveTo(140, 100);
//   input.release(1);                  // a drag of 40 pixels
//   input.keyStroke({"Control_L"}, "a");
//   auto window = input.createWindow(0, 0, 200, 200, getpid());   // _NET_WM_PID set

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voxl::testing {

class XTestInput {
 public:
  // Throws std::runtime_error when the display cannot be opened or lacks XTEST.
  XTestInput();
  ~XTestInput();
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  void moveTo(int x, int y);
  void press(int button);
  void release(int button);
  void click(int button);
  // Key names are X keysym names ("a", "Left", "Shift_L"). Throws std::invalid_argument
  // for a name with no key on the keyboard.
  void keyDown(const std::string& name);
  void keyUp(const std::string& name);
  // Presses the modifiers in order and the key, releases the key and then the
  // modifiers in reverse order.
  void keyStroke(const std::vector<std::string>& modifiers, const std::string& key);

  // A mapped top-level window of this connection at the given place, on top of the
  // others, with _NET_WM_PID = `pid` when given; it lives as long as this object.
  // Returns its id.
  std::uint64_t createWindow(int x, int y, int width, int height, std::optional<pid_t> pid);
  // Names the window as the active one (the root's _NET_ACTIVE_WINDOW).
  void setActiveWindow(std::uint64_t window);

  // Waits until a top-level InputOnly window exists, as a desktop event watcher makes
  // while it starts listening (a program under test starts slowly under the sanitizers).
  // Returns whether one appeared within `timeout`.
  bool waitForInputOnlyWindow(std::chrono::milliseconds timeout);

 private:
  void sync();
  unsigned int keycode(const std::string& name);

  void* display_ = nullptr;
};

}  // namespace voxl::testing
