#pragma once
// The X selections CLIPBOARD and PRIMARY through the selection protocol: read text,
// save everything an owner offers (every target, large ones included), offer contents
// ourselves and wait until a paste takes them, leave saved contents behind after the
// process ends, and count ownership changes (XFixes notifications).
//
//   platform::desktop::Clipboard clipboard(*display);
//   auto saved = clipboard.save(Selection::clipboard);
//   ... synthetic copy ...
//   clipboard.restore(Selection::clipboard, saved);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/DisplayConnection.h"

namespace platform::desktop {

enum class Selection { clipboard, primary };

struct SelectionTarget {
  std::string target;  // e.g. "UTF8_STRING", "text/html", "image/png"
  std::string type;    // the type the owner answered with
  int format = 8;      // 8, 16 or 32 bits per item
  std::uint64_t items = 0;
  std::string bytes;  // Xlib's in-memory form (format 32 items are longs)
};

struct SelectionContents {
  bool owned = false;  // the selection had an owner
  std::vector<SelectionTarget> targets;

  // Plain text under the usual text targets.
  static SelectionContents text(const std::string& utf8);
};

class Clipboard {
 public:
  explicit Clipboard(DisplayConnection& display);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Every target the owner lists, each converted; targets that fail, or that the owner
  // has not delivered within about three seconds in all, are left out.
  SelectionContents save(Selection selection, std::chrono::milliseconds perTarget = std::chrono::milliseconds(1000));
  // The selection's text as UTF-8; none when it has no owner or no text.
  std::optional<std::string> readText(Selection selection,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  // Whether the selection's owner is the X client that created `window` (its windows
  // share one resource id base).
  bool ownedByClientOf(Selection selection, std::uint64_t window);

  // Raised by every ownership change of the selection seen so far.
  std::uint64_t changeCount(Selection selection);
  // Whether the count moves past `since` within `timeout`.
  bool waitForChange(Selection selection, std::uint64_t since, std::chrono::milliseconds timeout);

  // Makes this client the selection's owner, offering `contents`; false when the
  // server refuses.
  bool own(Selection selection, SelectionContents contents);
  // Answers requests for what own() offers. Returns true once a client has taken data
  // and no further request has come for `settle`; false when no data request comes
  // within `timeout`, or another client takes the selection first.
  bool serveUntilTaken(std::chrono::milliseconds timeout,
                       std::chrono::milliseconds settle = std::chrono::milliseconds(150));

  // Leaves the selection as `contents` describes once this process ends: without an
  // owner it is cleared; otherwise a detached process owns it and answers requests
  // until another client takes the selection. Returns false when that fails.
  bool restore(Selection selection, const SelectionContents& contents);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::desktop
