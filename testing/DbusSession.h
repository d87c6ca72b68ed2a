#pragma once
// A private D-Bus session bus for tests, on a socket in a temporary folder. Services
// the session starts on demand (the accessibility bus launcher among them) come from
// the system's service files. DBUS_SESSION_BUS_ADDRESS names it while the object
// lives; AT_SPI_BUS_ADDRESS is cleared meanwhile.
//
//   voxl::testing::DbusSession bus;
//   if (!bus.running()) GTEST_SKIP() << bus.failure();

#include <sys/types.h>

#include <string>

#include "testing/TempDir.h"

namespace voxl::testing {

class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
  std::string previousAddress_;
  bool hadPreviousAddress_ = false;
  std::string previousAtSpi_;
  bool hadPreviousAtSpi_ = false;
};

}  // namespace voxl::testing
