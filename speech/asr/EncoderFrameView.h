#pragma once
// A read-only view of an encoder output that copies one frame at a time. The output is
// Float32 of shape [1, H, T] or [1, T, H] (any strides); H is the expected frame width.
//
//   EncoderFrameView frames(encoderOutput, /*validLength=*/encoderLength, /*expectedHiddenSize=*/1024);
//   frames.copyFrame(12, encoderStep.data<float>(), encoderStep.strides()[1]);
//
// The view keeps the array alive. Failures are ASRError::processingFailed.

#include <cstdint>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

struct EncoderFrameView {
  // Throws when the array is not rank 3, its batch is not 1, neither axis 1 nor 2 has the
  // expected width (axis 1 wins when both have it), no frame is valid, or it is not Float32.
  EncoderFrameView(const platform::ml::MLMultiArray& encoderOutput, std::int64_t validLength,
                   std::int64_t expectedHiddenSize);

  // Copies frame `index` (0 <= index < count) into `destination`, writing every
  // `destinationStride`-th float.
  void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

  std::int64_t hiddenSize;
  // Frames that may be read: min(length of the time axis, valid length).
  std::int64_t count;
  platform::ml::MLMultiArray array;
  int timeAxis;
  int hiddenAxis;
  std::int64_t timeStride;
  std::int64_t hiddenStride;
  // Added to every frame's start; 0 since the runtime's strides are never negative.
  std::int64_t timeBaseOffset;
  const float* basePointer;
};

}  // namespace VoxLattice
