#pragma once
// The microphone of the mixed mode: every buffer as mono floats with its rate and
// monotonic time, the first buffer and failures reported through callbacks; the owner
// does everything else. Unlike the microphone-only capture, start() does not wait for
// audio.
//
//   MacOS14MicrophoneCaptureSource mic(backend, onFrame, onReady, onError, deviceId);
//   mic.start();   // returns once the stream runs
//   mic.stop();

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/capture/CaptureBackend.h"

namespace audiohelper {

class MacOS14MicrophoneCaptureSource {
 public:
  using OnFrame = std::function<void(std::span<const float> samples, double sampleRate, uint64_t hostTimeNanoseconds)>;
  using OnReady = std::function<void()>;
  using OnError = std::function<void(const std::string& message)>;

  // Chooses the device and opens its stream. Throws HelperError with the microphone
  // texts, or the capture layer's error.
  MacOS14MicrophoneCaptureSource(platform::capture::CaptureBackend& backend, OnFrame onFrame, OnReady onReady,
                                 OnError onError, const std::optional<std::string>& microphoneDeviceId);
  ~MacOS14MicrophoneCaptureSource();

  // Throws HelperError("Microphone capture session failed to start.").
  void start();
  // Ends delivery; never fails; safe to call more than once.
  void stop();

 private:
  void handleBuffer(const platform::capture::CaptureBuffer& buffer);
  // Reports a failed or ended stream through onError with the capture texts, and writes
  // the server's description to standard error.
  void handleFailure(const platform::capture::CaptureFailure& failure);

  OnFrame onFrame_;
  OnReady onReady_;
  OnError onError_;
  bool didReceiveFirstBuffer_ = false;  // the stream's thread only
  std::unique_ptr<platform::capture::CaptureStream> stream_;
};

}  // namespace audiohelper
