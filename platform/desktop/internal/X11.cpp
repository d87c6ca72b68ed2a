#include "platform/desktop/internal/X11.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace platform::desktop::x11 {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Display* display, Atom value) {
  if (value == None) return {};
  char* name = XGetAtomName(display, value);
  if (name == nullptr) return {};
  std::string result(name);
  XFree(name);
  return result;
}

std::optional<Property> readProperty(Display* display, Window window, Atom property, bool deleteAfter) {
  Property result;
  long offset = 0;  // in 32-bit units
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType, &type,
                                          &format, &items, &after, &data);
    if (status != Success || type == None) {
      if (data != nullptr) XFree(data);
      if (offset == 0) return std::nullopt;
      break;
    }
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    result.type = type;
    result.format = format;
    result.items += items;
    if (data != nullptr) {
      result.bytes.insert(result.bytes.end(), data, data + items * unit);
      XFree(data);
    }
    offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
    if (after == 0) break;
  }
  if (deleteAfter) XDeleteProperty(display, window, property);
  return result;
}

std::optional<unsigned long> cardinal(Display* display, Window window, const char* name) {
  const auto value = readProperty(display, window, atom(display, name));
  if (!value || value->format != 32 || value->items == 0) return std::nullopt;
  unsigned long first = 0;
  std::memcpy(&first, value->bytes.data(), sizeof(unsigned long));
  return first;
}

std::optional<Window> windowProperty(Display* display, Window window, const char* name) {
  const auto value = cardinal(display, window, name);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<Window>(*value);
}

std::vector<Atom> atomList(Display* display, Window window, const char* name) {
  std::vector<Atom> atoms;
  const auto value = readProperty(display, window, atom(display, name));
  if (!value || value->format != 32) return atoms;
  atoms.resize(value->items);
  std::memcpy(atoms.data(), value->bytes.data(), value->items * sizeof(long));
  return atoms;
}

std::optional<std::string> windowTitle(Display* display, Window window) {
  if (const auto name = readProperty(display, window, atom(display, "_NET_WM_NAME"));
      name && name->format == 8 && name->type == atom(display, "UTF8_STRING")) {
    return std::string(name->bytes.begin(), name->bytes.end());
  }
  XTextProperty text;
  if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return std::nullopt;
  std::optional<std::string> result;
  if (text.encoding == XA_STRING && text.format == 8) {
    // Latin-1 to UTF-8.
    std::string converted;
    for (unsigned long i = 0; i < text.nitems; ++i) {
      const unsigned char c = text.value[i];
      if (c < 0x80) {
        converted += static_cast<char>(c);
      } else {
        converted += static_cast<char>(0xC0 | (c >> 6));
        converted += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    result = converted;
  } else {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && count > 0 && list != nullptr) {
      result = std::string(list[0]);
    }
    if (list != nullptr) XFreeStringList(list);
  }
  XFree(text.value);
  return result;
}

std::pair<std::string, std::string> windowClass(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return {};
  std::pair<std::string, std::string> result{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return result;
}

namespace {

std::vector<Window> children(Display* display, Window window) {
  Window root = None;
  Window parent = None;
  Window* list = nullptr;
  unsigned int count = 0;
  std::vector<Window> result;
  if (XQueryTree(display, window, &root, &parent, &list, &count) == 0) return result;
  if (list != nullptr) {
    result.assign(list, list + count);
    XFree(list);
  }
  return result;
}

bool hasWmState(Display* display, Window window) {
  return readProperty(display, window, atom(display, "WM_STATE")).has_value();
}

}  // namespace

Window clientWindow(Display* display, Window window) {
  if (hasWmState(display, window)) return window;
  // Breadth first below a window manager's frame; frames are shallow.
  std::deque<std::pair<Window, int>> queue{{window, 0}};
  while (!queue.empty()) {
    const auto [current, depth] = queue.front();
    queue.pop_front();
    if (current != window && hasWmState(display, current)) return current;
    if (depth >= 3) continue;
    for (Window child : children(display, current)) queue.emplace_back(child, depth + 1);
  }
  return window;
}

std::vector<Window> clientsTopFirst(Display* display) {
  std::vector<Window> result;
  const Window root = DefaultRootWindow(display);
  auto stacking = readProperty(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"));
  std::vector<Window> topLevels;
  if (stacking && stacking->format == 32 && stacking->items > 0) {
    std::vector<long> ids(stacking->items);
    std::memcpy(ids.data(), stacking->bytes.data(), stacking->items * sizeof(long));
    for (long id : ids) topLevels.push_back(static_cast<Window>(id));
  } else {
    topLevels = children(display, root);  // bottom to top
  }
  for (auto it = topLevels.rbegin(); it != topLevels.rend(); ++it) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, *it, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
    result.push_back(clientWindow(display, *it));
  }
  return result;
}

Time serverTime(Display* display, Window window) {
  const Atom property = atom(display, "_QUORVALEN_TIME");
  unsigned char zero = 0;
  XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, &zero, 0);
  const auto event = waitForEvent(display, std::chrono::milliseconds(1000), [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property;
  });
  return event ? event->xproperty.time : CurrentTime;
}

bool waitReadable(Display* display, std::chrono::milliseconds timeout) {
  // Whatever had arrived is in the queue already (the callers looked at it): wait for
  // new data, or events left queued for other readers would make this spin.
  XFlush(display);
  pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
  return poll(&descriptor, 1, static_cast<int>(timeout.count())) > 0;
}

namespace {
int quietErrorHandler(Display*, XErrorEvent*) { return 0; }
}  // namespace

void installQuietErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&quietErrorHandler); });
}

}  // namespace platform::desktop::x11

// Last, and alone: Xlib's internal header defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform::desktop::x11 {

unsigned long resourceMask(Display* display) { return display->resource_mask; }

}  // namespace platform::desktop::x11
