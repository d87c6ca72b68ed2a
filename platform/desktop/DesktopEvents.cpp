#include "platform/desktop/DesktopEvents.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/desktop/internal/X11.h"

namespace platform::desktop {

struct DesktopEvents::State {
  Display* display = nullptr;
  Window root = None;
  Window window = None;
  Atom activeAtom = None;
  Atom selectionAtom = None;
  int fixesEventBase = -1;
  Window lastFocus = None;
  bool watchActive = false;
};

DesktopEvents::DesktopEvents(DisplayConnection& display, Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.display = static_cast<Display*>(display.native());
  s.root = DefaultRootWindow(s.display);
  s.activeAtom = x11::atom(s.display, "_NET_ACTIVE_WINDOW");
  s.watchActive = options.activeWindow;
  XSetWindowAttributes attributes{};
  s.window = XCreateWindow(s.display, s.root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, &attributes);
  if (options.activeWindow) {
    XWindowAttributes current;
    XGetWindowAttributes(s.display, s.root, &current);
    XSelectInput(s.display, s.root, current.your_event_mask | PropertyChangeMask | FocusChangeMask);
    int revert = 0;
    XGetInputFocus(s.display, &s.lastFocus, &revert);
  }
  if (options.selection) {
    int errorBase = 0;
    if (XFixesQueryExtension(s.display, &s.fixesEventBase, &errorBase)) {
      s.selectionAtom = x11::atom(s.display, *options.selection == Selection::clipboard ? "CLIPBOARD" : "PRIMARY");
      XFixesSelectSelectionInput(s.display, s.window, s.selectionAtom,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
  }
  XFlush(s.display);
}

DesktopEvents::~DesktopEvents() {
  XDestroyWindow(state_->display, state_->window);
  XFlush(state_->display);
}

std::optional<DesktopEvent> DesktopEvents::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Focus changes without a window manager's hint are polled: the root does not
    // hear of them.
    const auto slice = s.watchActive ? std::min(left, std::chrono::milliseconds(200)) : left;
    const auto event = x11::waitForEvent(s.display, std::max(slice, std::chrono::milliseconds(0)), [&](const XEvent& e) {
      if (s.watchActive && e.type == PropertyNotify && e.xproperty.window == s.root && e.xproperty.atom == s.activeAtom) {
        return true;
      }
      return s.fixesEventBase >= 0 && e.type == s.fixesEventBase + XFixesSelectionNotify &&
             reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).window == s.window;
    });
    if (event) {
      if (event->type == PropertyNotify) return DesktopEvent{DesktopEvent::Kind::activeWindowChanged};
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(*event);
      const bool owned = notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != None;
      return DesktopEvent{owned ? DesktopEvent::Kind::selectionOwned : DesktopEvent::Kind::selectionCleared};
    }
    if (s.watchActive && !x11::readProperty(s.display, s.root, s.activeAtom)) {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(s.display, &focus, &revert);
      if (focus != s.lastFocus) {
        s.lastFocus = focus;
        return DesktopEvent{DesktopEvent::Kind::activeWindowChanged};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace platform::desktop
