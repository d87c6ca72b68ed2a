#pragma once
// The audio codes of one Magpie text chunk: the text encoder once, the speaker's context
// into a fresh cache (a second cache for the neutral branch when guidance is on), then one
// decoder step and one sampled frame at a time until the end code, the step limit or a
// full cache.
//
//   auto frames = MagpieFrameGenerator::synthesizeFrames(store, tokenized, MagpieSpeaker::john, options, logger);
//   frames.codebookRows[k][f];   // code of codebook k in frame f

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieKvCache.h"
#include "speech/tts/magpie/MagpieModelStore.h"
#include "speech/tts/magpie/MagpieSpeaker.h"
#include "speech/tts/magpie/MagpieSynthesisOptions.h"
#include "speech/tts/magpie/MagpieTokenizedText.h"

namespace VoxLattice {

struct MagpieChunkFrames {
  std::vector<std::vector<std::int32_t>> codebookRows;  // numCodebooks lists of numFrames codes
  int numFrames = 0;
  bool finishedOnEos = false;
  double textEncoderSeconds = 0;
  double prefillSeconds = 0;
  double arLoopSeconds = 0;
  double decoderStepSeconds = 0;
  double samplerSeconds = 0;
};

namespace MagpieFrameGenerator {

// Throws MagpieError: notInitialized (from the store), invalidSpeakerIndex,
// inferenceFailed ("text_encoder", "decoder_step", or "synthesize" with "no audio frames
// generated"), and the runtime's errors unchanged. A negative step limit counts as 0.
MagpieChunkFrames synthesizeFrames(const MagpieModelStore& store, const MagpieTokenizedText& tokenized,
                                   MagpieSpeaker speaker, const MagpieSynthesisOptions& options,
                                   const AppLogger& logger);

// ("encoder_output", the "text_mask" array handed in).
std::pair<platform::ml::MLMultiArray, platform::ml::MLMultiArray> runTextEncoder(const MagpieTokenizedText& tokenized,
                                                                                 int maxTextLen,
                                                                                 const platform::ml::MLModel& model);

// One decoder step: with output backings while the cache takes them (the cache then
// swaps its sets and the model writes the hidden state into `hiddenBacking`), else a
// plain prediction whose outputs the cache adopts. Returns dModel floats of the 16-bit
// hidden state.
std::vector<float> runDecoderStep(const platform::ml::MLMultiArray& audioEmbed,
                                  const platform::ml::MLMultiArray& encoderOutput,
                                  const platform::ml::MLMultiArray& encoderMask, MagpieKvCache& cache,
                                  const platform::ml::MLMultiArray& hiddenBacking, int dModel,
                                  const platform::ml::MLModel& model, const AppLogger& logger);

// The mean of row codes[k] of table k over the codes, into the [1, 1, dModel] array.
// Throws std::invalid_argument for a code without a row.
void fillAudioEmbed(const platform::ml::MLMultiArray& audioEmbed, std::span<const std::int32_t> codes,
                    const std::vector<std::vector<float>>& tables, int dModel);

}  // namespace MagpieFrameGenerator
}  // namespace VoxLattice
