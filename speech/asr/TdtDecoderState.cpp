/*
 * Builds and maintains the recurrent decoder state that a TDT decoder carries between windows.
 * makeStateArray produces each zeroed LSTM array, and the constructor uses it twice. reset clears
 * that state in place, and update takes the model's outputs.
 */
#include "speech/asr/TdtDecoderState.h"

#include <algorithm>

#include "platform/ml/MLError.h"
#include "speech/asr/ASRConstants.h"
#include "speech/foundation/ANEMemoryUtils.h"

namespace VoxLattice {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Shared by both arrays so hidden and cell states always have the same shape and type.
MLMultiArray makeStateArray(int decoderLayers) {
  // The check runs before any allocation, so a layer count of 0 or below throws MLError rather
  // than making an empty array.
  if (decoderLayers < 1)
    throw platform::ml::MLError::invalidArray("decoder layer count " + std::to_string(decoderLayers) + " is below 1");
  const std::int64_t shape[] = {decoderLayers, 1, ASRConstants::decoderHiddenSize};
  MLMultiArray array = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
  // Every element is zeroed explicitly, so a fresh state does not depend on what the aligned
  // allocation leaves in memory.
  array.fill(0.0);
  return array;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(makeStateArray(decoderLayers)), cellState(makeStateArray(decoderLayers)) {}

// Example: make(0) and make(-3) both build one layer, so only an allocation failure can throw
// here.
TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(std::max(decoderLayers, 1)); }

// Fills the existing arrays instead of replacing them, so every copy that shares these handles
// sees zeros too.
void TdtDecoderState::reset() {
  hiddenState.fill(0.0);
  cellState.fill(0.0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

// Each field is replaced only when its feature is present and is a multi-array, so a partial
// output keeps the old array handle.
void TdtDecoderState::update(const platform::ml::MLFeatureProvider& decoderOutput) {
  if (auto value = decoderOutput.featureValue("h_out"))
    if (auto array = value->multiArrayValue()) hiddenState = *array;
  if (auto value = decoderOutput.featureValue("c_out"))
    if (auto array = value->multiArrayValue()) cellState = *array;
}

}  // namespace VoxLattice
