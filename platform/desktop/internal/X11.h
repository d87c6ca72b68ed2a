#pragma once
// Xlib helpers shared by the desktop layer's X11 files: atoms, property reads,
// server time stamps and the top-level client windows.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop::x11 {

Atom atom(Display* display, const char* name);
std::string atomName(Display* display, Atom value);

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  // Xlib's in-memory form: format 32 items are longs.
  std::vector<unsigned char> bytes;
};

// The whole property, read in pieces; none when the window or the property is missing.
std::optional<Property> readProperty(Display* display, Window window, Atom property, bool deleteAfter = false);
std::optional<unsigned long> cardinal(Display* display, Window window, const char* name);
std::optional<Window> windowProperty(Display* display, Window window, const char* name);
std::vector<Atom> atomList(Display* display, Window window, const char* name);
// _NET_WM_NAME (UTF-8), else WM_NAME.
std::optional<std::string> windowTitle(Display* display, Window window);
// WM_CLASS as (instance, class).
std::pair<std::string, std::string> windowClass(Display* display, Window window);

// The client window (the one that carries WM_STATE) at or below `window`; the window
// itself when none carries it.
Window clientWindow(Display* display, Window window);
// Top-level client windows, top of the stacking order first; viewable ones only.
std::vector<Window> clientsTopFirst(Display* display);

// A server time stamp, from a property change on `window` (which must select
// PropertyChangeMask).
Time serverTime(Display* display, Window window);

// Waits until an event for which `match` holds arrives (it is removed from the queue
// and returned), or `timeout` passes.
template <class Match>
std::optional<XEvent> waitForEvent(Display* display, std::chrono::milliseconds timeout, Match match);
// Waits for new data from the server (not for events already queued).
bool waitReadable(Display* display, std::chrono::milliseconds timeout);
// Drops queued events for which `keep` does not hold.
template <class Keep>
void dropQueuedEvents(Display* display, Keep keep);

// The server's resource id mask: the ids of one client differ only in these bits.
unsigned long resourceMask(Display* display);

// Installs, once, an error handler that logs nothing and keeps the process alive:
// windows of other clients may vanish at any time.
void installQuietErrorHandler();

template <class Match>
Bool matchTrampoline(Display*, XEvent* event, XPointer argument) {
  return (*reinterpret_cast<Match*>(argument))(*event) ? True : False;
}

// Other events stay queued for their own readers.
template <class Match>
std::optional<XEvent> waitForEvent(Display* display, std::chrono::milliseconds timeout, Match match) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    XEvent event;
    if (XCheckIfEvent(display, &event, &matchTrampoline<Match>, reinterpret_cast<XPointer>(&match))) return event;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    waitReadable(display, left);
  }
}

template <class Keep>
void dropQueuedEvents(Display* display, Keep keep) {
  auto drop = [&](const XEvent& event) { return !keep(event); };
  XEvent event;
  while (XCheckIfEvent(display, &event, &matchTrampoline<decltype(drop)>, reinterpret_cast<XPointer>(&drop))) {
  }
}

}  // namespace platform::desktop::x11
