#pragma once
// The audio helper's entry: the command line, the device list, the start-up sequence,
// the signal handling and the exit codes.
//
//   int main(int argc, char** argv) {
//     platform::concurrency::StopSignals::block();   // before any thread starts
//     auto backend = platform::capture::makePulseAudioBackend();
//     return audiohelper::runAudioHelper({argv, argv + argc}, *backend, {});
//   }

#include <optional>
#include <string>
#include <vector>

#include "audio-helper/AudioHelperRuntime.h"
#include "audio-helper/CaptureMode.h"

namespace audiohelper {

struct CommandLine {
  bool listInputDevices = false;
  std::optional<CaptureMode> mode;
  std::optional<std::string> microphoneDeviceId;
};

// The argument after the first `name`, trimmed of whitespace; nothing when `name` is
// absent, last, or followed by blanks only.
std::optional<std::string> parseOption(const std::string& name, const std::vector<std::string>& arguments);
// `arguments` starts with the program path.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Runs the helper. Returns the exit code for the device list and argument errors; once
// a runtime exists, the process ends inside (1 after a failed start, 0 after a signal).
int runAudioHelper(const std::vector<std::string>& arguments, platform::capture::CaptureBackend& backend,
                   AudioHelperRuntime::Options options);

}  // namespace audiohelper
