#pragma once
// The weights of the Magpie local transformer as read from "constants/local_transformer":
// every matrix a row-major list of 32-bit floats.
//
//   auto weights = MagpieLocalTransformerLoader::load(repo / "constants", bundle.config);
//   weights.outProjWeights[k];   // numCodesPerCodebook x 256

#include <vector>

#include "speech/tts/magpie/MagpieConstants.h"

namespace VoxLattice {

struct MagpieLocalTransformerWeights {
  std::vector<float> inProjWeight;                 // [256, dModel]
  std::vector<float> inProjBias;                   // [256]
  std::vector<float> posEmbedding;                 // [10, 256]
  std::vector<float> norm1Weight;                  // [256]
  std::vector<float> norm2Weight;                  // [256]
  std::vector<float> saQkvWeight;                  // [768, 256]: query, key, value rows
  std::vector<float> saOWeight;                    // [256, 256]
  std::vector<float> ffnConv1Weight;               // [1024, 256]
  std::vector<float> ffnConv2Weight;               // [256, 1024]
  std::vector<std::vector<float>> outProjWeights;  // numCodebooks x [numCodesPerCodebook, 256]
  std::vector<std::vector<float>> outProjBiases;   // numCodebooks x [numCodesPerCodebook]
  int localDim = MagpieConstants::localTransformerDim;
  int dModel = MagpieConstants::dModel;
  int ffnDim = MagpieConstants::localTransformerFfnDim;
  int maxPositions = MagpieConstants::localTransformerMaxPositions;
  int numCodebooks = MagpieConstants::numCodebooks;
  int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
};

}  // namespace VoxLattice
