#pragma once
// The `vad_config` object of a speech-helper request (every key optional, seconds or a
// probability) and its mapping onto the segmentation settings.
//
//   VadConfigPayload payload{.minSpeechSeconds = 1.0};
//   VadSegmentationConfig config = makeSegmentationConfig(payload);  // others at their defaults

#include <optional>

#include "speech/vad/VadSegmentationConfig.h"

namespace VoxLattice {

struct VadConfigPayload {
  std::optional<double> minSpeechSeconds;      // "min_speech_seconds"
  std::optional<double> minSilenceSeconds;     // "min_silence_seconds"
  std::optional<double> maxSpeechSeconds;      // "max_speech_seconds"
  std::optional<double> speechPaddingSeconds;  // "speech_padding_seconds"
  std::optional<double> threshold;             // "threshold": the silence level for splitting over-long speech

  bool operator==(const VadConfigPayload&) const = default;
};

// The default settings with each present key replacing its field. A value outside its
// range (negative, not finite, too large, a threshold outside [0, 1], a maximum speech
// of 0) throws VadError::invalidConfiguration naming the request key and the value.
VadSegmentationConfig makeSegmentationConfig(const std::optional<VadConfigPayload>& payload);

}  // namespace VoxLattice
