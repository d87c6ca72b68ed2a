/*
 * Turns speaker probabilities into activity values, converts durations in seconds into whole frame
 * counts, and builds timeline configurations. fromSeconds goes through fromFrames first, so
 * numSpeakers and frameDurationSeconds are resolved before the duration setters divide by the
 * frame duration. sortformerDefault builds its configuration once and hands out the same reference
 * on every call.
 */
#include "speech/diarization/DiarizerTimelineConfig.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace VoxLattice {

float evaluateActivity(DiarizerActivityType type, float p) {
  // Sigmoid activity is the probability itself with no clamping, so a value outside [0, 1] passes
  // through unchanged.
  if (type == DiarizerActivityType::sigmoids) return p;
  // The clamp keeps the logit finite: p = 0 becomes 1e-6 and gives about -13.8 instead of negative
  // infinity, and p = 1 gives about +13.8.
  if (p <= 1e-6f) {
    p = 1e-6f;
  } else if (p > 0.999999f) {
    p = 0.999999f;
  }
  return std::log(p / (1.0f - p));
}

std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds) {
  // Example: 0.16 s at 0.1 s frames is 1.6, which rounds to 2 frames. A zero frame duration makes
  // the quotient infinite or NaN, which the check below rejects.
  const float quotient = seconds / frameDurationSeconds;
  const float rounded = std::round(quotient);  // halves away from zero
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(rounded) || rounded >= 9.2233720368547758e18f || rounded < -9.2233720368547758e18f) {
    throw std::invalid_argument("cannot convert " + std::to_string(seconds) + " s to frames of " +
                                std::to_string(frameDurationSeconds) + " s");
  }
  // The range check above guarantees the cast cannot overflow.
  return static_cast<std::int64_t>(rounded);
}

DiarizerTimelineConfig DiarizerTimelineConfig::makeDefault(std::int64_t numSpeakers, float frameDurationSeconds) {
  DiarizerTimelineConfig config;
  config.numSpeakers = numSpeakers;
  config.frameDurationSeconds = frameDurationSeconds;
  return config;
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
  // A function-local static is initialized once, even with concurrent first calls, so every caller
  // shares this one object.
  static const DiarizerTimelineConfig config = makeDefault(4, 0.08f);
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromFrames(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
    std::int64_t minFramesOff, DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments) {
  DiarizerTimelineConfig config;
  config.numSpeakers = numSpeakers.value_or(1);
  config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
  config.onsetThreshold = onsetThreshold;
  config.offsetThreshold = offsetThreshold;
  config.onsetPadFrames = onsetPadFrames;
  config.offsetPadFrames = offsetPadFrames;
  config.minFramesOn = minFramesOn;
  config.minFramesOff = minFramesOff;
  config.activityType = activityType;
  config.maxStoredFrames = maxStoredFrames;
  config.storeSegments = storeSegments;
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
  // The frame counts are zeroed here because each setter below overwrites them. The setters use
  // the frame duration fromFrames has already resolved, and a throw from any setter discards the
  // whole configuration.
  DiarizerTimelineConfig config = fromFrames(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0,
                                             0, 0, activityType, maxStoredFrames, storeSegments);
  config.setOnsetPadSeconds(onsetPadSeconds);
  config.setOffsetPadSeconds(offsetPadSeconds);
  config.setMinDurationOn(minDurationOn);
  config.setMinDurationOff(minDurationOff);
  return config;
}

}  // namespace VoxLattice
