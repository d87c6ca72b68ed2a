#include "platform/desktop/DisplayConnection.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/desktop/internal/X11.h"

namespace platform::desktop {

std::unique_ptr<DisplayConnection> DisplayConnection::open(const std::string& name) {
  const char* environment = std::getenv("DISPLAY");
  const std::string shown = !name.empty() ? name : (environment != nullptr ? environment : "");
  if (shown.empty()) {
    throw DisplayError("no X display: DISPLAY is not set (Wayland sessions need XWayland)");
  }
  Display* display = XOpenDisplay(shown.c_str());
  if (display == nullptr) throw DisplayError("cannot open the X display " + shown);
  x11::installQuietErrorHandler();
  return std::unique_ptr<DisplayConnection>(new DisplayConnection(display, shown));
}

DisplayConnection::~DisplayConnection() { XCloseDisplay(static_cast<Display*>(display_)); }

int DisplayConnection::fileDescriptor() const { return ConnectionNumber(static_cast<Display*>(display_)); }

}  // namespace platform::desktop
