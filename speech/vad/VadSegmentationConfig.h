#pragma once
// Settings of speech segmentation (whole recordings) and streaming voice activity. All
// durations are seconds; they become samples at 16 kHz by truncation toward zero.
//
//   VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
//   config.minSpeechDuration = 0.3;
//   config.validate();  // throws VadError::invalidConfiguration naming the first bad field

#include <cstdint>
#include <optional>

namespace VoxLattice {

struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;               // shortest segment kept
  double minSilenceDuration = 0.75;              // silence that ends speech
  double maxSpeechDuration = 14.0;               // longer speech is split; infinity means no limit
  double speechPadding = 0.1;                    // added around segments
  float silenceThresholdForSplit = 0.3f;         // a silence this quiet is preferred as a split point
  std::optional<float> negativeThreshold;        // exit threshold; the enter threshold is derived from it
  float negativeThresholdOffset = 0.15f;         // distance between enter and exit thresholds
  double minSilenceAtMaxSpeech = 0.098;          // a split candidate must be longer than this
  bool useMaxPossibleSilenceAtMaxSpeech = true;  // fallback split choice: the longest silence

  // Durations above this are refused: their sample counts would not fit the
  // arithmetic on stream positions (an infinite maximum speech still means no limit).
  static constexpr double kMaxDurationSeconds = 1e9;

  static const VadSegmentationConfig& defaultConfig();

  // Checks the rules in declaration order; throws VadError::invalidConfiguration for the
  // first one violated: durations finite, at least 0 and at most kMaxDurationSeconds;
  // maxSpeechDuration above 0 (or infinite); probabilities in [0, 1]; the offset finite and
  // at least 0.
  void validate() const;

  // The exit threshold for an enter threshold.
  float effectiveNegativeThreshold(float baseThreshold) const;
  // The enter threshold, given the manager's default threshold.
  float enterThreshold(float defaultThreshold) const;

  // Sample counts at 16 kHz (the configuration must be valid).
  std::int64_t minSpeechSamples() const;
  std::int64_t minSilenceSamples() const;
  std::int64_t paddingSamples() const;
  std::int64_t minSilenceAtMaxSpeechSamples() const;
  // No value when maxSpeechDuration is infinite.
  std::optional<std::int64_t> maxSpeechSamples() const;

  bool operator==(const VadSegmentationConfig&) const = default;
};

}  // namespace VoxLattice
