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
    // The watcher's loop is the only reader of the queue between requests: what is not
    // a change it waits for (other root properties, leftovers of finished selection
    // transfers) is dropped here, so the queue cannot grow.
    while (XPending(s.display) > 0) {
      XEvent event;
      XNextEvent(s.display, &event);
      if (s.watchActive && event.type == PropertyNotify && event.xproperty.window == s.root &&
          event.xproperty.atom == s.activeAtom) {
        return DesktopEvent{DesktopEvent::Kind::activeWindowChanged};
      }
      if (s.fixesEventBase >= 0 && event.type == s.fixesEventBase + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notify.window != s.window) continue;
        const bool owned = notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != None;
        return DesktopEvent{owned ? DesktopEvent::Kind::selectionOwned : DesktopEvent::Kind::selectionCleared};
      }
    }
    // Focus changes without a window manager's hint are polled: the root does not hear
    // of them.
    if (s.watchActive && !x11::readProperty(s.display, s.root, s.activeAtom)) {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(s.display, &focus, &revert);
      if (focus != s.lastFocus) {
        s.lastFocus = focus;
        return DesktopEvent{DesktopEvent::Kind::activeWindowChanged};
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (XQLength(s.display) > 0) continue;  // queued during the focus check's round trips
    x11::waitReadable(s.display, s.watchActive ? std::min(left, std::chrono::milliseconds(200)) : left);
  }
}

}  // namespace platform::desktop
