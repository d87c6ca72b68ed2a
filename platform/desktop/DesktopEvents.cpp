#include "platform/desktop/DesktopEvents.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <set>
#include <string_view>

#include "platform/desktop/internal/X11.h"

namespace platform::desktop {
namespace {

// Reads one integer setting from the XSETTINGS manager's property: a byte-order byte,
// three pad bytes, a serial and a count, then per setting a type byte (0 integer,
// 1 string, 2 colour), a pad byte, the name's length and padded name, a serial, and the
// value (integer: 4 bytes; string: length and padded bytes; colour: 8 bytes).
std::optional<int> xsettingsInteger(Display* display, std::string_view wanted) {
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
  const Window owner = XGetSelectionOwner(display, x11::atom(display, selection.c_str()));
  if (owner == None) return std::nullopt;
  const auto property = x11::readProperty(display, owner, x11::atom(display, "_XSETTINGS_SETTINGS"));
  if (!property || property->format != 8) return std::nullopt;
  const auto& bytes = property->bytes;
  if (bytes.size() < 12) return std::nullopt;
  const bool bigEndian = bytes[0] == 1;  // MSBFirst
  auto card16 = [&](std::size_t at) {
    return bigEndian ? (bytes[at] << 8 | bytes[at + 1]) : (bytes[at + 1] << 8 | bytes[at]);
  };
  auto card32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t index = bigEndian ? at + static_cast<std::size_t>(i) : at + 3 - static_cast<std::size_t>(i);
      value = value << 8 | bytes[index];
    }
    return value;
  };
  auto padded = [](std::size_t length) { return (length + 3) & ~std::size_t{3}; };
  const std::uint32_t count = card32(8);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 4 > bytes.size()) return std::nullopt;
    const int type = bytes[at];
    const std::size_t nameLength = static_cast<std::size_t>(card16(at + 2));
    at += 4;
    if (at + padded(nameLength) + 4 > bytes.size()) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(bytes.data() + at), nameLength);
    at += padded(nameLength) + 4;  // the name and the setting's serial
    if (type == 0) {
      if (at + 4 > bytes.size()) return std::nullopt;
      if (name == wanted) return static_cast<std::int32_t>(card32(at));
      at += 4;
    } else if (type == 1) {
      if (at + 4 > bytes.size()) return std::nullopt;
      const std::size_t length = card32(at);
      if (length > bytes.size()) return std::nullopt;
      at += 4 + padded(length);
    } else if (type == 2) {
      at += 8;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The UTF-8 text of a keysym on its own: Latin-1 keysyms are their code point, Unicode
// keysyms carry it; other keys (arrows, function keys) have none.
std::string keysymText(KeySym keysym) {
  std::uint32_t codePoint = 0;
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
    codePoint = static_cast<std::uint32_t>(keysym);
  } else if ((keysym & 0xff000000) == 0x01000000) {
    codePoint = static_cast<std::uint32_t>(keysym & 0x00ffffff);
  } else {
    return {};
  }
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x110000) {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

}  // namespace

struct DesktopEvents::State {
  Display* display = nullptr;
  Window root = None;
  Window window = None;
  Atom activeAtom = None;
  Atom selectionAtom = None;
  int fixesEventBase = -1;
  Window lastFocus = None;
  bool watchActive = false;
  // Gestures.
  int xinputOpcode = -1;
  std::chrono::milliseconds doubleClickTime = kDefaultDoubleClickTime;
  std::set<int> controlKeys;  // key codes of Control keys held now
  std::set<int> shiftKeys;
  Time lastPressTime = 0;
  int clickCount = 0;

  void selectGestures();
  std::optional<DesktopEvent> gesture(XEvent& event);
};

void DesktopEvents::State::selectGestures() {
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &xinputOpcode, &event, &error)) {
    xinputOpcode = -1;
    return;
  }
  // 2.2: raw events reach the root whatever grabs other clients hold.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    xinputOpcode = -1;
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
  XISelectEvents(display, root, &mask, 1);
}

std::optional<DesktopEvent> DesktopEvents::State::gesture(XEvent& event) {
  if (xinputOpcode < 0 || event.type != GenericEvent || event.xcookie.extension != xinputOpcode) return std::nullopt;
  if (!XGetEventData(display, &event.xcookie)) return std::nullopt;
  const int type = event.xcookie.evtype;
  const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
  const int detail = raw->detail;
  const Time time = raw->time;
  XFreeEventData(display, &event.xcookie);

  std::optional<DesktopEvent> out;
  if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
    if (detail >= 4 && detail <= 7) {
      if (type == XI_RawButtonPress) out = DesktopEvent{.kind = DesktopEvent::Kind::scrolled};
      return out;
    }
    DesktopEvent gesture{
        .kind = type == XI_RawButtonPress ? DesktopEvent::Kind::buttonPressed : DesktopEvent::Kind::buttonReleased,
        .button = detail};
    if (detail == 1 && type == XI_RawButtonPress) {
      // Raw events carry the server's time but no position: presses are counted by
      // their timing alone.
      const bool again = clickCount > 0 && time - lastPressTime <= static_cast<Time>(doubleClickTime.count());
      clickCount = again ? clickCount + 1 : 1;
      lastPressTime = time;
    }
    if (detail == 1) gesture.clickCount = clickCount;
    return gesture;
  }
  if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return std::nullopt;
  const KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(detail), 0, 0);
  const bool press = type == XI_RawKeyPress;
  auto track = [&](std::set<int>& held) {
    if (press) {
      held.insert(detail);
    } else {
      held.erase(detail);
    }
  };
  if (keysym == XK_Control_L || keysym == XK_Control_R) track(controlKeys);
  if (keysym == XK_Shift_L || keysym == XK_Shift_R) track(shiftKeys);
  if (press || keysym == NoSymbol || IsModifierKey(keysym)) return std::nullopt;
  return DesktopEvent{.kind = DesktopEvent::Kind::keyReleased,
                      .control = !controlKeys.empty(),
                      .shift = !shiftKeys.empty(),
                      .keysym = static_cast<std::uint32_t>(keysym),
                      .characters = keysymText(keysym),
                      .arrowKey = keysym == XK_Left || keysym == XK_Right || keysym == XK_Up || keysym == XK_Down};
}

DesktopEvents::DesktopEvents(DisplayConnection& display, Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.display = static_cast<Display*>(display.native());
  s.root = DefaultRootWindow(s.display);
  s.activeAtom = x11::atom(s.display, "_NET_ACTIVE_WINDOW");
  s.watchActive = options.activeWindow;
  XSetWindowAttributes attributes{};
  s.window =
      XCreateWindow(s.display, s.root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, &attributes);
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
  if (options.inputGestures) {
    s.selectGestures();
    if (options.doubleClickTime) {
      s.doubleClickTime = *options.doubleClickTime;
    } else if (const auto setting = xsettingsInteger(s.display, "Net/DoubleClickTime"); setting && *setting > 0) {
      s.doubleClickTime = std::chrono::milliseconds(*setting);
    }
  }
  // A round trip, not a flush: once the constructor returns the server has the
  // selections, so no gesture made after it is missed.
  XSync(s.display, False);
}

bool DesktopEvents::inputGesturesAvailable() const { return state_->xinputOpcode >= 0; }

std::chrono::milliseconds DesktopEvents::doubleClickTime() const { return state_->doubleClickTime; }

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
      if (auto gesture = s.gesture(event)) return gesture;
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (XQLength(s.display) > 0) continue;  // queued during the focus check's round trips
    x11::waitReadable(s.display, s.watchActive ? std::min(left, std::chrono::milliseconds(200)) : left);
  }
}

}  // namespace platform::desktop
