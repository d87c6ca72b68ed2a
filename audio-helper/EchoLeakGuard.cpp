/*
 * Removes leftover echo from microphone blocks by comparing them with recent system audio.
 * ingestSystem appends each system block to a rolling history and records that block's RMS.
 * suppressEcho copies both under the mutex, then searches lagged history windows for the best
 * normalised correlation. It chooses silence, the scaled-match residual, or the unchanged block.
 * The history and RMS are shared with the system-audio thread; the counters are touched only by
 * suppressEcho.
 */
#include "audio-helper/EchoLeakGuard.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {
namespace {

// Keeps the correlation and gain divisions away from zero for silent windows.
constexpr float kEnergyFloor = 1e-12f;
constexpr float kLevelFloor = 1e-6f;

// Callers return before passing an empty span, which would divide zero by zero.
float rms(std::span<const float> samples) {
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

// Logs occurrences 1 to 5 and then every hundredth.
bool logDue(int64_t count) { return count <= 5 || count % 100 == 0; }

// The text carries its own newline.
void logLine(const char* text) { platform::concurrency::writeFully(STDERR_FILENO, text); }

}  // namespace

// At 16000 Hz the history holds 32000 samples, the maximum lag is 2400 and the lag step is 80. At
// 100 Hz the step is clamped to 1.
EchoLeakGuard::EchoLeakGuard(int sampleRate)
    : historyMaxSamples_(static_cast<size_t>(std::max(0, 2 * sampleRate))),
      maxLagSamples_(static_cast<size_t>(std::max(0.0f, static_cast<float>(sampleRate) * 0.15f))),
      lagStepSamples_(static_cast<size_t>(std::max(1, sampleRate / 200))) {}

void EchoLeakGuard::ingestSystem(std::span<const float> samples) {
  if (samples.empty()) return;
  const float level = rms(samples);
  std::lock_guard lock(mutex_);
  // Appends, then trims the oldest samples. For example, 40000 samples at 16 kHz leave the newest
  // 32000.
  systemHistory_.insert(systemHistory_.end(), samples.begin(), samples.end());
  if (systemHistory_.size() > historyMaxSamples_) {
    systemHistory_.erase(
        systemHistory_.begin(),
        systemHistory_.begin() + static_cast<std::ptrdiff_t>(systemHistory_.size() - historyMaxSamples_));
  }
  // This is the RMS of the latest block only, not of the whole history.
  latestSystemRms_ = level;
}

std::vector<float> EchoLeakGuard::suppressEcho(std::span<const float> microphone) {
  const size_t n = microphone.size();
  if (n == 0) return {};
  std::vector<float> history;
  float systemRms;
  {
    std::lock_guard lock(mutex_);
    // Copies under the lock so the lag search does not block ingestSystem.
    history = systemHistory_;
    systemRms = latestSystemRms_;
  }
  const std::vector<float> unchanged(microphone.begin(), microphone.end());
  const float micRms = rms(microphone);
  // A near-silent or NaN block becomes silence only while the latest system block is loud (RMS ≥
  // 0.02).
  if (micRms < kMinUsefulRms || std::isnan(micRms)) {
    return systemRms >= kLowEnergyMicSuppressWhenRenderActiveRms ? std::vector<float>(n, 0.0f) : unchanged;
  }
  const size_t h = history.size();
  if (h < n) return unchanged;

  // Lag 0 is the window ending at the newest system sample. The limit keeps every window inside
  // the history; with h = 4000 and n = 1600, lags run 0, 80, …, 2400.
  const size_t lagLimit = std::min(h - n, maxLagSamples_);
  float micEnergy = 0.0f;
  for (float s : microphone) micEnergy += s * s;
  float bestCorrelation = -1.0f, bestGain = 0.0f, bestRefRms = 0.0f;
  size_t bestLag = 0;
  bool found = false;
  for (size_t lag = 0; lag <= lagLimit; lag += lagStepSamples_) {
    const float* window = history.data() + (h - lag - n);
    float dot = 0.0f, refEnergy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      dot += microphone[i] * window[i];
      refEnergy += window[i] * window[i];
    }
    // Normalised correlation in [-1, 1]. dot / refEnergy is the least-squares scale of the window
    // onto the block.
    const float correlation = dot / std::sqrt(std::max(refEnergy * micEnergy, kEnergyFloor));
    if (correlation > bestCorrelation) {  // NaN never wins; ties keep the smaller lag
      bestCorrelation = correlation;
      bestGain = dot / std::max(refEnergy, kEnergyFloor);
      bestRefRms = std::sqrt(refEnergy / static_cast<float>(n));
      bestLag = lag;
      found = true;
    }
  }
  if (!found || bestCorrelation < 0.0f) return unchanged;
  // Only a match with correlation ≥ 0.7 is used.
  if (bestCorrelation < kMinCorrelation) return unchanged;

  const float ratio = micRms / std::max(bestRefRms, kLevelFloor);
  // A correlated block at most 0.008 RMS and at most 0.32 of the matched reference becomes
  // silence. A 0.02-level copy gives a ratio of 0.02.
  if (bestCorrelation >= kDominantEchoCorrelationMin && micRms <= kDominantEchoMicRmsMax &&
      ratio <= kDominantEchoMicToRefRmsRatioMax) {
    ++dominantEchoCount_;
    if (logDue(dominantEchoCount_)) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "MIXED: Echo guard dominant-render gate #%lld (corr=%.3f, mic_to_ref=%.3f, mic_rms=%.6f)\n",
                    static_cast<long long>(dominantEchoCount_), bestCorrelation, ratio, micRms);
      logLine(line);
    }
    return std::vector<float>(n, 0.0f);
  }
  // A block below 0.9 correlation and over 1.8 times the reference is treated as a talker over
  // echo and kept.
  if (bestCorrelation < kBypassCorrelation && ratio > kMaxMicToRefRmsRatio) return unchanged;

  // Capped at 1.5, so a block three times the reference leaves a residual of 1.5 times the
  // reference.
  const float gain = std::min(bestGain, kGainCap);
  const float* window = history.data() + (h - bestLag - n);
  std::vector<float> residual(n);
  for (size_t i = 0; i < n; ++i) residual[i] = microphone[i] - gain * window[i];
  const float residualRms = rms(residual);
  // If subtraction removes less than 5% of the RMS, the block is kept as it was.
  if (residualRms >= kSuppressResidualRatio * micRms) return unchanged;
  // A residual that is still audible is returned. Otherwise the block is fully explained by echo
  // and becomes silence.
  if (residualRms >= kMinUsefulRms) return residual;

  ++suppressCount_;
  if (logDue(suppressCount_)) {
    char line[128];
    std::snprintf(line, sizeof line, "MIXED: Echo guard suppressed mic chunk #%lld (corr=%.3f, rms_ratio=%.3f)\n",
                  static_cast<long long>(suppressCount_), bestCorrelation, residualRms / std::max(micRms, kLevelFloor));
    logLine(line);
  }
  return std::vector<float>(n, 0.0f);
}

}  // namespace audiohelper
