/*
 * Validates the segmentation settings and turns their durations in seconds into sample counts at
 * 16 kHz. validate checks each field in declaration order and throws on the first bad one, with a
 * message naming the field and its value. The two threshold helpers either derive the exit
 * threshold from an enter threshold or, when an explicit exit threshold is set, derive the enter
 * threshold from it. The sample getters truncate, and maxSpeechSamples also takes off one model
 * chunk and the padding on both sides.
 */
#include "speech/vad/VadSegmentationConfig.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "speech/vad/VadError.h"

namespace VoxLattice {
namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::int64_t kChunkSize = 4096;

// Default stream formatting is used, so the limit 1e9 prints as "1e+09" and 1e300 as "1e+300" in
// error messages.
std::string describe(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A NaN fails isfinite; mustBePositive rejects 0 as well as negative values.
void checkDuration(const char* name, double value, bool mustBePositive = false) {
  const bool ok = std::isfinite(value) && (mustBePositive ? value > 0 : value >= 0) &&
                  value <= VadSegmentationConfig::kMaxDurationSeconds;
  if (!ok)
    throw VadError::invalidConfiguration(
        std::string(name) + " must be a finite number of seconds " + (mustBePositive ? "above 0" : "at least 0") +
        " and at most " + describe(VadSegmentationConfig::kMaxDurationSeconds) + " (got " + describe(value) + ")");
}

void checkProbability(const char* name, float value) {
  // The negated form also rejects NaN, because every comparison with NaN is false.
  if (!(value >= 0.0f && value <= 1.0f))
    throw VadError::invalidConfiguration(std::string(name) + " must be from 0 to 1 (got " + describe(value) + ")");
}

// Truncates toward zero: 0.75 s gives 12000 samples and 0.1 s gives 1600.
std::int64_t toSamples(double seconds) { return static_cast<std::int64_t>(seconds * kSampleRate); }

}  // namespace

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
  static const VadSegmentationConfig config{};
  return config;
}

void VadSegmentationConfig::validate() const {
  checkDuration("minSpeechDuration", minSpeechDuration);
  checkDuration("minSilenceDuration", minSilenceDuration);
  // Only positive infinity skips the check; negative infinity still reaches checkDuration and
  // fails.
  if (!(std::isinf(maxSpeechDuration) && maxSpeechDuration > 0))
    checkDuration("maxSpeechDuration", maxSpeechDuration, /*mustBePositive=*/true);
  checkDuration("speechPadding", speechPadding);
  checkProbability("silenceThresholdForSplit", silenceThresholdForSplit);
  if (negativeThreshold) checkProbability("negativeThreshold", *negativeThreshold);
  // The offset is a float, so it is checked here by hand, with no upper bound.
  if (!(std::isfinite(negativeThresholdOffset) && negativeThresholdOffset >= 0.0f))
    throw VadError::invalidConfiguration("negativeThresholdOffset must be finite and at least 0 (got " +
                                         describe(negativeThresholdOffset) + ")");
  checkDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

// Example: with base 0.85 and offset 0.15 the exit threshold is 0.70; with base 0.1 it would be
// -0.05, so it is floored to 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float exit = baseThreshold - negativeThresholdOffset;
  return exit <= 0.01f ? 0.01f : exit;
}

float VadSegmentationConfig::enterThreshold(float defaultThreshold) const {
  if (!negativeThreshold) return defaultThreshold;
  return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

std::int64_t VadSegmentationConfig::minSpeechSamples() const { return toSamples(minSpeechDuration); }
std::int64_t VadSegmentationConfig::minSilenceSamples() const { return toSamples(minSilenceDuration); }
std::int64_t VadSegmentationConfig::paddingSamples() const { return toSamples(speechPadding); }
std::int64_t VadSegmentationConfig::minSilenceAtMaxSpeechSamples() const { return toSamples(minSilenceAtMaxSpeech); }

// With the defaults: 224000 - 4096 - 2*1600 = 216704 samples; a maximum shorter than a chunk plus
// both paddings becomes 0.
std::optional<std::int64_t> VadSegmentationConfig::maxSpeechSamples() const {
  if (std::isinf(maxSpeechDuration)) return std::nullopt;
  return std::max<std::int64_t>(toSamples(maxSpeechDuration) - kChunkSize - 2 * paddingSamples(), 0);
}

}  // namespace VoxLattice
