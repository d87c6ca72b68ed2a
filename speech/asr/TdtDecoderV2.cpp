/*
 * Decodes with blank id 1024 by forcing that blank into its config and handing each call to
 * TdtDecoderV3. The call passes no language and no vocabulary, so the V3 decoder reads no top-K
 * output and applies no script filter.
 */
#include "speech/asr/TdtDecoderV2.h"

namespace VoxLattice {

namespace {

ASRConfig withBlank1024(const ASRConfig& config) {
  if (config.tdtConfig.blankId == TdtDecoderV2::kBlankId) return config;
  TdtConfig tdt = config.tdtConfig;
  tdt.blankId = TdtDecoderV2::kBlankId;
  return ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                   config.streamingEnabled, config.streamingThreshold);
}

}  // namespace

// The blank id is fixed once here, so config() already shows 1024 before any decoding.
TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config_(withBlank1024(config)) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const platform::ml::MLMultiArray& encoderOutput,
                                              int encoderSequenceLength, int actualAudioFrames,
                                              const platform::ml::MLModel& decoderModel,
                                              const platform::ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::stop_token stopToken) const {
  // A local V3 decoder is built on each call because V3's decodeWithTimings is not const: it
  // rewrites its inference options' output backings on every decoder run. Building it locally
  // keeps this method const, at the cost of a fresh TdtModelInference per call.
  TdtDecoderV3 decoder(config_);
  return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel, jointModel,
                                   decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::nullopt,
                                   nullptr, std::move(stopToken));
}

}  // namespace VoxLattice
