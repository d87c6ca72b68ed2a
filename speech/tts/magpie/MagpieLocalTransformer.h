#pragma once
// The one-layer transformer that turns a Magpie decoder state and the codes already
// chosen for a frame into the logits of the next codebook: input projection, learned
// positions, causal self-attention and a GELU feed-forward block, with BLAS products.
//
//   MagpieLocalTransformer lt(weights);
//   auto row = lt.projectInput(hidden);                        // 256 floats
//   auto out = lt.forward(row, 1);                             // 1 x 256
//   auto logits = lt.codebookLogits({out.data(), 256}, 0);     // numCodesPerCodebook
//
// The weights are shared, not copied; the object is immutable and any thread may use it.
// Sizes that do not fit the weights throw std::invalid_argument.

#include <memory>
#include <span>
#include <vector>

#include "speech/tts/magpie/MagpieLocalTransformerWeights.h"

namespace VoxLattice {

class MagpieLocalTransformer {
 public:
  explicit MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights);

  const MagpieLocalTransformerWeights& weights() const { return *weights_; }

  // `sequence` holds at least length x 256 values (row i is position i); length 1 to 10.
  // Returns length x 256 values.
  std::vector<float> forward(std::span<const float> sequence, int length) const;
  // The keys and values of the positions seen so far, for appendAndForward.
  struct Prefix {
    std::vector<float> keys;    // length x 256
    std::vector<float> values;  // length x 256
    int length = 0;
  };
  // The forward pass one position at a time: appends `row` (256 values) to the prefix and
  // returns its 256 outputs, the last row of forward() over every row appended so far
  // (causal attention leaves the earlier rows as they were). Matrix-vector products only.
  std::vector<float> appendAndForward(Prefix& prefix, std::span<const float> row) const;

  // inProjWeight . hidden + inProjBias (hidden: dModel values).
  std::vector<float> projectInput(std::span<const float> hidden) const;
  // outProjWeights[k] . lastHidden + outProjBiases[k] (lastHidden: 256 values).
  std::vector<float> codebookLogits(std::span<const float> lastHidden, int codebook) const;

  // Each row of `length` rows of width `width` normalised (no bias) and scaled by `weight`.
  static void layerNorm(std::span<float> rows, int width, std::span<const float> weight);
  static void applyGeluTanh(std::span<float> values);

 private:
  std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
};

}  // namespace VoxLattice
