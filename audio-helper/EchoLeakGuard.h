#pragma once
// The last step of the mixed-mode microphone path: catches echo the canceller left.
// It keeps the last 2 s of system audio and, for each cleaned microphone block, finds
// the best-matching recent window (lags up to 0.15 s). A very quiet block while the
// loudspeaker is loud, or a strongly correlated much quieter copy of the system audio,
// becomes silence; a block that the scaled match explains well is replaced by the
// difference; anything else passes unchanged.
//
//   EchoLeakGuard guard(16000);
//   guard.ingestSystem(system16k);                   // system-audio thread
//   auto out = guard.suppressEcho(microphone16k);    // microphone thread; same length

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace audiohelper {

class EchoLeakGuard {
 public:
  explicit EchoLeakGuard(int sampleRate);

  void ingestSystem(std::span<const float> samples);
  std::vector<float> suppressEcho(std::span<const float> microphone);

  size_t historyMaxSamples() const { return historyMaxSamples_; }
  size_t maxLagSamples() const { return maxLagSamples_; }
  size_t lagStepSamples() const { return lagStepSamples_; }
  int64_t suppressCount() const { return suppressCount_; }
  int64_t dominantEchoCount() const { return dominantEchoCount_; }

  static constexpr float kMinCorrelation = 0.7f;
  static constexpr float kMaxMicToRefRmsRatio = 1.8f;
  static constexpr float kMinUsefulRms = 0.0012f;
  static constexpr float kSuppressResidualRatio = 0.95f;
  static constexpr float kDominantEchoCorrelationMin = 0.6f;
  static constexpr float kDominantEchoMicToRefRmsRatioMax = 0.32f;
  static constexpr float kDominantEchoMicRmsMax = 0.008f;
  static constexpr float kLowEnergyMicSuppressWhenRenderActiveRms = 0.02f;
  static constexpr float kBypassCorrelation = 0.9f;
  static constexpr float kGainCap = 1.5f;

 private:
  size_t historyMaxSamples_;
  size_t maxLagSamples_;
  size_t lagStepSamples_;

  std::mutex mutex_;  // guards systemHistory_ and latestSystemRms_
  std::vector<float> systemHistory_;
  float latestSystemRms_ = 0.0f;

  // Only suppressEcho() touches these, from one thread.
  int64_t suppressCount_ = 0;
  int64_t dominantEchoCount_ = 0;
};

}  // namespace audiohelper
