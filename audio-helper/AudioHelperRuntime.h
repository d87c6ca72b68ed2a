#pragma once
// The audio helper's runtime: owns the capture of the chosen mode, the event writer
// and the chunk accumulator for the life of the process.
//
//   AudioHelperRuntime runtime(CaptureMode::microphone, std::nullopt, *backend);
//   runtime.start();   // emits ready once audio flows (system mode: with the first block)
//   ...
//   runtime.stop();    // on SIGINT/SIGTERM

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio-helper/AVCaptureMicrophoneCapture.h"
#include "audio-helper/CaptureMode.h"
#include "audio-helper/ChunkAccumulator.h"
#include "audio-helper/JsonEmitter.h"
#include "audio-helper/MacOS14MixedCapture.h"
#include "audio-helper/MixedSystemAudioSource.h"
#include "audio-helper/StreamingLinearResampler.h"
#include "platform/capture/CaptureBackend.h"

namespace audiohelper {

class AudioHelperRuntime {
 public:
  struct Options {
    int outputFd = 1;
    std::chrono::milliseconds microphoneStartupTimeout = AVCaptureMicrophoneCapture::kStartupTimeout;
    std::chrono::milliseconds systemProbeDeadline = CoreAudioTapSystemAudioSource::kPermissionProbeDeadline;
    MacOS14MixedCapture::Options mixed;
  };

  AudioHelperRuntime(CaptureMode mode, std::optional<std::string> microphoneDeviceId,
                     platform::capture::CaptureBackend& backend, Options options);
  ~AudioHelperRuntime();

  // Starts the capture of the mode. Throws HelperError, or the capture layer's error.
  void start();
  // Stops whatever was started; never fails; later calls do nothing more.
  void stop();

  CaptureMode mode() const { return mode_; }
  JsonEmitter& emitter() { return emitter_; }

  // One diagnostic line on standard error, in one write.
  static void log(const std::string& message);

 private:
  ChunkAccumulator& chunker();

  const CaptureMode mode_;
  const std::optional<std::string> microphoneDeviceId_;
  platform::capture::CaptureBackend& backend_;
  Options options_;
  JsonEmitter emitter_;
  // The system branch's resampler, used on the system stream's thread only.
  StreamingLinearResampler coreAudioTapSystemResampler_{16000.0};

  // Guards the capture fields below: start() runs on the start-up thread, stop() on the
  // signal thread, possibly at the same time.
  std::mutex mutex_;
  std::unique_ptr<ChunkAccumulator> chunker_;
  std::shared_ptr<AVCaptureMicrophoneCapture> microphoneCapture_;
  std::shared_ptr<MacOS14MixedCapture> mixedCapture_;
  std::shared_ptr<MixedSystemAudioSource> coreAudioTapCapture_;
  bool stopped_ = false;
};

}  // namespace audiohelper
