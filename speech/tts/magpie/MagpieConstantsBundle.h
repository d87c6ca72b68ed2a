#pragma once
// Everything under the Magpie repository's "constants" folder, as loaded: the geometry,
// the five speaker context embeddings, the audio codebook embeddings and the text end id.
//
//   const auto bundle = MagpieConstantsLoader::load(repo / "constants");
//   bundle.audioEmbeddings[k][code * bundle.config.dModel + i];

#include <cstdint>
#include <vector>

#include "speech/tts/magpie/MagpieModelConfig.h"

namespace VoxLattice {

struct MagpieConstantsBundle {
  MagpieModelConfig config;
  // Five lists of speakerContextLength x dModel values, by speaker index.
  std::vector<std::vector<float>> speakerEmbeddings;
  // numCodebooks lists of numCodesPerCodebook x dModel values; row c is code c.
  std::vector<std::vector<float>> audioEmbeddings;
  std::int32_t textEosId = 0;  // 0 when the metadata gives none
};

}  // namespace VoxLattice
