#include "audio-helper/AudioHelperMain.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "audio-helper/HelperError.h"
#include "platform/capture/CaptureError.h"
#include "platform/concurrency/StopSignals.h"

namespace audiohelper {
namespace {

constexpr const char* kWhitespace = " \t\n\r\v\f";

// Whoever ends the process takes this first: the signal thread (exit 0) or the start-up
// thread (exit 1), never both, and never while a line is half written.
std::mutex& exitMutex() {
  static std::mutex mutex;
  return mutex;
}

// SIGINT and SIGTERM (blocked in every thread since main began) are taken by one
// thread of their own, which stops the runtime and ends the process with 0.
std::jthread installSignalHandlers(std::shared_ptr<AudioHelperRuntime> runtime) {
  return std::jthread([runtime] {
    const int signal = platform::concurrency::StopSignals::wait();
    std::lock_guard gate(exitMutex());
    AudioHelperRuntime::log(std::string("AUDIO_HELPER: Received ") + platform::concurrency::StopSignals::name(signal));
    runtime->stop();
    runtime->emitter().close();
    std::_Exit(0);
  });
}

}  // namespace

std::optional<std::string> parseOption(const std::string& name, const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 >= arguments.size()) return std::nullopt;
    const std::string& value = arguments[i + 1];
    const size_t first = value.find_first_not_of(kWhitespace);
    if (first == std::string::npos) return std::nullopt;
    const size_t last = value.find_last_not_of(kWhitespace);
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--list-input-devices") line.listInputDevices = true;
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--mode") continue;
    if (i + 1 < arguments.size()) line.mode = captureModeFromRaw(arguments[i + 1]);
    break;  // only the first --mode counts
  }
  line.microphoneDeviceId = parseOption("--microphone-device-id", arguments);
  return line;
}

int runAudioHelper(const std::vector<std::string>& arguments, platform::capture::CaptureBackend& backend,
                   AudioHelperRuntime::Options options) {
  const CommandLine line = parseCommandLine(arguments);
  if (line.listInputDevices) {
    std::vector<platform::capture::InputDevice> devices;
    try {
      devices = backend.listInputDevices();
    } catch (const std::exception& error) {
      // The front end expects the event; an unreachable server lists no devices.
      AudioHelperRuntime::log("AUDIO_HELPER: Could not list input devices: " + errorText(error));
    }
    JsonEmitter(options.outputFd).inputDevices(devices);
    return 0;
  }
  if (!line.mode) {
    JsonEmitter(options.outputFd).error(HelperError::invalidArgs().message());
    return 1;
  }

  const int outputFd = options.outputFd;
  auto runtime = std::make_shared<AudioHelperRuntime>(*line.mode, line.microphoneDeviceId, backend, std::move(options));
  std::jthread signals = installSignalHandlers(runtime);
  try {
    runtime->start();
  } catch (const std::exception& error) {
    std::lock_guard gate(exitMutex());
    // No line of the runtime may be cut by the exit, nor interleave with this one.
    runtime->emitter().close();
    JsonEmitter(outputFd).error(errorText(error));
    std::_Exit(1);
  }
  // Running: the signal thread ends the process.
  signals.join();
  return 0;
}

}  // namespace audiohelper
