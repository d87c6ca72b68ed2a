/*
 * Wraps the AT-SPI client library and D-Bus for the helpers. AccessibilityBus first finds the
 * accessibility bus and pings its registry over private D-Bus connections with one-second
 * timeouts. It does this before atspi_init is ever called, and only then walks the desktop tree.
 * Each AccessibleElement holds one GObject reference, and its copy, move and adopt operations keep
 * that count balanced. Its query methods throw away GError details and fall back to empty results.
 * GLib's default log handler is pointed at the system log once per process.
 */
#include "platform/desktop/Accessibility.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log/SystemLog.h"

namespace platform::desktop {
namespace {

// Timeout in milliseconds for each blocking D-Bus call in this file: the address lookup, the
// registry ping and the IsEnabled request.
constexpr int kCallTimeoutMs = 1000;

AtspiAccessible* cast(void* object) { return static_cast<AtspiAccessible*>(object); }

// Frees and resets the GError so the same variable can go to the next call; no call site reads the
// message.
void clear(GError*& error) {
  if (error != nullptr) g_error_free(error);
  error = nullptr;
}

// The accessibility bus address, looked up the way the AT-SPI client library does:
// AT_SPI_BUS_ADDRESS, the root window's AT_SPI_BUS property, the session bus's
// org.a11y.Bus service.
std::string busAddress() {
  // An empty variable counts as unset and falls through to the X11 property.
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address != nullptr && *address != '\0') return address;
  if (const char* name = std::getenv("DISPLAY"); name != nullptr && *name != '\0') {
    if (Display* display = XOpenDisplay(name)) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      std::string address;
      // Reads up to 4096 32-bit units of the root window's AT_SPI_BUS property as STRING; a value
      // in any format other than 8 is ignored.
      if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), 0, 4096,
                             False, XA_STRING, &type, &format, &items, &after, &data) == Success &&
          data != nullptr && format == 8) {
        // With format 8, `items` counts bytes, so it is the address length.
        address.assign(reinterpret_cast<char*>(data), items);
      }
      if (data != nullptr) XFree(data);
      XCloseDisplay(display);
      if (!address.empty()) return address;
    }
  }
  // Without a session bus address there is nothing to ask; the empty result makes answers() report
  // false.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return {};
  DBusError error;
  dbus_error_init(&error);
  // A private connection, closed and released below, so no shared session connection is touched.
  DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (session == nullptr) {
    dbus_error_free(&error);
    return {};
  }
  // Keeps libdbus from exiting the process when this connection drops.
  dbus_connection_set_exit_on_disconnect(session, FALSE);
  std::string address;
  DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, kCallTimeoutMs, &error);
  dbus_message_unref(call);
  if (reply != nullptr) {
    const char* text = nullptr;
    // The string belongs to the reply message, so it is copied into `address` before the reply is
    // released.
    if (dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text != nullptr)
      address = text;
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  dbus_connection_close(session);
  dbus_connection_unref(session);
  return address;
}

// Whether the registry on the bus at `address` answers a call.
bool registryAnswers(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
  if (bus == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool answered = false;
  // The bus requires registration before any other call; only a registered connection sends the
  // ping.
  if (dbus_bus_register(bus, &error)) {
    // Any method return within the timeout counts as a working registry; an error reply or a
    // timeout leaves `answered` false.
    DBusMessage* call = dbus_message_new_method_call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                     "org.freedesktop.DBus.Peer", "Ping");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kCallTimeoutMs, &error);
    dbus_message_unref(call);
    if (reply != nullptr) {
      answered = true;
      dbus_message_unref(reply);
    }
  }
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return answered;
}

// The client library's warnings (an application that lacks an interface, a call that
// timed out) go to the system log: standard error belongs to the programs.
void logLibraryMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  static const platform::log::SystemLog log("platform.desktop", "Accessibility");
  // GLib ERROR and CRITICAL become errors, WARNING becomes the default type, and every other
  // level, such as message, info or debug, becomes debug.
  const auto type = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 ? platform::log::LogType::error
                    : (level & G_LOG_LEVEL_WARNING) != 0                      ? platform::log::LogType::defaultType
                                                                              : platform::log::LogType::debug;
  // Checks the level first so disabled messages never build the string.
  if (log.isEnabled(type))
    log.write(type, std::string(domain != nullptr ? domain : "glib") + ": " + (message ? message : ""));
}

// Asks the application for a fresh state set on each call and releases it; a missing set counts as
// not having the state.
bool hasState(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (states == nullptr) return false;
  const bool contains = atspi_state_set_contains(states, state) != 0;
  g_object_unref(states);
  return contains;
}

}  // namespace

// Each non-empty element owns exactly one reference.
AccessibleElement::~AccessibleElement() {
  if (object_ != nullptr) g_object_unref(object_);
}

AccessibleElement::AccessibleElement(const AccessibleElement& other) : object_(other.object_) {
  if (object_ != nullptr) g_object_ref(object_);
}

// Copy and swap: the new reference is taken before the temporary's destructor releases the old
// one, so two elements sharing one object stay valid.
AccessibleElement& AccessibleElement::operator=(const AccessibleElement& other) {
  if (this != &other) {
    AccessibleElement copy(other);
    std::swap(object_, copy.object_);
  }
  return *this;
}

// The source is left empty so only one destructor drops the reference.
AccessibleElement::AccessibleElement(AccessibleElement&& other) noexcept : object_(other.object_) {
  other.object_ = nullptr;
}

// The swap hands the old object to `other`, whose destructor releases it.
AccessibleElement& AccessibleElement::operator=(AccessibleElement&& other) noexcept {
  std::swap(object_, other.object_);
  return *this;
}

// No reference is added: the caller's reference moves into the element, as children() and the
// desktop lookups below pass in references they received.
AccessibleElement AccessibleElement::adopt(void* object) {
  AccessibleElement element;
  element.object_ = object;
  return element;
}

std::optional<std::string> AccessibleElement::selectedText() const {
  if (object_ == nullptr) return std::nullopt;
  // The text interface is a separate reference, released before returning.
  AtspiText* text = atspi_accessible_get_text_iface(cast(object_));
  if (text == nullptr) return std::nullopt;
  GError* error = nullptr;
  // A failed or zero count skips the loop, so the result stays empty.
  const gint count = atspi_text_get_n_selections(text, &error);
  clear(error);
  std::optional<std::string> result;
  for (gint i = 0; i < count; ++i) {
    AtspiRange* range = atspi_text_get_selection(text, i, &error);
    clear(error);
    if (range == nullptr) continue;
    // Empty ranges add nothing: selections [2,5) and [9,9) give only the text between offsets 2
    // and 5.
    if (range->end_offset > range->start_offset) {
      gchar* part = atspi_text_get_text(text, range->start_offset, range->end_offset, &error);
      clear(error);
      if (part != nullptr) {
        // Parts are joined with a line feed, so selections "ab" and "cd" give "ab", a line feed,
        // then "cd".
        result = result ? *result + "\n" + part : std::string(part);
        g_free(part);
      }
    }
    g_free(range);
  }
  g_object_unref(text);
  return result;
}

std::vector<AccessibleElement> AccessibleElement::children() const {
  std::vector<AccessibleElement> result;
  if (object_ == nullptr) return result;
  GError* error = nullptr;
  // Children that fail to load are skipped, so positions in the result need not match the
  // application's child indices.
  const gint count = atspi_accessible_get_child_count(cast(object_), &error);
  clear(error);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(cast(object_), i, &error);
    clear(error);
    if (child != nullptr) result.push_back(adopt(child));
  }
  return result;
}

bool AccessibleElement::isPasswordText() const {
  if (object_ == nullptr) return false;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(cast(object_), &error);
  clear(error);
  return role == ATSPI_ROLE_PASSWORD_TEXT;
}

std::optional<std::int32_t> AccessibleElement::processId() const {
  if (object_ == nullptr) return std::nullopt;
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(cast(object_), &error);
  const bool failed = error != nullptr;
  clear(error);
  // An error, zero or anything above 0x7fffffff gives no pid, so the cast below can never produce
  // a negative value.
  if (failed || pid == 0 || pid > 0x7fffffffU) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

bool AccessibleElement::replaceSelectedText(const std::string& replacement) const {
  // Password fields are refused before any editable interface is requested.
  if (object_ == nullptr || isPasswordText()) return false;
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(cast(object_));
  if (editable == nullptr) return false;
  AtspiText* text = atspi_accessible_get_text_iface(cast(object_));
  bool replaced = false;
  GError* error = nullptr;
  // Only the first selection is replaced, even when there are several.
  if (text != nullptr && atspi_text_get_n_selections(text, &error) > 0) {
    clear(error);
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    clear(error);
    if (range != nullptr && range->end_offset > range->start_offset) {
      // Delete, then insert at the same start offset; the insert runs only when the delete
      // reported success with no error, so a failed delete leaves the text as it was.
      const bool deleted =
          atspi_editable_text_delete_text(editable, range->start_offset, range->end_offset, &error) != 0;
      const bool failed = error != nullptr;
      clear(error);
      if (deleted && !failed) {
        // The length counts UTF-8 characters, not bytes, as AT-SPI offsets do: inserting three
        // characters at offset 10 puts the caret at 13, however many bytes they take.
        const auto length =
            static_cast<gint>(g_utf8_strlen(replacement.c_str(), static_cast<gssize>(replacement.size())));
        const bool inserted =
            atspi_editable_text_insert_text(editable, range->start_offset, replacement.c_str(), length, &error) != 0;
        replaced = inserted && error == nullptr;
        clear(error);
        if (replaced) {
          atspi_text_set_caret_offset(text, range->start_offset + length, &error);
          clear(error);
        }
      }
    }
    if (range != nullptr) g_free(range);
  }
  // Releases an error left by the selection count when the block above did not run.
  clear(error);
  if (text != nullptr) g_object_unref(text);
  // `editable` is non-null here and is always released; `text` only when it was obtained.
  g_object_unref(editable);
  return replaced;
}

bool AccessibilityBus::answers() {
  const std::string address = busAddress();
  // Both steps must succeed: an address is found, and the registry behind it replies to the ping.
  return !address.empty() && registryAnswers(address);
}

bool AccessibilityBus::requestAccess() {
  // Sets org.a11y.Status IsEnabled to true through the Properties Set call, with the interface
  // name, the property name, then a variant holding a boolean.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    DBusError error;
    dbus_error_init(&error);
    if (DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error)) {
      dbus_connection_set_exit_on_disconnect(session, FALSE);
      DBusMessage* call =
          dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
      const char* interface = "org.a11y.Status";
      const char* property = "IsEnabled";
      dbus_bool_t enabled = TRUE;
      DBusMessageIter args;
      DBusMessageIter variant;
      dbus_message_iter_init_append(call, &args);
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface);
      dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &property);
      dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &enabled);
      dbus_message_iter_close_container(&args, &variant);
      // The reply's content is ignored; whether the request took effect is judged by answers()
      // below.
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, kCallTimeoutMs, &error);
      dbus_message_unref(call);
      if (reply != nullptr) dbus_message_unref(reply);
      dbus_connection_close(session);
      dbus_connection_unref(session);
    }
    dbus_error_free(&error);
  }
  return answers();
}

std::unique_ptr<AccessibilityBus> AccessibilityBus::connect() {
  // The client library aborts the process when it finds no bus: look first.
  if (!answers()) return nullptr;
  static std::once_flag once;
  // Replaces GLib's default log handler once per process, however often or from however many
  // threads connect() is called.
  std::call_once(once, [] { g_log_set_default_handler(&logLibraryMessage, nullptr); });
  // An object is made only after a successful init, so each destructor's atspi_exit pairs with one
  // atspi_init.
  if (atspi_init() < 0) return nullptr;
  return std::unique_ptr<AccessibilityBus>(new AccessibilityBus());
}

AccessibilityBus::~AccessibilityBus() { atspi_exit(); }

AccessibleElement AccessibilityBus::application(std::int32_t processId) {
  // Desktop 0 is the first desktop; adopt takes over the reference atspi_get_desktop returns.
  AccessibleElement desktop = AccessibleElement::adopt(atspi_get_desktop(0));
  for (auto& app : desktop.children()) {
    // Compared as optionals: an application whose pid cannot be read never matches.
    if (app.processId() == processId) return app;
  }
  return {};
}

AccessibleElement AccessibilityBus::focusedElement(const AccessibleElement& application) {
  if (!application) return {};
  // Found by the application itself in one call, through its collection interface.
  auto* object = cast(application.native());
  AtspiCollection* collection = atspi_accessible_get_collection_iface(object);
  if (collection == nullptr) return {};
  // The match rule requires the FOCUSED state (MATCH_ALL on a one-state set) and leaves
  // attributes, roles and interfaces out of the match.
  GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
  AtspiStateType focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(states, focused);
  AtspiStateSet* set = atspi_state_set_new(states);
  g_array_free(states, TRUE);
  AtspiMatchRule* rule =
      atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                           ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  GError* error = nullptr;
  // Asks for at most one match, in canonical order, searching the whole subtree (traverse TRUE).
  GArray* matches =
      atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
  clear(error);
  AccessibleElement result;
  if (matches != nullptr) {
    // Only the entry at index 0 is kept; any further entries have their references dropped so none
    // leak.
    for (guint i = 0; i < matches->len; ++i) {
      AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
      if (i == 0 && match != nullptr) {
        result = AccessibleElement::adopt(match);
      } else if (match != nullptr) {
        g_object_unref(match);
      }
    }
    g_array_free(matches, TRUE);
  }
  g_object_unref(rule);
  g_object_unref(set);
  g_object_unref(collection);
  return result;
}

AccessibleElement AccessibilityBus::activeWindow(const AccessibleElement& application) {
  for (auto& window : application.children()) {
    // The windows are the application's direct children; the first that reports ACTIVE wins.
    if (hasState(cast(window.native()), ATSPI_STATE_ACTIVE)) return window;
  }
  return {};
}

AccessibleElement AccessibilityBus::activeApplication() {
  AccessibleElement desktop = AccessibleElement::adopt(atspi_get_desktop(0));
  // Scans applications in desktop order and returns the first one with an active window, asking
  // each window of each application for its state set on the way.
  for (auto& app : desktop.children()) {
    if (activeWindow(app)) return app;
  }
  return {};
}

}  // namespace platform::desktop
