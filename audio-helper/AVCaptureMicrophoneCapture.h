#pragma once
// Microphone-only capture: one input device (the one named, or the default) as 16 kHz
// mono blocks into the chunk accumulator, with a start-up handshake: start() returns
// once the first buffer has really arrived, and fails after 1500 ms without audio.
//
//   AVCaptureMicrophoneCapture capture(chunker, emitter, deviceId, log, backend);
//   capture.start();   // throws HelperError (or CaptureError) on failure
//   ...
//   capture.stop();
//
// After start-up a failure of the stream becomes one error event and stops the capture.
// Every failure or end of the stream also writes a line with the sound server's own
// description through the logger.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio-helper/ChunkAccumulator.h"
#include "audio-helper/JsonEmitter.h"
#include "audio-helper/StreamingLinearResampler.h"
#include "platform/capture/CaptureBackend.h"

namespace audiohelper {

class AVCaptureMicrophoneCapture {
 public:
  using Logger = std::function<void(const std::string&)>;
  static constexpr std::chrono::milliseconds kStartupTimeout{1500};

  // Chooses the device and opens its stream (not yet delivering). Throws HelperError
  // with the texts below, or the capture layer's error when the server is unreachable.
  AVCaptureMicrophoneCapture(ChunkAccumulator& chunker, JsonEmitter& emitter,
                             std::optional<std::string> microphoneDeviceId, Logger logger,
                             platform::capture::CaptureBackend& backend,
                             std::chrono::milliseconds startupTimeout = kStartupTimeout);
  ~AVCaptureMicrophoneCapture();
  AVCaptureMicrophoneCapture(const AVCaptureMicrophoneCapture&) = delete;
  AVCaptureMicrophoneCapture& operator=(const AVCaptureMicrophoneCapture&) = delete;

  // Starts the stream and waits for the first buffer. Throws HelperError.
  void start();
  // Ends delivery and the stream; a waiting start() fails. Safe to call more than once.
  void stop();

 private:
  void onBuffer(const platform::capture::CaptureBuffer& buffer);
  void onFailure(const platform::capture::CaptureFailure& failure);
  // Under mutex_: hands the outcome to a waiting start(), at most once per start.
  void resolveStartupLocked(std::optional<std::string> failure);
  long long millisecondsSinceSessionStartLocked() const;

  ChunkAccumulator& chunker_;
  JsonEmitter& emitter_;
  Logger logger_;
  std::optional<std::string> microphoneDeviceId_;
  std::chrono::milliseconds startupTimeout_;
  StreamingLinearResampler resampler_{16000.0};  // the stream's thread only

  mutable std::mutex mutex_;  // guards the fields below and stream_'s pointer
  std::condition_variable startupChanged_;
  bool startupConfirmed_ = false;
  bool startupWaiting_ = false;
  std::optional<std::optional<std::string>> startupOutcome_;  // nullopt inside: success
  bool stopped_ = false;
  int chunkCount_ = 0;
  std::optional<std::chrono::steady_clock::time_point> sessionStart_;
  std::jthread failureStopper_;  // stops the capture after a failure after start-up

  std::unique_ptr<platform::capture::CaptureStream> stream_;
};

}  // namespace audiohelper
