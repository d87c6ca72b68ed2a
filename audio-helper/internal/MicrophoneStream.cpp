/*
 * Picks the input device from the backend's list: the one whose id matches the requested id, or
 * else the one flagged default. It opens that device with the given callbacks and turns
 * capture-layer failures into the helper's messages. The "unavailable" text is chosen once, by
 * whether an id was given, and serves both a failed lookup and a deviceNotFound from openInput. A
 * second function formats a failed or ended stream as one log line.
 */
#include "audio-helper/internal/MicrophoneStream.h"

#include <algorithm>

#include "audio-helper/HelperError.h"
#include "platform/capture/CaptureError.h"

namespace audiohelper::internal {

using platform::capture::CaptureError;

std::unique_ptr<platform::capture::CaptureStream> openMicrophoneStream(
    platform::capture::CaptureBackend& backend, const std::optional<std::string>& microphoneDeviceId,
    platform::capture::CaptureCallbacks callbacks) {
  const char* unavailable =
      microphoneDeviceId ? "Selected microphone is unavailable." : "Default microphone is unavailable.";
  const auto devices = backend.listInputDevices();
  const auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
    return microphoneDeviceId ? d.id == *microphoneDeviceId : d.isDefault;
  });
  if (device == devices.end()) throw HelperError::runtime(unavailable);
  try {
    return backend.openInput(device->id, std::move(callbacks));
  } catch (const CaptureError& error) {
    switch (error.kind()) {
      case CaptureError::Kind::deviceNotFound: throw HelperError::runtime(unavailable);
      case CaptureError::Kind::attachFailed:
        throw HelperError::runtime("Unable to attach the default microphone input.");
      // Every other capture error kind is rethrown unchanged.
      default: throw;
    }
  }
}

std::string streamFailureLogLine(const platform::capture::CaptureFailure& failure) {
  std::string line = failure.kind == platform::capture::CaptureFailure::Kind::ended ? "MIC: capture stream ended"
                                                                                    : "MIC: capture stream failed";
  // An empty description gives, for example, "MIC: capture stream failed (no description)";
  // otherwise ": " and the description follow.
  return line + (failure.description.empty() ? std::string(" (no description)") : ": " + failure.description);
}

}  // namespace audiohelper::internal
