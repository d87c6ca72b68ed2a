#pragma once
// Chooses the microphone (the one named, or the default input) and opens its stream,
// with the helper's texts for what can go wrong.

#include <memory>
#include <optional>
#include <string>

#include "platform/capture/CaptureBackend.h"

namespace audiohelper::internal {

// Throws HelperError ("Selected microphone is unavailable.", "Default microphone is
// unavailable.", "Unable to attach the default microphone input."), or the capture
// layer's error when the server cannot be reached.
std::unique_ptr<platform::capture::CaptureStream> openMicrophoneStream(
    platform::capture::CaptureBackend& backend, const std::optional<std::string>& microphoneDeviceId,
    platform::capture::CaptureCallbacks callbacks);

// The standard-error line of a failed or ended stream, with the server's description
// (for example "MIC: capture stream ended: The audio record stream was ended by the
// server.").
std::string streamFailureLogLine(const platform::capture::CaptureFailure& failure);

}  // namespace audiohelper::internal
