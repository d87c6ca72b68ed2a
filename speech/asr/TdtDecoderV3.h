#pragma once
// Greedy token-and-duration (TDT) decoding of one window of encoder output. At each
// decision the joint model picks a token (or the blank) and a duration bin on one encoder
// frame; the decoder walks the frames by those durations, runs the recurrent decoder model
// after every emitted token, and carries its state to the next window through the caller's
// TdtDecoderState.
//
//   TdtDecoderV3 decoder(ASRConfig::defaultConfig());
//   TdtDecoderState state(2);
//   TdtHypothesis h = decoder.decodeWithTimings(encoderOutput, encoderLength, frames, *models.decoder,
//       *models.joint, state, /*contextFrameAdjustment=*/0, /*isLastChunk=*/true,
//       /*globalFrameOffset=*/0, Language::russian, &models.vocabulary);
//
// Decoder model: inputs "targets" Int32 [1, 1], "target_length" Int32 [1], "h_in" and
// "c_in" Float32 [layers, 1, 640]; outputs "decoder" Float32 [1, 1, 640] or [1, 640, 1],
// "h_out" and "c_out" (written into the state's arrays in place). Joint model: see
// TdtModelInference.h.
//
// A decoder value and a state each serve one call at a time. Failures:
// ASRError::processingFailed with the step's message, model errors unchanged, and
// CancellationError when `stopToken` is signalled (checked before every decision).

#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "platform/ml/MLModel.h"
#include "speech/asr/ASRConfig.h"
#include "speech/asr/Language.h"
#include "speech/asr/TdtDecoderState.h"
#include "speech/asr/TdtHypothesis.h"
#include "speech/asr/TdtModelInference.h"

namespace VoxLattice {

class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

  // Decodes window frames [start, T), T = min(encoderSequenceLength, actualAudioFrames).
  // The start is `contextFrameAdjustment` for a state without time jump, else the time
  // jump plus the adjustment (at least 0; 25 when both are 0). Timestamps are window
  // frames plus `globalFrameOffset`. `language` and `vocabulary` (may be null) steer tokens
  // towards the language's script; without a language no top-K output is read. A last
  // chunk is flushed and ends the state's time jump.
  TdtHypothesis decodeWithTimings(const platform::ml::MLMultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const platform::ml::MLModel& decoderModel,
                                  const platform::ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                  int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                  std::optional<Language> language,
                                  const std::unordered_map<int, std::string>* vocabulary,
                                  std::stop_token stopToken = {});

  const ASRConfig& config() const { return config_; }

 private:
  ASRConfig config_;
  TdtModelInference inference_;
};

}  // namespace VoxLattice
