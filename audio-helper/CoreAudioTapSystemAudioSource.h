#pragma once
// System audio: a record stream on what the default output plays (its monitor),
// delivered as mono float blocks with their rate and monotonic time. After start() a
// 3 s probe reports a failure when no audio has come.
//
//   CoreAudioTapSystemAudioSource source(backend, onFrame, onReady, onError);
//   source.start();   // returns once the stream runs; onReady comes with the first block
//   ...
//   source.stop();

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "audio-helper/MixedSystemAudioSource.h"
#include "platform/capture/CaptureBackend.h"

namespace audiohelper {

class CoreAudioTapSystemAudioSource final : public MixedSystemAudioSource {
 public:
  using OnFrame = std::function<void(std::span<const float> samples, double sampleRate, uint64_t hostTimeNanoseconds)>;
  using OnReady = std::function<void()>;
  using OnError = std::function<void(const std::string& message)>;
  static constexpr std::chrono::milliseconds kPermissionProbeDeadline{3000};

  // onFrame and onReady run on the stream's thread, onError on the probe's or the
  // stream's thread. None of them may call stop() directly.
  CoreAudioTapSystemAudioSource(platform::capture::CaptureBackend& backend, OnFrame onFrame, OnReady onReady,
                                OnError onError,
                                std::chrono::milliseconds permissionProbeDeadline = kPermissionProbeDeadline);
  ~CoreAudioTapSystemAudioSource() override;

  // Opens and starts the stream, arms the probe. Throws the capture layer's error.
  void start() override;
  void stop() override;

  double sampleRate() const;
  int channelCount() const;

 private:
  void handleInput(const platform::capture::CaptureBuffer& buffer);
  void schedulePermissionProbe();

  platform::capture::CaptureBackend& backend_;
  OnFrame onFrame_;
  OnReady onReady_;
  OnError onError_;
  std::chrono::milliseconds permissionProbeDeadline_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any probeCancelled_;
  double sampleRate_ = 48000.0;
  int channelCount_ = 1;
  bool didReceiveFirstBuffer_ = false;
  std::unique_ptr<platform::capture::CaptureStream> stream_;
  std::jthread permissionProbe_;
  std::mutex lifecycle_;  // serialises start() and stop()
};

}  // namespace audiohelper
