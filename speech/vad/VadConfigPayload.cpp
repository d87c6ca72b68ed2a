/*
 * Builds a segmentation config from an optional payload. It starts from the defaults and overrides
 * only the fields present, each checked when read: durations in seconds within limits, and
 * threshold from 0 to 1. It runs validate on the merged result before returning it.
 */
#include "speech/vad/VadConfigPayload.h"

#include <cmath>
#include <sstream>
#include <string>

#include "speech/vad/VadError.h"

namespace VoxLattice {
namespace {

// Default stream formatting, six significant digits, used only for error text.
std::string describe(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Accepts finite values from 0 (or above 0 when mustBePositive) up to kMaxDurationSeconds.
// Otherwise it throws with the key and the value received in the message.
double seconds(const char* key, double value, bool mustBePositive = false) {
  const bool ok = std::isfinite(value) && (mustBePositive ? value > 0 : value >= 0) &&
                  value <= VadSegmentationConfig::kMaxDurationSeconds;
  if (!ok)
    throw VadError::invalidConfiguration(
        std::string("vad_config ") + key + " must be " + (mustBePositive ? "above 0" : "at least 0") + " and at most " +
        describe(VadSegmentationConfig::kMaxDurationSeconds) + " seconds (got " + describe(value) + ")");
  return value;
}

}  // namespace

VadSegmentationConfig makeSegmentationConfig(const std::optional<VadConfigPayload>& payload) {
  VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
  // With no payload, the defaults come back without validate running.
  if (!payload) return config;
  if (payload->minSpeechSeconds) config.minSpeechDuration = seconds("min_speech_seconds", *payload->minSpeechSeconds);
  if (payload->minSilenceSeconds)
    config.minSilenceDuration = seconds("min_silence_seconds", *payload->minSilenceSeconds);
  if (payload->maxSpeechSeconds)
    config.maxSpeechDuration = seconds("max_speech_seconds", *payload->maxSpeechSeconds, /*mustBePositive=*/true);
  if (payload->speechPaddingSeconds)
    config.speechPadding = seconds("speech_padding_seconds", *payload->speechPaddingSeconds);
  if (payload->threshold) {
    const double t = *payload->threshold;
    // Written as a negated range test so that a NaN threshold is also rejected.
    if (!(t >= 0.0 && t <= 1.0))
      throw VadError::invalidConfiguration("vad_config threshold must be from 0 to 1 (got " + describe(t) + ")");
    config.silenceThresholdForSplit = static_cast<float>(t);
  }
  // Runs on the merged values, so any check that validate makes across fields sees overrides and
  // defaults together.
  config.validate();
  return config;
}

}  // namespace VoxLattice
