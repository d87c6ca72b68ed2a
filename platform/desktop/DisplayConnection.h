#pragma once
// A connection to the X display of the desktop session (DISPLAY), shared by the
// desktop services that read windows, selections and keys. Wayland sessions are
// reached through XWayland only.
//
//   auto display = platform::desktop::DisplayConnection::open();   // throws DisplayError
//   platform::desktop::FrontmostWindow windows(*display);

#include <memory>
#include <stdexcept>
#include <string>

namespace platform::desktop {

class DisplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DisplayConnection {
 public:
  // `name` empty: the DISPLAY environment variable.
  static std::unique_ptr<DisplayConnection> open(const std::string& name = "");
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  // The Xlib display (Display*), for the layer's own implementation files.
  void* native() const { return display_; }
  // The descriptor to poll for events.
  int fileDescriptor() const;
  const std::string& name() const { return name_; }

 private:
  DisplayConnection(void* display, std::string name) : display_(display), name_(std::move(name)) {}
  void* display_;
  std::string name_;
};

}  // namespace platform::desktop
