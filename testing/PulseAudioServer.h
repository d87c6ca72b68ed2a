#pragma once
// A private PulseAudio server for one test: its own socket and runtime folder, a null
// sink "testsink" (48 kHz stereo) as the default output, optionally a sine-wave source
// "sine" as the default input. PULSE_SERVER points at it while the object lives;
// the server is stopped by its process ID when the object goes away.
//
//   voxl::testing::PulseAudioServer server({.sineFrequencyHz = 440});
//   ASSERT_TRUE(server.running()) << server.log();
//   ... run code or programs that talk to PulseAudio ...

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace voxl::testing {

class PulseAudioServer {
 public:
  struct Options {
    // Loads module-sine-source "sine" at this frequency (and sineRateHz) when set.
    std::optional<int> sineFrequencyHz;
    int sineRateHz = 44100;
    // Further "-L" module lines, verbatim.
    std::vector<std::string> extraModules;
  };

  explicit PulseAudioServer(Options options);
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool running() const { return pid_ > 0; }
  // "unix:<folder>/native"
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // What the server wrote so far (for failure messages).
  std::string log() const;

  // Runs a shell command with PULSE_SERVER set; returns its exit status.
  int run(const std::string& command) const;

 private:
  TempDir dir_;
  std::string address_;
  std::optional<std::string> previousServer_;
  pid_t pid_ = -1;
};

}  // namespace voxl::testing
