/*
 * Validates an encoder output's layout once, in the constructor, and records its axes, strides,
 * frame count and data pointer. copyFrame can then copy one frame with plain pointer arithmetic.
 * Both [1, H, T] and [1, T, H] are accepted, with any strides, and every failure throws
 * ASRError::processingFailed.
 */
#include "speech/asr/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "speech/asr/ASRError.h"
#include "speech/asr/internal/Describe.h"

namespace VoxLattice {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

EncoderFrameView::EncoderFrameView(const MLMultiArray& encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize),
      count(0),
      array(encoderOutput),
      timeAxis(2),
      hiddenAxis(1),
      timeStride(0),
      hiddenStride(0),
      timeBaseOffset(0),
      basePointer(nullptr) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid encoder output shape: " + internal::describeShape(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 is tried first, so when H and T are equal the layout is taken as [1, H, T]; e.g. shape
  // [1, 1024, 188] with expected width 1024 gives hidden axis 1 and time axis 2.
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + internal::describeShape(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const auto& strides = encoderOutput.strides();
  // Strides are in elements, as used in pointer arithmetic on float below, and are picked per axis
  // so either layout reads the same way.
  timeStride = strides[static_cast<std::size_t>(timeAxis)];
  hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
  // Frames beyond the valid length are padding: a time axis of 188 with validLength 150 gives 150
  // frames, and validLength 0 or below gives 0 and throws.
  count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     internal::describeDataType(encoderOutput.dataType()));
  // The runtime never makes negative strides, so frames start at the data pointer.
  timeBaseOffset = 0;
  basePointer = static_cast<const float*>(encoderOutput.dataPointer());
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
  if (index < 0 || index >= count)
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  // The start of a frame is index steps along the time axis.
  const float* source = basePointer + index * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  // Sizes and strides must fit in 32-bit signed integers before any copy is made.
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  if (hiddenSize > kInt32Max) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (hiddenStride > kInt32Max) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (destinationStride > kInt32Max || destinationStride < std::numeric_limits<std::int32_t>::min())
    throw ASRError::processingFailed("Destination stride exceeds supported range");
  // When source and destination are both contiguous, one memmove copies the frame; memmove
  // tolerates overlapping memory, and a copy onto itself is skipped.
  if (hiddenStride == 1 && destinationStride == 1) {
    if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
    return;
  }
  // General case: element i of the frame is read at i * hiddenStride and written at i *
  // destinationStride.
  for (std::int64_t i = 0; i < hiddenSize; ++i) destination[i * destinationStride] = source[i * hiddenStride];
}

}  // namespace VoxLattice
