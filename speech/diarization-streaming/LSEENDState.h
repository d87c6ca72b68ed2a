#pragma once
// The six recurrent tensors of an LS-EEND model (float32, aligned, padded innermost
// stride). They are at once model inputs and the destination of the model's state
// outputs, so a prediction updates them in place. Move-only: copy() makes the only
// duplicates.
//
//   LSEENDState state(metadata);   // zeros
//   auto saved = state.copy();     // deep copy
//   saved.copy(state);             // back again

#include <array>

#include "platform/ml/MLMultiArray.h"
#include "speech/diarization-streaming/LSEENDMetadata.h"

namespace VoxLattice {

struct LSEENDState {
  using MLMultiArray = platform::ml::MLMultiArray;

  MLMultiArray encRetKv;      // "enc_kv"         [encNLayers, 1, nHeads, headDim, headDim]
  MLMultiArray encRetScale;   // "enc_scale"      [encNLayers, 1]
  MLMultiArray encConvCache;  // "enc_conv_cache" [encNLayers, 1, convKernelSize, nUnits]
  MLMultiArray cnnWindow;     // "cnn_window"     [1, nUnits, 2 * convDelay]
  MLMultiArray decRetKv;      // "dec_kv"         [decNLayers, maxNspks, nHeads, headDim, headDim]
  MLMultiArray decRetScale;   // "dec_scale"      [decNLayers, 1]

  // Zeroed arrays shaped by the metadata. Throws the aligned allocator's error.
  explicit LSEENDState(const LSEENDMetadata& metadata);
  LSEENDState(MLMultiArray encRetKv, MLMultiArray encRetScale, MLMultiArray encConvCache, MLMultiArray cnnWindow,
              MLMultiArray decRetKv, MLMultiArray decRetScale);

  LSEENDState(LSEENDState&&) = default;
  LSEENDState& operator=(LSEENDState&&) = default;
  LSEENDState(const LSEENDState&) = delete;
  LSEENDState& operator=(const LSEENDState&) = delete;

  // A deep copy: new aligned arrays of the same shapes holding the same values.
  LSEENDState copy() const;
  // Copies every array into the same-named array of `other`.
  void copy(LSEENDState& other) const;
  // Zero-fills the six arrays.
  void reset();

  // The arrays in field order, with their input and output feature names.
  std::array<const MLMultiArray*, 6> arrays() const;
  static const std::array<const char*, 6>& inputNames();
  static const std::array<const char*, 6>& outputNames();
};

}  // namespace VoxLattice
