/*
 * Turns one audio chunk and its per-speaker frame masks into one 256-value embedding per mask.
 * getEmbeddings fills a [3, 160000] waveform array once, repeats short audio in row 0, and works
 * out how many mask frames the real audio covers. For each mask loud enough to use, it rewrites
 * row 0 of one shared mask array, repeating the covered frames the same way. It then runs the
 * model through a feature provider built once before the loop.
 */
#include "speech/diarization/EmbeddingExtractor.h"

#include <algorithm>
#include <array>
#include <string>

#include "speech/foundation/DiarizerError.h"
#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

namespace VoxLattice {
namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Repeats data[0, filled) behind itself until `length` values are set.
void repeatPrefix(float* data, std::size_t filled, std::size_t length) {
  // An empty prefix would never grow, so the loop is skipped.
  if (filled == 0) return;
  while (filled < length) {
    // Copying at most the filled part keeps source and target apart and doubles the fill: filled
    // 3, length 8 gives steps 3 then 2, ending a b c a b c a b.
    const std::size_t step = std::min(length - filled, filled);
    std::copy_n(data, step, data + filled);
    filled += step;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
  if (masks.empty()) return {};
  // The first mask sets the mask width; longer masks are cut to it.
  const auto frames = static_cast<std::int64_t>(masks.front().size());
  const std::array<std::int64_t, 2> waveformShape{kBatchRows, kWaveformSamples};
  const std::array<std::int64_t, 2> maskShape{kBatchRows, frames};
  const MLMultiArray waveform = memoryOptimizer_.createAlignedArray(waveformShape, MLMultiArrayDataType::float32);
  const MLMultiArray mask = memoryOptimizer_.createAlignedArray(maskShape, MLMultiArrayDataType::float32);

  // Audio beyond one row continues into rows 1 and 2 (logical order, strides honoured).
  memoryOptimizer_.optimizedCopy(audio, waveform, 0, false);
  const std::size_t audioLength = audio.size();
  float* row0 = waveform.data<float>();  // row 0 is contiguous: its stride is 1
  if (audioLength > 0 && audioLength < static_cast<std::size_t>(kWaveformSamples)) {
    repeatPrefix(row0, audioLength, static_cast<std::size_t>(kWaveformSamples));
  }

  // Mask frames the real audio covers, rounded half up.
  const std::int64_t covered =
      (frames * static_cast<std::int64_t>(std::min<std::size_t>(audioLength, 3 * kWaveformSamples)) +
       kWaveformSamples / 2) /
      kWaveformSamples;
  const auto usable = static_cast<std::size_t>(std::min(frames, covered));

  const ZeroCopyDiarizerFeatureProvider input({{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(mask)}});
  float* maskRow0 = mask.data<float>();
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (const auto& speakerMask : masks) {
    float activity = 0;
    for (float v : speakerMask) activity += v;
    // A sum equal to the threshold still runs the model.
    if (activity < minActivityThreshold) {
      embeddings.emplace_back(kEmbeddingSize, 0.0f);
      continue;
    }
    // Clears the previous speaker's values; rows 1 and 2 stay zero.
    mask.fill(0.0);
    const std::size_t length = std::min(speakerMask.size(), static_cast<std::size_t>(frames));
    const std::size_t prefix = std::min(usable, length);
    std::copy_n(speakerMask.begin(), prefix, maskRow0);
    // Frames past the audio are replaced by repeats of the covered prefix; with no covered frame
    // the row stays zero.
    repeatPrefix(maskRow0, prefix, length);

    const auto outputs = wespeakerModel_->prediction(input);
    const auto value = outputs.featureValue("embedding");
    const auto output = value ? value->multiArrayValue() : std::nullopt;
    if (!output) throw DiarizerError::processingFailed("Missing embedding output from embedding model");
    // Only the first 256 values are read, so larger outputs pass.
    if (output->count() < static_cast<std::int64_t>(kEmbeddingSize)) {
      throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(output->count()) + " values; " +
                                            std::to_string(kEmbeddingSize) + " expected");
    }
    std::vector<float> embedding(kEmbeddingSize);
    for (std::size_t i = 0; i < kEmbeddingSize; ++i)
      embedding[i] = static_cast<float>(output->value(static_cast<std::int64_t>(i)));
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace VoxLattice
