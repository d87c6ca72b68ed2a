#include "platform/desktop/FrontmostWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/desktop/internal/X11.h"

namespace platform::desktop {
namespace {

Display* native(DisplayConnection& connection) { return static_cast<Display*>(connection.native()); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Window classes (lower case) of terminal emulators.
constexpr std::array<std::string_view, 36> kTerminalClasses = {"xterm",
                                                               "uxterm",
                                                               "gnome-terminal",
                                                               "gnome-terminal-server",
                                                               "org.gnome.terminal",
                                                               "konsole",
                                                               "org.kde.konsole",
                                                               "xfce4-terminal",
                                                               "terminator",
                                                               "tilix",
                                                               "com.gexperts.tilix",
                                                               "alacritty",
                                                               "kitty",
                                                               "urxvt",
                                                               "rxvt",
                                                               "st",
                                                               "st-256color",
                                                               "lxterminal",
                                                               "mate-terminal",
                                                               "qterminal",
                                                               "terminology",
                                                               "wezterm",
                                                               "org.wezfurlong.wezterm",
                                                               "foot",
                                                               "footclient",
                                                               "sakura",
                                                               "guake",
                                                               "yakuake",
                                                               "termite",
                                                               "eterm",
                                                               "kgx",
                                                               "org.gnome.console",
                                                               "ptyxis",
                                                               "org.gnome.ptyxis",
                                                               "deepin-terminal",
                                                               "cool-retro-term"};

bool isNormalWindow(Display* display, Window window) {
  const auto types = x11::atomList(display, window, "_NET_WM_WINDOW_TYPE");
  if (types.empty()) return true;  // untyped top-level windows count as normal
  const Atom normal = x11::atom(display, "_NET_WM_WINDOW_TYPE_NORMAL");
  const Atom dialog = x11::atom(display, "_NET_WM_WINDOW_TYPE_DIALOG");
  return std::find(types.begin(), types.end(), normal) != types.end() ||
         std::find(types.begin(), types.end(), dialog) != types.end();
}

}  // namespace

bool WindowInfo::isTerminal() const {
  for (const auto& name : {lower(className), lower(instanceName), lower(applicationId.value_or(""))}) {
    if (name.empty()) continue;
    if (std::find(kTerminalClasses.begin(), kTerminalClasses.end(), name) != kTerminalClasses.end()) return true;
    if (name.find("terminal") != std::string::npos) return true;
  }
  return false;
}

WindowInfo FrontmostWindow::describe(std::uint64_t id) {
  Display* display = native(display_);
  const auto window = static_cast<Window>(id);
  WindowInfo info;
  info.id = id;
  if (const auto pid = x11::cardinal(display, window, "_NET_WM_PID"); pid && *pid > 0 && *pid <= 0x7fffffffUL) {
    info.processId = static_cast<std::int32_t>(*pid);
  }
  info.title = x11::windowTitle(display, window);
  std::tie(info.instanceName, info.className) = x11::windowClass(display, window);
  for (const char* name : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
    const auto value = x11::readProperty(display, window, x11::atom(display, name));
    if (value && value->format == 8 && !value->bytes.empty()) {
      info.applicationId = std::string(value->bytes.begin(), value->bytes.end());
      break;
    }
  }
  return info;
}

std::optional<WindowInfo> FrontmostWindow::active() {
  Display* display = native(display_);
  const Window root = DefaultRootWindow(display);
  if (const auto active = x11::windowProperty(display, root, "_NET_ACTIVE_WINDOW")) {
    return describe(x11::clientWindow(display, *active));
  }
  // A window manager that supports the active-window hint but has none active: no
  // frontmost window.
  if (x11::readProperty(display, root, x11::atom(display, "_NET_ACTIVE_WINDOW"))) return std::nullopt;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  // The focus may sit on a child of the top-level window.
  for (Window current = focus;;) {
    Window rootReturn = None;
    Window parent = None;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, current, &rootReturn, &parent, &list, &count) == 0) return std::nullopt;
    if (list != nullptr) XFree(list);
    if (parent == root || parent == None) return describe(x11::clientWindow(display, current));
    current = parent;
  }
}

std::optional<std::string> FrontmostWindow::frontWindowTitle(std::int32_t processId) {
  Display* display = native(display_);
  for (Window window : x11::clientsTopFirst(display)) {
    const auto pid = x11::cardinal(display, window, "_NET_WM_PID");
    if (!pid || static_cast<long>(*pid) != processId) continue;
    if (!isNormalWindow(display, window)) continue;
    auto title = x11::windowTitle(display, window);
    if (title && !title->empty()) return title;
  }
  return std::nullopt;
}

std::optional<WindowInfo> FrontmostWindow::windowAt(ScreenPoint point) {
  Display* display = native(display_);
  const Window root = DefaultRootWindow(display);
  std::vector<Window> topLevels;
  {
    Window rootReturn = None;
    Window parent = None;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &list, &count) == 0) return std::nullopt;
    if (list != nullptr) {
      topLevels.assign(list, list + count);
      XFree(list);
    }
  }
  for (auto it = topLevels.rbegin(); it != topLevels.rend(); ++it) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, *it, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
    if (point.x < attributes.x || point.y < attributes.y || point.x >= attributes.x + attributes.width ||
        point.y >= attributes.y + attributes.height) {
      continue;
    }
    WindowInfo window = describe(x11::clientWindow(display, *it));
    if (window.processId) return window;
  }
  return std::nullopt;
}

std::optional<ScreenPoint> FrontmostWindow::pointer(bool* primaryButtonDown) {
  Display* display = native(display_);
  Window rootReturn = None;
  Window child = None;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &child, &rootX, &rootY, &windowX, &windowY,
                    &mask) == 0) {
    return std::nullopt;
  }
  if (primaryButtonDown != nullptr) *primaryButtonDown = (mask & Button1Mask) != 0;
  return ScreenPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

bool FrontmostWindow::activate(std::int32_t processId) {
  Display* display = native(display_);
  const Window root = DefaultRootWindow(display);
  for (Window window : x11::clientsTopFirst(display)) {
    const auto pid = x11::cardinal(display, window, "_NET_WM_PID");
    if (!pid || static_cast<long>(*pid) != processId || !isNormalWindow(display, window)) continue;
    const bool managed = x11::readProperty(display, root, x11::atom(display, "_NET_SUPPORTING_WM_CHECK")).has_value();
    if (managed) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = x11::atom(display, "_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // source: a pager or similar tool, acting for the user
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XRaiseWindow(display, window);
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }
    XFlush(display);
    return true;
  }
  return false;
}

}  // namespace platform::desktop
