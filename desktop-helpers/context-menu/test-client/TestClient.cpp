// context-menu-test-client: a small X application for the context-menu helper's tests.
// It owns a window with a title and class, holds a text with a selection (published
// as PRIMARY), copies on Ctrl+C and pastes on Ctrl+V (or Ctrl+Shift+V), and can own
// CLIPBOARD with several targets. With --accessible it shows its text on the
// accessibility bus as a focused entry (role text, or password text with --password).
// With --wm it also acts as a minimal window manager (maps windows, honours
// _NET_ACTIVE_WINDOW requests).
//
// Commands on standard input, one per line: "activate", "focus" (input focus only),
// "text <s>", "select <from> <to>", "unselect", "clipboard <s>", "clipboard-clear",
// "read-clipboard <target>", "title <s>", "window <type> [<title>]" (another window,
// e.g. "window DOCK Panel"), "quit". Reports on standard output: "ready <pid> <window>", "ok",
// "copied <s>", "pasted <s>", "key <name> [ctrl] [shift]", "clipboard <target> <size> <text>",
// "clipboard <target> none".

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

Display* display = nullptr;
Window window = None;
Window root = None;
std::string text;
int selectionStart = 0;
int selectionEnd = 0;
bool ignorePaste = false;
bool password = false;
std::map<std::string, std::string> clipboardTargets;  // while we own CLIPBOARD
DBusConnection* a11y = nullptr;
std::string uniqueName;

Atom atom(const char* name) { return XInternAtom(display, name, False); }

void say(const std::string& line) { std::cout << line << std::endl; }

Time now() {
  XChangeProperty(display, window, atom("_TEST_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  while (event.type != PropertyNotify || event.xproperty.atom != atom("_TEST_TIME")) {
    XWindowEvent(display, window, PropertyChangeMask, &event);
  }
  return event.xproperty.time;
}

std::string selectedText() {
  if (selectionEnd <= selectionStart) return {};
  return text.substr(static_cast<std::size_t>(selectionStart), static_cast<std::size_t>(selectionEnd - selectionStart));
}

void setTitle(const std::string& title) {
  XChangeProperty(display, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(display, window, title.c_str());
}

void ownClipboard(std::map<std::string, std::string> targets) {
  clipboardTargets = std::move(targets);
  XSetSelectionOwner(display, atom("CLIPBOARD"), window, now());
}

void answer(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  const Atom property = request.property != None ? request.property : request.target;
  std::map<std::string, std::string> offered;
  if (request.selection == atom("PRIMARY")) {
    if (!selectedText().empty()) offered = {{"UTF8_STRING", selectedText()}, {"STRING", selectedText()}};
  } else {
    offered = clipboardTargets;
  }
  char* name = XGetAtomName(display, request.target);
  const std::string target = name != nullptr ? name : "";
  if (name != nullptr) XFree(name);
  if (target == "TARGETS") {
    std::vector<long> atoms = {static_cast<long>(atom("TARGETS"))};
    for (const auto& [key, value] : offered) atoms.push_back(static_cast<long>(atom(key.c_str())));
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    reply.property = property;
  } else if (auto found = offered.find(target); found != offered.end()) {
    const Atom type = target == "STRING" ? XA_STRING : request.target;
    XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(found->second.data()),
                    static_cast<int>(found->second.size()));
    reply.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

// Converts a selection to `target` and waits for the answer, serving requests meanwhile.
std::optional<std::string> convert(Atom selection, const char* target) {
  const Atom property = atom("_TEST_PASTE");
  XConvertSelection(display, selection, atom(target), property, window, CurrentTime);
  for (int i = 0; i < 400; ++i) {
    XEvent event;
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
      if (event.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after,
                         &data);
      std::string value;
      if (data != nullptr) {
        value.assign(reinterpret_cast<char*>(data),
                     items * static_cast<unsigned long>(format == 32 ? sizeof(long) : format / 8));
        XFree(data);
      }
      return value;
    }
    if (XCheckTypedEvent(display, SelectionRequest, &event)) answer(event.xselectionrequest);
    usleep(5000);
  }
  return std::nullopt;
}

void select(int from, int to) {
  selectionStart = std::max(0, std::min(from, static_cast<int>(text.size())));
  selectionEnd = std::max(selectionStart, std::min(to, static_cast<int>(text.size())));
  if (selectionEnd > selectionStart) {
    XSetSelectionOwner(display, XA_PRIMARY, window, now());
  } else if (XGetSelectionOwner(display, XA_PRIMARY) == window) {
    XSetSelectionOwner(display, XA_PRIMARY, None, now());
  }
  XFlush(display);
}

void paste() {
  if (ignorePaste) return;
  const auto pasted = convert(atom("CLIPBOARD"), "UTF8_STRING");
  if (!pasted) return;
  text = text.substr(0, static_cast<std::size_t>(selectionStart)) + *pasted +
         text.substr(static_cast<std::size_t>(selectionEnd));
  selectionStart = selectionEnd = selectionStart + static_cast<int>(pasted->size());
  say("pasted " + *pasted);
  say("text " + text);
}

void key(XKeyEvent& event) {
  const KeySym symbol = XLookupKeysym(&event, 0);
  const char* name = XKeysymToString(symbol);
  const bool control = (event.state & ControlMask) != 0;
  const bool shift = (event.state & ShiftMask) != 0;
  if (symbol == XK_Control_L || symbol == XK_Shift_L || symbol == XK_Control_R || symbol == XK_Shift_R) return;
  say(std::string("key ") + (name ? name : "?") + (control ? " ctrl" : "") + (shift ? " shift" : ""));
  if (control && symbol == XK_c && !selectedText().empty()) {
    ownClipboard({{"UTF8_STRING", selectedText()}});
    say("copied " + selectedText());
  } else if (control && symbol == XK_v) {
    paste();
  }
}

void becomeWindowManager() {
  XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
  const long check = static_cast<long>(window);
  XChangeProperty(display, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XSync(display, False);
}

void activate(Window target) {
  const long value = static_cast<long>(target);
  XChangeProperty(display, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSetInputFocus(display, target, RevertToParent, CurrentTime);
  XFlush(display);
}

// ---- accessibility: one application, one active frame, one focused entry ----

const char* const kRoot = "/org/a11y/atspi/accessible/root";
const char* const kFrame = "/org/a11y/atspi/accessible/1";
const char* const kEntry = "/org/a11y/atspi/accessible/2";

void appendReference(DBusMessageIter* iter, const char* path) {
  DBusMessageIter structure;
  const char* name = path == nullptr ? "" : uniqueName.c_str();
  const char* objectPath = path == nullptr ? "/org/a11y/atspi/null" : path;
  dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr, &structure);
  dbus_message_iter_append_basic(&structure, DBUS_TYPE_STRING, &name);
  dbus_message_iter_append_basic(&structure, DBUS_TYPE_OBJECT_PATH, &objectPath);
  dbus_message_iter_close_container(iter, &structure);
}

std::vector<const char*> childrenOf(const std::string& path) {
  if (path == kRoot) return {kFrame};
  if (path == kFrame) return {kEntry};
  return {};
}

const char* parentOf(const std::string& path) {
  if (path == kFrame) return kRoot;
  if (path == kEntry) return kFrame;
  return nullptr;
}

dbus_uint32_t roleOf(const std::string& path) {
  if (path == kRoot) return 75;
  if (path == kFrame) return 23;
  return password ? 40 : 61;
}

std::vector<dbus_uint32_t> statesOf(const std::string& path) {
  std::vector<int> bits = {8, 24, 25, 30};
  if (path == kFrame) bits.push_back(1);
  if (path == kEntry) bits.insert(bits.end(), {7, 11, 12});
  std::vector<dbus_uint32_t> words(2, 0);
  for (int bit : bits) words[static_cast<std::size_t>(bit / 32)] |= 1u << (bit % 32);
  return words;
}

DBusHandlerResult handleAccessible(DBusConnection* connection, DBusMessage* message, void*) {
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const std::string path = dbus_message_get_path(message);
  const std::string member = dbus_message_get_member(message);
  const std::string interface = dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "";
  DBusMessage* reply = dbus_message_new_method_return(message);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  DBusError error;
  dbus_error_init(&error);
  bool handled = true;
  const bool isEntry = path == kEntry;
  if (member == "GetRole") {
    const dbus_uint32_t role = roleOf(path);
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &role);
  } else if (member == "GetState") {
    DBusMessageIter array;
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "u", &array);
    for (dbus_uint32_t word : statesOf(path)) dbus_message_iter_append_basic(&array, DBUS_TYPE_UINT32, &word);
    dbus_message_iter_close_container(&out, &array);
  } else if (member == "GetInterfaces") {
    std::vector<const char*> names = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Collection"};
    if (path == kRoot) names.push_back("org.a11y.atspi.Application");
    if (isEntry) names.insert(names.end(), {"org.a11y.atspi.Text", "org.a11y.atspi.EditableText"});
    DBusMessageIter array;
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "s", &array);
    for (const char* name : names) dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &name);
    dbus_message_iter_close_container(&out, &array);
  } else if (member == "GetChildAtIndex") {
    dbus_int32_t index = 0;
    dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    const auto children = childrenOf(path);
    appendReference(&out, index >= 0 && static_cast<std::size_t>(index) < children.size()
                              ? children[static_cast<std::size_t>(index)]
                              : nullptr);
  } else if (member == "GetChildren") {
    DBusMessageIter array;
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(so)", &array);
    for (const char* child : childrenOf(path)) appendReference(&array, child);
    dbus_message_iter_close_container(&out, &array);
  } else if (member == "GetIndexInParent") {
    const dbus_int32_t index = 0;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &index);
  } else if (member == "GetAttributes") {
    DBusMessageIter array;
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{ss}", &array);
    dbus_message_iter_close_container(&out, &array);
  } else if (member == "GetApplication") {
    appendReference(&out, kRoot);
  } else if (member == "GetMatches") {
    // Only the focused entry matches anything asked of this small tree.
    DBusMessageIter array;
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(so)", &array);
    appendReference(&array, kEntry);
    dbus_message_iter_close_container(&out, &array);
  } else if (isEntry && member == "GetNSelections") {
    const dbus_int32_t count = selectionEnd > selectionStart ? 1 : 0;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &count);
  } else if (isEntry && member == "GetSelection") {
    const dbus_int32_t start = selectionStart;
    const dbus_int32_t end = selectionEnd;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &start);
    dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &end);
  } else if (isEntry && member == "GetText") {
    dbus_int32_t start = 0;
    dbus_int32_t end = 0;
    dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
    if (end < 0 || end > static_cast<dbus_int32_t>(text.size())) end = static_cast<dbus_int32_t>(text.size());
    start = std::max(0, std::min(start, end));
    const std::string part = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const char* value = part.c_str();
    dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, &value);
  } else if (isEntry && member == "SetCaretOffset") {
    const dbus_bool_t done = TRUE;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &done);
  } else if (isEntry && member == "DeleteText") {
    dbus_int32_t start = 0;
    dbus_int32_t end = 0;
    dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
    start = std::max(0, std::min(start, static_cast<dbus_int32_t>(text.size())));
    end = std::max(start, std::min(end, static_cast<dbus_int32_t>(text.size())));
    text.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    selectionStart = selectionEnd = start;
    const dbus_bool_t done = TRUE;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &done);
  } else if (isEntry && member == "InsertText") {
    dbus_int32_t position = 0;
    const char* inserted = "";
    dbus_int32_t length = 0;
    dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &position, DBUS_TYPE_STRING, &inserted, DBUS_TYPE_INT32,
                          &length, DBUS_TYPE_INVALID);
    position = std::max(0, std::min(position, static_cast<dbus_int32_t>(text.size())));
    text.insert(static_cast<std::size_t>(position), inserted);
    say(std::string("inserted ") + inserted);
    say("text " + text);
    const dbus_bool_t done = TRUE;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &done);
  } else if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
    const char* propertyInterface = "";
    const char* name = "";
    dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &propertyInterface, DBUS_TYPE_STRING, &name,
                          DBUS_TYPE_INVALID);
    const std::string property = name;
    DBusMessageIter variant;
    if (property == "ChildCount") {
      const dbus_int32_t count = static_cast<dbus_int32_t>(childrenOf(path).size());
      dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &count);
    } else if (property == "Name" || property == "Description" || property == "Locale" || property == "AccessibleId" ||
               property == "ToolkitName" || property == "Version" || property == "AtspiVersion") {
      const char* value = property == "Name" && path == kRoot ? "context-menu-test-client" : "";
      if (property == "AtspiVersion") value = "2.1";
      dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "s", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
    } else if (property == "Parent") {
      dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "(so)", &variant);
      appendReference(&variant, parentOf(path));
    } else if (property == "CharacterCount" || property == "CaretOffset" || property == "Id") {
      const dbus_int32_t value = property == "CharacterCount" ? static_cast<dbus_int32_t>(text.size()) : selectionEnd;
      dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &value);
    } else {
      handled = false;
    }
    if (handled) dbus_message_iter_close_container(&out, &variant);
  } else {
    handled = false;
  }
  dbus_error_free(&error);
  if (!handled) {
    dbus_message_unref(reply);
    reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, member.c_str());
  }
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

bool joinAccessibilityBus() {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (session == nullptr) return false;
  dbus_connection_set_exit_on_disconnect(session, FALSE);
  DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, 5000, &error);
  dbus_message_unref(call);
  if (reply == nullptr) return false;
  const char* address = nullptr;
  dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
  a11y = dbus_connection_open_private(address, &error);
  dbus_message_unref(reply);
  if (a11y == nullptr || !dbus_bus_register(a11y, &error)) return false;
  dbus_connection_set_exit_on_disconnect(a11y, FALSE);
  uniqueName = dbus_bus_get_unique_name(a11y);
  static const DBusObjectPathVTable table = {nullptr, &handleAccessible, nullptr, nullptr, nullptr, nullptr};
  dbus_connection_register_fallback(a11y, "/org/a11y/atspi/accessible", &table, nullptr);
  call = dbus_message_new_method_call("org.a11y.atspi.Registry", kRoot, "org.a11y.atspi.Socket", "Embed");
  DBusMessageIter args;
  dbus_message_iter_init_append(call, &args);
  appendReference(&args, kRoot);
  reply = dbus_connection_send_with_reply_and_block(a11y, call, 5000, &error);
  dbus_message_unref(call);
  if (reply == nullptr) return false;
  dbus_message_unref(reply);
  return true;
}

void command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "activate") {
    activate(window);
  } else if (verb == "text") {
    text = rest;
    select(0, 0);
  } else if (verb == "select") {
    int from = 0;
    int to = 0;
    std::sscanf(rest.c_str(), "%d %d", &from, &to);
    select(from, to);
  } else if (verb == "unselect") {
    select(0, 0);
  } else if (verb == "clipboard") {
    ownClipboard({{"UTF8_STRING", rest},
                  {"text/html", "<b>" + rest + "</b>"},
                  {"application/x-test-large", std::string(200000, 'x') + rest}});
  } else if (verb == "clipboard-clear") {
    XSetSelectionOwner(display, atom("CLIPBOARD"), None, now());
  } else if (verb == "read-clipboard") {
    const auto value = convert(atom("CLIPBOARD"), rest.c_str());
    if (!value) {
      say("clipboard " + rest + " none");
    } else {
      say("clipboard " + rest + " " + std::to_string(value->size()) + " " +
          (value->size() > 100 ? value->substr(value->size() - 40) : *value));
    }
    return;
  } else if (verb == "title") {
    setTitle(rest);
  } else if (verb == "focus") {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  } else if (verb == "window") {
    // "window <type> [title]": another top-level window of this process, on top.
    const auto gap = rest.find(' ');
    const std::string type = "_NET_WM_WINDOW_TYPE_" + rest.substr(0, gap);
    const std::string title = gap == std::string::npos ? "" : rest.substr(gap + 1);
    const Window extra = XCreateSimpleWindow(display, root, 20, 20, 100, 50, 0, 0, 0);
    const long typeAtom = static_cast<long>(atom(type.c_str()));
    XChangeProperty(display, extra, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&typeAtom), 1);
    const long pid = getpid();
    XChangeProperty(display, extra, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (!title.empty()) {
      XChangeProperty(display, extra, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }
    XMapRaised(display, extra);
  } else if (verb == "quit") {
    std::exit(0);
  }
  XSync(display, False);
  say("ok");
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Test Client";
  std::string className = "ContextMenuTest";
  std::string applicationId;
  bool wm = false;
  bool accessible = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (argument == "--title") title = value();
    else if (argument == "--class") className = value();
    else if (argument == "--app-id") applicationId = value();
    else if (argument == "--wm") wm = true;
    else if (argument == "--accessible") accessible = true;
    else if (argument == "--password") password = true;
    else if (argument == "--ignore-paste") ignorePaste = true;
  }
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "no display" << std::endl;
    return 2;
  }
  root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask | KeyPressMask | FocusChangeMask | StructureNotifyMask;
  window = XCreateWindow(display, root, 10, 10, 300, 200, 0, CopyFromParent, InputOutput, CopyFromParent, CWEventMask,
                         &attributes);
  setTitle(title);
  std::string instance = className;
  for (auto& c : instance) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  XClassHint hint{instance.data(), className.data()};
  XSetClassHint(display, window, &hint);
  const long pid = getpid();
  XChangeProperty(display, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  if (!applicationId.empty()) {
    XChangeProperty(display, window, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(applicationId.data()),
                    static_cast<int>(applicationId.size()));
  }
  if (wm) becomeWindowManager();
  XMapWindow(display, window);
  XSync(display, False);
  if (accessible && !joinAccessibilityBus()) {
    std::cerr << "could not join the accessibility bus" << std::endl;
    return 3;
  }
  say("ready " + std::to_string(pid) + " " + std::to_string(window));

  std::string input;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) {
        key(event.xkey);
      } else if (event.type == SelectionRequest) {
        answer(event.xselectionrequest);
      } else if (event.type == SelectionClear && event.xselectionclear.selection == atom("CLIPBOARD")) {
        clipboardTargets.clear();
      } else if (event.type == MapRequest) {
        XMapWindow(display, event.xmaprequest.window);
      } else if (event.type == ConfigureRequest) {
        XWindowChanges changes{event.xconfigurerequest.x,
                               event.xconfigurerequest.y,
                               event.xconfigurerequest.width,
                               event.xconfigurerequest.height,
                               event.xconfigurerequest.border_width,
                               None,
                               Above};
        XConfigureWindow(display, event.xconfigurerequest.window,
                         static_cast<unsigned int>(event.xconfigurerequest.value_mask) & ~(CWSibling | CWStackMode),
                         &changes);
      } else if (event.type == ClientMessage && event.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
        activate(event.xclient.window);
      }
    }
    std::vector<pollfd> descriptors = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int a11yFd = -1;
    if (a11y != nullptr && dbus_connection_get_unix_fd(a11y, &a11yFd)) descriptors.push_back({a11yFd, POLLIN, 0});
    poll(descriptors.data(), descriptors.size(), 100);
    if (a11y != nullptr) {
      dbus_connection_read_write(a11y, 0);
      while (dbus_connection_dispatch(a11y) == DBUS_DISPATCH_DATA_REMAINS) {
      }
    }
    if ((descriptors[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
      if (count <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(count));
      for (auto newline = input.find('\n'); newline != std::string::npos; newline = input.find('\n')) {
        command(input.substr(0, newline));
        input.erase(0, newline + 1);
      }
    }
  }
}
