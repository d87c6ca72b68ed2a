#pragma once
// A private sound server for tests: PulseAudio on a socket in a temporary folder, with
// a null sink ("testsink", 48 kHz stereo) and, when asked, a sine source ("testsine").
// Clients reach it through PULSE_SERVER, which the object sets while it lives.
//
//   voxl::testing::PulseAudioServer server;
//   if (!server.running()) GTEST_SKIP() << server.failure();
//   ... run pactl / the program under test ...

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace voxl::testing {

class PulseAudioServer {
 public:
  struct Options {
    bool sineSource = true;
    int sineFrequencyHz = 440;
  };

  PulseAudioServer();
  explicit PulseAudioServer(Options options);
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }
  // "unix:<folder>/native"
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
  std::string previousServer_;
  bool hadPreviousServer_ = false;
};

}  // namespace voxl::testing
