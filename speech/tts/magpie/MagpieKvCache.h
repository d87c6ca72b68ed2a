#pragma once
// The Magpie decoder's attention state, kept outside the model: per layer a key cache, a
// value cache (16-bit floats, [1, maxCacheLength, numHeads, headDim]) and a position
// ([1]), plus a second set of the same arrays that a step writes into (output backings)
// before the two sets trade places.
//
//   MagpieKvCache cache(12, 512, 12, 64);
//   std::map<std::string, MLFeatureValue> inputs;   // audio_embed, encoder_output, ...
//   cache.addInputs(inputs);
//   MLPredictionOptions options;
//   cache.addOutputBackings(options.outputBackings);
//   model->prediction(MLDictionaryFeatureProvider(inputs), options);
//   cache.swapBackings();                            // or absorbOutputs(outputs) without backings
//
// One owner at a time; nothing is locked.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

class MagpieKvCache {
 public:
  static constexpr int maxLayers = 12;
  static const std::array<std::string, maxLayers> cacheKOutputKeys;
  static const std::array<std::string, maxLayers> cacheVOutputKeys;
  static const std::array<std::string, maxLayers> positionOutputKeys;
  static const std::array<std::string, maxLayers> prefillCacheOutputKeys;
  static constexpr std::string_view decoderHiddenKey = "input";

  // Zeroed arrays for every layer. Throws std::invalid_argument for more than 12 layers
  // or a size that is not positive, and the runtime's MLError when an array cannot be made.
  MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim);

  // "cache_k<i>", "cache_v<i>", "position<i>" for every layer.
  void addInputs(std::map<std::string, platform::ml::MLFeatureValue>& inputs) const;
  // The back arrays under the step's output names.
  void addOutputBackings(std::map<std::string, platform::ml::MLMultiArray>& backings) const;
  // The back set becomes the live set and the other way round.
  void swapBackings();
  // Adopts the step's output arrays, layer by layer. Throws
  // MagpieError::inferenceFailed("decoder_step", "missing K cache output key new_k_1", ...);
  // layers before the failing one keep their new state.
  void absorbOutputs(const platform::ml::MLFeatureProvider& outputs);
  // Copies the decoder prefill's [2, 1, maxCacheLength, numHeads, headDim] 16-bit outputs
  // (keys, then values) into the live caches and sets every position to prefillLength.
  // Throws MagpieError::inferenceFailed("decoder_prefill", ...) naming the output.
  void seedFromPrefillOutputs(const platform::ml::MLFeatureProvider& outputs, int prefillLength);

  // Filled positions of layer 0 (0 without layers). Throws
  // MagpieError::inferenceFailed("decoder_step", ...) when the element is not a finite number.
  int position() const;

  bool useOutputBackings() const { return useOutputBackings_; }
  void disableOutputBackings() { useOutputBackings_ = false; }

  int numLayers() const { return numLayers_; }
  int maxCacheLength() const { return maxCacheLength_; }
  int numHeads() const { return numHeads_; }
  int headDim() const { return headDim_; }
  const std::vector<platform::ml::MLMultiArray>& cachesK() const { return cachesK_; }
  const std::vector<platform::ml::MLMultiArray>& cachesV() const { return cachesV_; }
  const std::vector<platform::ml::MLMultiArray>& positions() const { return positions_; }
  const std::vector<platform::ml::MLMultiArray>& cachesKBack() const { return cachesKBack_; }
  const std::vector<platform::ml::MLMultiArray>& cachesVBack() const { return cachesVBack_; }
  const std::vector<platform::ml::MLMultiArray>& positionsBack() const { return positionsBack_; }

 private:
  std::vector<platform::ml::MLMultiArray> cachesK_;
  std::vector<platform::ml::MLMultiArray> cachesV_;
  std::vector<platform::ml::MLMultiArray> positions_;
  bool useOutputBackings_ = true;
  std::vector<platform::ml::MLMultiArray> cachesKBack_;
  std::vector<platform::ml::MLMultiArray> cachesVBack_;
  std::vector<platform::ml::MLMultiArray> positionsBack_;
  int numLayers_;
  int maxCacheLength_;
  int numHeads_;
  int headDim_;
};

}  // namespace VoxLattice
