/*
 * Runs the segmentation model on one chunk and turns its per-frame powerset scores into 0/1
 * activity of three speaker slots. getSegments copies the chunk into a [1, 1, chunkSize] input and
 * checks the shape of the "segments" output. It then brings the scores to dense float32 and
 * decodes batch 0 frame by frame with decodeFrame, which maps each arg-max class through
 * kClassSlots. The raw outputs are returned alongside.
 */
#include "speech/diarization/SegmentationProcessor.h"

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

// Active slots of each powerset class.
constexpr std::array<std::array<float, 3>, 7> kClassSlots{{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

}  // namespace

std::vector<float> SegmentationProcessor::decodeFrame(std::span<const float> scores) {
  const auto best = std::max_element(scores.begin(), scores.end());  // first of equal maxima
  const auto k = static_cast<std::size_t>(best - scores.begin());
  // Empty scores and an arg-max at index 7 or more both throw. Example: {0,0,0,0,5,0,0} gives k =
  // 4, slots {1,1,0}.
  if (best == scores.end() || k >= kClassSlots.size()) {
    throw DiarizerError::processingFailed("Segmentation output names powerset class " + std::to_string(k) +
                                          "; only classes 0 to 6 exist");
  }
  return {kClassSlots[k].begin(), kClassSlots[k].end()};
}

ChunkSegmentation SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                     const platform::ml::MLModel& segmentationModel,
                                                     std::int64_t chunkSize) const {
  const std::array<std::int64_t, 3> inputShape{1, 1, chunkSize};
  const MLMultiArray audio = memoryOptimizer_.createAlignedArray(inputShape, MLMultiArrayDataType::float32);
  const auto n =
      std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)));
  memoryOptimizer_.optimizedCopy(audioChunk.first(n), audio, 0, true);

  const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
  auto outputs = segmentationModel.prediction(input);

  const auto value = outputs.featureValue("segments");
  const auto scoresArray = value ? value->multiArrayValue() : std::nullopt;
  if (!scoresArray) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const auto& shape = scoresArray->shape();
  if (shape.size() != 3) {
    throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(shape.size()) +
                                          " dimensions; [batch, frames, classes] expected");
  }
  const std::int64_t batches = shape[0], frames = shape[1], classes = shape[2];
  // Each dimension must be at least 1, so an empty batch, frame or class axis fails before any
  // read.
  if (batches < 1 || frames < 1 || classes < 1) {
    throw DiarizerError::processingFailed("Segmentation output has no frames");
  }
  // Read as dense 32-bit floats, converting other layouts or element types first.
  MLMultiArray scores = *scoresArray;
  if (scores.dataType() != MLMultiArrayDataType::float32) {
    MLMultiArray converted(shape, MLMultiArrayDataType::float32);
    converted.copyElements(scores);
    scores = converted;
  } else if (!scores.isContiguous()) {
    scores = scores.contiguousCopy();
  }
  const float* data = scores.data<float>();

  // One batch: the model's first.
  DecodedSegmentation segments(1);
  auto& rows = segments[0];
  rows.reserve(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    // Dense row-major layout puts batch 0 first, so frame f starts at f × classes; later batches
    // are never read.
    const float* row = data + f * classes;
    // The class count comes from the shape; scores beyond seven only fail when they hold the
    // arg-max.
    rows.push_back(decodeFrame({row, static_cast<std::size_t>(classes)}));
  }
  return {std::move(segments), std::move(outputs)};
}

}  // namespace VoxLattice
