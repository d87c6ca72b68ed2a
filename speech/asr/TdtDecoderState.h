#pragma once
// The recurrent state of the TDT decoder, carried by its caller from one decoding call to
// the next: the decoder model's LSTM hidden and cell arrays (Float32, [layers, 1, 640]),
// the last emitted token with its cached decoder output, and how far decoding ran past the
// end of the previous window.
//
//   TdtDecoderState state(2);              // fresh: zeroed arrays, nothing cached
//   decoder.decodeWithTimings(..., state, ...);
//   state.reset();                         // back to fresh, arrays kept
//
// Copies share the two arrays (a multi-array is a handle), as the decoder's hypothesis
// does with the caller's state.

#include <optional>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

struct TdtDecoderState {
  // Zeroed arrays of shape [decoderLayers, 1, 640]; nothing cached. Throws MLError when
  // the arrays cannot be made (a layer count below 1 included).
  explicit TdtDecoderState(int decoderLayers);
  // The same for callers that do not handle a failure: a layer count below 1 is taken as 1.
  // An allocation failure still throws (a state of two small arrays).
  static TdtDecoderState make(int decoderLayers);

  // Zeroes both arrays in place and forgets the last token, the cached output and the
  // time jump.
  void reset();
  // Takes the decoder model's "h_out" and "c_out"; a missing or non-array feature leaves
  // its field alone.
  void update(const platform::ml::MLFeatureProvider& decoderOutput);

  platform::ml::MLMultiArray hiddenState;
  platform::ml::MLMultiArray cellState;
  std::optional<int> lastToken;
  std::optional<platform::ml::MLMultiArray> predictorOutput;
  // Encoder frames past the end of the previous window (negative when the token bound
  // stopped it early); absent in a fresh state and after a last chunk.
  std::optional<int> timeJump;
};

}  // namespace VoxLattice
