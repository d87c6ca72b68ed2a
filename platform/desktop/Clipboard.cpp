/*
 * Saves, reads, watches and re-owns the X11 PRIMARY and CLIPBOARD selections over a shared display
 * connection. Clipboard::State keeps a hidden window that receives conversions and XFixes
 * owner-change notifications, counted per selection from the first time that selection is asked
 * about. SelectionServer answers TARGETS, TIMESTAMP and the stored targets while its window owns
 * the selection, and sends large values in INCR pieces. own() and serveUntilTaken() serve on the
 * caller's connection. restore() instead forks a detached process with its own connection, which
 * serves until another client takes the selection. save() produces the SelectionContents that
 * restore() accepts.
 */
#include "platform/desktop/Clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/desktop/internal/X11.h"

namespace platform::desktop {
namespace {

using std::chrono::milliseconds;

// Larger owners are not saved whole: a target beyond this is left out.
constexpr std::size_t kMaxTargetBytes = 256u << 20;
// What saving one owner's contents may take in all.
constexpr milliseconds kSaveBudget{3000};
// How long a requestor may take to delete each piece of an incremental transfer.
constexpr milliseconds kIncrementalStepTimeout{2000};

// Any value other than clipboard maps to PRIMARY.
const char* selectionName(Selection selection) { return selection == Selection::clipboard ? "CLIPBOARD" : "PRIMARY"; }

// Bytes per item as Xlib holds them: formats 8 and 16 take 1 and 2 bytes, but format 32 is held in
// a long, 8 bytes where long is 64-bit.
std::size_t unitSize(int format) { return format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8); }

// A 1x1 window at -10,-10 that is never mapped; it owns selections and receives conversions, and
// its event mask selects property changes.
Window createHiddenWindow(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWEventMask, &attributes);
}

// Answers selection requests for `contents` while this client owns the selection.
class SelectionServer {
 public:
  SelectionServer(Display* display, Window window, Atom selection, SelectionContents contents)
      : display_(display), window_(window), selection_(selection), contents_(std::move(contents)) {}

  // The time stored here is what answer() compares request times against and what TIMESTAMP
  // reports.
  bool takeOwnership() {
    time_ = x11::serverTime(display_, window_);
    XSetSelectionOwner(display_, selection_, window_, time_);
    // Ownership is confirmed by asking the server, since setting the owner returns no result.
    return XGetSelectionOwner(display_, selection_) == window_;
  }

  enum class Outcome { none, answered, dataTaken, lost };

  // Handles the next request or clear within `timeout`.
  Outcome serveOne(milliseconds timeout) {
    // Only requests addressed to this window and clears of this window's own selection are taken.
    const auto event = x11::waitForEvent(display_, timeout, [&](const XEvent& e) {
      return (e.type == SelectionRequest && e.xselectionrequest.owner == window_) ||
             (e.type == SelectionClear && e.xselectionclear.window == window_ &&
              e.xselectionclear.selection == selection_);
    });
    if (!event) return Outcome::none;
    // A clear means another client took the selection; it is reported as lost so callers stop
    // serving.
    if (event->type == SelectionClear) return Outcome::lost;
    return answer(event->xselectionrequest);
  }

 private:
  Outcome answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Requestors that pass property None get the target atom used as the property instead.
    const Atom property = request.property != None ? request.property : request.target;
    Outcome outcome = Outcome::answered;
    const std::string target = x11::atomName(display_, request.target);
    // Requests for another selection, or stamped before ownership was taken, keep property None
    // and are refused.
    if (request.selection != selection_ || (request.time != CurrentTime && request.time < time_)) {
      // not ours, or for an earlier owner: refused
    } else if (target == "TARGETS") {
      // TARGETS lists the two meta targets and then every stored target, as format-32 atoms held
      // in longs.
      std::vector<long> atoms = {static_cast<long>(x11::atom(display_, "TARGETS")),
                                 static_cast<long>(x11::atom(display_, "TIMESTAMP"))};
      for (const auto& item : contents_.targets)
        atoms.push_back(static_cast<long>(x11::atom(display_, item.target.c_str())));
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = property;
    } else if (target == "TIMESTAMP") {
      long stamp = static_cast<long>(time_);
      XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      reply.property = property;
    } else {
      const auto found = std::find_if(contents_.targets.begin(), contents_.targets.end(),
                                      [&](const SelectionTarget& t) { return t.target == target; });
      if (found != contents_.targets.end()) {
        // A value larger than one request can carry goes by INCR: the property first holds only
        // the total size, and the requestor's property changes are selected so each deletion can
        // be seen.
        const bool incremental = found->bytes.size() > maxPieceBytes();
        if (incremental) {
          XSelectInput(display_, request.requestor, PropertyChangeMask);
          long size = static_cast<long>(found->bytes.size());
          XChangeProperty(display_, request.requestor, property, x11::atom(display_, "INCR"), 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
          // The count passed is in items of the target's format, not in bytes.
          XChangeProperty(display_, request.requestor, property, x11::atom(display_, found->type.c_str()),
                          found->format, PropModeReplace, reinterpret_cast<const unsigned char*>(found->bytes.data()),
                          static_cast<int>(found->items));
        }
        reply.property = property;
        // The notify is sent and flushed before any piece, since a requestor starts deleting the
        // INCR property only after it has seen it.
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
        if (incremental) sendIncrementally(request.requestor, property, *found);
        // Reported as dataTaken even when an incremental transfer broke off part way.
        return Outcome::dataTaken;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
    return outcome;
  }

  std::size_t maxPieceBytes() const {
    // XMaxRequestSize counts 4-byte units; 1024 bytes are held back and 4096 is the floor, so
    // 65535 units give 262140 minus 1024, that is 261116 bytes.
    const long units = XMaxRequestSize(display_);  // in 4-byte units
    return std::max<std::size_t>(4096, static_cast<std::size_t>(units) * 4 - 1024);
  }

  void sendIncrementally(Window requestor, Atom property, const SelectionTarget& item) {
    const std::size_t unit = unitSize(item.format);
    // Rounded down to whole items so no piece splits one: with format 32 and 8-byte longs, 261116
    // becomes 261112.
    const std::size_t piece = (maxPieceBytes() / unit) * unit;
    const Atom type = x11::atom(display_, item.type.c_str());
    std::size_t offset = 0;
    for (;;) {
      // Each piece goes in once the requestor has deleted the previous one.
      const auto deleted = x11::waitForEvent(display_, kIncrementalStepTimeout, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
               e.xproperty.state == PropertyDelete;
      });
      // If the requestor does not delete the property within kIncrementalStepTimeout, the transfer
      // is abandoned.
      if (!deleted) break;
      // After the last full piece, `offset` equals the size and the length is zero: 600000 bytes
      // in 261112-byte pieces go as 261112, 261112, 77776, then 0.
      const std::size_t length = std::min(piece, item.bytes.size() - offset);
      XChangeProperty(display_, requestor, property, type, item.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(item.bytes.data() + offset),
                      static_cast<int>(length / unit));
      XFlush(display_);
      if (length == 0) break;  // the empty piece ends the transfer
      offset += length;
    }
    // Stops property events from that requestor once the transfer ends, whether it finished or
    // not.
    XSelectInput(display_, requestor, NoEventMask);
    XFlush(display_);
  }

  Display* display_;
  Window window_;
  Atom selection_;
  SelectionContents contents_;
  Time time_ = CurrentTime;
};

// Installed as the Xlib I/O error handler so the detached owner ends quietly when its display
// connection dies; _exit skips atexit handlers and static destructors.
int exitOnConnectionLoss(Display*) { _exit(0); }

// The body of the detached owner process; never returns.
[[noreturn]] void serveDetached(const std::string& displayName, Selection selection, SelectionContents contents,
                                int readyPipe) {
  // A new connection opened by display name, not the one inherited from the parent.
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    (void)!write(readyPipe, "n", 1);
    _exit(1);
  }
  XSetIOErrorHandler(&exitOnConnectionLoss);
  x11::installQuietErrorHandler();
  const Window window = createHiddenWindow(display);
  SelectionServer server(display, window, x11::atom(display, selectionName(selection)), std::move(contents));
  const bool owned = server.takeOwnership();
  (void)!write(readyPipe, owned ? "y" : "n", 1);
  close(readyPipe);
  if (!owned) _exit(1);
  // Serves until a SelectionClear; a one-minute wait with no request just loops.
  do {
    // This connection lives long: events no request needs (property changes of
    // requestor windows after a transfer) are dropped so the queue stays small.
    x11::dropQueuedEvents(display,
                          [](const XEvent& e) { return e.type == SelectionRequest || e.type == SelectionClear; });
  } while (server.serveOne(milliseconds(60'000)) != SelectionServer::Outcome::lost);
  _exit(0);
}

}  // namespace

// Offers the same UTF-8 bytes under five target names, all format 8 with one item per byte; each
// target's type is its own name except TEXT, which is typed UTF8_STRING.
SelectionContents SelectionContents::text(const std::string& utf8) {
  SelectionContents contents;
  contents.owned = true;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}) {
    const std::string target8(target);
    const std::string type = target8 == "STRING" || target8 == "TEXT" ? "UTF8_STRING" : target8;
    contents.targets.push_back({target8, target8 == "STRING" ? "STRING" : type, 8, utf8.size(), utf8});
  }
  // STRING is Latin-1 by definition; offer it only when the text is plain ASCII.
  if (std::any_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    contents.targets.erase(std::remove_if(contents.targets.begin(), contents.targets.end(),
                                          [](const SelectionTarget& t) { return t.target == "STRING"; }),
                           contents.targets.end());
  }
  return contents;
}

struct Clipboard::State {
  DisplayConnection& connection;
  Display* display;
  Window window;
  // Stays -1 when the server lacks XFixes; change counts then never advance.
  int fixesEventBase = -1;
  // For each selection, how many owner-change notifications have been seen since counting began
  // for it.
  std::map<Atom, std::uint64_t> counts;
  std::unique_ptr<SelectionServer> server;  // while own() holds a selection

  explicit State(DisplayConnection& c) : connection(c), display(static_cast<Display*>(c.native())) {
    window = createHiddenWindow(display);
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &fixesEventBase, &errorBase)) fixesEventBase = -1;
    XFlush(display);
  }

  // Counting starts with the first question about a selection: notifications nobody
  // asks for would pile up in the event queue.
  std::uint64_t& counter(Atom selection) {
    // The first question about a selection subscribes to owner changes, window destruction and
    // client close for it, and its count starts at zero.
    auto found = counts.find(selection);
    if (found != counts.end()) return found->second;
    if (fixesEventBase >= 0) {
      XFixesSelectSelectionInput(display, window, selection,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    return counts[selection];
  }

  ~State() {
    XDestroyWindow(display, window);
    XFlush(display);
  }

  void drainNotifications() {
    if (fixesEventBase < 0) return;
    // A round trip so every notification the server generated before this call is in the local
    // queue.
    XSync(display, False);
    // Zero timeout: takes only notifications already queued, one per pass, and counts each against
    // its own selection.
    while (auto event = x11::waitForEvent(display, milliseconds(0), [&](const XEvent& e) {
             return e.type == fixesEventBase + XFixesSelectionNotify &&
                    reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).window == window;
           })) {
      ++counter(reinterpret_cast<const XFixesSelectionNotifyEvent&>(*event).selection);
    }
  }

  // One conversion of the selection to `target`, incremental transfers included.
  std::optional<x11::Property> convert(Atom selection, Atom target, milliseconds timeout) {
    // One fixed property on the hidden window receives every conversion; it is deleted first so a
    // leftover value cannot pass for this answer.
    const Atom property = x11::atom(display, "_QUORVALEN_SELECTION");
    XDeleteProperty(display, window, property);
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    const auto notify = x11::waitForEvent(display, timeout, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == selection;
    });
    // A notify with property None means the owner refused the target.
    if (!notify || notify->xselection.property == None) return std::nullopt;
    auto value = x11::readProperty(display, window, notify->xselection.property, true);
    if (!value) return std::nullopt;
    // Any type but INCR is the whole value.
    if (value->type != x11::atom(display, "INCR")) return value;
    // Incremental: each new piece arrives as a new value of the property; the empty
    // piece ends it.
    x11::Property whole;
    for (;;) {
      const auto piece = x11::waitForEvent(display, kIncrementalStepTimeout, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!piece) return std::nullopt;
      // Events may be stale (the marker's own, or a piece already read on an earlier
      // one): whatever the property holds now is the next piece, if anything.
      auto part = x11::readProperty(display, window, property, true);
      if (!part) continue;
      // A piece with zero items ends the transfer.
      if (part->items == 0) break;
      whole.type = part->type;
      whole.format = part->format;
      whole.items += part->items;
      whole.bytes.insert(whole.bytes.end(), part->bytes.begin(), part->bytes.end());
      // A transfer that grows beyond kMaxTargetBytes (256 MiB) is dropped entirely.
      if (whole.bytes.size() > kMaxTargetBytes) return std::nullopt;
    }
    XFlush(display);
    return whole;
  }
};

Clipboard::Clipboard(DisplayConnection& display) : state_(std::make_unique<State>(display)) {}
Clipboard::~Clipboard() = default;

SelectionContents Clipboard::save(Selection selection, std::chrono::milliseconds perTarget) {
  Display* display = state_->display;
  const Atom atom = x11::atom(display, selectionName(selection));
  SelectionContents contents;
  // No owner gives an unowned, empty result, and restore() of that clears the selection.
  if (XGetSelectionOwner(display, atom) == None) return contents;
  contents.owned = true;
  const auto list = state_->convert(atom, x11::atom(display, "TARGETS"), perTarget);
  // TARGETS must come back as format-32 atoms; otherwise the contents stay owned with no targets,
  // which restore() also treats as clearing.
  if (!list || list->format != 32) return contents;
  std::vector<Atom> targets(list->items);
  // Format-32 items are held as longs, so each is copied as sizeof(long) bytes into the Atom
  // vector.
  std::memcpy(targets.data(), list->bytes.data(), list->items * sizeof(long));
  // Targets that ask the owner to act, or describe the transfer, are not contents.
  static const char* const kNotContents[] = {
      "TARGETS",          "MULTIPLE",        "TIMESTAMP",    "DELETE",
      "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS", "_GTK_NO_CLIPBOARD_CONTENTS"};
  // One budget covers the whole save: each conversion waits for the smaller of perTarget and what
  // is left, so with perTarget 1000 ms and 400 ms left it waits at most 400 ms.
  const auto deadline = std::chrono::steady_clock::now() + kSaveBudget;
  for (Atom target : targets) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const std::string name = x11::atomName(display, target);
    if (name.empty() ||
        std::any_of(std::begin(kNotContents), std::end(kNotContents), [&](const char* n) { return name == n; })) {
      continue;
    }
    // A target name listed twice by the owner is converted only once.
    if (std::any_of(contents.targets.begin(), contents.targets.end(),
                    [&](const SelectionTarget& t) { return t.target == name; })) {
      continue;
    }
    auto value = state_->convert(atom, target, std::min(perTarget, left));
    // Targets that fail, time out or exceed kMaxTargetBytes are left out; the rest keep the
    // owner's reported type, format and item count.
    if (!value || value->bytes.size() > kMaxTargetBytes) continue;
    contents.targets.push_back({name, x11::atomName(display, value->type), value->format, value->items,
                                std::string(value->bytes.begin(), value->bytes.end())});
  }
  return contents;
}

std::optional<std::string> Clipboard::readText(Selection selection, std::chrono::milliseconds timeout) {
  Display* display = state_->display;
  const Atom atom = x11::atom(display, selectionName(selection));
  if (XGetSelectionOwner(display, atom) == None) return std::nullopt;
  // UTF-8 targets are tried first and STRING last; the first answer in format 8 wins.
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    auto value = state_->convert(atom, x11::atom(display, target), timeout);
    if (!value || value->format != 8) continue;
    std::string bytes(value->bytes.begin(), value->bytes.end());
    // Only a value of type STRING is treated as Latin-1; any other type comes back as its raw
    // bytes.
    if (value->type != XA_STRING) return bytes;
    std::string utf8;  // Latin-1 to UTF-8
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        // Each byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 then 0xA9.
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return utf8;
  }
  return std::nullopt;
}

bool Clipboard::ownedByClientOf(Selection selection, std::uint64_t window) {
  Display* display = state_->display;
  const Window owner = XGetSelectionOwner(display, x11::atom(display, selectionName(selection)));
  // A zero window id never matches.
  if (owner == None || window == 0) return false;
  // Every client's ids share the server's resource mask.
  const unsigned long mask = x11::resourceMask(display);
  // Ids with the same bits above the resource mask were created by the same client connection.
  return (owner & ~mask) == (static_cast<Window>(window) & ~mask);
}

std::uint64_t Clipboard::changeCount(Selection selection) {
  // Taking the reference first subscribes a selection seen for the first time before draining;
  // references into std::map stay valid as other entries are added.
  auto& count = state_->counter(x11::atom(state_->display, selectionName(selection)));
  state_->drainNotifications();
  return count;
}

bool Clipboard::waitForChange(Selection selection, std::uint64_t since, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checks the count, then waits in x11::waitReadable for at most 20 ms at a time, never past
    // the deadline, before checking again.
    if (changeCount(selection) != since) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    x11::waitReadable(state_->display, std::min(left, milliseconds(20)));
  }
}

bool Clipboard::own(Selection selection, SelectionContents contents) {
  Display* display = state_->display;
  // Any earlier server is replaced; on failure none remains, and serveUntilTaken() then returns
  // false.
  state_->server = std::make_unique<SelectionServer>(display, state_->window,
                                                     x11::atom(display, selectionName(selection)), std::move(contents));
  if (state_->server->takeOwnership()) return true;
  state_->server.reset();
  return false;
}

bool Clipboard::serveUntilTaken(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
  // Returns false at once when own() failed or the selection has already been lost.
  if (!state_->server) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool taken = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once data went out, a quiet spell of `settle` ends the wait: a paste may ask for
    // several targets one after another.
    const milliseconds wait = taken ? settle : left;
    // Before any data goes out, each wait uses the whole remaining timeout. With timeout 5000 ms
    // and settle 200 ms, a paste at 1 s asks for TARGETS (answered) and then UTF8_STRING
    // (dataTaken). The call then returns true after 200 quiet ms.
    if (wait.count() <= 0) return taken;
    switch (state_->server->serveOne(wait)) {
      // none means the wait ran out with no request.
      case SelectionServer::Outcome::none: return taken;
      case SelectionServer::Outcome::lost: state_->server.reset(); return taken;
      case SelectionServer::Outcome::dataTaken: taken = true; break;
      case SelectionServer::Outcome::answered: break;
    }
  }
}

bool Clipboard::restore(Selection selection, const SelectionContents& contents) {
  Display* display = state_->display;
  const Atom atom = x11::atom(display, selectionName(selection));
  // The in-process server stops answering; ownership passes below to the detached process or to
  // None.
  state_->server.reset();
  if (!contents.owned || contents.targets.empty()) {
    // Nothing saved: the selection is cleared rather than left with its current owner.
    XSetSelectionOwner(display, atom, None, x11::serverTime(display, state_->window));
    XSync(display, False);
    return XGetSelectionOwner(display, atom) == None;
  }
  int ready[2];
  // The pipe carries the detached owner's one-byte answer back to this process.
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  // Flushed before fork so requests buffered so far are sent from this process.
  XFlush(display);
  const pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (child == 0) {
    // Detach: a session of its own, standard streams on /dev/null (the caller's pipes
    // must see their end when the caller exits), no other inherited descriptors.
    setsid();
    // Double fork: the first child exits at once, so the waitpid below returns promptly and the
    // serving process is not this process's child.
    if (fork() != 0) _exit(0);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    // The ready pipe is moved to descriptor 3, just above the standard streams, before descriptors
    // 4 to 1023 are closed.
    const int readyFd = 3;
    dup2(ready[1], readyFd);
    for (int fd = readyFd + 1; fd < 1024; ++fd) close(fd);
    serveDetached(state_->connection.name(), selection, contents, readyFd);
  }
  close(ready[1]);
  int status = 0;
  // Reaps the first child, which exits right after the second fork.
  waitpid(child, &status, 0);
  char answer = 'n';
  pollfd descriptor{ready[0], POLLIN, 0};
  // Waits up to 3 seconds for the owner's answer; silence or a closed pipe counts as failure.
  if (poll(&descriptor, 1, 3000) > 0) (void)!read(ready[0], &answer, 1);
  close(ready[0]);
  return answer == 'y';
}

}  // namespace platform::desktop
