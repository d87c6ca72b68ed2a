#pragma once
// Settings of a streaming diarization timeline, and how a speaker probability becomes
// the activity value that segments average.
//
//   auto config = DiarizerTimelineConfig::makeDefault(4, 0.08f);
//   config.setOnsetPadSeconds(0.16f);  // 2 frames

#include <cstdint>
#include <optional>

namespace VoxLattice {

enum class DiarizerActivityType { sigmoids, logits };

// sigmoids: p itself; logits: ln(p / (1 - p)) with p limited to [1e-6, 0.999999].
float evaluateActivity(DiarizerActivityType type, float probability);

// Seconds to whole frames: value / frameDurationSeconds in single precision, rounded
// half away from zero. Throws std::invalid_argument when the quotient is not finite
// or does not fit in 64 bits.
std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
  std::int64_t numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  float onsetThreshold = 0.5f;   // a silent speaker starts above this
  float offsetThreshold = 0.5f;  // a speaking speaker continues at or above this
  std::int64_t onsetPadFrames = 0;
  std::int64_t offsetPadFrames = 0;
  std::int64_t minFramesOn = 0;
  std::int64_t minFramesOff = 0;
  std::optional<std::int64_t> maxStoredFrames;  // absent: keep every finalized row
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  bool storeSegments = true;

  static DiarizerTimelineConfig makeDefault(std::int64_t numSpeakers, float frameDurationSeconds);
  static const DiarizerTimelineConfig& sortformerDefault();

  // The frame form; absent numSpeakers is 1, absent frameDurationSeconds 0.08.
  static DiarizerTimelineConfig fromFrames(std::optional<std::int64_t> numSpeakers,
                                           std::optional<float> frameDurationSeconds, float onsetThreshold,
                                           float offsetThreshold, std::int64_t onsetPadFrames,
                                           std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                                           std::int64_t minFramesOff, DiarizerActivityType activityType,
                                           std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
  // The seconds form: the durations become frames with the resolved frame duration.
  static DiarizerTimelineConfig fromSeconds(std::optional<std::int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds, float onsetThreshold,
                                            float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                            float minDurationOn, float minDurationOff,
                                            DiarizerActivityType activityType,
                                            std::optional<std::int64_t> maxStoredFrames, bool storeSegments);

  float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
  float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
  float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
  float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
  void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
  void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
  void setMinDurationOn(float seconds) { minFramesOn = framesFromSeconds(seconds, frameDurationSeconds); }
  void setMinDurationOff(float seconds) { minFramesOff = framesFromSeconds(seconds, frameDurationSeconds); }

  friend bool operator==(const DiarizerTimelineConfig&, const DiarizerTimelineConfig&) = default;
};

}  // namespace VoxLattice
