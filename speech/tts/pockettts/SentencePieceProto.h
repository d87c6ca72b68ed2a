#pragma once
// Reads the vocabulary of a serialized SentencePiece model (protobuf ModelProto): each
// piece's text and score, in file order. Everything else in the model is skipped.
// Used by SentencePieceTokenizer; not meant for other callers.
//
//   std::vector<SentencePieceProto::Piece> pieces = SentencePieceProto::parse(bytes);

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

class SentencePieceProto {
 public:
  SentencePieceProto() = delete;

  struct Piece {
    std::string piece;  // UTF-8
    float score = 0.0f;
    bool operator==(const Piece&) const = default;
  };

  class ParseError : public std::runtime_error {
   public:
    enum class Kind {
      invalidData,    // wire type 3, 4, 6 or 7, or a varint longer than 10 bytes
      unexpectedEnd,  // a field runs past the end of the data or of its piece message
      invalidUtf8,    // a piece text that is not UTF-8
    };
    explicit ParseError(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  // The pieces in file order; empty data gives none. Throws ParseError.
  static std::vector<Piece> parse(std::string_view data);

  // One varint that must end before `count`; advances `offset`. Throws ParseError.
  static std::uint64_t readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset);
};

}  // namespace VoxLattice
