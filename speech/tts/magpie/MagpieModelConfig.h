#pragma once
// The Magpie model geometry from "constants/constants.json" (snake-case keys), with the
// built-in values as defaults for keys that are absent or not integers.
//
//   auto config = MagpieModelConfig::fromJson(R"({"num_codebooks": 2})");
//   config.validate();   // MagpieError::invalidConstants when a value cannot work

#include <cstdint>
#include <string_view>

#include "speech/tts/magpie/MagpieConstants.h"

namespace VoxLattice {

struct MagpieModelConfig {
  std::int64_t dModel = MagpieConstants::dModel;
  std::int64_t numDecoderLayers = MagpieConstants::numDecoderLayers;
  std::int64_t numHeads = MagpieConstants::numHeads;
  std::int64_t headDim = MagpieConstants::headDim;
  std::int64_t numCodebooks = MagpieConstants::numCodebooks;
  std::int64_t numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
  std::int64_t maxCacheLength = MagpieConstants::maxCacheLength;
  std::int64_t maxTextLength = MagpieConstants::maxTextLength;
  std::int32_t audioBosId = MagpieConstants::audioBosId;
  std::int32_t audioEosId = MagpieConstants::audioEosId;
  std::int64_t speakerContextLength = MagpieConstants::speakerContextLength;

  // Each key decoded on its own. Throws MagpieError::invalidConstants
  // ("constants.json: <parser error>") when the text is not a JSON object.
  static MagpieModelConfig fromJson(std::string_view text);

  // The values the voice can work with, else MagpieError::invalidConstants naming the key
  // and its value: 1-12 decoder layers (the output-name tables), 1-10 codebooks (the
  // local transformer's positions), at least 2024 codes per codebook with both audio ids
  // inside them, every size positive, a speaker context shorter than the cache, and
  // every embedding and cache table within 2^31 - 1 values.
  void validate() const;

  bool operator==(const MagpieModelConfig&) const = default;
};

}  // namespace VoxLattice
