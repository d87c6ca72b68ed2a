#pragma once
// The echo canceller of the mixed mode: system audio (far end) and microphone (near
// end) at 48 kHz, cut into 10 ms frames, each stream on its own timeline; the delay
// from the last loudspeaker frame to each microphone frame is measured from the two
// timelines, smoothed, and given to the echo-processing instance before the frame.
//
//   auto aec = WebRTCEchoCanceller::create();          // null when the instance is unusable
//   aec->ingestSystem(far48k, t);                      // throws HelperError
//   auto cleaned = aec->processMicrophone(near48k, t); // whole frames only; the rest waits
//
// Both calls are serialised: the two capture threads can call at the same time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct QuorvalenWebRtcApm;

namespace audiohelper {

class WebRTCEchoCanceller {
 public:
  static constexpr int32_t kSampleRateHz = 48000;
  static constexpr size_t kFrameSize = 480;
  static constexpr double kFrameDurationSeconds = 0.01;

  struct Options {
    // Test hook: the capture frame after this many fails as if the instance refused
    // it (0: never).
    int64_t failCaptureAfterFrames = 0;
  };

  // Null when the echo-processing instance cannot be created.
  static std::unique_ptr<WebRTCEchoCanceller> create();
  static std::unique_ptr<WebRTCEchoCanceller> create(Options options);
  ~WebRTCEchoCanceller();
  WebRTCEchoCanceller(const WebRTCEchoCanceller&) = delete;
  WebRTCEchoCanceller& operator=(const WebRTCEchoCanceller&) = delete;

  // Far-end samples and the time (seconds on the mixed clock) of the first one.
  void ingestSystem(std::span<const float> samples, std::optional<double> presentationTimeSeconds);
  // Near-end samples; returns the cleaned samples of every frame completed by this call.
  std::vector<float> processMicrophone(std::span<const float> samples, std::optional<double> presentationTimeSeconds);

  int32_t smoothedDelayMs() const;
  int64_t captureFrameCount() const;

  // The delay estimate after one measured frame: raw ms limited to 0...500, then the
  // first estimate as it is and later ones weighted 0.15 new / 0.85 old.
  static int32_t nextDelayMs(double captureFrameStartSeconds, double lastRenderFrameStartSeconds,
                             int32_t smoothedDelayMs);
  // Float to 16-bit: clamped to -1...1, times 32767, truncated; not-a-number becomes 0.
  static int16_t toPcm16(float sample);

 private:
  WebRTCEchoCanceller(QuorvalenWebRtcApm* handle, Options options);
  void logApmMetrics(int32_t delayMs);

  QuorvalenWebRtcApm* handle_;
  Options options_;
  // Serialises every render and capture step (and guards everything below).
  mutable std::mutex mutex_;
  std::vector<float> renderPending_;
  std::vector<float> capturePending_;
  std::optional<double> renderPendingStartTimeSeconds_;
  std::optional<double> capturePendingStartTimeSeconds_;
  std::optional<double> lastRenderFrameTimeSeconds_;
  int32_t smoothedDelayMs_ = 0;
  int64_t captureFrameCount_ = 0;
  std::vector<int16_t> frame_;  // conversion buffer, one frame
};

}  // namespace audiohelper
