/*
 * Opens an X connection of its own, requires the XTEST extension, and turns each input call into a
 * faked XTEST event followed by XSync, so the server has handled it before the call returns. Key
 * names pass through keysym lookup to the keycode of the current keyboard mapping. The same
 * connection creates override-redirect windows, writes window-manager properties, and polls the
 * root's children for an InputOnly window while X errors are silenced.
 */
#include "testing/XTestInput.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <thread>

namespace voxl::testing {
namespace {

// The header keeps the connection as void*, free of Xlib types; this turns it back into a
// Display*.
Display* native(void* display) { return static_cast<Display*>(display); }

}  // namespace

XTestInput::XTestInput() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("cannot open the X display");
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  // The connection is closed here because the destructor does not run for a constructor that
  // throws.
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    throw std::runtime_error("the X display has no XTEST extension");
  }
  // The connection is stored only after both checks pass.
  display_ = display;
}

XTestInput::~XTestInput() { XCloseDisplay(native(display_)); }

void XTestInput::sync() { XSync(native(display_), False); }

void XTestInput::moveTo(int x, int y) {
  // Screen -1 means the screen the pointer is on, and CurrentTime sends the event without delay.
  XTestFakeMotionEvent(native(display_), -1, x, y, CurrentTime);
  sync();
}

void XTestInput::press(int button) {
  XTestFakeButtonEvent(native(display_), static_cast<unsigned int>(button), True, CurrentTime);
  sync();
}

void XTestInput::release(int button) {
  XTestFakeButtonEvent(native(display_), static_cast<unsigned int>(button), False, CurrentTime);
  sync();
}

void XTestInput::click(int button) {
  press(button);
  release(button);
}

unsigned int XTestInput::keycode(const std::string& name) {
  const KeySym keysym = XStringToKeysym(name.c_str());
  // A name XStringToKeysym does not know and a keysym with no key in the current mapping both end
  // as 0 and throw.
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(native(display_), keysym);
  if (code == 0) throw std::invalid_argument("no key for " + name);
  return code;
}

void XTestInput::keyDown(const std::string& name) {
  XTestFakeKeyEvent(native(display_), keycode(name), True, CurrentTime);
  sync();
}

void XTestInput::keyUp(const std::string& name) {
  XTestFakeKeyEvent(native(display_), keycode(name), False, CurrentTime);
  sync();
}

void XTestInput::keyStroke(const std::vector<std::string>& modifiers, const std::string& key) {
  for (const auto& modifier : modifiers) keyDown(modifier);
  keyDown(key);
  keyUp(key);
  // Modifiers are released in reverse order, so "Control_L", "Shift_L" are let go as Shift, then
  // Control.
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) keyUp(*it);
}

std::uint64_t XTestInput::createWindow(int x, int y, int width, int height, std::optional<pid_t> pid) {
  Display* display = native(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // placed where asked, with or without a window manager
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned int>(width),
                                      static_cast<unsigned int>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect, &attributes);
  if (pid) {
    // Xlib passes format-32 property data as an array of long, even where long is 64 bits, so the
    // pid is widened first.
    const long value = *pid;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  XMapRaised(display, window);
  sync();
  return window;
}

void XTestInput::setActiveWindow(std::uint64_t window) {
  Display* display = native(display_);
  // Format 32 again takes a long, so the window id is copied into one.
  const long value = static_cast<long>(window);
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  sync();
}

bool XTestInput::waitForInputOnlyWindow(std::chrono::milliseconds timeout) {
  Display* display = native(display_);
  // A window listed may be gone by the time it is asked about: that error is no failure.
  const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The deadline is fixed once; each pass below lists the root's children afresh.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        // A child destroyed since XQueryTree makes XGetWindowAttributes return 0, which counts as
        // not found.
        found = XGetWindowAttributes(display, children[i], &attributes) && attributes.c_class == InputOnly;
      }
      if (children) XFree(children);
    }
    if (found || std::chrono::steady_clock::now() > deadline) {
      // XSync first, so errors from the requests above arrive while the silent handler is still
      // installed.
      XSync(display, False);
      XSetErrorHandler(previous);
      return found;
    }
    // Polls every 20 ms; the deadline is checked only after a full pass, so the wait can run one
    // pass past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace voxl::testing
