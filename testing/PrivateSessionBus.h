#pragma once
// A private D-Bus session bus for one test: a dbus-daemon of its own, listening in a
// temporary folder, with no service activation (so no desktop service of the machine
// can answer on it) unless asked for (then the system's session services, e.g. the
// accessibility bus launcher, start on demand and leave with the bus). Stopped when the
// object goes away.
//
//   voxl::testing::PrivateSessionBus bus;
//   connectTo(bus.address());

#include <sys/types.h>

#include <string>

#include "testing/TempDir.h"

namespace voxl::testing {

class PrivateSessionBus {
 public:
  struct Options {
    bool startServices = false;
  };

  // Throws std::runtime_error when dbus-daemon cannot be started.
  PrivateSessionBus() : PrivateSessionBus(Options{}) {}
  explicit PrivateSessionBus(Options options);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace voxl::testing
