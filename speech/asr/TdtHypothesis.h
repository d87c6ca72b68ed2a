#pragma once
// The result of one TDT decoding call: the emitted tokens with their absolute encoder
// frames, durations (in frames) and confidences. One encoder frame is 0.08 s.
//
//   TdtHypothesis h = decoder.decodeWithTimings(...);
//   for (std::size_t i = 0; i < h.ySequence.size(); ++i)
//     use(h.ySequence[i], h.timestamps[i] * 0.08, h.tokenDurations[i], h.tokenConfidences[i]);

#include <optional>
#include <vector>

#include "speech/asr/TdtDecoderState.h"

namespace VoxLattice {

struct TdtHypothesis {
  // Sum of the confidences of the emitted tokens; 0 when none.
  float score = 0.0f;
  std::vector<int> ySequence;
  // A copy of the caller's state taken when the call began; it shares the hidden and cell
  // arrays, which end with what the call's decoder steps wrote.
  std::optional<TdtDecoderState> decState;
  // Per token: the frame of its decision plus the call's global frame offset.
  std::vector<int> timestamps;
  std::vector<int> tokenDurations;
  std::vector<float> tokenConfidences;
  // The last token of this call, else the state's last token from before the call.
  std::optional<int> lastToken;

  bool isEmpty() const { return ySequence.empty(); }
};

}  // namespace VoxLattice
