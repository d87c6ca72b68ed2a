#pragma once
// The decoder of the v2 and tdtCtc110m model sets: TDT decoding with blank id 1024, no
// language hint and no script filter.
//
//   TdtDecoderV2 decoder(ASRConfig::defaultConfig());   // its blank id becomes 1024
//   auto h = decoder.decodeWithTimings(encoderOutput, length, frames, *decoderModel, *jointModel,
//                                      state, 0, true, 0);

#include "speech/asr/TdtDecoderV3.h"

namespace VoxLattice {

class TdtDecoderV2 {
 public:
  static constexpr int kBlankId = 1024;

  // Keeps `config` when its blank id is already 1024, else a copy with blank id 1024.
  explicit TdtDecoderV2(const ASRConfig& config);

  TdtHypothesis decodeWithTimings(const platform::ml::MLMultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const platform::ml::MLModel& decoderModel,
                                  const platform::ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                  int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                  std::stop_token stopToken = {}) const;

  const ASRConfig& config() const { return config_; }

 private:
  ASRConfig config_;
};

}  // namespace VoxLattice
