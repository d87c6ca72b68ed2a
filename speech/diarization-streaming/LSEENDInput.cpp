/*
 * Implements the reusable model input. The constructor allocates the mel, mask and aligned
 * probability arrays and takes the given or a fresh state. bindOutputs registers the probability
 * array and each state array as output backings, so a prediction writes the next state in place.
 * featureValue serves the model's inputs by name, and loadInputs fills the mel and mask arrays
 * once per chunk. Whenever state_ is replaced the backings must be bound again.
 */
#include "speech/diarization-streaming/LSEENDInput.h"

#include <algorithm>
#include <cmath>

#include "speech/diarization-streaming/LSEENDError.h"
#include "speech/foundation/ANEMemoryUtils.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Checks the length before copying, so a mismatch leaves the target array untouched.
void copyInto(const MLMultiArray& array, std::span<const float> values) {
  if (static_cast<std::int64_t>(values.size()) != array.count()) {
    throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                        " expected=" + std::to_string(array.count()));
  }
  // Plain arrays are contiguous.
  std::copy(values.begin(), values.end(), array.data<float>());
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures_({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32),
      decoderMask_({metadata.chunkSize}, MLMultiArrayDataType::float32),
      outputProbs_(
          ANEMemoryUtils::createAlignedArray(std::vector<std::int64_t>{1, metadata.chunkSize, metadata.maxSpeakers},
                                             MLMultiArrayDataType::float32, false)) {
  // Binding happens only after every array member has been constructed.
  bindOutputs();
}

void LSEENDInput::setState(LSEENDState state) {
  state_ = std::move(state);
  // Rebinding makes the backings name the arrays of the state now held rather than the one
  // replaced.
  bindOutputs();
}

void LSEENDInput::bindOutputs() {
  // Cleared first so that each name is bound once, to the current arrays.
  predictionOptions_.outputBackings.clear();
  predictionOptions_.outputBackings.emplace("probs", outputProbs_);
  auto arrays = state_.arrays();
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // Pairs by position: the i-th state array backs the i-th output name, so arrays() and
    // outputNames() must keep the same order.
    predictionOptions_.outputBackings.emplace(LSEENDState::outputNames()[i], *arrays[i]);
  }
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmup) {
  // The mask is copied first, so a wrong mel length throws after the mask has already been
  // replaced.
  copyInto(decoderMask_, decoderMask);
  copyInto(melFeatures_, melFeatures);
  // Without an explicit value, warm-up counts the mask's zeros: {0,0,1,1,...} gives 2.
  warmupFrames = warmup ? *warmup
                        : static_cast<std::int64_t>(
                              std::count_if(decoderMask.begin(), decoderMask.end(), [](float v) { return v == 0.0f; }));
}

std::set<std::string> LSEENDInput::featureNames() const {
  return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<platform::ml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
  using platform::ml::MLFeatureValue;
  if (name == "features") return MLFeatureValue(melFeatures_);
  if (name == "valid_mask") return MLFeatureValue(decoderMask_);
  auto arrays = state_.arrays();
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // State arrays are served under inputNames() in the same order used for the output backings.
    if (name == LSEENDState::inputNames()[i]) return MLFeatureValue(*arrays[i]);
  }
  // An unknown name gives no value.
  return std::nullopt;
}

}  // namespace VoxLattice
