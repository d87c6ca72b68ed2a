#pragma once
// A private X display for tests: Xvfb on a display number it picks itself (-displayfd),
// with the XTEST and XFIXES extensions. DISPLAY names it while the object lives.
//
//   voxl::testing::XvfbServer xvfb;
//   VOXL_SKIP_UNLESS(xvfb.running(), xvfb.failure());  // testing/RequiredService.h
//   ... start X clients and the program under test ...

#include <sys/types.h>

#include <string>

namespace voxl::testing {

class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }
  // ":<n>"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
  std::string previousDisplay_;
  bool hadPreviousDisplay_ = false;
};

}  // namespace voxl::testing
