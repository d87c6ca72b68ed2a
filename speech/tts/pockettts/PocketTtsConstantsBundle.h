#pragma once
// The constants of one PocketTTS language pack, as PocketTtsConstantsLoader reads them
// from its constants_bin folder.

#include <optional>
#include <vector>

#include "speech/tts/pockettts/SentencePieceTokenizer.h"

namespace VoxLattice {

struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // latentDim (32) values
  std::vector<float> textEmbedTable;  // rows of embeddingDim (1024) values; row r embeds token id r
  SentencePieceTokenizer tokenizer;
  std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values; absent in older packs
};

}  // namespace VoxLattice
