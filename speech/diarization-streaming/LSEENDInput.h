#pragma once
// The input of one LS-EEND prediction, reused chunk after chunk: the mel window, the
// decoder mask and the recurrent state, plus the arrays the model writes its outputs
// into. The state arrays are bound as the backings of the state outputs, so after a
// prediction `state` holds the next state without any copy.
//
//   LSEENDInput input(metadata);
//   input.loadInputs(mel, mask);   // one chunk: melFrames x nMels values, chunkSize mask values
//   auto rows = model.predict(input);

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/diarization-streaming/LSEENDState.h"

namespace VoxLattice {

class LSEENDInput : public platform::ml::MLFeatureProvider {
 public:
  using MLMultiArray = platform::ml::MLMultiArray;

  // A fresh zero state when none is given. Throws the aligned allocator's error.
  explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

  const LSEENDState& state() const { return state_; }
  // Changing the arrays' contents keeps them bound as the state outputs.
  LSEENDState& state() { return state_; }
  // Installs another state and binds the model's state outputs to its arrays.
  void setState(LSEENDState state);
  const MLMultiArray& melFeatures() const { return melFeatures_; }  // [1, melFrames, nMels] "features"
  const MLMultiArray& decoderMask() const { return decoderMask_; }  // [chunkSize] "valid_mask"
  const MLMultiArray& outputProbs() const { return outputProbs_; }  // [1, chunkSize, maxSpeakers] "probs"
  const platform::ml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
  // Leading output rows of the current chunk to discard.
  std::int64_t warmupFrames = 0;

  // Copies one chunk: the mask first, then the mel values. `warmupFrames` becomes the
  // given value or else the number of zeros in the mask. Throws
  // LSEENDError::invalidInputSize ("Input size mismatch: new=<n> expected=<count>")
  // when a length differs from its array, before anything of that array is copied.
  void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                  std::optional<std::int64_t> warmupFrames = std::nullopt);
  // Zero-fills the state.
  void resetState() { state_.reset(); }

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const override;

 private:
  void bindOutputs();

  LSEENDState state_;
  MLMultiArray melFeatures_;
  MLMultiArray decoderMask_;
  MLMultiArray outputProbs_;
  platform::ml::MLPredictionOptions predictionOptions_;
};

}  // namespace VoxLattice
