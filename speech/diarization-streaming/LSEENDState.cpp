/*
 * Allocates, copies and clears the six recurrent tensors an LS-EEND prediction reads and writes
 * back. Arrays come from the aligned allocator, so copies go through strideAwareCopy rather than a
 * flat memory copy. arrays(), inputNames() and outputNames() share one index order, which pairs
 * each array with its model feature names.
 */
#include "speech/diarization-streaming/LSEENDState.h"

#include <vector>

#include "speech/foundation/ANEMemoryUtils.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Makes a float32 aligned array of the given shape, filled with 0 so a fresh state starts with no
// history.
MLMultiArray zeroed(const std::vector<std::int64_t>& shape) {
  MLMultiArray array = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
  array.fill(0.0);
  return array;
}

// Makes a new aligned array with the source's shape and data type. strideAwareCopy then copies
// through the strides, since aligned arrays may pad the innermost dimension.
MLMultiArray deepCopy(const MLMultiArray& source) {
  MLMultiArray copy = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
  ANEMemoryUtils::strideAwareCopy(source, copy);
  return copy;
}

}  // namespace

// Every shape is derived from the metadata. headDim() sizes both of the last two axes of the kv
// arrays, and cnn_window holds 2 * convDelay columns.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeroed({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale(zeroed({m.encNLayers, 1})),
      encConvCache(zeroed({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(zeroed({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(zeroed({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale(zeroed({m.decNLayers, 1})) {}

LSEENDState::LSEENDState(MLMultiArray a, MLMultiArray b, MLMultiArray c, MLMultiArray d, MLMultiArray e, MLMultiArray f)
    : encRetKv(std::move(a)),
      encRetScale(std::move(b)),
      encConvCache(std::move(c)),
      cnnWindow(std::move(d)),
      decRetKv(std::move(e)),
      decRetScale(std::move(f)) {}

LSEENDState LSEENDState::copy() const {
  return LSEENDState(deepCopy(encRetKv), deepCopy(encRetScale), deepCopy(encConvCache), deepCopy(cnnWindow),
                     deepCopy(decRetKv), deepCopy(decRetScale));
}

// Copies array i of this state into array i of other, in arrays() order. Both states need to come
// from the same metadata so the shapes line up.
void LSEENDState::copy(LSEENDState& other) const {
  auto from = arrays();
  auto to = other.arrays();
  for (std::size_t i = 0; i < from.size(); ++i) ANEMemoryUtils::strideAwareCopy(*from[i], *to[i]);
}

void LSEENDState::reset() {
  for (const MLMultiArray* array : arrays()) array->fill(0.0);
}

std::array<const MLMultiArray*, 6> LSEENDState::arrays() const {
  return {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale};
}

// Index i names the model input fed from arrays()[i], and outputNames() follows the same order.
// Reordering one list without the others would pair arrays with the wrong features.
const std::array<const char*, 6>& LSEENDState::inputNames() {
  static const std::array<const char*, 6> names = {"enc_kv",     "enc_scale", "enc_conv_cache",
                                                   "cnn_window", "dec_kv",    "dec_scale"};
  return names;
}

const std::array<const char*, 6>& LSEENDState::outputNames() {
  static const std::array<const char*, 6> names = {"enc_kv_new",     "enc_scale_new", "enc_conv_cache_new",
                                                   "cnn_window_new", "dec_kv_new",    "dec_scale_new"};
  return names;
}

}  // namespace VoxLattice
