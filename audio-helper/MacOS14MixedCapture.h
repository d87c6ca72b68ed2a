#pragma once
// Mixed mode: the system audio (far end) and the echo-cancelled microphone (near end)
// as two chunk streams, never mixed. System audio goes to the chunks as it is (16 kHz)
// and to the echo canceller (48 kHz) as its reference; the microphone goes through the
// canceller at 48 kHz and the leak guard at 16 kHz. Both sources start together and
// must both deliver audio within 2 s; any failure, during start-up or later, is
// reported once and stops the capture.
//
//   MacOS14MixedCapture mixed(chunker, emitter, deviceId, backend, {});
//   mixed.start();   // returns once both sources delivered audio; throws on failure
//   ...
//   mixed.stop();

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio-helper/AudioSource.h"
#include "audio-helper/ChunkAccumulator.h"
#include "audio-helper/CoreAudioTapSystemAudioSource.h"
#include "audio-helper/EchoLeakGuard.h"
#include "audio-helper/JsonEmitter.h"
#include "audio-helper/MacOS14MicrophoneCaptureSource.h"
#include "audio-helper/MacOS14MixedClock.h"
#include "audio-helper/StreamingLinearResampler.h"
#include "audio-helper/WebRTCEchoCanceller.h"
#include "platform/capture/CaptureBackend.h"

namespace audiohelper {

class MacOS14MixedCapture {
 public:
  struct Options {
    std::chrono::milliseconds startupDeadline{2000};
    std::chrono::milliseconds systemProbeDeadline = CoreAudioTapSystemAudioSource::kPermissionProbeDeadline;
    WebRTCEchoCanceller::Options canceller;
  };

  // Throws HelperError ("Mixed capture failed: WebRTC APM initialization failed.", the
  // microphone texts), or the capture layer's error.
  MacOS14MixedCapture(ChunkAccumulator& chunker, JsonEmitter& emitter,
                      const std::optional<std::string>& microphoneDeviceId, platform::capture::CaptureBackend& backend,
                      Options options);
  ~MacOS14MixedCapture();
  MacOS14MixedCapture(const MacOS14MixedCapture&) = delete;
  MacOS14MixedCapture& operator=(const MacOS14MixedCapture&) = delete;

  void start();
  // Stops both sources once; later calls do nothing.
  void stop();

 private:
  void systemPipeline(std::span<const float> samples, double sampleRate, uint64_t hostTimeNanoseconds);
  void microphonePipeline(std::span<const float> samples, double sampleRate, uint64_t hostTimeNanoseconds);
  void handleSourceReady(AudioSource source);
  void failAndStop(const std::string& message);
  void waitForBothSources();
  // Under stateMutex_: the state step of a failure; true when it is the first.
  bool recordFailureLocked(const std::string& message, bool& emitError);

  ChunkAccumulator& chunker_;
  JsonEmitter& emitter_;
  Options options_;
  std::unique_ptr<WebRTCEchoCanceller> aec_;
  EchoLeakGuard echoGuard_{16000};
  // Each resampler is used by one source's thread only.
  StreamingLinearResampler systemApmResampler_{48000.0};
  StreamingLinearResampler systemChunkResampler_{16000.0};
  StreamingLinearResampler microphoneApmResampler_{48000.0};
  MacOS14MixedClock clock_;

  std::mutex stateMutex_;  // guards the start-up and stop fields below
  std::condition_variable stateChanged_;
  bool didReceiveFirstSystemFrame_ = false;
  bool didReceiveFirstMicrophoneFrame_ = false;
  bool startupCompleted_ = false;
  std::optional<std::string> startupFailureMessage_;
  bool stopRequested_ = false;
  bool failureReported_ = false;
  std::jthread stopTask_;

  // Last, so they stop (and their threads end) before anything above goes away.
  std::unique_ptr<CoreAudioTapSystemAudioSource> systemSource_;
  std::unique_ptr<MacOS14MicrophoneCaptureSource> microphoneSource_;
};

}  // namespace audiohelper
