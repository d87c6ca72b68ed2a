/*
 * Reads the piece list out of a SentencePiece model in protobuf wire format, without a generated
 * schema. parse walks the top-level fields and hands each length-delimited field 1 to parsePiece,
 * while skipField passes over every other field. parsePiece keeps field 1 as UTF-8 text and field
 * 2 as a little-endian fixed32 float score, skipping the rest. Every read goes through readVarint
 * and skipField, which throw ParseError rather than reading past the end.
 */
#include "speech/tts/pockettts/SentencePieceProto.h"

#include <unicode/utf8.h>

#include <cstring>

namespace VoxLattice {
namespace {

// Gives the message text for each kind; the final return covers values outside the enumeration.
const char* describe(SentencePieceProto::ParseError::Kind kind) {
  switch (kind) {
    case SentencePieceProto::ParseError::Kind::invalidData: return "SentencePiece model: invalid data";
    case SentencePieceProto::ParseError::Kind::unexpectedEnd: return "SentencePiece model: unexpected end of data";
    case SentencePieceProto::ParseError::Kind::invalidUtf8: return "SentencePiece model: piece text is not valid UTF-8";
  }
  return "SentencePiece model: invalid data";
}

using Kind = SentencePieceProto::ParseError::Kind;

// Skips a fixed-width field or reads a length-delimited one; returns its end. For the
// field kinds without a body (varints) the value is read and discarded.
std::size_t skipField(const std::uint8_t* bytes, std::size_t end, std::size_t p, std::uint64_t wireType) {
  // Wire types 3 and 4 (groups) and 6 and 7 are rejected as invalid data.
  switch (wireType) {
    // p is a copy here, so the varint is read only to find where it ends.
    case 0: SentencePieceProto::readVarint(bytes, end, p); return p;
    case 1:
      if (end - p < 8) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
      return p + 8;
    case 2: {
      const std::uint64_t length = SentencePieceProto::readVarint(bytes, end, p);
      // Compared against the remaining bytes so that a huge length cannot overflow p + length.
      if (length > end - p) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
      return p + static_cast<std::size_t>(length);
    }
    case 5:
      if (end - p < 4) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
      return p + 4;
    default: throw SentencePieceProto::ParseError(Kind::invalidData);
  }
}

// U8_NEXT advances index over one code point and sets c negative for an ill-formed or truncated
// sequence.
bool isValidUtf8(const std::uint8_t* bytes, std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    UChar32 c = 0;
    const auto length = static_cast<std::int32_t>(count);
    auto index = static_cast<std::int32_t>(i);
    U8_NEXT(bytes, index, length, c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(index);
  }
  return true;
}

SentencePieceProto::Piece parsePiece(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
  SentencePieceProto::Piece piece;
  std::size_t p = start;
  while (p < end) {
    const std::uint64_t tag = SentencePieceProto::readVarint(bytes, end, p);
    const std::uint64_t wireType = tag & 7;
    const std::uint64_t field = tag >> 3;
    // Bounds are checked for every field before its body is read, so the reads below stay inside
    // end.
    const std::size_t fieldEnd = skipField(bytes, end, p, wireType);
    if (field == 1 && wireType == 2) {
      // The body follows its length varint, which skipField has read past.
      std::size_t bodyStart = p;
      // Reading the length again from p finds where the text starts.
      const std::uint64_t length = SentencePieceProto::readVarint(bytes, end, bodyStart);
      if (!isValidUtf8(bytes + bodyStart, static_cast<std::size_t>(length))) {
        throw SentencePieceProto::ParseError(Kind::invalidUtf8);
      }
      // A repeated field overwrites the earlier one, so the last occurrence wins.
      piece.piece.assign(reinterpret_cast<const char*>(bytes + bodyStart), static_cast<std::size_t>(length));
    } else if (field == 2 && wireType == 5) {
      // Assembled lowest byte first, so the score is read as little-endian whatever the host's
      // byte order.
      const std::uint32_t bits = static_cast<std::uint32_t>(bytes[p]) | static_cast<std::uint32_t>(bytes[p + 1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[p + 2]) << 16 |
                                 static_cast<std::uint32_t>(bytes[p + 3]) << 24;
      std::memcpy(&piece.score, &bits, sizeof bits);
    }
    p = fieldEnd;
  }
  return piece;
}

}  // namespace

SentencePieceProto::ParseError::ParseError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::uint64_t SentencePieceProto::readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset) {
  std::uint64_t result = 0;
  // Seven value bits per byte, lowest group first. For example, 0x96 0x01 gives 0x16 + (1 << 7) =
  // 150.
  for (int index = 0; index < 10; ++index) {
    if (offset >= count) throw ParseError(Kind::unexpectedEnd);
    const std::uint8_t byte = bytes[offset++];
    // The tenth byte supplies only bit 63. A continuation bit there would mean more than 64 bits.
    if (index == 9) {
      if ((byte & 0x80) != 0) throw ParseError(Kind::invalidData);
      return result | (static_cast<std::uint64_t>(byte & 1) << 63);
    }
    result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
    if ((byte & 0x80) == 0) return result;
  }
  throw ParseError(Kind::invalidData);  // not reached: the 10th byte always returns or throws
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::string_view data) {
  std::vector<Piece> pieces;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t end = data.size();
  std::size_t p = 0;
  while (p < end) {
    const std::uint64_t tag = readVarint(bytes, end, p);
    const std::uint64_t wireType = tag & 7;
    // Only a length-delimited field 1 is taken as a piece. Its length is checked against the
    // remaining bytes before the body is parsed.
    if (wireType == 2 && (tag >> 3) == 1) {
      const std::uint64_t length = readVarint(bytes, end, p);
      if (length > end - p) throw ParseError(Kind::unexpectedEnd);
      const std::size_t fieldEnd = p + static_cast<std::size_t>(length);
      pieces.push_back(parsePiece(bytes, p, fieldEnd));
      p = fieldEnd;
    } else {
      p = skipField(bytes, end, p, wireType);
    }
  }
  return pieces;
}

}  // namespace VoxLattice
