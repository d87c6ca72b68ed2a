#pragma once
// The PocketTTS text tokenizer: a SentencePiece unigram vocabulary searched for the
// segmentation with the highest total score. Spaces become the word mark "▁" and one
// mark is put in front; nothing else of the text is changed (no normaliser). A text
// that no segmentation covers falls back to one-scalar pieces, dropping the scalars
// that have none; no unknown id is ever produced.
//
//   SentencePieceTokenizer tokenizer(readFile("tokenizer.model"));
//   std::vector<int> ids = tokenizer.encode("hello world");  // ▁hello ▁world
//
// Immutable once built: any number of threads may call encode().

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/tts/pockettts/SentencePieceProto.h"

namespace VoxLattice {

class SentencePieceTokenizer {
 public:
  // Throws SentencePieceProto::ParseError. Empty data gives a tokenizer without pieces.
  explicit SentencePieceTokenizer(std::string_view modelData);

  // Token ids (indices into pieces()); empty for an empty text. Never fails.
  std::vector<int> encode(std::string_view text) const;

  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // The most Unicode scalars in one piece text; 0 without pieces.
  std::size_t maxPieceLength() const { return maxPieceLength_; }
  // The id of a piece text (compared in NFC), the highest among duplicates; -1 when none.
  int pieceId(std::string_view text) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  int lookup(std::string_view utf8, bool inert) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> pieceToId_;  // NFC keys
  std::size_t maxPieceLength_ = 0;
};

}  // namespace VoxLattice
