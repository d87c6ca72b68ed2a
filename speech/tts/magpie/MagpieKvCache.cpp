/*
 * Holds the Magpie decoder's attention caches outside the model and wires them into each
 * prediction by name. The constructor builds two matching sets of per-layer arrays. addInputs
 * feeds the live set to the model, and addOutputBackings hands the back set to the runtime so the
 * step writes its results there; swapBackings then makes those results live. Without backings,
 * absorbOutputs adopts the returned arrays instead. seedFromPrefillOutputs fills the live set once
 * from the prefill model, and position reports how far the cache is filled.
 */
#include "speech/tts/magpie/MagpieKvCache.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "speech/tts/magpie/MagpieError.h"

namespace VoxLattice {

namespace {
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// nullopt when the outputs have no feature of that name.
std::optional<MLMultiArray> arrayOf(const platform::ml::MLFeatureProvider& outputs, const std::string& name) {
  const auto value = outputs.featureValue(name);
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

// e.g. {2, 1, 512} becomes "[2, 1, 512]" for error messages.
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}
}  // namespace

// Entry i is layer i's output name in the step model; the tables are indexed in parallel by layer,
// and only the first numLayers entries are used.
const std::array<std::string, MagpieKvCache::maxLayers> MagpieKvCache::cacheKOutputKeys = {
    "new_k_1",  "new_k_3",  "new_k_5",  "new_k_7",  "new_k_9",  "new_k_11",
    "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
const std::array<std::string, MagpieKvCache::maxLayers> MagpieKvCache::cacheVOutputKeys = {
    "new_v_1",  "new_v_3",  "new_v_5",  "new_v_7",  "new_v_9",  "new_v_11",
    "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
const std::array<std::string, MagpieKvCache::maxLayers> MagpieKvCache::positionOutputKeys = {
    "var_169",  "var_339",  "var_509",  "var_679",  "var_849",  "var_1019",
    "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
// Each prefill output holds one layer's keys and values together in a single array.
const std::array<std::string, MagpieKvCache::maxLayers> MagpieKvCache::prefillCacheOutputKeys = {
    "var_208",  "var_374",  "var_540",  "var_706",  "var_872",  "var_1038",
    "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};

MagpieKvCache::MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim)
    : numLayers_(numLayers), maxCacheLength_(maxCacheLength), numHeads_(numHeads), headDim_(headDim) {
  // Zero layers is allowed and gives empty sets, for which position() returns 0.
  if (numLayers < 0 || numLayers > maxLayers) {
    throw std::invalid_argument("MagpieKvCache: " + std::to_string(numLayers) + " layers (at most 12)");
  }
  if (maxCacheLength <= 0 || numHeads <= 0 || headDim <= 0) {
    throw std::invalid_argument("MagpieKvCache: cache sizes must be positive");
  }
  const std::vector<std::int64_t> cacheShape = {1, maxCacheLength, numHeads, headDim};
  const auto layers = static_cast<std::size_t>(numLayers);
  // All six sets are built the same way, so the live and back sets always match in shape and type,
  // which swapBackings relies on.
  for (auto* list : {&cachesK_, &cachesV_, &positions_, &cachesKBack_, &cachesVBack_, &positionsBack_}) {
    const bool position = list == &positions_ || list == &positionsBack_;
    list->reserve(layers);
    for (std::size_t i = 0; i < layers; ++i) {
      list->emplace_back(position ? std::vector<std::int64_t>{1} : cacheShape, MLMultiArrayDataType::float16);
    }
  }
}

// insert_or_assign replaces earlier entries of the same names, so one map can be reused across
// steps; names use the decimal layer index, e.g. "cache_k0".
void MagpieKvCache::addInputs(std::map<std::string, platform::ml::MLFeatureValue>& inputs) const {
  for (std::size_t i = 0; i < cachesK_.size(); ++i) {
    const std::string index = std::to_string(i);
    inputs.insert_or_assign("cache_k" + index, platform::ml::MLFeatureValue(cachesK_[i]));
    inputs.insert_or_assign("cache_v" + index, platform::ml::MLFeatureValue(cachesV_[i]));
    inputs.insert_or_assign("position" + index, platform::ml::MLFeatureValue(positions_[i]));
  }
}

// The runtime writes the step's outputs into these arrays, so after the prediction the back set
// holds the new state until swapBackings.
void MagpieKvCache::addOutputBackings(std::map<std::string, MLMultiArray>& backings) const {
  for (std::size_t i = 0; i < cachesKBack_.size(); ++i) {
    backings.insert_or_assign(cacheKOutputKeys[i], cachesKBack_[i]);
    backings.insert_or_assign(cacheVOutputKeys[i], cachesVBack_[i]);
    backings.insert_or_assign(positionOutputKeys[i], positionsBack_[i]);
  }
}

// Swaps only the vectors' contents; no array data is copied.
void MagpieKvCache::swapBackings() {
  cachesK_.swap(cachesKBack_);
  cachesV_.swap(cachesVBack_);
  positions_.swap(positionsBack_);
}

// All three outputs of a layer are found before any is assigned, so a missing key never leaves
// that layer half updated.
void MagpieKvCache::absorbOutputs(const platform::ml::MLFeatureProvider& outputs) {
  for (std::size_t i = 0; i < cachesK_.size(); ++i) {
    auto k = arrayOf(outputs, cacheKOutputKeys[i]);
    if (!k) throw MagpieError::inferenceFailed("decoder_step", "missing K cache output key " + cacheKOutputKeys[i]);
    auto v = arrayOf(outputs, cacheVOutputKeys[i]);
    if (!v) throw MagpieError::inferenceFailed("decoder_step", "missing V cache output key " + cacheVOutputKeys[i]);
    auto p = arrayOf(outputs, positionOutputKeys[i]);
    if (!p) {
      throw MagpieError::inferenceFailed("decoder_step", "missing position output key " + positionOutputKeys[i]);
    }
    cachesK_[i] = *k;
    cachesV_[i] = *v;
    positions_[i] = *p;
  }
}

void MagpieKvCache::seedFromPrefillOutputs(const platform::ml::MLFeatureProvider& outputs, int prefillLength) {
  const std::vector<std::int64_t> expected = {2, 1, maxCacheLength_, numHeads_, headDim_};
  // Bytes in each key or value half, at 2 bytes per 16-bit float; e.g. 512 × 12 × 64 × 2 =
  // 786,432.
  const std::size_t bytes = static_cast<std::size_t>(maxCacheLength_) * static_cast<std::size_t>(numHeads_) *
                            static_cast<std::size_t>(headDim_) * 2;
  for (std::size_t i = 0; i < cachesK_.size(); ++i) {
    const std::string& name = prefillCacheOutputKeys[i];
    auto array = arrayOf(outputs, name);
    if (!array) throw MagpieError::inferenceFailed("decoder_prefill", "missing prefill output key " + name);
    if (array->dataType() != MLMultiArrayDataType::float16) {
      throw MagpieError::inferenceFailed(
          "decoder_prefill", "prefill output " + name + " dtype is " +
                                 std::to_string(static_cast<std::int32_t>(array->dataType())) + ", expected fp16");
    }
    // Compared against the cache's own sizes, so a prefill output of other dimensions is refused
    // before any copy.
    if (array->shape() != expected) {
      throw MagpieError::inferenceFailed(
          "decoder_prefill", "prefill output " + name + " has unexpected shape " + shapeText(array->shape()));
    }
    // The copies below read the data linearly, so a strided array is first made contiguous.
    const MLMultiArray source = array->isContiguous() ? *array : array->contiguousCopy();
    const auto* bytesIn = static_cast<const unsigned char*>(source.dataPointer());
    std::memcpy(cachesK_[i].dataPointer(), bytesIn, bytes);
    // Keys fill the first half of the array (index 0 of the leading dimension) and values the
    // second.
    std::memcpy(cachesV_[i].dataPointer(), bytesIn + bytes, bytes);
    // A fresh array per layer, so position arrays are shared neither between layers nor with the
    // back set.
    MLMultiArray position({1}, MLMultiArrayDataType::float16);
    position.setValue(0, prefillLength);
    positions_[i] = position;
  }
}

int MagpieKvCache::position() const {
  if (positions_.empty()) return 0;
  // Only layer 0 is read.
  const double value = positions_[0].value(0);
  // Checked before the cast, because converting a non-finite or out-of-range double to int is
  // undefined behaviour; the cast then truncates toward zero.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) {
    throw MagpieError::inferenceFailed("decoder_step", "cache position is not a finite number");
  }
  return static_cast<int>(value);
}

}  // namespace VoxLattice
